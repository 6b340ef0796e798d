#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One HTTP exchange with a peer, bounded as a careful node bounds what another machine sends: an
// overall deadline for connecting, sending and the whole answer (not only for each read), and a
// bound in bytes (an answer announcing more is refused before its body is read, one that grows
// past it is cut off).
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
  const std::atomic<bool>* cancel = nullptr;  // set: the exchange ends within 100 ms
};

struct Fetched {
  int status = 0;  // 0: no answer (see `error`)
  std::string body;
  std::string error;  // why there is no answer
};

Fetched fetch(const FetchRequest& request);

}  // namespace nl::peer
