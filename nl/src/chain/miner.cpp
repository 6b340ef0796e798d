/*
 * Searches for proofs of work by trying nonces upward from 0 until a hash has enough leading zero
 * bits, and builds signed submissions with them. The loops have no limit of their own: a
 * difficulty of 8 takes about 256 tries on average, and each further bit doubles that.
 */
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

verify::ActionSubmission signed_action(const crypto::KeyPair& key, ActionType type,
                                       const std::string& title, const std::string& body,
                                       Network network, std::uint64_t now_s) {
  verify::ActionSubmission s;
  s.type = type;
  s.title = title;
  s.body = body;
  s.author = key.public_key();
  s.timestamp = now_s;
  s.pow_difficulty = min_action_difficulty(network, type);
  // Must be filled before challenge() is called, like the type, title, body, author, timestamp and
  // difficulty above: the challenge is built from them, and a later change would no longer match
  // the mined hash.
  crypto::random_bytes(s.nonce_space);
  const ActionSolution solution = mine_action(s.challenge(), action_pow_profile(network));
  s.pow_nonce = solution.nonce;
  s.pow_hash = solution.hash;
  s.signature = key.sign(formats::action_preimage(s.content_hash(), s.timestamp, false));
  return s;
}

}  // namespace nl::miner
