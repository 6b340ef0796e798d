/*
 * Writes a secret through write_protected_file and reads it back, once with no session bus and
 * once with a real keyring. The bus address in the environment decides which path is taken, so
 * both tests change it. Each looks at the raw bytes and the permissions as well as the round trip.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/data_protection.h"
#include "test_support.h"

namespace skarrow::platform {
namespace {

namespace fs = std::filesystem;
using skarrow::testing::read_file;
using skarrow::testing::TempDir;
using skarrow::testing::write_file;

constexpr const char* kSecret = "00112233445566778899aabbccddeeff";

fs::perms mode(const fs::path& p) {
  return fs::status(p).permissions() & fs::perms::all;
}

TEST(DataProtection, WithoutAKeyringTheFileIsOwnerOnlyPlainText) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before unsetenv, as the pointer from getenv need not stay valid after the environment
  // changes.
  const std::string saved = bus ? bus : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  TempDir dir;
  const fs::path file = dir.path() / "key.txt";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(write_protected_file(file, kSecret));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Exactly one line of warning is expected, and it must not contain the secret.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.find(kSecret), std::string::npos);
  EXPECT_EQ(read_file(file), kSecret);
  EXPECT_EQ(mode(file), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_protected_file(file), kSecret);
  EXPECT_EQ(read_protected_file(dir.path() / "missing"), std::nullopt);
  // ff and fe cannot occur in UTF-8, so the content is reported as unreadable and not returned as
  // text.
  write_file(file, "\xff\xfe");
  EXPECT_EQ(read_protected_file(file), std::nullopt);
  if (!saved.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

// Runs only inside a session bus with an unlocked keyring (see with_keyring.sh).
TEST(DataProtection, WithAKeyringTheFileIsSealed) {
  if (!std::getenv("SKARROW_TEST_KEYRING")) GTEST_SKIP() << "no test keyring";
  TempDir dir;
  const fs::path file = dir.path() / "key.txt";
  ASSERT_TRUE(write_protected_file(file, kSecret));
  const std::string bytes = read_file(file);
  EXPECT_EQ(bytes.find(kSecret), std::string::npos);
  // No UTF-8 text can begin with ff, so this first byte tells a sealed file from a plain one.
  EXPECT_EQ(static_cast<unsigned char>(bytes.at(0)), 0xFF);
  EXPECT_EQ(mode(file), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_protected_file(file), kSecret);
  // A plain-text file is still accepted alongside.
  write_file(dir.path() / "plain.txt", std::string(kSecret) + "\n");
  EXPECT_EQ(read_protected_file(dir.path() / "plain.txt"), std::string(kSecret) + "\n");
  // Without the keyring a sealed file cannot be read, and is not taken for text.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(read_protected_file(file), std::nullopt);
}

}  // namespace
}  // namespace skarrow::platform
