#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_params.hpp"

// How serving peers learn of one another. A node that serves peers names its peer port in the
// hellos it asks for (`listen=PORT`); the peer asked checks the caller's address on that port
// with a hello of its own before it files it in its book, so a book holds only addresses that
// answered, never a desktop's (a desktop names no port) nor one a caller made up. Any serving
// peer lists those of its book that answered lately on GET /peer/v1/peers.
namespace nl::peer {

// Serving peers a node syncs from besides its --connect peers, and how many of them must be in
// step before a node that serves no peers of its own stops holding requests at its --connect
// peers (the keepers, on the main network): then a keeper serves the serving peers, and they the
// rest.
inline constexpr std::size_t kOutboundPeers = 4;
inline constexpr std::size_t kLearnedToRest = 2;
// A world with players in it makes a block at least this often; a node that applied none for
// this long asks one peer outside its set for its hello (a keeper-signed header newer than its
// head means its own peers withhold blocks). Regtest worlds are tests: they beat fast.
inline constexpr std::chrono::seconds kIdleBeat{120};
inline constexpr std::chrono::seconds kRegtestIdleBeat{5};
// A node whose book is short asks a peer for its list this often.
inline constexpr std::chrono::seconds kAskPeersEvery{30};
// A peer in the set that has given no block for this long while the node is behind a
// keeper-signed header is replaced.
inline constexpr std::chrono::seconds kReplaceAfter{10};
// An announced address is checked at most this often, and this many wait to be checked.
inline constexpr std::chrono::minutes kRecheckAfter{10};
inline constexpr std::size_t kMaxPendingChecks = 64;
inline constexpr std::size_t kMaxCheckedRemembered = 4096;
// A /peers answer as read: kMaxSharedPeers addresses of at most 21 characters, quoted.
inline constexpr std::size_t kMaxPeersAnswerBytes = 2048;

// Whether a serving peer at IPv4 `host` may be filed and dialled on `network`. On the main
// network only a public address: never loopback, a private range (10/8, 172.16/12, 192.168/16),
// shared address space (100.64/10), link-local (169.254/16), "this network" (0/8), multicast
// (224/4) or the reserved block with the broadcast address (240/4), so that a hostile peer's list
// cannot make nodes send hellos to their own or their neighbours' local ports. A regtest world
// lives on loopback and keeps every address.
bool dialable(std::string_view host, Network network);

// {"peers":["HOST:PORT", ...]}
std::string peers_json(const std::vector<std::string>& addresses);
// The IPv4 HOST:PORT entries of a /peers answer that are dialable on `network`, at most
// kMaxSharedPeers; nothing when it is not such an answer (or is longer than any).
std::optional<std::vector<std::string>> read_peers(std::string_view text, Network network);
// The port a caller names with `listen`: digits, once, 1 to 65534; nothing when absent or not so.
std::optional<std::uint16_t> read_listen(const std::multimap<std::string, std::string>& query);

// Addresses that named themselves, waiting for this node's hello: bounded, each checked at most
// once in kRecheckAfter.
class AnnounceQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // False when it was checked lately, is waiting already, or the queue is full.
  bool offer(const std::string& address, Clock::time_point now = Clock::now());
  std::optional<std::string> next();

 private:
  std::mutex mutex_;
  std::deque<std::string> pending_;
  std::map<std::string, Clock::time_point> checked_;  // when offered last
};

}  // namespace nl::peer
