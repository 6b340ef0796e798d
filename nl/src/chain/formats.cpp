/*
 * Builds the exact bytes that get hashed or signed for actions and claims. A Challenge is
 * serialized first, the nonce is appended, and that one input feeds both the Argon2id work hash
 * and the SHA-256 content id. Byte order differs between layouts, so each must be kept as it is.
 */
#include "chain/formats.hpp"

#include <algorithm>
#include <string>

namespace nl::formats {

// Offsets: type 0, content hash 1-32, author 33-64, big-endian timestamp 65-72, difficulty 73,
// nonce space 74-81; 82 bytes in all.
std::array<std::uint8_t, kChallengeSize> serialize_challenge(const Challenge& c) {
  std::array<std::uint8_t, kChallengeSize> out{};
  out[0] = static_cast<std::uint8_t>(c.action_type);
  std::copy(c.content_hash.begin(), c.content_hash.end(), out.begin() + 1);
  std::copy(c.author.begin(), c.author.end(), out.begin() + 33);
  put_u64_be(out.data() + 65, c.timestamp);
  out[73] = c.difficulty;
  std::copy(c.nonce_space.begin(), c.nonce_space.end(), out.begin() + 74);
  return out;
}

std::array<std::uint8_t, kPowInputSize> pow_input(const Challenge& c, std::uint64_t nonce) {
  std::array<std::uint8_t, kPowInputSize> out{};
  auto ser = serialize_challenge(c);
  std::copy(ser.begin(), ser.end(), out.begin());
  put_u64_be(out.data() + kChallengeSize, nonce);
  return out;
}

Hash32 action_pow_hash(const Challenge& c, std::uint64_t nonce, const crypto::Argon2Profile& p) {
  auto input = pow_input(c, nonce);
  return crypto::argon2id(input, c.nonce_space, p);
}

// Title "a" and body "b" hash as "a\n\nb"; an empty title still contributes the two newlines, so
// the result differs from a reply's hash of the same body.
Hash32 content_hash_post(std::string_view title, std::string_view body) {
  std::string text;
  text.reserve(title.size() + 2 + body.size());
  text.append(title).append("\n\n").append(body);
  return crypto::sha256(as_bytes(text));
}

Hash32 content_hash_reply(std::string_view body) {
  return crypto::sha256(as_bytes(body));
}

std::array<std::uint8_t, kPreimageSize> action_preimage(const Hash32& content_hash,
                                                        std::uint64_t timestamp, bool is_private) {
  std::array<std::uint8_t, kPreimageSize> out{};
  std::copy(content_hash.begin(), content_hash.end(), out.begin());
  // Little-endian here, big-endian in the challenge: timestamp 1 sets byte 32 of this layout but
  // byte 72 of that one.
  put_u64_le(out.data() + 32, timestamp);
  out[40] = is_private ? 1 : 0;
  return out;
}

std::array<std::uint8_t, kClaimPowInputSize> claim_pow_input(
    const std::array<std::uint8_t, 32>& nonce_space, std::uint64_t nonce) {
  std::array<std::uint8_t, kClaimPowInputSize> out{};
  std::copy(nonce_space.begin(), nonce_space.end(), out.begin());
  put_u64_le(out.data() + 32, nonce);
  return out;
}

// The offer id goes in as raw bytes without a length; a 16-byte id gives 16 + 32 + 8 + 32 = 88
// bytes.
Bytes claim_message(std::span<const std::uint8_t> offer_id, const crypto::PublicKey& claimant,
                    std::uint64_t timestamp, const Hash32& claim_hash) {
  Bytes out(offer_id.begin(), offer_id.end());
  out.insert(out.end(), claimant.begin(), claimant.end());
  std::uint8_t ts[8];
  put_u64_be(ts, timestamp);
  out.insert(out.end(), ts, ts + 8);
  out.insert(out.end(), claim_hash.begin(), claim_hash.end());
  return out;
}

std::string content_id_for(const Challenge& c, std::uint64_t nonce) {
  auto input = pow_input(c, nonce);
  return "sha256:" + to_hex(crypto::sha256(input));
}

}  // namespace nl::formats
