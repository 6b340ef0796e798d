/*
 * Walks one identity file through its life: missing, created, refused a second creation, loaded,
 * opened with a wrong password, then overwritten with garbage. The steps share the file, so their
 * order matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "node/identity_store.hpp"

namespace {

namespace fs = std::filesystem;

TEST(IdentityStore, RoundTripAndRefusals) {
  fs::path dir = fs::temp_directory_path() / ("nl-unit-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path file = dir / "identity.enc";
  auto load_failure = [&](const char* password) -> std::optional<nl::identity::LoadFailure> {
    try {
      nl::identity::load(file, password);
    } catch (const nl::identity::LoadError& e) {
      // The kind is returned so that each refusal can be told from the others; a load that
      // succeeds gives nullopt.
      return e.kind();
    }
    return std::nullopt;
  };

  EXPECT_EQ(load_failure("pw"), nl::identity::LoadFailure::kMissing);

  auto created = nl::identity::create(file, "pw");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A second creation must fail even with the right password, or it would replace the existing
  // key.
  EXPECT_THROW(nl::identity::create(file, "pw"), std::runtime_error);

  EXPECT_EQ(nl::identity::load(file, "pw").public_key(), created.public_key());
  EXPECT_EQ(load_failure("nope"), nl::identity::LoadFailure::kWrongPassword);

  { std::ofstream(file, std::ios::binary | std::ios::trunc) << "garbage"; }
  EXPECT_EQ(load_failure("pw"), nl::identity::LoadFailure::kUnreadable);
  fs::remove_all(dir);
}

}  // namespace
