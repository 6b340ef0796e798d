/*
 * Checks how the shell turns a network name and two folders into settings, and the state it starts
 * with. The folders are passed in as results, so a lookup failure can be played without touching
 * the machine. The last test carries the resolved settings on into the shared state and reads that
 * back through its locks.
 */
#include <gtest/gtest.h>

#include "settings.h"
#include "startup.h"

namespace skarrow {
namespace {

namespace fs = std::filesystem;

TEST(Network, OnlyTheExactNamesCount) {
  const struct {
    const char* value;
    const char* network;
  } cases[] = {
      {nullptr, "mainnet"},     {"", "mainnet"},        {"mainnet", "mainnet"},
      {"regtest", "regtest"},   {"Regtest", "mainnet"}, {" regtest", "mainnet"},
      {"regtest\n", "mainnet"}, {"testnet", "mainnet"}, {"\xff\xfe", "mainnet"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(network_from(c.value), c.network) << (c.value ? c.value : "(unset)");
}

TEST(Folders, FollowTheNetwork) {
  for (const char* network : {"mainnet", "regtest"}) {
    // The same two folders serve both networks, so whatever differs below comes from the network
    // name alone.
    auto settings = resolve_settings(fs::path("/opt/game"), fs::path("/home/p/.config"), network);
    ASSERT_TRUE(settings);
    const Settings& s = settings.value();
    EXPECT_EQ(s.program, fs::path("/opt/game/binaries/nl"));
    EXPECT_EQ(s.base_dir, fs::path("/home/p/.config/the-skarrow/node"));
    EXPECT_EQ(s.network, network);
    if (std::string(network) == "regtest") {
      EXPECT_EQ(s.data_dir, fs::path("/home/p/.config/the-skarrow/node-regtest"));
      EXPECT_EQ(s.default_rpc_port, 29736);
    } else {
      EXPECT_EQ(s.data_dir, s.base_dir);
      EXPECT_EQ(s.default_rpc_port, 9736);
    }
  }
}

TEST(Folders, DataFolderEdgeCases) {
  // The root has no last name to replace, so it comes back as it is, even for regtest.
  EXPECT_EQ(node_data_dir("/", "regtest"), fs::path("/"));
  EXPECT_EQ(node_data_dir("/a/\xff", "regtest"), fs::path("/a/node-regtest"));
  EXPECT_EQ(node_data_dir("/a/b", "mainnet"), fs::path("/a/b"));
}

TEST(SetUp, FailsAtTheFirstMissingFolder) {
  const Result<fs::path> missing = Error{"no such thing"};
  // With both folders missing, the message names the resource folder, which shows that it is
  // checked first.
  auto both = resolve_settings(missing, missing, "regtest");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(),
            "Failed to get resource directory: no such thing. Please reinstall the application.");
  auto config = resolve_settings(fs::path("/opt/game"), missing, nullptr);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(),
            "Failed to get config directory. Please ensure your system has a valid config "
            "directory.");
}

TEST(SetUp, CreatesNoFolderAndStartsWithEmptySlots) {
  asio::thread_pool pool(1);
  const fs::path root = fs::temp_directory_path() / "skarrow-setup-never-made";
  auto settings = resolve_settings(root / "res", root / "config", "regtest");
  ASSERT_TRUE(settings);
  AppState state = create_state(pool.get_executor(), settings.value());
  // Checked after both calls, so neither may create it; a leftover folder of this name would fail
  // the test too.
  EXPECT_FALSE(fs::exists(root));
  auto check = [&]() -> Task<> {
    auto manager = co_await state.manager->lock();
    EXPECT_EQ(manager->child, nullptr);
    EXPECT_EQ(manager->rpc_port, 29736);
    EXPECT_EQ(manager->data_dir, root / "config" / "the-skarrow" / "node-regtest");
    EXPECT_FALSE(*co_await state.password->lock());
    EXPECT_FALSE(*co_await state.last_error->lock());
    EXPECT_EQ(*co_await manager->stderr_tail->lock(), "");
  };
  // Waiting here keeps the lambda and the state it captures by reference alive until the coroutine
  // ends, and rethrows what it threw.
  asio::co_spawn(pool, check(), asio::use_future).get();
}

}  // namespace
}  // namespace skarrow
