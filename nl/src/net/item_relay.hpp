#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chain/block.hpp"
#include "chain/chain_service.hpp"
#include "net/peer_messages.hpp"
#include "net/relay_sends.hpp"

// Items on their way to a block: a keeper's own go straight to its etcd, any other node's to the
// peers it dials (every proven keeper at once, and any peer that passes them on when no keeper
// takes them within a second), and a caller who asked for an item waits until a committed block
// holds it.
namespace nl::peer {

// How long a relayed item may take to appear in a committed block before the caller is told.
inline constexpr std::chrono::seconds kInclusionWait{10};
// A relayed item's answer is short; it only has to reach the peer.
inline constexpr std::chrono::seconds kRelayDeadline{5};

// Where verified items go to be ordered: the keeper's etcd (a keeper), or other peers.
class PendingSink {
 public:
  virtual ~PendingSink() = default;
  // Throws Refused for an item the sink refuses, std::runtime_error when it cannot be reached.
  virtual void add_pending(const block::Item& item, const std::string& id) = 0;
};

class ItemRelay {
 public:
  struct Options {
    PendingSink* keeper = nullptr;  // set on a keeper: its own items go straight to etcd
    std::string dial_from;          // the local address peers are dialled from (empty: any)
  };
  struct Hooks {
    std::function<RelayTargets()> targets;
    std::function<bool()> halted;         // this node stopped at a proof of equivocation
    std::function<void()> waiting_began;  // a caller now waits for a block
  };
  ItemRelay(ChainService& chain, Options options, Hooks hooks);

  // Sends a verified item on, by `deadline` (see RelaySends): who took it, or nothing on a keeper
  // (its etcd took it). Throws Refused when a keeper (or, with none reached, every peer) refused
  // it, RelayFailed when no peer took it, std::runtime_error when a keeper's etcd did not.
  std::optional<Relayed> relay(const block::Item& item, const std::string& id,
                               std::chrono::steady_clock::time_point deadline);
  // Relays the item and waits for a committed block that holds it; throws Refused when no one
  // took it or no block holds it in time, saying which peers were tried and whether it was sent.
  Ordered order(const block::Item& item, const std::string& id);
  // Whether a caller waits for a block: the sync then asks its peers more eagerly.
  bool waiting() const { return waiting_ > 0; }
  // Wakes the callers waiting for an item.
  void blocks_changed();
  void stop();

 private:
  ChainService& chain_;
  Options options_;
  Hooks hooks_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> waiting_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  RelaySends sends_;
};

}  // namespace nl::peer
