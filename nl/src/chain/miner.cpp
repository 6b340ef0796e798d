#include "chain/miner.hpp"

namespace nl::miner {

ActionSolution mine_action(const formats::Challenge& c, const crypto::Argon2Profile& profile) {
  for (std::uint64_t nonce = 0;; ++nonce) {
    Hash32 h = formats::action_pow_hash(c, nonce, profile);
    if (crypto::leading_zero_bits(h) >= c.difficulty) return {nonce, h};
  }
}

ClaimSolution mine_claim(int difficulty) {
  ClaimSolution s;
  crypto::random_bytes(s.nonce_space);
  for (std::uint64_t nonce = 0;; ++nonce) {
    Hash32 h = crypto::sha256(formats::claim_pow_input(s.nonce_space, nonce));
    if (crypto::leading_zero_bits(h) >= difficulty) {
      s.nonce = nonce;
      s.hash = h;
      return s;
    }
  }
}

}  // namespace nl::miner
