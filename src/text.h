#pragma once

#include <string>
#include <string_view>

namespace skarrow {

// Removes Unicode white space from both ends of UTF-8 text.
std::string trim_unicode(std::string_view text);
// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_utf8(std::string_view bytes);

}  // namespace skarrow
