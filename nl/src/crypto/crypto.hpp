#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "util/bytes.hpp"

namespace nl::crypto {

// Must run once before anything else here (libsodium's own initialisation).
void init();

Hash32 sha256(std::span<const std::uint8_t> data);

struct Argon2Profile {
  std::uint32_t memory_kib;
  std::uint32_t iterations;
  std::uint32_t parallelism;
};

// Argon2id v0x13, no secret, no associated data, 32-byte tag.
Hash32 argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                const Argon2Profile& profile);

int leading_zero_bits(std::span<const std::uint8_t> hash);

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// The private half lives in sodium-guarded memory and is wiped on destruction.
class KeyPair {
 public:
  static KeyPair generate();
  static KeyPair from_seed(const std::array<std::uint8_t, 32>& seed);
  KeyPair(KeyPair&& other) noexcept;
  KeyPair& operator=(KeyPair&& other) noexcept;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair();

  const PublicKey& public_key() const { return public_key_; }
  std::array<std::uint8_t, 32> seed() const;
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  KeyPair();
  PublicKey public_key_{};
  std::uint8_t* secret_ = nullptr;  // 64 bytes, sodium_malloc
};

bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig);

void random_bytes(std::span<std::uint8_t> out);

bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace nl::crypto
