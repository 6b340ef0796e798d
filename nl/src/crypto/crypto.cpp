/*
 * Wraps libsodium and the Argon2 library for hashing, Ed25519 signing and random bytes. KeyPair is
 * the sole owner of its secret key, which sits in memory from sodium_malloc and passes on by move.
 * Call init() before the rest.
 */
#include "crypto/crypto.hpp"

#include <argon2.h>
#include <sodium.h>

#include <new>
#include <stdexcept>
#include <string>

namespace nl::crypto {

void init() {
  // sodium_init returns 1 when already initialised, so calling this again is harmless.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

Hash32 sha256(std::span<const std::uint8_t> data) {
  Hash32 out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Hash32 argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                const Argon2Profile& profile) {
  Hash32 out{};
  // The size of out asks for a 32-byte result; a rejected profile or salt surfaces as a throw.
  int rc = argon2id_hash_raw(profile.iterations, profile.memory_kib, profile.parallelism,
                             password.data(), password.size(), salt.data(), salt.size(), out.data(),
                             out.size());
  if (rc != ARGON2_OK) {
    throw std::runtime_error(std::string("argon2id failed: ") + argon2_error_message(rc));
  }
  return out;
}

// Counts zero bits from the top of the first byte: 00 1F gives 8 + 3 = 11. An empty span gives 0.
int leading_zero_bits(std::span<const std::uint8_t> hash) {
  int bits = 0;
  for (std::uint8_t b : hash) {
    if (b == 0) {
      bits += 8;
      continue;
    }
    for (int i = 7; i >= 0 && !((b >> i) & 1); --i) ++bits;
    break;
  }
  return bits;
}

KeyPair::KeyPair() {
  secret_ = static_cast<std::uint8_t*>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
  if (!secret_) throw std::bad_alloc();
}

KeyPair::KeyPair(KeyPair&& other) noexcept
    : public_key_(other.public_key_), secret_(other.secret_) {
  // Leaves one owner, so the secret is freed once. A moved-from pair may only be destroyed or
  // assigned to.
  other.secret_ = nullptr;
}

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
  if (this != &other) {
    if (secret_) sodium_free(secret_);
    public_key_ = other.public_key_;
    secret_ = other.secret_;
    other.secret_ = nullptr;
  }
  return *this;
}

KeyPair::~KeyPair() {
  if (secret_) sodium_free(secret_);
}

KeyPair KeyPair::generate() {
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  KeyPair kp = from_seed(seed);
  // sodium_memzero is used because a plain memset before the array dies could be optimised away.
  sodium_memzero(seed.data(), seed.size());
  return kp;
}

KeyPair KeyPair::from_seed(const std::array<std::uint8_t, 32>& seed) {
  KeyPair kp;
  crypto_sign_seed_keypair(kp.public_key_.data(), kp.secret_, seed.data());
  return kp;
}

std::array<std::uint8_t, 32> KeyPair::seed() const {
  std::array<std::uint8_t, 32> out{};
  crypto_sign_ed25519_sk_to_seed(out.data(), secret_);
  return out;
}

Signature KeyPair::sign(std::span<const std::uint8_t> message) const {
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_);
  return sig;
}

bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig) {
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  randombytes_buf(out.data(), out.size());
}

bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Only the contents are compared in constant time; a length mismatch returns at once.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace nl::crypto
