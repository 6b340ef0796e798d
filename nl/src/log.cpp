/*
 * Writes whole lines to standard output or standard error. Both out() and err() go through
 * write(), which cleans the text with sanitize() and then holds one mutex shared by the two
 * streams. sanitize() walks the bytes and relies on sequence_length() to decide which ones form
 * valid UTF-8.
 */
#include "log.hpp"

#include <cstdio>
#include <mutex>

namespace nl::log {

namespace {
std::mutex g_mutex;

void write(std::FILE* f, const std::string& line) {
  // Cleaned before the lock is taken, so threads queue only for the output itself.
  const std::string clean = sanitize(line);
  std::lock_guard lock(g_mutex);
  std::fwrite(clean.data(), 1, clean.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    // The second byte has a narrower range after four lead bytes: e0 and f0 would otherwise allow
    // overlong forms, ed surrogates, and f4 values above U+10FFFF.
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  }
  return n;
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
    std::size_t n = sequence_length(text, i);
    if (n == 0) {
      // Skips one byte, not the whole failed sequence: e2 82 41 gives two replacement characters
      // and then a intact "A".
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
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
