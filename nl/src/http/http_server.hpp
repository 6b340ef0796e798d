#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/peer_protocol.hpp"
#include "rpc/rpc_dispatch.hpp"

struct MHD_Daemon;

namespace nl {

// Pages of the shell's own scheme (anything that is not http/https), and plain-HTTP
// pages of localhost / 127.0.0.1 on any port. "null" and everything else are refused.
bool origin_allowed(std::string_view origin);

// HTTP Basic with user "__cookie__" and the current cookie, compared in constant time.
bool cookie_authorized(std::string_view authorization_header, std::string_view cookie);

// Limits of the HTTP edge. Any program on the machine, and any web page in a browser, can
// reach the port: none of them may hold the node's workers, memory or log.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
inline constexpr unsigned kMaxConnections = 1000;
inline constexpr unsigned kIdleTimeoutSeconds = 10;  // a connection silent this long is closed
// A request's line, head and body must all be in within this, however they trickle.
inline constexpr std::chrono::milliseconds kRequestTime{30'000};
inline constexpr std::size_t kConnectionMemory = 64 * 1024;  // request line and headers
inline constexpr unsigned kWorkerThreads = 4;
inline constexpr int kStopGraceMillis = 3000;  // for requests in flight at stop()

// The peer port faces other machines: no cookie, no browser, smaller bodies (a block is at most
// 1 MiB), fewer connections, and a shorter time to send a request (an item of 1 MiB at 1 Mbit/s
// takes about 8 s). No cap per address or group, which would shut out players behind one shared
// address: a full port evicts from the group holding the most.
inline constexpr std::size_t kMaxPeerBodyBytes = 2 * 1024 * 1024;
inline constexpr unsigned kMaxPeerConnections = 256;
inline constexpr std::chrono::milliseconds kPeerRequestTime{10'000};

// Held requests (a peer waiting for something that does not exist yet) are bounded per caller's
// address and in all, so that no peer can tie up the port with them: past either bound a request
// is answered at once, as if its wait had ended.
inline constexpr unsigned kMaxHeldPerAddress = 4;
// All but a few of the port's connections, so that requests answered at once always find room.
inline constexpr unsigned kMaxHeld = kMaxPeerConnections - 32;
// A held request still parked when the port stops, or evicted, or hung up on, is seen within this.
inline constexpr std::chrono::milliseconds kHeldCheck{1000};

// JSON-RPC over HTTP POST on one loopback address. Connections are served by a few
// event-driven threads: an idle or slow client costs a connection slot, never a worker.
class HttpRpcServer {
 public:
  using LogLine = std::function<void(const std::string&)>;
  HttpRpcServer(rpc::Context& ctx, std::string cookie, LogLine out, LogLine err);
  ~HttpRpcServer();
  HttpRpcServer(const HttpRpcServer&) = delete;
  HttpRpcServer& operator=(const HttpRpcServer&) = delete;

  // Binds 127.0.0.1:port; throws std::runtime_error with the reason when the port cannot be
  // taken.
  void bind(std::uint16_t port);
  // Serves until stop(); requests in flight finish first (within a grace period).
  void run();
  void stop();

  // For the server's callbacks.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The peer protocol's HTTP server on the --listen address.
class HttpPeerServer {
 public:
  using LogLine = HttpRpcServer::LogLine;
  // `valued`: addresses that served this node good blocks or accepted items, kept when the port
  // is full.
  HttpPeerServer(PeerHandler handler, LogLine out, LogLine err,
                 std::function<bool(const std::string& address)> valued = {});
  ~HttpPeerServer();
  HttpPeerServer(const HttpPeerServer&) = delete;
  HttpPeerServer& operator=(const HttpPeerServer&) = delete;

  // `host` is an IPv4 address ("0.0.0.0" for every interface).
  void bind(const std::string& host, std::uint16_t port);
  void run();
  void stop();
  // What held requests wait for may have come: each is asked again.
  void wake();
  // Requests answered since the start, and those held now.
  std::uint64_t requests();
  std::size_t held();

 private:
  std::unique_ptr<HttpRpcServer::Impl> impl_;
};

}  // namespace nl
