#include "util/log.hpp"

#include <cstdio>
#include <mutex>

namespace nl::log {

namespace {
std::mutex g_mutex;

void write(std::FILE* f, const std::string& line) {
  const std::string clean = sanitize(line);
  std::lock_guard lock(g_mutex);
  std::fwrite(clean.data(), 1, clean.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// Bytes of the UTF-8 sequence at s[i] that a decoder takes together: the whole sequence when it
// is well-formed (`complete`), otherwise its maximal ill-formed subpart, which stands for one
// U+FFFD (at least one byte, so a stray byte is one replacement).
std::size_t sequence_at(std::string_view s, std::size_t i, bool& complete) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;                // continuation bytes the lead byte asks for
  unsigned char lo = 0x80, hi = 0xbf;  // the range allowed for the next byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead == 0xe0) lo = 0xa0;  // no overlong forms
    if (lead == 0xed) hi = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead == 0xf0) lo = 0x90;  // no overlong forms
    if (lead == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  }
  std::size_t taken = 1;
  for (; taken <= need && i + taken < s.size(); ++taken) {
    const auto next = static_cast<unsigned char>(s[i + taken]);
    if (next < lo || next > hi) break;
    lo = 0x80, hi = 0xbf;
  }
  complete = need > 0 && taken == need + 1;
  return taken;
}

}  // namespace

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
      ++i;
      continue;
    }
    bool complete = false;
    const std::size_t n = sequence_at(text, i, complete);
    if (complete)
      out.append(text.substr(i, n));
    else
      out += "\xef\xbf\xbd";
    i += n;
  }
  return out;
}

void out(const std::string& line) {
  write(stdout, line);
}
void err(const std::string& line) {
  write(stderr, line);
}

}  // namespace nl::log
