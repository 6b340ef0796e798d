/*
 * Keeps a token bucket and a ban state for each address under one mutex. Each entry is either in
 * `unbanned_`, ordered by last sighting, or banned with a term in `bans_`. Public calls take the
 * lock and the private helpers expect it held. Expired bans are lifted lazily, on the next lookup
 * or ban, so no timer is needed.
 */
#include "net/address_table.hpp"

#include <algorithm>

namespace nl {

AddressTable::AddressTable(Options options) : options_(options) {
  shared_.tokens = options_.burst;
}

bool AddressTable::take(Bucket& b, Clock::time_point now) const {
  if (b.at != Clock::time_point{}) {
    // With 2 tokens a second and a burst of 10, a bucket holding 1 has 7 after 3 seconds, and 6
    // once this call is paid. A `now` earlier than the last one adds nothing.
    const double seconds = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min(options_.burst, b.tokens + std::max(0.0, seconds) * options_.per_second);
  }
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

bool AddressTable::lift_expired(Clock::time_point now) {
  bool any = false;
  while (!bans_.empty() && bans_.begin()->first <= now) {
    const auto it = entries_.find(bans_.begin()->second);
    // A term counts only if the entry still carries that same end time.
    if (it != entries_.end() && it->second.banned_until == bans_.begin()->first) {
      it->second.banned_until = {};
      unbanned_.push_front(it->first);  // seen long ago: first to go
      it->second.seen = unbanned_.begin();
      any = true;
    }
    bans_.erase(bans_.begin());
  }
  return any;
}

void AddressTable::touch(Entry& e) {
  // A banned entry has no node in `unbanned_`, so `seen` must not be used until lift_expired()
  // sets it again.
  if (e.banned_until == Clock::time_point{}) unbanned_.splice(unbanned_.end(), unbanned_, e.seen);
}

AddressTable::Entry* AddressTable::find_or_add(const std::string& address, Clock::time_point now) {
  lift_expired(now);
  if (auto it = entries_.find(address); it != entries_.end()) {
    touch(it->second);
    return &it->second;
  }
  if (entries_.size() >= options_.capacity) {
    if (unbanned_.empty()) return nullptr;
    // The entry goes first, because its key is read from the list node that is then removed.
    entries_.erase(unbanned_.front());
    unbanned_.pop_front();
  }
  Entry& e = entries_[address];
  e.bucket.tokens = options_.burst;
  unbanned_.push_back(address);
  e.seen = std::prev(unbanned_.end());
  return &e;
}

bool AddressTable::banned(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  lift_expired(now);
  const auto it = entries_.find(address);
  return it != entries_.end() && it->second.banned_until != Clock::time_point{};
}

bool AddressTable::ban(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Entry* e = find_or_add(address, now);
  if (e == nullptr) return false;
  if (e->banned_until == Clock::time_point{}) {
    // Leaving the list also keeps the entry from being evicted while the ban lasts.
    unbanned_.erase(e->seen);
  } else {
    // Banned again: one term, from now.
    for (auto [it, end] = bans_.equal_range(e->banned_until); it != end; ++it) {
      if (it->second == address) {
        bans_.erase(it);
        break;
      }
    }
  }
  e->banned_until = now + options_.ban_time;
  bans_.emplace(e->banned_until, address);
  return true;
}

bool AddressTable::take_token(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Entry* e = find_or_add(address, now);
  return take(e != nullptr ? e->bucket : shared_, now);
}

std::size_t AddressTable::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace nl
