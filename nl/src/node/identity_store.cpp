/*
 * Creates and reads the password-sealed identity file, a fixed 101 bytes: a 53-byte header and a
 * 48-byte sealed seed. create fills the header, derives a key from the password and the header's
 * salt, and seals the seed with the header as associated data. load takes the same offsets, checks
 * the plain header fields first, then derives the key again and opens the seal. Both wipe the
 * derived key once the cipher call is done.
 */
#include "node/identity_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "node/data_dir.hpp"

namespace nl::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kMagic[4] = {'N', 'L', 'I', 'D'};
constexpr std::uint8_t kVersion = 1;
// Cheap enough to keep a node start well under half a second on a slow machine.
constexpr std::uint32_t kOpsLimit = 2;
// These two costs are written into each new file and load uses the stored ones, so changing them
// here leaves existing files readable.
constexpr std::uint32_t kMemLimitKib = 32 * 1024;
constexpr std::size_t kSaltSize = crypto_pwhash_SALTBYTES;                        // 16
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
// Magic, version, ops, memory, salt and nonce: 4 + 1 + 4 + 4 + 16 + 24 = 53 bytes. They start at
// offsets 0, 4, 5, 9, 13 and 29, which create and load both rely on.
constexpr std::size_t kHeaderSize = 4 + 1 + 4 + 4 + kSaltSize + kNonceSize;
constexpr std::size_t kSealedSize = 32 + crypto_aead_xchacha20poly1305_ietf_ABYTES;

// Most significant byte first, whatever the machine: 32768 is stored as 00 00 80 00.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32(const std::uint8_t* in) {
  // Each byte is widened before the shift, so a first byte of 0x80 or more does not run into the
  // sign bit of an int.
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

// False means the derivation did not run to its end, for example because the memory could not be
// had. mem_kib becomes bytes: 32768 gives 33,554,432.
bool derive_key(std::uint8_t* key, std::string_view password, const std::uint8_t* salt,
                std::uint32_t ops, std::uint32_t mem_kib) {
  return crypto_pwhash(key, 32, password.data(), password.size(), salt, ops,
                       static_cast<std::size_t>(mem_kib) * 1024, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

std::runtime_error already_exists(const fs::path& file) {
  return std::runtime_error("an identity already exists at " + file.string() +
                            "; refusing to overwrite it");
}

}  // namespace

crypto::KeyPair create(const fs::path& file, std::string_view password) {
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling symlink at this name counts as an
  // existing identity. This early check spares the slow derivation; the link below is what
  // decides.
  if (fs::exists(fs::symlink_status(file, ec))) {
    throw already_exists(file);
  }
  crypto::KeyPair key = crypto::KeyPair::generate();

  Bytes out(kHeaderSize + kSealedSize);
  std::memcpy(out.data(), kMagic, 4);
  out[4] = kVersion;
  put_u32(out.data() + 5, kOpsLimit);
  put_u32(out.data() + 9, kMemLimitKib);
  std::uint8_t* salt = out.data() + 13;
  std::uint8_t* nonce = salt + kSaltSize;
  randombytes_buf(salt, kSaltSize);
  randombytes_buf(nonce, kNonceSize);

  std::uint8_t derived[32];
  if (!derive_key(derived, password, salt, kOpsLimit, kMemLimitKib)) {
    throw std::runtime_error("key derivation failed (out of memory?)");
  }
  auto seed = key.seed();
  unsigned long long sealed_len = 0;
  // The whole header is authenticated here, so every field must be in place before this call and
  // none may change after it.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kHeaderSize, &sealed_len, seed.data(),
                                             seed.size(), out.data(), kHeaderSize, nullptr, nonce,
                                             derived);
  sodium_memzero(derived, sizeof derived);
  sodium_memzero(seed.data(), seed.size());

  // Write beside the target, then link into place: link() fails if the name exists,
  // so a concurrent create can never replace an identity.
  fs::path tmp = file;
  tmp += ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw write_error(tmp, errno);
  // A short write counts as a failure; the file is linked into place only when all its bytes are
  // written and synced.
  bool ok =
      ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + tmp.string());
  }
  // Both names now lead to the same file, so removing .new afterwards leaves the identity in
  // place.
  if (::link(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) {
      throw already_exists(file);
    }
    throw write_error(file, err);
  }
  ::unlink(tmp.c_str());
  return key;
}

crypto::KeyPair load(const fs::path& file, std::string_view password) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    throw LoadError(LoadFailure::kMissing,
                    "no identity at " + file.string() + " (run `nl identity create` first)");
  }
  std::ifstream in(file, std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    throw LoadError(LoadFailure::kUnreadable, "cannot read identity file " + file.string());
  }
  // The size is compared first, so the reads at fixed offsets below stay inside the data.
  if (data.size() != kHeaderSize + kSealedSize || std::memcmp(data.data(), kMagic, 4) != 0 ||
      data[4] != kVersion) {
    throw LoadError(LoadFailure::kUnreadable,
                    "identity file " + file.string() + " is not in a known format");
  }
  std::uint32_t ops = get_u32(data.data() + 5);
  std::uint32_t mem = get_u32(data.data() + 9);
  // The costs are used before the seal can vouch for them, so a damaged file must not demand
  // endless work: at most 64 passes and 1 GiB (1024 * 1024 KiB). The values create writes, 2 and
  // 32768, are well inside.
  if (ops < 1 || ops > 64 || mem < 8 || mem > 1024 * 1024) {
    throw LoadError(LoadFailure::kUnreadable,
                    "identity file " + file.string() + " has unusable key parameters");
  }
  const std::uint8_t* salt = data.data() + 13;
  const std::uint8_t* nonce = salt + kSaltSize;
  std::uint8_t derived[32];
  if (!derive_key(derived, password, salt, ops, mem)) {
    throw LoadError(LoadFailure::kUnreadable, "key derivation failed for " + file.string());
  }
  std::array<std::uint8_t, 32> seed{};
  unsigned long long seed_len = 0;
  // The seal fails to open for a wrong password and for a changed salt, nonce or sealed byte
  // alike; the result does not tell which, and both are reported as kWrongPassword.
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(seed.data(), &seed_len, nullptr,
                                                      data.data() + kHeaderSize, kSealedSize,
                                                      data.data(), kHeaderSize, nonce, derived);
  sodium_memzero(derived, sizeof derived);
  if (rc != 0 || seed_len != 32) {
    throw LoadError(LoadFailure::kWrongPassword, "wrong password for identity " + file.string());
  }
  crypto::KeyPair key = crypto::KeyPair::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

}  // namespace nl::identity
