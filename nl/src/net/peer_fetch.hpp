#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One HTTP exchange with a peer, bounded as a careful node bounds what another machine sends: an
// overall deadline for connecting, sending and the whole answer (not only for each read), and a
// bound in bytes (an answer announcing more is refused before its body is read, one that grows
// past it is cut off).
namespace httplib {
class Client;
}

namespace nl::peer {

struct FetchRequest {
  std::string host;
  std::uint16_t port = 0;
  std::string method = "GET";  // or "POST"
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // for POST, sent as application/json
  std::chrono::steady_clock::time_point deadline;
  std::size_t max_bytes = 0;
  // Set, and notify_cancelled() called: the exchange ends within moments (within a second if
  // no one calls it).
  const std::atomic<bool>* cancel = nullptr;
  std::string source;  // the local address to dial from (empty: any)
};

struct Fetched {
  int status = 0;  // 0: no answer (see `error`)
  std::string body;
  std::string error;    // why there is no answer
  bool unsent = false;  // no connection was made: nothing of the request reached the peer
};

// Every exchange under way looks at its cancel flag now: called after setting one.
void notify_cancelled();

// On a connection of its own, closed by this side after the answer.
Fetched fetch(const FetchRequest& request);

// One connection to a peer kept open from one exchange to the next (HTTP/1.1 keep-alive), so
// that a node asking a peer again and again makes no new connection each time. Reopened when the
// peer closed it or an exchange was cut off. One exchange at a time.
class PeerLink {
 public:
  PeerLink(const std::string& host, std::uint16_t port, const std::string& source = {});
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;
  // The request's host and port are the link's.
  Fetched fetch(const FetchRequest& request);

 private:
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace nl::peer
