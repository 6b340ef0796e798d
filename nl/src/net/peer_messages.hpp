#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/block.hpp"
#include "crypto/crypto.hpp"

// The peer protocol (HTTP on the --listen address): its requests, and the readers of what peers
// send. A node syncs blocks over it (peer_sync), relays items towards the keepers (item_relay) and
// passes on a proof of equivocation.
//
//   GET  /peer/v1/hello[?challenge=C] {"network","genesis","height","head","keeper","checkpoint",
//                                     "equivocation"}, and a keeper's "keeper_proof" of C
//                                     (64 hex digits: 32 fresh random bytes)
//   GET  /peer/v1/blocks?from=H      [block, ...] from height H (immutable once committed)
//        &wait=S                     none yet: held up to S seconds (at most 60) for block H
//   POST /peer/v1/items              one item's JSON: 202 {"id"} once it is on its way to a block
//
// Every request carries "Nautiline-Genesis: <hex>"; a peer of another genesis gets 409, and a
// hello naming another genesis ends the exchange on the caller's side.
namespace nl::peer {

inline constexpr const char* kGenesisHeader = "Nautiline-Genesis";
inline constexpr int kMaxBlocksPerReply = 64;
inline constexpr std::size_t kMaxReplyBytes = 1536 * 1024;  // of blocks; one block is always sent
// A blocks answer as read: the blocks, their commas and brackets.
inline constexpr std::size_t kMaxReplyTextBytes = kMaxReplyBytes + kMaxBlocksPerReply + 1;
// A hello as read: a proof of equivocation is two whole blocks.
inline constexpr std::size_t kMaxHelloBytes = 2 * block::kMaxBlockBytes + 64 * 1024;

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string text() const { return host + ":" + std::to_string(port); }
};
// "HOST:PORT" or nothing.
std::optional<Endpoint> parse_endpoint(const std::string& text);

// The peers an item may be sent to, as the sync last found them (those of this genesis, not
// banned).
struct RelayTargets {
  std::vector<Endpoint> keepers;  // proved they hold a keeper's block key
  std::vector<Endpoint> others;
};

// A peer's hello as this node reads it; nothing when it is not a JSON object (or is longer or
// nested deeper than any hello). Members of the wrong type read as absent.
struct Hello {
  std::string network;
  std::string genesis;
  std::int64_t height = 0;
  std::optional<crypto::PublicKey> keeper;        // the block key it names
  std::optional<crypto::Signature> keeper_proof;  // its answer to the caller's challenge
  std::optional<std::string> checkpoint;  // the peer's head block, signed, without its items
  std::optional<std::pair<std::string, std::string>> equivocation;  // the two blocks' JSON
};
std::optional<Hello> read_hello(std::string_view text);
// A blocks reply as each block's JSON; nothing when it is not a JSON array of at most
// kMaxBlocksPerReply blocks (or is longer or nested deeper than any blocks reply).
std::optional<std::vector<std::string>> read_blocks(std::string_view text);

// The height of a blocks request: `from` given once, decimal digits only, from 1; nothing else.
std::optional<std::int64_t> read_from(const std::multimap<std::string, std::string>& query);

}  // namespace nl::peer
