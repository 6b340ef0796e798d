#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "chain/chain_params.hpp"
#include "crypto/crypto.hpp"
#include "util/bytes.hpp"

// What a chain starts from. Its bytes hold no clock, so every node of a deployment that is given
// the same settings and keeper set derives the same genesis, and its hash names the world: peers
// of another genesis never exchange a block.
namespace nl::genesis {

// The deployment's build-time settings.
std::string space();
std::string sponsor();

// Bumped when the block or item formats change: a chain of another version is another world.
inline constexpr int kFormatVersion = 2;

struct Genesis {
  Network network = Network::kMainnet;
  std::string space_id;
  std::string sponsor_hex;  // lower case
  std::string offer_id;     // derived from network, sponsor and space
  int claim_difficulty = 0;
  // Part of the world's rules once keepers order it; a solo chain's own clock decides instead.
  std::int64_t approve_delay_ms = 0;
  std::vector<crypto::PublicKey> keepers;  // sorted; empty: this node orders its own chain

  bool networked() const { return !keepers.empty(); }
  bool is_keeper(const crypto::PublicKey& key) const;
  // The canonical JSON text the hash commits to (sorted members, no whitespace).
  std::string canonical() const;
  Hash32 hash() const;
};

// The deployment's genesis for this network and keeper set. A networked genesis commits to the
// approval delay; a solo one leaves it to the node (`solo_delay_ms`).
Genesis make(Network network, const std::string& space_id, const std::string& sponsor_hex,
             std::vector<crypto::PublicKey> keepers, std::int64_t approve_delay_ms);

// The deployment's shared world on mainnet: its keepers and the peers a node dials first (both
// empty while the deployment runs none, and every node then keeps its own world).
std::vector<crypto::PublicKey> deployment_keepers();
std::vector<std::string> deployment_seeds();

// {"keepers": ["<64 hex digits>", ...]}: at least one, no repeats. Throws std::runtime_error
// naming what is wrong.
std::vector<crypto::PublicKey> read_keepers_file(const std::filesystem::path& file);

}  // namespace nl::genesis
