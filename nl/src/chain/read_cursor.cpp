/*
 * Writes a reader's position as four fields joined by colons and reads it back. parse_cursor
 * splits the text, then accepts it only if the fields have their form and fit together; otherwise
 * it returns nothing rather than a partly filled cursor.
 */
#include "chain/read_cursor.hpp"

#include <charconv>
#include <vector>

namespace nl {

namespace {

constexpr std::size_t kHashHexDigits = 64;
constexpr std::size_t kCursorParts = 4;

bool lower_hex(std::string_view text) {
  if (text.size() != kHashHexDigits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::int64_t> whole_number(std::string_view text) {
  // The largest int64 value, 9223372036854775807, has 19 digits; a 19-digit number beyond it, such
  // as 9999999999999999999, is reported by from_chars as out of range.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::string format_cursor(const ReadCursor& c) {
  return c.genesis_hex + ":" + std::to_string(c.height) + ":" + c.block_hash_hex + ":" +
         std::to_string(c.created_at);
}

std::optional<ReadCursor> parse_cursor(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    // Stops once there is a fifth part, so a text full of colons is not split to its end.
    if (colon == std::string_view::npos || parts.size() > kCursorParts) break;
    start = colon + 1;
  }
  if (parts.size() != kCursorParts || !lower_hex(parts[0])) return std::nullopt;
  const auto height = whole_number(parts[1]);
  const auto created_at = whole_number(parts[3]);
  if (!height || !created_at) return std::nullopt;
  // Before the first block a reader has read nothing; after it, it stands on a named block.
  if (*height == 0 ? !parts[2].empty() || *created_at != 0 : !lower_hex(parts[2])) {
    return std::nullopt;
  }
  return ReadCursor{std::string(parts[0]), *height, std::string(parts[2]), *created_at};
}

}  // namespace nl
