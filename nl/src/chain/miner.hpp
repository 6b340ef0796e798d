#pragma once

#include <array>
#include <cstdint>

#include "chain/chain_params.hpp"
#include "chain/formats.hpp"
#include "chain/verify.hpp"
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

// A post or reply as a client makes it: mined at the network's minimum and signed at `now_s`.
verify::ActionSubmission signed_action(const crypto::KeyPair& key, ActionType type,
                                       const std::string& title, const std::string& body,
                                       Network network, std::uint64_t now_s);

}  // namespace nl::miner
