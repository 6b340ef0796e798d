#pragma once

// The platform library's Unicode character data and its UTF-8 stepping, for the text rules
// built on them.

#include <string_view>

namespace skarrow::platform {

// Well-formed UTF-8; NUL is a character like any other.
bool is_utf8(std::string_view bytes);

// White space by the library's character tables (which leave out U+000B and U+0085).
bool is_space_character(char32_t c);

// The character that starts at `at`, and where the next one starts. Meant for text whose
// characters are whole; bytes of a broken sequence decode to some character, never past it.
char32_t utf8_character_at(const char* at);
const char* utf8_next_character(const char* at);
// Where the character before `end` starts, looking no further back than `begin`; nullptr
// when there is none.
const char* utf8_previous_character(const char* begin, const char* end);

}  // namespace skarrow::platform
