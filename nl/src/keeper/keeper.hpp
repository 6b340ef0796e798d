#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/chain_service.hpp"
#include "keeper/block_draft.hpp"
#include "keeper/etcd_client.hpp"
#include "net/peer_network.hpp"

// A keeper: one of the nodes whose block keys the genesis names. One keeper at a time leads (it
// holds etcd's election key under a lease) and makes blocks; every keeper mirrors the blocks etcd
// has committed and verifies each as a player node does.
//
// Safety does not rest on the lease. Block h is written only by one etcd transaction that
// compares the head key with block h-1 (its absence for the first block) and writes the block and
// the new head together, so no height can ever hold two blocks in etcd. A block is applied here
// and shown to anyone only after it has been read back from etcd by a linearizable read.
namespace nl {

// etcd keys under the network's prefix.
struct KeeperKeys {
  std::string prefix;  // "/nautiline-skarrow/<network>/<genesis hash>/"
  std::string head() const { return prefix + "head"; }  // "<height>:<hash>", never deleted
  std::string leader() const { return prefix + "leader"; }
  std::string block(std::int64_t height) const;
  std::string pending() const { return prefix + "pending/"; }
  std::string pending_of(const std::string& author) const { return pending() + author + "/"; }
  // Sponsorship claims wait apart from actions, under bounds of their own.
  std::string claims() const { return prefix + "claims/"; }
  std::string claims_of(const std::string& claimant) const { return claims() + claimant + "/"; }
  std::string mirrored() const { return prefix + "mirrored/"; }
};

// The etcd prefix of a world: every key a keeper of it reads or writes lies under it, so an etcd
// role granting read and write on this prefix alone is all its keepers need.
std::string world_prefix(Network network, const Hash32& genesis_hash);

// Limits of what the queue may hold.
inline constexpr std::int64_t kMaxPendingTotal = 5000;
inline constexpr std::int64_t kMaxPendingPerAuthor = 16;
// An author's queued items together (their item JSON), so that a few authors' large posts cannot
// fill etcd: with the count above, one author holds at most 16 items and 256 KiB in the queue.
inline constexpr std::int64_t kMaxPendingBytesPerAuthor = 256 * 1024;
// What an author's actions may add in any day of chain time (items, and their titles' and bodies'
// bytes), counted at admission over the chain's last day and the author's queue: every item a day
// holds was in one or the other when the last of them was admitted, so one author adds at most
// 1,440 items and 2 MiB of titles and bodies a day to every node's chain (with each item's other
// members, about 950 bytes of JSON, some 3.4 MB), whatever work it can pay for; admissions at
// the same moment may each let one more in. A player's heartbeat every 10 minutes
// is 144 items a day.
inline constexpr std::int64_t kMaxAuthorItemsPerDay = 1440;
inline constexpr std::int64_t kMaxAuthorBytesPerDay = 2 * 1024 * 1024;
inline constexpr std::int64_t kAuthorDayMs = 24 * 60 * 60 * 1000;
// Queued sponsorship claims, apart from the actions' queue so that a flood of claims never takes
// a post's place. When it is full a new claim takes the place of a queued one picked at random,
// and blocks take queued claims in random order: every claim of a flood has the same chance,
// whenever it came and whichever peer relayed it.
inline constexpr std::int64_t kMaxPendingClaims = 200;
// Blocks this far below the lowest height every keeper has mirrored are deleted from etcd.
inline constexpr std::int64_t kPruneMargin = 1000;
// A keeper whose clock is this far behind the head's time neither takes nor keeps the lead. An
// item's authoring time may be at most 10 minutes ahead of its block's time, and a keeper that
// stamps blocks S behind true time leaves players only 10 - S minutes of that allowance: six
// minutes keeps four for players' own clocks, and lets a keeper with a true clock lead at once
// after one up to five minutes fast pushed chain time ahead.
inline constexpr std::int64_t kMaxClockLagMs = 6 * 60 * 1000;
// The lead's lease, renewed on a thread of its own every kKeepAliveEvery whatever a round is
// waiting for: a keep-alive costs one etcd write (a leader round trip plus a quorum's), under
// half a second on links of 250 ms, so a lease of 3 s survives several slow renewals in a row
// and still hands over within about 3 s when its keeper dies.
inline constexpr int kLeaseSeconds = 3;
inline constexpr auto kKeepAliveEvery = std::chrono::milliseconds(500);
inline constexpr auto kKeepAliveTimeout = std::chrono::milliseconds(1500);

// The one write of block `b` (its JSON `text`) by the keeper `keeper_hex`: it holds only while
// etcd's head is still the block `b` follows (no head at all for the first block) and the lead is
// this keeper's; then the block, the new head and the deletion of the `included` pending keys
// commit together. False when etcd refused it, and nothing was written.
bool append_block(etcd::Client& etcd, const KeeperKeys& keys, const std::string& keeper_hex,
                  const block::Block& b, const std::string& text,
                  const std::vector<std::string>& included);

class Keeper : public peer::PendingSink {
 public:
  struct Options {
    std::vector<std::string> etcd_endpoints;
    etcd::Tls etcd_tls;      // https:// endpoints: the CA, and the keeper's client certificate
    etcd::Login etcd_login;  // its etcd user, when the members run with authentication on
    const crypto::KeyPair* block_key = nullptr;
    std::function<void()> on_block;                 // after each block applied here
    std::function<void(const std::string&)> fatal;  // an invalid chain: stop the node
  };
  Keeper(ChainService& chain, Options options);
  ~Keeper() override;

  void add_pending(const block::Item& item, const std::string& id) override;
  void start();
  void stop();
  bool leading() const { return leading_; }

 private:
  void loop();
  // Follows etcd's changes under the prefix and wakes the loop at each.
  void watch_loop();
  // Keeps the lease alive while this keeper holds one.
  void lease_loop();
  // True (with one log line when it changes) while this keeper's clock is too far behind the
  // chain's head to lead.
  bool clock_lags();
  void resign();
  void wake();
  // Mirrors etcd's committed blocks; false while this keeper may not write.
  bool mirror();
  void campaign();
  void lead();
  void prune(std::int64_t height);
  void check_alarms();
  // Queues a claim under `key`, in the place of a random queued one when the claims' queue is full.
  void add_claim(const std::string& text, const std::string& key);
  // One line when queued claims start or stop waiting for an offer's hourly bound (`full`: the
  // offers at it).
  void report_held_claims(const std::set<std::string>& full);
  [[noreturn]] void die(const std::string& why);

  ChainService& chain_;
  Options options_;
  KeeperKeys keys_;
  etcd::Client etcd_;
  etcd::Client watcher_;  // its own client: a watch holds a stream open
  etcd::Client renewer_;  // its own client, so that a slow round never delays a keep-alive
  std::string me_;
  std::atomic<std::int64_t> lease_{0};
  std::atomic<bool> leading_{false};
  std::atomic<bool> stopping_{false};
  std::int64_t reported_mirror_ = -1;
  std::chrono::steady_clock::time_point last_alarm_check_{};
  // When a claim flood was last logged (steady clock ticks): claims arrive on many threads.
  std::atomic<std::chrono::steady_clock::rep> last_eviction_log_{0};
  std::string last_warning_;
  bool claims_held_ = false;  // queued claims wait for an offer's hourly bound (logged once)
  std::thread thread_;
  std::thread watch_thread_;
  std::thread lease_thread_;
  bool clock_lagging_ = false;
  std::mutex wake_mutex_;
  std::condition_variable woken_cv_;
  std::condition_variable lease_cv_;  // the lease thread's beat, cut short only by stop()
  bool woken_ = false;
};

}  // namespace nl
