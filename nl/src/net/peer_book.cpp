/*
 * Keeps the peers heard of in one map, with two count maps beside it that hold how many entries
 * each source and each group has. Entries come in through learn() or answered() and leave through
 * erase(), and the counts must move with them, since the bounds are checked against the counts
 * alone. answered() and failed() set the times and failure counts that pick() and shared() then
 * filter and rank by. Public methods take the mutex, which is not recursive, so erase() and
 * make_room() expect it to be held already.
 */
#include "net/peer_book.hpp"

#include <arpa/inet.h>
#include <algorithm>

namespace nl::peer {

std::string address_group(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return host.substr(0, host.rfind('.'));
  return host;
}

PeerBook::PeerBook() : PeerBook(Options{}) {}

PeerBook::PeerBook(Options options) : options_(options) {}

void PeerBook::erase(std::map<std::string, Entry>::iterator it) {
  // The entry goes last because its source and group are the keys for the counts. A count that
  // reaches zero is removed, so the count maps do not keep names that have no entries.
  if (--per_source_[it->second.source] == 0) per_source_.erase(it->second.source);
  if (--per_group_[it->second.group] == 0) per_group_.erase(it->second.group);
  entries_.erase(it);
}

bool PeerBook::make_room() {
  auto victim = entries_.end();
  std::size_t most = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // An address that has ever answered is not given up for a newcomer, however long ago that was.
    if (it->second.answered_at != Clock::time_point{}) continue;
    const std::size_t n = per_source_[it->second.source];
    // The comparison is strict, so among equally full sources the first address in map order goes.
    if (n > most) {
      most = n;
      victim = it;
    }
  }
  if (victim == entries_.end()) return false;
  erase(victim);
  return true;
}

bool PeerBook::learn(const std::string& address, const std::string& source,
                     Clock::time_point /*now*/) {
  std::lock_guard lock(mutex_);
  if (entries_.contains(address)) return false;
  const std::string group = address_group(address);
  if (per_source_[source] >= options_.per_source || per_group_[group] >= options_.per_group) {
    // Reading a count with [] creates it at zero, so a refusal must take such new zeros out again.
    if (per_source_[source] == 0) per_source_.erase(source);
    if (per_group_[group] == 0) per_group_.erase(group);
    return false;
  }
  if (entries_.size() >= options_.capacity && !make_room()) return false;
  entries_[address] = Entry{.source = source, .group = group};
  ++per_source_[source];
  ++per_group_[group];
  return true;
}

void PeerBook::answered(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    // Heard of from itself: filed under its own host, within the same bounds as any source.
    const std::string source = address.substr(0, address.rfind(':'));
    const std::string group = address_group(address);
    // make_room() stands last in the condition because it forgets an entry: it runs only once the
    // source and group are known to have room.
    if (per_source_[source] >= options_.per_source || per_group_[group] >= options_.per_group ||
        (entries_.size() >= options_.capacity && !make_room())) {
      if (per_source_[source] == 0) per_source_.erase(source);
      if (per_group_[group] == 0) per_group_.erase(group);
      return;
    }
    it = entries_.emplace(address, Entry{.source = source, .group = group}).first;
    ++per_source_[source];
    ++per_group_[group];
  }
  it->second.answered_at = now;
  it->second.failures = 0;
  it->second.retry_at = {};
}

void PeerBook::failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(address);
  if (it == entries_.end()) return;
  if (++it->second.failures >= kMaxFailures) {
    erase(it);
    return;
  }
  // The first failure waits one minute and the second two; the third has already erased the entry
  // above. A success in between resets the count.
  it->second.retry_at = now + kRetryAfter * (1 << (it->second.failures - 1));
}

std::optional<std::string> PeerBook::pick(const std::set<std::string>& in_use,
                                          Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::map<std::string, int> source_use;
  std::set<std::string> groups_used;
  for (const std::string& a : in_use) {
    groups_used.insert(address_group(a));
    // A dialled address the book does not hold still marks its group as used, but counts for no
    // source.
    if (const auto it = entries_.find(a); it != entries_.end()) ++source_use[it->second.source];
  }
  // Ranked by: the source's places in use, the group in use, never answered; ties at random.
  std::vector<std::pair<std::tuple<int, bool, bool, std::uint64_t>, const std::string*>> ranked;
  for (const auto& [address, e] : entries_) {
    if (in_use.contains(address) || now < e.retry_at) continue;
    const auto use = source_use.find(e.source);
    // Tuples compare left to right and false sorts before true. An address from a source with no
    // place in use thus beats one whose source has one, even if only the second is in an unused
    // group.
    ranked.push_back({{use == source_use.end() ? 0 : use->second, groups_used.contains(e.group),
                       e.answered_at == Clock::time_point{}, random_()},
                      &address});
  }
  if (ranked.empty()) return std::nullopt;
  return *std::min_element(ranked.begin(), ranked.end())->second;
}

std::vector<std::string> PeerBook::shared(const std::string& except_host, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<const std::string*> fresh;
  for (const auto& [address, e] : entries_) {
    if (e.answered_at == Clock::time_point{} || now - e.answered_at > kSharedWithin) continue;
    if (address.substr(0, address.rfind(':')) == except_host) continue;
    fresh.push_back(&address);
  }
  // Shuffled before the caps below apply, so that map order does not decide which addresses are
  // handed out.
  std::shuffle(fresh.begin(), fresh.end(), random_);
  std::map<std::string, int> per_group;
  constexpr int kSharedPerGroup = 2;
  std::vector<std::string> out;
  for (const std::string* a : fresh) {
    if (out.size() >= kMaxSharedPeers) break;
    if (++per_group[address_group(*a)] > kSharedPerGroup) continue;
    out.push_back(*a);
  }
  return out;
}

std::size_t PeerBook::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t PeerBook::from_source(const std::string& source) {
  std::lock_guard lock(mutex_);
  const auto it = per_source_.find(source);
  return it == per_source_.end() ? 0 : it->second;
}

bool PeerBook::knows(const std::string& address) {
  std::lock_guard lock(mutex_);
  return entries_.contains(address);
}

}  // namespace nl::peer
