#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

// The serving peers a node has heard of ("HOST:PORT"), each filed under the source that told of
// it (the host of the peer whose list named it, or the address itself when it announced its own
// port) and its address group (IPv4 /24). The book is bounded in all, per source and per group,
// so that one peer's list of thousands of addresses takes only its own few places; and a node
// choosing whom to dial spreads its choices over sources and groups, so that no one source fills
// the set of peers it syncs from.
namespace nl::peer {

// Addresses remembered in all, from one source, and in one /24.
inline constexpr std::size_t kMaxKnownPeers = 1024;
inline constexpr std::size_t kMaxPeersPerSource = 32;
inline constexpr std::size_t kMaxPeersPerGroup = 16;
// Addresses handed out in one answer to GET /peer/v1/peers, and how recently each must have
// answered this node's own hello to be handed out at all.
inline constexpr std::size_t kMaxSharedPeers = 32;
inline constexpr std::chrono::minutes kSharedWithin{30};
// An address that did not answer is not tried again for a while (a minute, doubled each time);
// after this many failures in a row it is forgotten.
inline constexpr std::chrono::minutes kRetryAfter{1};
inline constexpr int kMaxFailures = 3;

// The address group of "HOST:PORT" or a bare host: an IPv4 address's first three octets,
// anything else the host itself.
std::string address_group(const std::string& address);

class PeerBook {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::size_t capacity = kMaxKnownPeers;
    std::size_t per_source = kMaxPeersPerSource;
    std::size_t per_group = kMaxPeersPerGroup;
  };
  PeerBook();
  explicit PeerBook(Options options);

  // Files `address` under `source`; false when it is not taken (known already, its source or
  // group is full, or the book is full of addresses that answered).
  bool learn(const std::string& address, const std::string& source,
             Clock::time_point now = Clock::now());
  // The address answered a hello of this world: it serves peers. Known or not.
  void answered(const std::string& address, Clock::time_point now = Clock::now());
  // It did not answer, or answered wrongly.
  void failed(const std::string& address, Clock::time_point now = Clock::now());

  // An address to dial, given those dialled already: from the source with the fewest of them,
  // in a group none of them is in if there is one; one that answered before is preferred. Nothing
  // when every known address is in use or waiting to be retried.
  std::optional<std::string> pick(const std::set<std::string>& in_use,
                                  Clock::time_point now = Clock::now());
  // Addresses that answered this node within kSharedWithin, at most kMaxSharedPeers and two a
  // group, in random order; never `except` (the caller's own host).
  std::vector<std::string> shared(const std::string& except_host,
                                  Clock::time_point now = Clock::now());

  std::size_t size();
  std::size_t from_source(const std::string& source);
  bool knows(const std::string& address);

 private:
  struct Entry {
    std::string source;
    std::string group;
    Clock::time_point answered_at{};  // the epoch: never
    Clock::time_point retry_at{};
    int failures = 0;
  };
  void erase(std::map<std::string, Entry>::iterator it);
  // Makes a place by forgetting one address that never answered, from the fullest source.
  bool make_room();

  Options options_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::size_t> per_source_;
  std::map<std::string, std::size_t> per_group_;
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace nl::peer
