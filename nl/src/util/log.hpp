#pragma once

#include <string>
#include <string_view>

namespace nl::log {

// Whole lines, flushed at once, safe from several threads. Lines are sanitised first.
void out(const std::string& line);
void err(const std::string& line);

// Valid UTF-8 on one line: control characters become '?', and each ill-formed sequence
// becomes one U+FFFD (a truncated sequence is one replacement, a stray byte one each), as
// UTF-8 decoders replace them. Text from callers (methods, origins, messages) can then
// neither split a log line nor stop a reader that expects UTF-8.
std::string sanitize(std::string_view text);

}  // namespace nl::log
