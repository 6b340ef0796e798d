#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "chain/chain_params.hpp"
#include "crypto/crypto.hpp"
#include "util/bytes.hpp"

// Byte layouts that clients build and this node rebuilds to verify.
namespace nl::formats {

struct Challenge {
  ActionType action_type;
  Hash32 content_hash;
  crypto::PublicKey author;
  std::uint64_t timestamp;
  std::uint8_t difficulty;
  std::array<std::uint8_t, 8> nonce_space;
};

inline constexpr std::size_t kChallengeSize = 82;
inline constexpr std::size_t kPowInputSize = 90;
inline constexpr std::size_t kPreimageSize = 41;
inline constexpr std::size_t kClaimPowInputSize = 40;

std::array<std::uint8_t, kChallengeSize> serialize_challenge(const Challenge& c);
std::array<std::uint8_t, kPowInputSize> pow_input(const Challenge& c, std::uint64_t nonce);

// Argon2id over the 90-byte input salted with the nonce space.
Hash32 action_pow_hash(const Challenge& c, std::uint64_t nonce, const crypto::Argon2Profile& p);

Hash32 content_hash_post(std::string_view title, std::string_view body);
Hash32 content_hash_reply(std::string_view body);

std::array<std::uint8_t, kPreimageSize> action_preimage(const Hash32& content_hash,
                                                        std::uint64_t timestamp, bool is_private);

std::array<std::uint8_t, kClaimPowInputSize> claim_pow_input(
    const std::array<std::uint8_t, 32>& nonce_space, std::uint64_t nonce);

Bytes claim_message(std::span<const std::uint8_t> offer_id, const crypto::PublicKey& claimant,
                    std::uint64_t timestamp, const Hash32& claim_hash);

// Identifier of an accepted action: unique because one proof of work is spent once.
std::string content_id_for(const Challenge& c, std::uint64_t nonce);

}  // namespace nl::formats
