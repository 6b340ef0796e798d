#include "text.h"

#include <glib.h>

namespace skarrow {

bool is_utf8(std::string_view bytes) {
  return g_utf8_validate_len(bytes.data(), bytes.size(), nullptr);
}

std::string utf8_lossy(std::string_view bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string trim_unicode(std::string_view text) {
  // U+0085 (next line) is white space too, though GLib's class tables don't say so.
  auto is_space = [](gunichar c) { return g_unichar_isspace(c) || c == 0x85; };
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
