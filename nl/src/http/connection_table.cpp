/*
 * Tracks a port's connections under one mutex, from accept to close, and picks which to give up
 * when the port is full. A connection enters through add, is handed over with to_server, then
 * alternates between received, which suspends its deadline, and completed, which starts the next
 * one, until remove drops it. make_room belongs before add: it erases a victim still at the gate,
 * but only shuts down one the server holds, which stays listed and counted in closing_ until
 * remove.
 */
#include "http/connection_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace nl {

namespace {

std::string address_text(const sockaddr* address) {
  // Zeroed, so that an address of another family gives an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

}  // namespace

std::string address_group(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // Host byte order puts the first octet on top for the shifts: 0x0a010203 gives "4:10.1.2".
    const std::uint32_t host = ntohl(in->sin_addr.s_addr);
    return "4:" + std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 0xff) + "." +
           std::to_string((host >> 8) & 0xff);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    const unsigned char* b = in6->sin6_addr.s6_addr;
    // An IPv4 client on an IPv6 socket has its address in the last four bytes. Without this branch
    // all such clients would share one group, since their first six bytes are zero.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::copy(b + 12, b + 16, reinterpret_cast<unsigned char*>(&v4.sin_addr));
      return address_group(reinterpret_cast<const sockaddr*>(&v4));
    }
    std::string group = "6:";
    static constexpr char kHex[] = "0123456789abcdef";
    // Six bytes are the 48 bits of the prefix, written as twelve hex digits.
    for (int i = 0; i < 6; ++i) {
      group += kHex[b[i] >> 4];
      group += kHex[b[i] & 0xf];
    }
    return group;
  }
  return "?";
}

std::optional<std::size_t> choose_eviction(const std::vector<EvictionCandidate>& c) {
  // Shared by both passes, so the second spends no place on a connection the first has already
  // kept.
  std::vector<bool> kept(c.size(), false);
  // Up to `count` of those `eligible`, best first by `better`, are kept.
  const auto keep = [&](std::size_t count, auto eligible, auto better) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (!kept[i] && eligible(c[i])) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return better(c[a], c[b]); });
    for (std::size_t k = 0; k < std::min(count, order.size()); ++k) kept[order[k]] = true;
  };
  // Neither can an attacker make cheaply: serving this node good blocks or accepted items, and
  // being answered (a half-open connection never is).
  keep(
      kProtectedValued, [](const EvictionCandidate& e) { return e.valued; },
      [](const EvictionCandidate& a, const EvictionCandidate& b) {
        return a.accepted < b.accepted;
      });
  keep(
      kProtectedRecent,
      [](const EvictionCandidate& e) { return e.last_answered != SteadyClock::time_point{}; },
      [](const EvictionCandidate& a, const EvictionCandidate& b) {
        return a.last_answered > b.last_answered;
      });
  // With 20 candidates, 3 of them valued and 12 others answered, the passes keep 3 and then 8,
  // which leaves 9 here.
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (!kept[i]) left.push_back(i);
  }
  if (left.empty()) return std::nullopt;

  // The group with the most connections (on a tie, the one with the newest), and its newest.
  std::map<std::string, std::pair<std::size_t, std::size_t>> groups;  // count, newest index
  for (std::size_t i : left) {
    // A new group starts at count 0 with i as its newest; for a known group try_emplace changes
    // nothing. Either way the next line counts i once.
    auto [it, fresh] = groups.try_emplace(c[i].group, 0, i);
    ++it->second.first;
    if (c[i].accepted >= c[it->second.second].accepted) it->second.second = i;
  }
  // At least one group exists here, so the result can be dereferenced. With groups of 5, 5 and 2,
  // the group of 5 whose newest connection was accepted later gives that one up.
  const auto largest = std::max_element(groups.begin(), groups.end(), [&](auto& a, auto& b) {
    if (a.second.first != b.second.first) return a.second.first < b.second.first;
    return c[a.second.second].accepted < c[b.second.second].accepted;
  });
  return largest->second.second;
}

ConnectionTable::ConnectionTable(Options options) : options_(std::move(options)) {}

ConnectionTable::Room ConnectionTable::make_room() {
  std::lock_guard lock(mutex_);
  Room room;
  // Connections being shut down take no place: at a capacity of 256, 260 entries with 5 closing
  // count as 255, and nothing is evicted.
  if (entries_.size() - closing_ < options_.capacity) return room;
  std::vector<EvictionCandidate> candidates;
  // Filled in step with candidates, so that the victim's index also finds its descriptor.
  std::vector<int> fds;
  for (const auto& [fd, e] : entries_) {
    // Evicting one of these again would free nothing and count it twice in closing_.
    if (e.closing) continue;
    // The valued callback runs with mutex_ held, so it must not call back into this table.
    candidates.push_back(
        {e.group, e.accepted, e.last_answered, options_.valued && options_.valued(e.address)});
    fds.push_back(fd);
  }
  const std::optional<std::size_t> victim = choose_eviction(candidates);
  if (!victim) {
    room.refused = true;
    return room;
  }
  const int fd = fds[*victim];
  Entry& e = entries_.at(fd);
  // The server still uses its descriptor, so that one is only shut down. One at the gate leaves
  // the table now, and the caller must close it.
  if (e.with_server) {
    shut(fd, e);
  } else {
    entries_.erase(fd);
    room.evicted_fd = fd;
  }
  return room;
}

void ConnectionTable::add(int fd, const sockaddr* address) {
  const auto now = SteadyClock::now();
  std::lock_guard lock(mutex_);
  entries_[fd] =
      Entry{address_text(address), address_group(address), now, now + options_.request_time};
}

std::size_t ConnectionTable::counted() {
  std::lock_guard lock(mutex_);
  return entries_.size() - closing_;
}

std::size_t ConnectionTable::open() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ConnectionTable::to_server(int fd) {
  std::lock_guard lock(mutex_);
  // Until this is set, shut_overdue passes the connection over.
  if (auto it = entries_.find(fd); it != entries_.end()) it->second.with_server = true;
}

bool ConnectionTable::accepting() {
  std::lock_guard lock(mutex_);
  // Closing connections do count here, unlike in make_room: at a capacity of 256 with 64 of slack,
  // accepting pauses at 320 entries.
  return entries_.size() < options_.capacity + kClosingSlack;
}

void ConnectionTable::received(int fd) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(fd); it != entries_.end()) {
    // With no deadline running, a slow or held answer is not taken for an overdue request.
    it->second.deadline = SteadyClock::time_point::max();
    it->second.last_answered = SteadyClock::now();
  }
}

void ConnectionTable::completed(int fd) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(fd); it != entries_.end())
    it->second.deadline = SteadyClock::now() + options_.request_time;
}

void ConnectionTable::remove(int fd) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(fd);
  if (it == entries_.end()) return;
  // Undoes the count made in shut; a second call for the same descriptor finds no entry and
  // changes nothing.
  if (it->second.closing) --closing_;
  entries_.erase(it);
}

bool ConnectionTable::closing(int fd) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(fd);
  return it != entries_.end() && it->second.closing;
}

std::size_t ConnectionTable::shut_overdue(SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& [fd, e] : entries_) {
    if (e.with_server && !e.closing && now >= e.deadline) {
      shut(fd, e);
      ++n;
    }
  }
  return n;
}

// The caller holds mutex_ and passes an entry not yet closing, or closing_ would count it twice.
void ConnectionTable::shut(int fd, Entry& e) {
  // The server sees the end of the stream and closes the connection; the descriptor stays valid
  // until it has told us (remove), which waits for this lock.
  ::shutdown(fd, SHUT_RDWR);
  e.closing = true;
  ++closing_;
}

}  // namespace nl
