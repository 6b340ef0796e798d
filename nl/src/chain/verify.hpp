#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "chain/chain_params.hpp"
#include "chain/formats.hpp"
#include "crypto/crypto.hpp"
#include "util/bytes.hpp"

// The checks every submission passes before anything is stored. Each failed check throws a
// Refused whose message names what was refused.
namespace nl::verify {

// What every submission carries to prove its work and its author.
template <std::size_t NonceSpaceBytes>
struct SignedWork {
  std::uint64_t pow_nonce = 0;
  int pow_difficulty = 0;
  std::array<std::uint8_t, NonceSpaceBytes> nonce_space{};
  Hash32 pow_hash{};
  crypto::Signature signature{};
  std::uint64_t timestamp = 0;
};

// A post or a reply.
struct ActionSubmission : SignedWork<8> {
  ActionType type = ActionType::kPost;
  std::string space_id;   // posts
  std::string parent_id;  // replies
  std::string title;      // posts
  std::string body;
  crypto::PublicKey author{};

  Hash32 content_hash() const;
  formats::Challenge challenge() const;
};

// A claim of a sponsorship offer.
struct ClaimSubmission : SignedWork<32> {
  Bytes offer_id;
  crypto::PublicKey claimant{};
  std::optional<std::string> application_text;
};

// The cheap checks: time window, network minimum and the claimed hash's zero bits; then the
// signature alone (callers remember which they have checked).
void check_action_bounds(const ActionSubmission& s, Network network, std::int64_t now_s);
void check_action_signature(const ActionSubmission& s);
// The expensive one: one Argon2id evaluation with the network's profile.
void check_action_work(const ActionSubmission& s, Network network);

void check_claim(const ClaimSubmission& c, int min_difficulty, std::int64_t now_s);

void check_timestamp(std::uint64_t timestamp, std::int64_t now_s);

}  // namespace nl::verify
