#include "text.h"

#include "platform/unicode.h"

namespace skarrow {

std::string utf8_lossy(std::string_view bytes) {
  // One U+FFFD per maximal ill-formed subpart (Unicode's recommended practice): a truncated
  // sequence is one replacement, not one per byte as GLib's mending gives.
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += bytes[i++];
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the next byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead == 0xE0) {
      need = 2, lo = 0xA0;
    } else if (lead == 0xED) {
      need = 2, hi = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      need = 2;
    } else if (lead == 0xF0) {
      need = 3, lo = 0x90;
    } else if (lead == 0xF4) {
      need = 3, hi = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      need = 3;
    }
    size_t k = 1;
    for (; k <= need && i + k < bytes.size(); ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < lo || next > hi) break;
      lo = 0x80, hi = 0xBF;
    }
    if (need > 0 && k == need + 1)
      out.append(bytes.substr(i, k));
    else
      out += "\xEF\xBF\xBD";
    i += k;
  }
  return out;
}

std::string trim_unicode(std::string_view text) {
  // The line tabulation (U+000B) and next line (U+0085) are white space too, though GLib's
  // class tables don't say so.
  auto is_space = [](char32_t c) {
    return platform::is_space_character(c) || c == 0x0B || c == 0x85;
  };
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && is_space(platform::utf8_character_at(begin)))
    begin = platform::utf8_next_character(begin);
  while (end > begin) {
    const char* prev = platform::utf8_previous_character(begin, end);
    if (!prev || !is_space(platform::utf8_character_at(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

}  // namespace skarrow
