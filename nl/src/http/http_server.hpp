#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_transport.hpp"
#include "net/peer_protocol.hpp"
#include "rpc/rpc_dispatch.hpp"

namespace nl {

// Pages of the shell's own scheme (anything that is not http/https), and plain-HTTP
// pages of localhost / 127.0.0.1 on any port. "null" and everything else are refused.
bool origin_allowed(std::string_view origin);

// HTTP Basic with user "__cookie__" and the current cookie, compared in constant time.
bool cookie_authorized(std::string_view authorization_header, std::string_view cookie);

// Limits of the RPC port. Any program on the machine, and any web page in a browser, can reach
// it: none of them may hold the node's workers, memory or log.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
inline constexpr unsigned kMaxConnections = 1000;
// A request's line, head and body must all be in within this, however they trickle.
inline constexpr std::chrono::milliseconds kRequestTime{30'000};

// The peer port faces other machines: no cookie, no browser, smaller bodies (a block is at most
// 1 MiB), fewer connections, and a shorter time to send a request (an item of 1 MiB at 1 Mbit/s
// takes about 8 s). No cap per address or group, which would shut out players behind one shared
// address: a full port evicts from the group holding the most.
inline constexpr std::size_t kMaxPeerBodyBytes = 2 * 1024 * 1024;
inline constexpr unsigned kMaxPeerConnections = 256;
inline constexpr std::chrono::milliseconds kPeerRequestTime{10'000};
// Held requests in all: all but a few of the port's connections, so that requests answered at
// once always find room.
inline constexpr unsigned kMaxHeld = kMaxPeerConnections - 32;

// The RPC port's gate: POST only (and the CORS preflight), from an allowed origin, with the
// cookie; each body is one JSON-RPC call or batch, answered by the dispatcher and logged.
class RpcGate : public GatePolicy {
 public:
  RpcGate(rpc::Context& ctx, std::string cookie, LogLine out, LogLine err)
      : ctx_(ctx), cookie_(std::move(cookie)), out_(std::move(out)), err_(std::move(err)) {}
  Limits limits() const override;
  std::optional<HttpAnswer> admit(const HttpRequestHead& head) override;
  HttpAnswer serve(const HttpRequestHead& head, std::string body) override;

 private:
  HttpAnswer preflight(const HttpRequestHead& head);
  rpc::Context& ctx_;
  std::string cookie_;
  LogLine out_;
  LogLine err_;
};

// The peer port's gate: GET and POST from no browser page, answered by the peer protocol, whose
// answers may be held until they exist.
class PeerGate : public GatePolicy {
 public:
  PeerGate(PeerHandler handler, LogLine err, std::function<bool(const std::string&)> valued)
      : handler_(std::move(handler)), err_(std::move(err)), valued_(std::move(valued)) {}
  Limits limits() const override;
  std::function<bool(const std::string& address)> valued() const override { return valued_; }
  std::optional<HttpAnswer> admit(const HttpRequestHead& head) override;
  HttpAnswer serve(const HttpRequestHead& head, std::string body) override;

 private:
  PeerHandler handler_;
  LogLine err_;
  std::function<bool(const std::string&)> valued_;
};

// JSON-RPC over HTTP POST on one loopback address. Connections are served by a few
// event-driven threads: an idle or slow client costs a connection slot, never a worker.
class HttpRpcServer {
 public:
  using LogLine = GatePolicy::LogLine;
  HttpRpcServer(rpc::Context& ctx, std::string cookie, LogLine out, LogLine err);
  HttpRpcServer(const HttpRpcServer&) = delete;
  HttpRpcServer& operator=(const HttpRpcServer&) = delete;

  // Binds 127.0.0.1:port; throws std::runtime_error with the reason when the port cannot be
  // taken.
  void bind(std::uint16_t port) { transport_.bind("127.0.0.1", port); }
  // Serves until stop(); requests in flight finish first (within a grace period).
  void run() { transport_.run(); }
  void stop() { transport_.stop(); }

 private:
  RpcGate gate_;
  HttpTransport transport_;
};

// The peer protocol's HTTP server on the --listen address.
class HttpPeerServer {
 public:
  using LogLine = GatePolicy::LogLine;
  // `valued`: addresses that served this node good blocks or accepted items, kept when the port
  // is full.
  HttpPeerServer(PeerHandler handler, LogLine out, LogLine err,
                 std::function<bool(const std::string& address)> valued = {});
  HttpPeerServer(const HttpPeerServer&) = delete;
  HttpPeerServer& operator=(const HttpPeerServer&) = delete;

  // `host` is an IPv4 address ("0.0.0.0" for every interface).
  void bind(const std::string& host, std::uint16_t port) { transport_.bind(host, port); }
  void run() { transport_.run(); }
  void stop() { transport_.stop(); }
  // What held requests wait for may have come: each is asked again.
  void wake() { transport_.wake(); }
  // Requests answered since the start, and those held now.
  std::uint64_t requests() { return transport_.answered(); }
  std::size_t held() { return transport_.held(); }

 private:
  PeerGate gate_;
  HttpTransport transport_;
};

}  // namespace nl
