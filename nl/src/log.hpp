#pragma once

#include <string>
#include <string_view>

namespace nl::log {

// Whole lines, flushed at once, safe from several threads. Lines are sanitised first.
void out(const std::string& line);
void err(const std::string& line);

// Valid UTF-8 on one line: control characters become '?', and every byte that is not
// part of a well-formed sequence becomes U+FFFD. Text from callers (methods, origins,
// messages) can then neither split a log line nor stop a reader that expects UTF-8.
std::string sanitize(std::string_view text);

}  // namespace nl::log
