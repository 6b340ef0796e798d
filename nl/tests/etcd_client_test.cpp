// The etcd client against real etcd members on loopback: its watch, its reads of several ranges
// at once, and the comparisons its writes are made on.
#include <gtest/gtest.h>

#include <optional>

#include <chrono>
#include <functional>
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
  // watch blocks its caller, so it runs on a thread of its own and reports through the promises;
  // calls is touched only by the callback.
  auto watching = std::async(std::launch::async, [&] {
    return watcher.watch(
        "/w/", nl::etcd::prefix_end("/w/"), 0,
        [&](std::int64_t revision) {
          // The first call comes before any write and tells where the watch stands, so waiting for
          // it keeps the puts below from being missed. A promise can be set only once, hence the
          // exact counts.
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
  // Each put raises the revision by one, the one outside the prefix too: /x/outside is start + 1
  // and /w/inside start + 2.
  EXPECT_EQ(put_at, start + 2);

  const auto stop_at = Clock::now();
  watcher.stop_watch();
  ASSERT_EQ(watching.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(Clock::now() - stop_at, std::chrono::seconds(2));
  // Resuming one past the last seen change neither repeats nor skips it.
  EXPECT_EQ(watching.get().resume, put_at + 1);
}

TEST_F(EtcdWatchTest, AWatchFromCompactedHistorySaysSoAndWhereToResume) {
  nl::etcd::Client writer = client();
  for (int i = 0; i < 3; ++i) writer.put("/w/k", std::to_string(i));
  const std::int64_t now = writer.range("/w/k", "", 1).revision;
  // Compaction drops the history below now, so the watch from revision 1 can no longer be served.
  writer.compact(now);
  int calls = 0;
  const auto end = client().watch(
      "/w/", nl::etcd::prefix_end("/w/"), 1, [&](std::int64_t) { return ++calls < 10; },
      std::chrono::seconds(5));
  EXPECT_TRUE(end.compacted);
  EXPECT_EQ(end.resume, now);
}

using nl::etcd::Compare;
using nl::etcd::Consistency;
using nl::etcd::Op;

TEST_F(EtcdWatchTest, RangesReadTogetherShareOneRevisionLinearizableOrNot) {
  nl::etcd::Client c = client();
  for (const char* k : {"/q/a/1", "/q/a/2", "/q/b/1", "/h"}) c.put(k, std::string("v") + k);
  const std::int64_t now = c.range("/h", "", 1).revision;
  for (const Consistency consistency : {Consistency::kLinearizable, Consistency::kSerializable}) {
    const std::vector<nl::etcd::Range> got =
        c.read({{"/h"},
                {"/q/a/", nl::etcd::prefix_end("/q/a/")},
                {"/q/", nl::etcd::prefix_end("/q/"), 0, false, true},
                {"/q/", nl::etcd::prefix_end("/q/"), 1, true}},
               consistency);
    ASSERT_EQ(got.size(), 4u);
    ASSERT_EQ(got[0].kvs.size(), 1u);
    EXPECT_EQ(got[0].kvs[0].value, "v/h");
    ASSERT_EQ(got[1].kvs.size(), 2u);
    EXPECT_EQ(got[1].kvs[1].key, "/q/a/2");
    EXPECT_EQ(got[1].count, 2);
    EXPECT_TRUE(got[2].kvs.empty());
    EXPECT_EQ(got[2].count, 3);
    ASSERT_EQ(got[3].kvs.size(), 1u);
    EXPECT_EQ(got[3].kvs[0].key, "/q/a/1");  // the oldest write first
    for (const nl::etcd::Range& r : got) EXPECT_EQ(r.revision, now);
  }
}

// Written before a revision: the write after a read holds while nothing the read saw changed.
TEST_F(EtcdWatchTest, AModRevisionCompareOverARangeFailsOnlyAtWritesInIt) {
  struct Case {
    const char* change;
    std::function<void(nl::etcd::Client&)> make;
    std::int64_t room;  // the compare's revision: the read's + this
    bool holds;
  };
  const std::vector<Case> cases = {
      {"nothing", [](nl::etcd::Client&) {}, 1, true},
      {"a key outside the range", [](nl::etcd::Client& c) { c.put("/q/b/1", "x"); }, 1, true},
      {"a key in it deleted", [](nl::etcd::Client& c) { c.remove("/q/a/1"); }, 1, true},
      {"a key in it added", [](nl::etcd::Client& c) { c.put("/q/a/3", "x"); }, 1, false},
      {"a key in it written again", [](nl::etcd::Client& c) { c.put("/q/a/1", "y"); }, 1, false},
      {"two keys added, room for two",
       [](nl::etcd::Client& c) {
         c.put("/q/a/3", "x");
         c.put("/q/a/4", "x");
       },
       3, true},
      {"three keys added, room for two",
       [](nl::etcd::Client& c) {
         for (const char* k : {"/q/a/3", "/q/a/4", "/q/a/5"}) c.put(k, "x");
       },
       3, false},
  };
  nl::etcd::Client c = client();
  for (const Case& k : cases) {
    c.remove("/q/", nl::etcd::prefix_end("/q/"));
    c.put("/q/a/1", "v");
    c.put("/q/a/2", "v");
    const std::int64_t read_at =
        c.read({{"/q/a/", nl::etcd::prefix_end("/q/a/")}}, Consistency::kSerializable)[0].revision;
    k.make(c);
    const bool held = c.txn(
        {Compare::mod_revision_below("/q/a/", nl::etcd::prefix_end("/q/a/"), read_at + k.room)},
        {{Op::Kind::kPut, "/q/written", k.change, 0}});
    EXPECT_EQ(held, k.holds) << k.change;
    EXPECT_EQ(c.get("/q/written").has_value(), k.holds) << k.change;
  }
  // Over no keys at all it holds.
  EXPECT_TRUE(c.txn({Compare::mod_revision_below("/none/", nl::etcd::prefix_end("/none/"), 1)},
                    {{Op::Kind::kPut, "/q/empty", "1", 0}}));
}

// A serializable read is the member's own: it answers with no quorum behind it, where a
// linearizable one cannot.
TEST(EtcdConsistencyTest, ASerializableReadNeedsNoQuorumALinearizableOneDoes) {
  const fs::path root = make_temp_dir();
  {
    EtcdCluster etcd(root, 3);
    ASSERT_TRUE(etcd.healthy()) << "etcd did not come up";
    const std::vector<std::string> all = split_endpoints(etcd.endpoints());
    nl::etcd::Client(all).put("/k", "committed");
    etcd.kill(1);
    etcd.kill(2);
    nl::etcd::Client alone({all[0]}, std::chrono::milliseconds(1500));
    const auto got = alone.read({{"/k"}}, Consistency::kSerializable);
    ASSERT_EQ(got.at(0).kvs.size(), 1u);
    EXPECT_EQ(got[0].kvs[0].value, "committed");
    EXPECT_THROW(alone.read({{"/k"}}, Consistency::kLinearizable), nl::etcd::Unavailable);
  }
  fs::remove_all(root);
}

// A member that has lost its leader refuses a write at once, so the client goes on to another
// member instead of waiting out its timeout there (etcd itself would hold the write for seconds).
TEST(EtcdConsistencyTest, AMemberWithoutALeaderRefusesAWriteAtOnceRatherThanHoldingIt) {
  const fs::path root = make_temp_dir();
  {
    EtcdCluster etcd(root, 3);
    ASSERT_TRUE(etcd.healthy()) << "etcd did not come up";
    const std::vector<std::string> all = split_endpoints(etcd.endpoints());
    etcd.kill(1);
    etcd.kill(2);
    nl::etcd::Client alone({all[0]}, std::chrono::seconds(20));
    // The first write may find the member still leading (it steps down within an election
    // timeout of losing its quorum); a later one must be refused without the wait.
    std::optional<std::chrono::milliseconds> quickest;
    for (int attempt = 0; attempt < 3 && !(quickest && *quickest < std::chrono::seconds(3));
         ++attempt) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_THROW(alone.put("/k", "v"), nl::etcd::Unavailable);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      if (!quickest || took < *quickest) quickest = took;
    }
    EXPECT_LT(quickest->count(), 3000) << "a member without a leader held the write";
  }
  fs::remove_all(root);
}

// Only the first put of a key takes it; later ones read it back, lease and all, in the same
// transaction.
TEST_F(EtcdWatchTest, ACreateOfAKeyAlreadyThereReadsItBackWithItsLease) {
  nl::etcd::Client c = client();
  const std::int64_t lease = c.grant_lease(30);
  EXPECT_FALSE(c.create("/lead", "k1", lease).has_value());
  const auto again = c.create("/lead", "k2", 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->value, "k1");
  EXPECT_EQ(again->lease, lease);
  EXPECT_EQ(c.get("/lead")->value, "k1");
}

// A member that holds every request (frozen, its sockets still open) costs a call only until the
// next member is asked as well, not the call's whole timeout; and the frozen member's copy of a
// write, read once it wakes, changes nothing.
TEST(EtcdConsistencyTest, AMemberThatHoldsACallIsPassedByAnotherAskedMeanwhile) {
  const fs::path root = make_temp_dir();
  {
    EtcdCluster etcd(root, 3);
    ASSERT_TRUE(etcd.healthy()) << "etcd did not come up";
    const std::vector<std::string> all = split_endpoints(etcd.endpoints());
    etcd.pause(0);
    {
      // Member 0 is asked first. Were it the leader, the others elect another within about a
      // second, and a call waits for that.
      nl::etcd::Client c(all, std::chrono::seconds(10));
      const auto timed = [](const std::function<void()>& call) {
        const auto start = Clock::now();
        call();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      };
      std::optional<nl::etcd::KeyValue> created;
      EXPECT_LT(timed([&] { created = c.create("/lead", "k1", 0); }).count(), 4000);
      EXPECT_FALSE(created.has_value());
      nl::etcd::Client reader(all, std::chrono::seconds(10));
      std::optional<nl::etcd::KeyValue> read;
      EXPECT_LT(timed([&] { read = reader.get("/lead"); }).count(), 4000);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->value, "k1");
      etcd.resume(0);
      // Once awake, member 0 answers the copies it held (the client waits for them as it goes);
      // the key was written once.
    }
    nl::etcd::Client after(all, std::chrono::seconds(10));
    const auto kv = after.get("/lead");
    ASSERT_TRUE(kv.has_value());
    EXPECT_EQ(kv->value, "k1");
    EXPECT_EQ(kv->mod_revision, kv->create_revision);
  }
  fs::remove_all(root);
}

}  // namespace
