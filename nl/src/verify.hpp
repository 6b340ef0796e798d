#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "bytes.hpp"
#include "chain_params.hpp"
#include "crypto.hpp"
#include "formats.hpp"
#include "rpc_params.hpp"

// The checks every submission passes before anything is stored. Each failed check
// throws an RpcError whose message names what was refused.
namespace nl::verify {

struct ActionSubmission {
  ActionType type = ActionType::kPost;
  std::string space_id;   // posts
  std::string parent_id;  // replies
  std::string title;      // posts
  std::string body;
  std::string author_hex;
  crypto::PublicKey author{};
  std::uint64_t pow_nonce = 0;
  int pow_difficulty = 0;
  std::array<std::uint8_t, 8> nonce_space{};
  Hash32 pow_hash{};
  crypto::Signature signature{};
  std::uint64_t timestamp = 0;

  Hash32 content_hash() const;
  formats::Challenge challenge() const;
};

ActionSubmission parse_post(const Json& params);
ActionSubmission parse_reply(const Json& params);

// Cheap checks first: time window, network minimum, the claimed hash's zero bits, signature.
void check_action_envelope(const ActionSubmission& s, Network network, std::int64_t now_s);
// The expensive one: one Argon2id evaluation with the network's profile.
void check_action_work(const ActionSubmission& s, Network network);

struct ClaimSubmission {
  std::string offer_id_hex;
  Bytes offer_id;
  std::string claimant_hex;
  crypto::PublicKey claimant{};
  std::optional<std::string> application_text;
  std::uint64_t pow_nonce = 0;
  int pow_difficulty = 0;
  std::array<std::uint8_t, 32> nonce_space{};
  Hash32 pow_hash{};
  crypto::Signature signature{};
  std::uint64_t timestamp = 0;
};

ClaimSubmission parse_claim(const Json& params);
void check_claim(const ClaimSubmission& c, int min_difficulty, std::int64_t now_s);

void check_timestamp(std::uint64_t timestamp, std::int64_t now_s);

}  // namespace nl::verify
