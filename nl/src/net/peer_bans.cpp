/*
 * Passes ban and token questions to the address table and peer log lines to a line budget, and
 * keeps a mutex-guarded map of valued addresses itself.
 */
#include "net/peer_bans.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace nl::peer {

bool PeerBans::banned(const std::string& address, Clock::time_point now) {
  return addresses_.banned(address, now);
}

void PeerBans::ban(const std::string& address, const std::string& why, Clock::time_point now) {
  log("peer " + address + " is not heard for 10 minutes: " + why, now);
  addresses_.ban(address, now);
}

bool PeerBans::take_token(const std::string& address, Clock::time_point now) {
  return addresses_.take_token(address, now);
}

void PeerBans::value(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Valuing a known address only renews its time; a new one arriving at 1024 entries pushes out
  // the one valued longest ago.
  if (valued_.size() >= kMaxValued && !valued_.contains(address)) {
    valued_.erase(std::min_element(valued_.begin(), valued_.end(),
                                   [](auto& a, auto& b) { return a.second < b.second; }));
  }
  valued_[address] = now;
}

bool PeerBans::valued(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = valued_.find(address);
  // An expired entry just reads as not valued; it stays in the map until renewed or pushed out.
  return it != valued_.end() && now - it->second < kValuedFor;
}

void PeerBans::log(const std::string& line, Clock::time_point now) {
  if (const auto admitted = lines_.admit(line, now)) log::err(*admitted);
}

}  // namespace nl::peer
