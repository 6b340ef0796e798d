#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "net/address_table.hpp"
#include "net/line_budget.hpp"

// What the peer port remembers about the addresses that call it: each one's verification budget
// and ban, the addresses worth keeping when the port is full, and the log lines peers cause,
// within a budget so that they cannot fill the log.
namespace nl::peer {

// A peer that sent cryptographically invalid data is not heard for this long.
inline constexpr std::chrono::minutes kBanTime{10};
// Verification budget of one address: items per second, and the burst it may save up.
inline constexpr double kItemsPerSecond = 20;
inline constexpr double kItemBurst = 40;
// Addresses whose budget and ban are remembered (about 200 bytes each).
inline constexpr std::size_t kMaxTrackedAddresses = 16384;
// Log lines about peers: a second's worth on average, a burst of a minute's.
inline constexpr double kPeerLinesPerSecond = 1;
inline constexpr double kPeerLineBurst = 60;
// An address that served good blocks or items is valued this long; at most this many are.
inline constexpr std::chrono::minutes kValuedFor{30};
inline constexpr std::size_t kMaxValued = 1024;

class PeerBans {
 public:
  using Clock = std::chrono::steady_clock;

  bool banned(const std::string& address, Clock::time_point now = Clock::now());
  // Bans the address for kBanTime, with a line saying why.
  void ban(const std::string& address, const std::string& why,
           Clock::time_point now = Clock::now());
  // Spends one of the address's verification tokens; false when it has none left.
  bool take_token(const std::string& address, Clock::time_point now = Clock::now());
  // The address served this node good blocks, or items it took.
  void value(const std::string& address, Clock::time_point now = Clock::now());
  // Whether it did within the last kValuedFor: kept when the peer port is full.
  bool valued(const std::string& address, Clock::time_point now = Clock::now());
  // A line about what a peer did, written when within the budget.
  void log(const std::string& line, Clock::time_point now = Clock::now());

 private:
  AddressTable addresses_{{.capacity = kMaxTrackedAddresses,
                           .per_second = kItemsPerSecond,
                           .burst = kItemBurst,
                           .ban_time = kBanTime}};
  LineBudget lines_{kPeerLinesPerSecond, kPeerLineBurst};
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> valued_;  // address, when
};

}  // namespace nl::peer
