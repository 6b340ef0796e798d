#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/chain_service.hpp"
#include "keeper/block_draft.hpp"
#include "keeper/clock_watch.hpp"
#include "keeper/etcd_client.hpp"
#include "net/peer_network.hpp"
#include "util/refusal.hpp"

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
  std::string blocks() const { return prefix + "block/"; }
  std::string block(std::int64_t height) const;
  std::string pending() const { return prefix + "pending/"; }
  std::string pending_of(const std::string& author) const { return pending() + author + "/"; }
  // Sponsorship claims wait apart from actions, under bounds of their own.
  std::string claims() const { return prefix + "claims/"; }
  std::string claims_of(const std::string& claimant) const { return claims() + claimant + "/"; }
  std::string mirrored() const { return prefix + "mirrored/"; }
  std::string peer_ports() const { return prefix + "peer/"; }  // peer/<keeper>: "host:port"
  std::string clocks() const { return prefix + "clock/"; }     // clock/<keeper>: its clock, ms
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
// Blocks this far below the height a majority of keepers has mirrored stay in etcd; those below
// are deleted (players sync from peers, not from etcd, and a keeper that comes back below them
// catches up from peers too). Whatever the keepers have mirrored, etcd keeps at most twice this
// many blocks below its head: with a majority of keepers down, the blocks they miss are pruned
// all the same (loudly), so that etcd's data stays bounded and the world goes on.
inline constexpr std::int64_t kPruneMargin = 1000;

// Where the blocks below which etcd may delete stand: heights from `below` on are kept. `mirrored`
// holds the height each keeper reported (one entry a keeper), of `keepers` in all; `forced` when
// the bound of twice `keep` set it rather than a majority's mirrored height.
struct PruneLine {
  std::int64_t below = 0;
  bool forced = false;
};
PruneLine prune_line(std::vector<std::int64_t> mirrored, std::size_t keepers, std::int64_t head,
                     std::int64_t keep);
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

// etcd's bound on the operations of one transaction (its --max-txn-ops, 128 unless set), and the
// puts of a block's write besides its deletions (the block, the head, the mirrored height).
inline constexpr std::size_t kMaxTxnOps = 128;
inline constexpr std::size_t kBlockWritePuts = 3;

// The one write of block `b` (its JSON `text`) by the keeper `keeper_hex`: it holds only while
// etcd's head is still the block `b` follows (no head at all for the first block) and the lead is
// this keeper's; then the block, the new head, the keeper's mirrored height (`b`'s, which it
// applies next) and the deletion of the `taken` pending keys (its items', and those set aside)
// commit together. False when etcd refused it, and nothing was written.
bool append_block(etcd::Client& etcd, const KeeperKeys& keys, const std::string& keeper_hex,
                  const block::Block& b, const std::string& text,
                  const std::vector<std::string>& taken);

class Keeper : public peer::PendingSink {
 public:
  struct Options {
    std::vector<std::string> etcd_endpoints;
    etcd::Tls etcd_tls;      // https:// endpoints: the CA, and the keeper's client certificate
    etcd::Login etcd_login;  // its etcd user, when the members run with authentication on
    const crypto::KeyPair* block_key = nullptr;
    std::int64_t keep_blocks = kPruneMargin;  // below the height a majority has mirrored
    std::string peer_address;  // where other keepers reach this one's peer port (empty: unknown)
    std::vector<peer::Endpoint> peers;  // to catch up from, before the other keepers
    std::string dial_from;              // the local address peers are dialled from (empty: any)
    std::function<void()> on_block;     // after each block applied here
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
  // What a round starts from: etcd's head, and while this keeper leads, the queues.
  struct RoundRead {
    std::optional<etcd::KeyValue> head;
    etcd::Range queue;
    etcd::Range claims;
  };
  RoundRead read_round(bool leading);
  // Mirrors etcd's committed blocks up to `head`; false while this keeper may not write.
  bool mirror(const std::optional<etcd::KeyValue>& head);
  // Block `missing` is no longer in etcd: the blocks up to etcd's oldest are fetched from peers.
  void catch_up(std::int64_t missing, std::int64_t etcd_head);
  std::vector<peer::Endpoint> catch_up_sources();
  void campaign();
  // Writes a block of the queues `read` with the head (nullptr: read them now).
  void lead(const RoundRead* read);
  void prune(std::int64_t height);
  void check_alarms();
  // Queues action `item` of `author` under `key` if its author's bounds and the queue's allow it.
  void admit_action(const block::Item& item, const std::string& author, const std::string& key,
                    const std::string& text,
                    const std::function<Refused(const std::string&)>& over);
  // Whether this keeper's chain holds the queued item `text` already.
  bool holds_queued(const std::string& text);
  // Whether this keeper's chain ends at `height` (waiting a little for it to get there).
  bool mirrored_up_to(std::int64_t height);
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
  bool peer_address_published_ = false;
  struct CatchingUp {
    std::int64_t from = 0;  // the height this keeper came back at
    std::chrono::steady_clock::time_point since{};
  };
  std::optional<CatchingUp> catching_up_;
  bool prune_forced_ = false;
  // The last block's write was refused or etcd failed: the next round reads linearizably.
  bool quorum_read_next_ = false;
  std::chrono::steady_clock::time_point last_block_written_{};
  std::string alarms_raised_;
  std::chrono::steady_clock::time_point alarm_logged_{};
  std::chrono::steady_clock::time_point last_alarm_check_{};
  // When a claim flood was last logged (steady clock ticks): claims arrive on many threads.
  std::atomic<std::chrono::steady_clock::rep> last_eviction_log_{0};
  std::string last_warning_;
  bool claims_held_ = false;  // queued claims wait for an offer's hourly bound (logged once)
  std::thread thread_;
  std::thread watch_thread_;
  std::thread lease_thread_;
  bool clock_lagging_ = false;
  ClockWatch clocks_;  // the others' clocks against this one's, read with the rounds
  std::chrono::steady_clock::time_point clock_written_{};  // this one's reading, last written
  std::mutex wake_mutex_;
  std::condition_variable woken_cv_;
  std::condition_variable lease_cv_;  // the lease thread's beat, cut short only by stop()
  bool woken_ = false;
};

}  // namespace nl
