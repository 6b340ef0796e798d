#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto.hpp"

// identity.enc: the Ed25519 seed sealed with XChaCha20-Poly1305 under a key
// derived from the password with Argon2id. The header (magic, version, KDF
// parameters, salt, nonce) is authenticated as associated data.
namespace nl::identity {

enum class LoadError { kMissing, kUnreadable, kWrongPassword };

struct LoadResult {
  std::optional<crypto::KeyPair> key;
  LoadError error = LoadError::kMissing;
  std::string message;
};

inline constexpr const char* kFileName = "identity.enc";

// Refuses (throws) when the file already exists; never overwrites.
crypto::KeyPair create(const std::filesystem::path& file, std::string_view password);

LoadResult load(const std::filesystem::path& file, std::string_view password);

}  // namespace nl::identity
