/*
 * Checks what a submission claims and throws Refused at the first mismatch. For an action the
 * checks are split by cost: check_action_bounds computes no hash, check_action_signature verifies
 * one signature, and check_action_work pays for the Argon2id hash. None of them stands in for
 * another, so an action needs all three. check_claim does everything in one call, its SHA-256 work
 * being cheap.
 */
#include "chain/verify.hpp"

#include "util/refusal.hpp"

namespace nl::verify {

Hash32 ActionSubmission::content_hash() const {
  return type == ActionType::kPost ? formats::content_hash_post(title, body)
                                   : formats::content_hash_reply(body);
}

// signed_action and check_action_work both take the challenge from here, so miner and verifier
// hash the same fields. pow_difficulty must lie in 0 to 255, or the cast changes it.
formats::Challenge ActionSubmission::challenge() const {
  return formats::Challenge{
      type,       content_hash(), author, timestamp, static_cast<std::uint8_t>(pow_difficulty),
      nonce_space};
}

void check_timestamp(std::uint64_t timestamp, std::int64_t now_s) {
  // Compared as long double because one side is unsigned and the other signed: as unsigned, a
  // negative lower bound would wrap to a huge number, and as signed, a timestamp of 2^63 or more
  // would turn negative. Both ends of the window are accepted.
  const auto ts = static_cast<long double>(timestamp);
  if (ts < static_cast<long double>(now_s - kTimestampMaxAgeSeconds) ||
      ts > static_cast<long double>(now_s + kTimestampMaxAheadSeconds)) {
    throw Refused(Refusal::kTimestampOutOfWindow,
                  "timestamp " + std::to_string(timestamp) +
                      " is outside the accepted window (node time " + std::to_string(now_s) +
                      "; at most " + std::to_string(kTimestampMaxAgeSeconds) + " s behind or " +
                      std::to_string(kTimestampMaxAheadSeconds) + " s ahead)");
  }
}

void check_action_bounds(const ActionSubmission& s, Network network, std::int64_t now_s) {
  check_timestamp(s.timestamp, now_s);
  const int minimum = min_action_difficulty(network, s.type);
  if (s.pow_difficulty < minimum) {
    throw Refused(Refusal::kInvalidPow, "proof of work difficulty " +
                                            std::to_string(s.pow_difficulty) +
                                            " is below the minimum " + std::to_string(minimum) +
                                            " for a " + std::string(action_name(s.type)) + " on " +
                                            std::string(network_name(network)));
  }
  // Measured against the difficulty the submission claims, not the minimum: with a minimum of 10
  // and a claim of 12, a hash with 11 zero bits is refused. The hash remains the sender's word
  // until check_action_work recomputes it.
  if (crypto::leading_zero_bits(s.pow_hash) < s.pow_difficulty) {
    throw Refused(Refusal::kInvalidPow,
                  "proof of work does not meet difficulty " + std::to_string(s.pow_difficulty));
  }
}

void check_action_signature(const ActionSubmission& s) {
  // Must be built from the same values as in signed_action, the false included, or its signatures
  // would not verify.
  auto preimage = formats::action_preimage(s.content_hash(), s.timestamp, false);
  if (!crypto::verify(s.author, preimage, s.signature)) {
    throw Refused(Refusal::kInvalidSignature,
                  "signature does not verify for author " + to_hex(s.author));
  }
}

void check_action_work(const ActionSubmission& s, Network network) {
  Hash32 expected =
      formats::action_pow_hash(s.challenge(), s.pow_nonce, action_pow_profile(network));
  if (!crypto::equal_ct(expected, s.pow_hash)) {
    throw Refused(Refusal::kInvalidPow,
                  "proof of work does not verify: pow_hash is not the Argon2id hash of this "
                  "submission with the " +
                      std::string(network_name(network)) + " profile");
  }
}

void check_claim(const ClaimSubmission& c, int min_difficulty, std::int64_t now_s) {
  check_timestamp(c.timestamp, now_s);
  if (c.pow_difficulty < min_difficulty) {
    throw Refused(Refusal::kInvalidPow,
                  "claim proof of work difficulty " + std::to_string(c.pow_difficulty) +
                      " is below the offer's minimum " + std::to_string(min_difficulty));
  }
  // Recomputed before the zero bits are counted, so the count applies to a hash known to come from
  // this nonce.
  Hash32 expected = crypto::sha256(formats::claim_pow_input(c.nonce_space, c.pow_nonce));
  if (!crypto::equal_ct(expected, c.pow_hash)) {
    throw Refused(Refusal::kInvalidPow,
                  "claim proof of work does not verify: pow_hash is not the SHA-256 of the "
                  "nonce space and nonce");
  }
  if (crypto::leading_zero_bits(c.pow_hash) < c.pow_difficulty) {
    throw Refused(Refusal::kInvalidPow, "claim proof of work does not meet difficulty " +
                                            std::to_string(c.pow_difficulty));
  }
  // The work covers only the nonce space and the nonce; this signed message ties its hash to the
  // offer, the claimant and the time.
  Bytes message = formats::claim_message(c.offer_id, c.claimant, c.timestamp, c.pow_hash);
  if (!crypto::verify(c.claimant, message, c.signature)) {
    throw Refused(Refusal::kInvalidSignature,
                  "signature does not verify for claimant " + to_hex(c.claimant));
  }
}

}  // namespace nl::verify
