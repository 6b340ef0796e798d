#include "text.h"

#include <glib.h>

namespace skarrow {

// NUL is valid UTF-8, but GLib's checks treat it as the end of a C string, so text is
// checked and mended piece by piece between NULs.
bool is_utf8(std::string_view bytes) {
  for (;;) {
    const size_t nul = bytes.find('\0');
    const std::string_view piece = bytes.substr(0, nul);
    if (!g_utf8_validate_len(piece.data(), piece.size(), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    bytes.remove_prefix(nul + 1);
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  for (;;) {
    const size_t nul = bytes.find('\0');
    const std::string_view piece = bytes.substr(0, nul);
    gchar* valid = g_utf8_make_valid(piece.data(), static_cast<gssize>(piece.size()));
    out += valid;
    g_free(valid);
    if (nul == std::string_view::npos) return out;
    out += '\0';
    bytes.remove_prefix(nul + 1);
  }
}

std::string trim_unicode(std::string_view text) {
  // The line tabulation (U+000B) and next line (U+0085) are white space too, though GLib's
  // class tables don't say so.
  auto is_space = [](gunichar c) { return g_unichar_isspace(c) || c == 0x0B || c == 0x85; };
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && is_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !is_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

}  // namespace skarrow
