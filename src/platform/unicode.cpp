#include "platform/unicode.h"

#include <glib.h>

namespace skarrow::platform {

// NUL is valid UTF-8, but GLib's check treats it as the end of a C string, so text is
// checked piece by piece between NULs.
bool is_utf8(std::string_view bytes) {
  for (;;) {
    const size_t nul = bytes.find('\0');
    const std::string_view piece = bytes.substr(0, nul);
    if (!g_utf8_validate_len(piece.data(), piece.size(), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    bytes.remove_prefix(nul + 1);
  }
}

bool is_space_character(char32_t c) {
  return g_unichar_isspace(c);
}

char32_t utf8_character_at(const char* at) {
  return g_utf8_get_char(at);
}

const char* utf8_next_character(const char* at) {
  return g_utf8_next_char(at);
}

const char* utf8_previous_character(const char* begin, const char* end) {
  return g_utf8_find_prev_char(begin, end);
}

}  // namespace skarrow::platform
