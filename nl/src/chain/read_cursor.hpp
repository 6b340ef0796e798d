#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nl {

// Where a reader of a listing stands in the chain's own order: the genesis of the chain it read,
// the block holding the last item it was given (height 0 and no hash before any), and that item's
// creation time, which orders items by block height and then by position. Written as
// "GENESIS:HEIGHT:HASH:CREATED_AT" so that a reader keeps it as one opaque text.
struct ReadCursor {
  std::string genesis_hex;
  std::int64_t height = 0;
  std::string block_hash_hex;  // empty at height 0
  std::int64_t created_at = 0;
  friend bool operator==(const ReadCursor&, const ReadCursor&) = default;
};

std::string format_cursor(const ReadCursor& cursor);
// Nothing for a text that is not a cursor; the empty text is no cursor either.
std::optional<ReadCursor> parse_cursor(std::string_view text);

}  // namespace nl
