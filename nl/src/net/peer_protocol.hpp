#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace nl {

// A request on the peer port and its answer, as the peer protocol sees them: the HTTP edge that
// carries them fills one in and sends the other.
struct PeerRequest {
  std::string method;  // "GET" or "POST"
  std::string path;
  std::multimap<std::string, std::string> query;  // every argument as given, repeats kept
  std::string body;
  std::string address;  // the caller's IPv4 address
  std::string genesis;  // the genesis the caller follows, from its handshake header
};

struct PeerReply;

// An answer that is not ready: the connection is held, with no worker and outside the deadline
// for sending a request, until `ready` has the answer or `until` passes.
struct PeerHold {
  std::chrono::steady_clock::time_point until;
  // Fills in the answer and returns true once there is one. With `last` (the deadline, a bound
  // reached, the connection evicted or hung up on, the port stopping) it must answer.
  std::function<bool(PeerReply& reply, bool last)> ready;
};

struct PeerReply {
  PeerReply() = default;
  PeerReply(unsigned s, std::string b, std::string type = "application/json")
      : status(s), body(std::move(b)), content_type(std::move(type)) {}
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::shared_ptr<PeerHold> hold;  // set: not answered yet
};

using PeerHandler = std::function<PeerReply(const PeerRequest&)>;

}  // namespace nl
