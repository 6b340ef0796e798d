#include <gtest/gtest.h>

#include "crypto/crypto.hpp"

// libsodium is initialised once before any test, as the node does at start.
namespace {

class SodiumEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { nl::crypto::init(); }
};

const auto* const kSodium = ::testing::AddGlobalTestEnvironment(new SodiumEnvironment);

}  // namespace
