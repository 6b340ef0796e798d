#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"

// identity.enc: the Ed25519 seed sealed with XChaCha20-Poly1305 under a key
// derived from the password with Argon2id. The header (magic, version, KDF
// parameters, salt, nonce) is authenticated as associated data.
namespace nl::identity {

enum class LoadFailure { kMissing, kUnreadable, kWrongPassword };

class LoadError : public std::runtime_error {
 public:
  LoadError(LoadFailure kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  LoadFailure kind() const { return kind_; }

 private:
  LoadFailure kind_;
};

inline constexpr const char* kFileName = "identity.enc";

// Refuses (throws) when the file already exists; never overwrites.
crypto::KeyPair create(const std::filesystem::path& file, std::string_view password);

// Throws a LoadError that names the file and what is wrong with it.
crypto::KeyPair load(const std::filesystem::path& file, std::string_view password);

}  // namespace nl::identity
