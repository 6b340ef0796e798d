#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

// What a node remembers about the addresses that send it work: a verification budget each (a
// token bucket) and bans. The table is bounded; when it is full, the address seen least recently
// that is not banned is forgotten first, so that a crowd of fresh addresses cannot wash the bans
// out. Should every place hold a ban, addresses not in the table share one budget between them:
// more addresses then buy no more work.
namespace nl {

class AddressTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::size_t capacity = 0;
    double per_second = 0;  // tokens an address earns a second
    double burst = 0;       // and the most it may save up
    Clock::duration ban_time{};
  };
  explicit AddressTable(Options options);

  bool banned(const std::string& address, Clock::time_point now = Clock::now());
  // Bans the address for the ban time from now; false when every place already holds a ban.
  bool ban(const std::string& address, Clock::time_point now = Clock::now());
  // Spends one token of the address's budget; false when it has none.
  bool take_token(const std::string& address, Clock::time_point now = Clock::now());
  std::size_t size();

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at{};
  };
  struct Entry {
    Bucket bucket;
    Clock::time_point banned_until{};       // the epoch: not banned
    std::list<std::string>::iterator seen;  // its place in `unbanned_` while not banned
  };
  // The address's entry, made (and room made for it) if need be; nullptr when there is no room.
  Entry* find_or_add(const std::string& address, Clock::time_point now);
  void touch(Entry& e);  // seen now
  bool take(Bucket& b, Clock::time_point now) const;
  // Lifts bans whose term is over; true when any was.
  bool lift_expired(Clock::time_point now);

  Options options_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> unbanned_;                     // least recently seen first
  std::multimap<Clock::time_point, std::string> bans_;  // by end of term
  Bucket shared_;                                       // for addresses the table has no room for
};

}  // namespace nl
