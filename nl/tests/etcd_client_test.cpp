// The etcd client's watch against a real etcd member on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>

#include "keeper/etcd_client.hpp"
#include "world_support.hpp"

namespace {

using namespace nltest;
using Clock = std::chrono::steady_clock;

class EtcdWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    etcd_ = std::make_unique<EtcdCluster>(root_, 1);
    ASSERT_TRUE(etcd_->healthy()) << "etcd did not come up";
  }
  void TearDown() override {
    etcd_.reset();
    fs::remove_all(root_);
  }
  nl::etcd::Client client() { return nl::etcd::Client(split_endpoints(etcd_->endpoints())); }

  fs::path root_;
  std::unique_ptr<EtcdCluster> etcd_;
};

TEST_F(EtcdWatchTest, AWatchWakesAtChangesUnderItsPrefixAndStopsAtOnce) {
  nl::etcd::Client writer = client();
  nl::etcd::Client watcher = client();
  std::promise<std::int64_t> made, changed;
  int calls = 0;
  auto watching = std::async(std::launch::async, [&] {
    return watcher.watch(
        "/w/", nl::etcd::prefix_end("/w/"), 0,
        [&](std::int64_t revision) {
          if (++calls == 1) made.set_value(revision);
          if (calls == 2) changed.set_value(revision);
          return true;
        },
        std::chrono::seconds(30));
  });
  const std::int64_t start = made.get_future().get();
  writer.put("/x/outside", "1");  // not under the prefix: no call
  writer.put("/w/inside", "2");
  const std::int64_t put_at = writer.range("/w/inside", "", 1).kvs.at(0).mod_revision;
  auto seen = changed.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(seen.get(), put_at);
  EXPECT_EQ(put_at, start + 2);

  const auto stop_at = Clock::now();
  watcher.stop_watch();
  ASSERT_EQ(watching.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(Clock::now() - stop_at, std::chrono::seconds(2));
  EXPECT_EQ(watching.get().resume, put_at + 1);
}

TEST_F(EtcdWatchTest, AWatchFromCompactedHistorySaysSoAndWhereToResume) {
  nl::etcd::Client writer = client();
  for (int i = 0; i < 3; ++i) writer.put("/w/k", std::to_string(i));
  const std::int64_t now = writer.range("/w/k", "", 1).revision;
  writer.compact(now);
  int calls = 0;
  const auto end = client().watch(
      "/w/", nl::etcd::prefix_end("/w/"), 1, [&](std::int64_t) { return ++calls < 10; },
      std::chrono::seconds(5));
  EXPECT_TRUE(end.compacted);
  EXPECT_EQ(end.resume, now);
}

}  // namespace
