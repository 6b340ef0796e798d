#pragma once

#include <array>
#include <cstdint>

#include "chain/formats.hpp"
#include "crypto/crypto.hpp"

// Proof-of-work searches, as a client makes them (used by dev populate and benchmarks).
namespace nl::miner {

struct ActionSolution {
  std::uint64_t nonce = 0;
  Hash32 hash{};
};

// Nonces from 0 until the Argon2id hash has c.difficulty leading zero bits.
ActionSolution mine_action(const formats::Challenge& c, const crypto::Argon2Profile& profile);

struct ClaimSolution {
  std::array<std::uint8_t, 32> nonce_space{};
  std::uint64_t nonce = 0;
  Hash32 hash{};
};

ClaimSolution mine_claim(int difficulty);

}  // namespace nl::miner
