#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chain/chain_params.hpp"
#include "chain/verify.hpp"
#include "crypto/crypto.hpp"
#include "util/bytes.hpp"

// A block: the unit in which the chain's order is fixed. Its items are applied in order, and item
// i gets created_at = time_ms + i, so chain time is unique and strictly increasing along the
// chain. Sponsorship approvals are not carried: the claims due at a block's time are approved
// when it is applied, before its items, so no keeper can withhold or invent one.
namespace nl::block {

using Item = std::variant<verify::ActionSubmission, verify::ClaimSubmission>;

// The header's fixed layout, the bytes its hash and signature cover.
inline constexpr std::size_t kHeaderSize = 8 + 32 + 8 + 32 + 32;
// A block's serialised size, so that one etcd transaction stays well under its request limit.
inline constexpr std::size_t kMaxBlockBytes = 1024 * 1024;
// Room in a block for its header and the JSON around its items: the rest is for items, and an
// item larger than that can never be ordered.
inline constexpr std::size_t kBlockSlack = 16 * 1024;
inline constexpr std::size_t kMaxItemBytes = kMaxBlockBytes - kBlockSlack;
// A checkpoint's text: a header's members and a signature, with room to spare.
inline constexpr std::size_t kMaxCheckpointBytes = 4 * 1024;
// A block may lie this far ahead of the clock of the node that applies it.
inline constexpr std::int64_t kMaxAheadMs = 10 * 60 * 1000;

struct Block {
  std::int64_t height = 0;
  Hash32 prev{};  // the previous block's hash; zero for the first block
  std::int64_t time_ms = 0;
  Hash32 body_hash{};
  crypto::PublicKey keeper{};  // zero on a solo chain
  crypto::Signature signature{};
  std::vector<Item> items;

  std::int64_t created_at(std::size_t index) const {
    return time_ms + static_cast<std::int64_t>(index);
  }
  // The chain time of the block's last item (its own time when it holds none).
  std::int64_t last_created_at() const {
    return items.empty() ? time_ms : created_at(items.size() - 1);
  }
  std::array<std::uint8_t, kHeaderSize> header() const;
  Hash32 hash() const;
};

// The canonical JSON of an item or of a body; the same shape callers submit, plus "type".
std::string item_json(const Item& item);
Hash32 body_hash(const std::vector<Item>& items);
// Reads one item's JSON; throws std::runtime_error for a malformed one.
Item item_from_json(std::string_view text);
// The content identifier an action will be known by, or the claim's identifier.
std::string item_id(const Item& item);

// What a keeper signs: a tag, the network and the genesis hash, then the header. The tag keeps a
// block signature from ever being a signature of anything else, and the block key signs nothing
// else.
Bytes signing_preimage(const Block& b, Network network, const Hash32& genesis_hash);
void sign(Block& b, const crypto::KeyPair& key, Network network, const Hash32& genesis_hash);
bool signature_valid(const Block& b, Network network, const Hash32& genesis_hash);

// A keeper's answer to a peer's challenge (32 fresh random bytes): its block key's signature
// over its own tag, the network, the genesis hash and the challenge. Peers count a node as a
// keeper only on this proof, never on its word. The tag differs from the block signature's, so
// no proof can pass as a block signature, nor a block signature as a proof.
inline constexpr std::size_t kChallengeBytes = 32;
using Challenge = std::array<std::uint8_t, kChallengeBytes>;
Bytes keeper_proof_preimage(const Challenge& challenge, Network network,
                            const Hash32& genesis_hash);
crypto::Signature prove_keeper(const crypto::KeyPair& key, const Challenge& challenge,
                               Network network, const Hash32& genesis_hash);
bool keeper_proof_valid(const crypto::PublicKey& keeper, const crypto::Signature& proof,
                        const Challenge& challenge, Network network, const Hash32& genesis_hash);

// The wire and storage form: {"height","prev","time","keeper","signature","items":[...]}.
std::string to_json(const Block& b);
// Throws std::runtime_error for a malformed block, including a body that does not match its
// hash or one over kMaxBlockBytes.
Block from_json(std::string_view text);

// A keeper's signed statement of the chain up to a height: a block's header and signature without
// its items, {"height","prev","time","body","keeper","signature"}. A node catching up may skip
// re-running the proofs of work of the blocks up to a checkpoint signed by a keeper (signatures,
// links and every other rule are still checked).
std::string checkpoint_json(const Block& b);
// The header alone (no items; `body_hash` as signed); throws std::runtime_error when malformed.
Block checkpoint_from_json(std::string_view text);

// Assembles a block from items (fills the body hash); the caller signs it.
Block make(std::int64_t height, const Hash32& prev, std::int64_t time_ms, std::vector<Item> items);

}  // namespace nl::block
