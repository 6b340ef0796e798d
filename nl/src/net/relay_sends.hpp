#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/peer_fetch.hpp"
#include "net/peer_messages.hpp"

// The sends of one item on its way to the keepers: to to every proven keeper at once, so that a
// keeper that is cut off, stopped or slow costs nothing while another takes it; to the other peers
// (which pass it on to theirs) when no keeper has taken it within a second; a keeper that lags
// behind this node (it does not yet hold what the item refers to) asked again until it has caught
// up. Sending the same item to several keepers is safe: each queues it under the same key.
namespace nl::peer {

// What one peer did with the item, as the caller reports it.
struct SendResult {
  enum class Kind {
    kTaken,       // 202: on its way to a block
    kRefused,     // 400 for a rule the item breaks
    kBehind,      // 400 for something this node holds: the peer has not caught up yet
    kBusy,        // 429: worth asking again shortly
    kUnsent,      // no connection was made: nothing of the item reached it
    kUnanswered,  // it may hold the item: no answer in time, or one that it could not queue it
  };
  Kind kind = Kind::kUnsent;
  std::string detail;  // the peer's reason, or why there is no answer
};
SendResult read_send(const Fetched& fetched);

// Who took an item.
struct Relayed {
  Endpoint by;
  bool keeper = false;  // a proven keeper (else a peer that passed it on)
};

// No peer took the item. The message names every peer tried, once, with what it last did.
class RelayFailed : public std::runtime_error {
 public:
  RelayFailed(const std::string& tried, bool unsent, bool may_have_reached)
      : std::runtime_error(tried), unsent_(unsent), may_have_reached_(may_have_reached) {}
  // Nothing of the item reached any peer.
  bool unsent() const { return unsent_; }
  // A peer may hold it (it gave no answer), so it may still land.
  bool may_have_reached() const { return may_have_reached_; }

 private:
  bool unsent_;
  bool may_have_reached_;
};

// A peer's refusal that stands (a keeper's, or one no other peer overruled); its text says who.
class RelayRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// When the keepers are asked again, and when the other peers are tried too.
inline constexpr auto kFailOverAfter = std::chrono::seconds(1);
inline constexpr auto kAskAgainAfter = std::chrono::milliseconds(200);
// Sends under way at once (each is a connection and two threads); more wait for a place.
inline constexpr int kMaxSendsInFlight = 64;

class RelaySends {
 public:
  RelaySends() = default;
  ~RelaySends();
  RelaySends(const RelaySends&) = delete;
  RelaySends& operator=(const RelaySends&) = delete;

  // Sends `request` (its host and port are each peer's) to `keepers` (proven) and then `others`
  // until a peer takes it, `deadline` passes, or a keeper refuses it. Each exchange ends by
  // `per_send` or `deadline`, whichever is sooner. Returns who took it first; the keepers not yet
  // answered still get it. Throws RelayRefused or RelayFailed; `what` ("action <id>") names the
  // item in their texts.
  Relayed relay(const std::vector<Endpoint>& keepers, const std::vector<Endpoint>& others,
                const FetchRequest& request, std::chrono::steady_clock::time_point deadline,
                std::chrono::steady_clock::duration per_send, const std::string& what);

  // Ends every send under way (within 100 ms) and waits for them.
  void stop();

 private:
  struct Target {
    Endpoint endpoint;
    bool keeper = false;
  };
  struct Round;
  void launch(const std::shared_ptr<Round>& round, std::size_t index);
  void send_until_final(const std::shared_ptr<Round>& round, std::size_t index);

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable slot_freed_;
  int in_flight_ = 0;
};

}  // namespace nl::peer
