/*
 * Keeps a secret in an owner-only file, sealed with libsodium under a key held in the desktop
 * keyring, or as plain text when no key can be had. Writing looks up or creates the key, seals and
 * saves; reading checks for the leading magic bytes to choose between unsealing and plain text.
 * Both public functions initialise libsodium before anything else here uses it. A failed write
 * carries a reason, while a failed read gives just an empty optional.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <glib.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/unicode.h"

namespace skarrow::platform {
namespace {

// 0xFF never occurs in UTF-8, so a sealed file is never mistaken for plain text.
constexpr std::string_view kMagic("\xffSKDP\x01", 6);
// The limit applies to each keyring call, so a first write, with its lookup and then its store,
// can spend about ten seconds waiting.
constexpr auto kKeyringTimeout = std::chrono::seconds(5);

// Lookup and store must use the same schema name and purpose. Changing either would leave the
// existing key unfound and files sealed with it unreadable.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "io.github.theskarrow.KeyPasswordSeal",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}
constexpr const char* kPurpose = "key-password-file";

// A keyring that never answers (say, one waiting on an unlock prompt) must not hold the
// start-up forever: the call is cancelled after a while.
template <class F>
auto with_deadline(F&& call) {
  // The call runs on the calling thread; the watchdog thread only waits, and cancels when time
  // runs out.
  GCancellable* cancellable = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // The predicate covers a call that finishes before this wait begins: `done` is already true
    // and the wait returns at once, although the notification was missed.
    if (!cv.wait_for(lock, kKeyringTimeout, [&] { return done; }))
      g_cancellable_cancel(cancellable);
  });
  auto result = call(cancellable);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  // The watchdog uses the cancellable and this frame's locals, so it must have ended before they
  // go.
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

bool keyring_reachable() {
  // Without a session bus, D-Bus would try to autolaunch one on the X display; don't.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable that is set but empty counts as no bus.
  return bus && *bus;
}

std::optional<std::vector<unsigned char>> decode_key(const gchar* text) {
  if (!text) return std::nullopt;
  gsize len = 0;
  guchar* raw = g_base64_decode(text, &len);
  std::optional<std::vector<unsigned char>> key;
  // libsodium reads exactly this many key bytes, so a decoded value of any other length is
  // refused.
  if (len == crypto_secretbox_KEYBYTES) key.emplace(raw, raw + len);
  sodium_memzero(raw, len);
  g_free(raw);
  return key;
}

std::optional<std::vector<unsigned char>> lookup_key() {
  if (!keyring_reachable()) return std::nullopt;
  gchar* text = with_deadline([](GCancellable* c) {
    GError* error = nullptr;
    gchar* found =
        secret_password_lookup_sync(key_schema(), c, &error, "purpose", kPurpose, nullptr);
    if (error) g_error_free(error);
    return found;
  });
  auto key = decode_key(text);
  if (text) secret_password_free(text);
  return key;
}

// Gives a key only when it is in the keyring, found there or just stored; otherwise the caller has
// to do without sealing.
std::optional<std::vector<unsigned char>> lookup_or_create_key() {
  if (auto key = lookup_key()) return key;
  if (!keyring_reachable()) return std::nullopt;
  std::vector<unsigned char> key(crypto_secretbox_KEYBYTES);
  randombytes_buf(key.data(), key.size());
  gchar* text = g_base64_encode(key.data(), key.size());
  const bool stored = with_deadline([text](GCancellable* c) {
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                   "The Skarrow key password seal", text, c, &error,
                                                   "purpose", kPurpose, nullptr);
    if (error) g_error_free(error);
    return ok == TRUE;
  });
  // The Base64 text is the key in another form, so it is wiped before it is freed.
  sodium_memzero(text, std::strlen(text));
  g_free(text);
  // A key that was not stored is dropped, since a file sealed with it could not be opened later.
  if (!stored) return std::nullopt;
  return key;
}

// The result is magic, nonce, then the box, which is the secret plus its authentication tag. A
// 32-character password gives 6 + 24 + 16 + 32 = 78 bytes. The nonce is fresh for each call, as
// reuse under one key would break the cipher; it need not be secret and is stored because opening
// requires it.
std::string seal(std::string_view secret, const std::vector<unsigned char>& key) {
  std::string out(kMagic);
  unsigned char nonce[crypto_secretbox_NONCEBYTES];
  randombytes_buf(nonce, sizeof nonce);
  out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  std::vector<unsigned char> box(secret.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(box.data(), reinterpret_cast<const unsigned char*>(secret.data()),
                        secret.size(), nonce, key.data());
  out.append(reinterpret_cast<const char*>(box.data()), box.size());
  return out;
}

std::optional<std::string> unseal(std::string_view sealed) {
  // The caller must have checked for the magic already; removing more than the view holds is
  // undefined.
  sealed.remove_prefix(kMagic.size());
  // Also keeps the subtraction for the plain size from wrapping below zero. An empty secret passes
  // with exactly 40 bytes.
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  // Lookup only: a newly made key could not open an existing box.
  auto key = lookup_key();
  if (!key) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  sealed.remove_prefix(crypto_secretbox_NONCEBYTES);
  std::string plain(sealed.size() - crypto_secretbox_MACBYTES, '\0');
  // The tag is verified first, so a wrong key or altered bytes give nothing instead of garbage.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 reinterpret_cast<const unsigned char*>(sealed.data()),
                                 sealed.size(), nonce, key->data()) != 0)
    return std::nullopt;
  return plain;
}

}  // namespace

Status write_protected_file(const std::filesystem::path& file, std::string_view secret) {
  if (sodium_init() < 0) return Error{"libsodium could not be initialised"};
  std::string bytes;
  if (auto key = lookup_or_create_key()) {
    bytes = seal(secret, *key);
    sodium_memzero(key->data(), key->size());
  } else {
    std::fputs(
        "The Skarrow: no keyring reachable; the key password file is readable by its owner "
        "only\n",
        stderr);
    bytes.assign(secret);
  }
  // The mode given here counts only when the file is created; for an existing one the fchmod below
  // sets it, before any content is written.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error{std::strerror(errno)};
  // An older file may carry wider permissions; the content is a secret either way.
  if (fchmod(fd, 0600) != 0) {
    // close() may overwrite errno, so the reason is saved first.
    const int saved = errno;
    close(fd);
    return Error{std::strerror(saved)};
  }
  std::string_view rest(bytes);
  while (!rest.empty()) {
    // A write may take only part of the data; the loop continues with the rest and retries when a
    // signal interrupts it.
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      return Error{std::strerror(saved)};
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // close() can report a write error that was delayed until now, so its result counts as well.
  if (close(fd) != 0) return Error{std::strerror(errno)};
  sodium_memzero(bytes.data(), bytes.size());
  return Ok();
}

std::optional<std::string> read_protected_file(const std::filesystem::path& file) {
  if (sodium_init() < 0) return std::nullopt;
  // (A folder in the file's place is unreadable too; a plain stream would read it as empty.)
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) return std::nullopt;
  std::string bytes(contents, length);
  sodium_memzero(contents, length);
  g_free(contents);
  // A file with the magic is never handed back as plain text, even when unsealing fails.
  if (bytes.starts_with(kMagic)) return unseal(bytes);
  if (!is_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace skarrow::platform
