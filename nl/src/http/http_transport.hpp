#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/peer_protocol.hpp"

struct MHD_Connection;

// One libmicrohttpd transport for every port the node serves: the listening socket, the gate a
// connection waits at until its request line is in, the table of open connections with their
// deadlines and evictions, bodies read within a bound, the lingering close, and requests held
// until their answer exists. What a port lets in, and how it answers, is its gate policy's: the
// RPC port and the peer port differ in nothing else.
namespace nl {

// A request as a policy sees it, before or after its body.
class HttpRequestHead {
 public:
  explicit HttpRequestHead(MHD_Connection* connection, const char* method, const char* url)
      : connection_(connection), method_(method), url_(url) {}
  std::string_view method() const { return method_; }
  std::string_view url() const { return url_; }
  std::optional<std::string> header(const char* name) const;
  // Every query argument as given, repeats kept.
  std::multimap<std::string, std::string> query() const;
  // The caller's IPv4 address (empty for another family).
  std::string address() const;

 private:
  MHD_Connection* connection_;
  const char* method_;
  const char* url_;
};

struct HttpAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type;  // empty: no Content-Type
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<PeerHold> hold;  // set: not answered yet, held until `hold` has the answer
};

class GatePolicy {
 public:
  struct Limits {
    unsigned connections = 0;                  // open at once before one is evicted
    std::chrono::milliseconds request_time{};  // for a request's line, head and body to come in
    std::size_t max_body = 0;                  // bytes, announced or counted as they come
    unsigned max_held = 0;                     // requests held at once
  };
  using LogLine = std::function<void(const std::string&)>;

  virtual ~GatePolicy() = default;
  virtual Limits limits() const = 0;
  // Addresses kept when the port is full (empty: none is).
  virtual std::function<bool(const std::string& address)> valued() const { return {}; }
  // Before any body byte is read: an answer that ends the request now, or nothing to read on.
  virtual std::optional<HttpAnswer> admit(const HttpRequestHead& head) = 0;
  // The whole request in: its answer.
  virtual HttpAnswer serve(const HttpRequestHead& head, std::string body) = 0;
};

// Limits every port shares. Any program on the machine, and any web page in a browser, can reach
// the RPC port, and any machine the peer port: none of them may hold the node's workers, memory
// or log.
inline constexpr unsigned kIdleTimeoutSeconds = 10;  // a connection silent this long is closed
inline constexpr std::size_t kConnectionMemory = 64 * 1024;  // request line and headers
inline constexpr unsigned kWorkerThreads = 4;
inline constexpr int kStopGraceMillis = 3000;  // for requests in flight at stop()

// Held requests (a peer waiting for something that does not exist yet) are bounded per caller's
// address and in all, so that no peer can tie up the port with them: past either bound a request
// is answered at once, as if its wait had ended.
inline constexpr unsigned kMaxHeldPerAddress = 4;
// A held request still parked when the port stops, or evicted, or hung up on, is seen within this.
inline constexpr std::chrono::milliseconds kHeldCheck{1000};

class HttpTransport {
 public:
  // `out` takes a line per request refused; `err` what went wrong.
  HttpTransport(GatePolicy& policy, GatePolicy::LogLine out, GatePolicy::LogLine err);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // `host` is an IPv4 address; throws std::runtime_error with the reason when the port cannot be
  // taken.
  void bind(const std::string& host, std::uint16_t port);
  // Serves until stop(); requests in flight finish first (within a grace period).
  void run();
  void stop();
  // What held requests wait for may have come: each is asked again.
  void wake();
  // Answers the policy served since the start, and requests held now.
  std::uint64_t answered();
  std::size_t held();

  // For the server's callbacks.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nl
