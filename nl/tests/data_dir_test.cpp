/*
 * Checks that mainnet keeps the base folder as given while regtest resolves to a sibling with a
 * suffix.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "node/data_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(DataDir, OfEachNetwork) {
  struct Case {
    const char* base;
    nl::Network network;
    const char* data;
  };
  // A trailing slash must go before the suffix is added, or regtest would land inside mainnet's
  // folder; the root has no name to extend and stays as it is.
  const Case cases[] = {
      {"/x/the-skarrow/node", nl::Network::kMainnet, "/x/the-skarrow/node"},
      {"/x/the-skarrow/node", nl::Network::kRegtest, "/x/the-skarrow/node-regtest"},
      {"/x/the-skarrow/node/", nl::Network::kRegtest, "/x/the-skarrow/node-regtest"},
      {"/", nl::Network::kRegtest, "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nl::resolve_data_dir(c.base, c.network), fs::path(c.data)) << c.base;
  }
}

}  // namespace
