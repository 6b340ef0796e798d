#pragma once

#include <functional>
#include <map>
#include <string>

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

struct PeerReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

using PeerHandler = std::function<PeerReply(const PeerRequest&)>;

}  // namespace nl
