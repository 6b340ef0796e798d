#pragma once

#include <string>
#include <string_view>

#include "platform/unicode.h"

namespace skarrow {

// Removes Unicode white space from both ends of UTF-8 text.
std::string trim_unicode(std::string_view text);
// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Well-formed UTF-8, NUL included.
using platform::is_utf8;

}  // namespace skarrow
