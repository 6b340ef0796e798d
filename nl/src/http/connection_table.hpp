#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Every open connection of a port, from its accept to its close: each request must be in whole
// within a deadline, and when the port is full a connection is closed to make room for the new
// one. The one closed is chosen as a careful node chooses an inbound peer to evict: some peers
// that proved useful and some that were answered last are kept, and of the rest the newest
// connection of the address group holding the most is closed. A crowd from a few groups then
// takes turns among itself, while a caller from another group always gets in.
namespace nl {

using SteadyClock = std::chrono::steady_clock;

// IPv4 by /24, IPv6 by /48: the blocks one party can usually take addresses from.
std::string address_group(const sockaddr* address);

struct EvictionCandidate {
  std::string group;
  SteadyClock::time_point accepted;
  SteadyClock::time_point last_answered{};  // its last whole request (none yet: the epoch)
  bool valued = false;                      // its address has served this node well
};

// Evicted connections still closing, over the capacity, before accepting pauses.
inline constexpr unsigned kClosingSlack = 64;

// Kept whatever the crowd: this many valued peers (the longest connected), then this many of
// those answered most recently.
inline constexpr std::size_t kProtectedValued = 8;
inline constexpr std::size_t kProtectedRecent = 8;

// The index of the connection to close, or nothing when every one is protected.
std::optional<std::size_t> choose_eviction(const std::vector<EvictionCandidate>& candidates);

class ConnectionTable {
 public:
  struct Options {
    unsigned capacity = 0;  // open at once before one is evicted
    // A request's head and body must be in within this from its connection's accept or the end of
    // the request before it; a connection idle that long is closed too.
    std::chrono::milliseconds request_time{10'000};
    std::function<bool(const std::string& address)> valued;  // may be empty
  };
  explicit ConnectionTable(Options options);

  struct Room {
    bool refused = false;  // every open connection is protected: the new one is closed
    int evicted_fd = -1;   // a connection still at the gate, for the gate to close
  };
  // Before adding a connection: evicts one when the port is full. A connection already with the
  // server is shut down here, and it leaves the table when the server closes it.
  Room make_room();
  void add(int fd, const sockaddr* address);
  // Connections counted against the limit, and all open (including those being shut down).
  std::size_t counted();
  std::size_t open();
  // False while so many evicted connections are still closing that no more should be accepted.
  bool accepting();

  // The server's side: it has the connection, has its whole request, has finished answering it.
  void to_server(int fd);
  void received(int fd);
  void completed(int fd);
  void remove(int fd);
  // Being shut down (evicted or overdue): the server is to let it go.
  bool closing(int fd);
  // Shuts down connections with the server whose request is overdue; returns how many.
  std::size_t shut_overdue(SteadyClock::time_point now);

 private:
  struct Entry {
    std::string address;
    std::string group;
    SteadyClock::time_point accepted;
    SteadyClock::time_point deadline;  // max() from a whole request to the end of its answer
    SteadyClock::time_point last_answered{};
    bool with_server = false;
    bool closing = false;
  };
  void shut(int fd, Entry& e);

  Options options_;
  std::mutex mutex_;
  std::map<int, Entry> entries_;
  std::size_t closing_ = 0;
};

}  // namespace nl
