#include "net/peer_fetch.hpp"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace nl::peer {

namespace {

using Clock = std::chrono::steady_clock;

// A cancel flag is looked at when notify_cancelled() says one was set, and this often besides
// (for a setter that does not say so): a node holding requests at its peers then wakes for none
// of them while it waits, where looking ten times a second cost an idle node most of its CPU.
constexpr auto kCancelCheck = std::chrono::seconds(1);

class Watchdog;

// The watchdogs of exchanges under way, for notify_cancelled().
struct Watchdogs {
  std::mutex mutex;
  std::set<Watchdog*> live;
};
Watchdogs& watchdogs() {
  static Watchdogs w;
  return w;
}

// Stops a client's exchange at a deadline (the client only bounds each read), or once cancelled.
class Watchdog {
 public:
  Watchdog(httplib::Client& client, Clock::time_point deadline, const std::atomic<bool>* cancel)
      : thread_([this, &client, deadline, cancel] {
          std::unique_lock lock(mutex_);
          for (;;) {
            const auto until = cancel ? std::min(deadline, Clock::now() + kCancelCheck) : deadline;
            changed_.wait_until(lock, until, [this] { return done_ || looked_for_; });
            if (done_) return;
            looked_for_ = false;
            if (Clock::now() >= deadline || (cancel && *cancel)) break;
          }
          fired_ = true;
          client.stop();
        }) {
    if (cancel == nullptr) return;
    std::lock_guard lock(watchdogs().mutex);
    watchdogs().live.insert(this);
    registered_ = true;
  }
  ~Watchdog() {
    if (registered_) {
      std::lock_guard lock(watchdogs().mutex);
      watchdogs().live.erase(this);
    }
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  // A cancel flag may have been set: looked at now.
  void look() {
    {
      std::lock_guard lock(mutex_);
      looked_for_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool fired_ = false;
  bool looked_for_ = false;
  bool registered_ = false;
  std::thread thread_;  // last: it uses the members above
};

Fetched exchange(httplib::Client& http, const FetchRequest& r) {
  Fetched out;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(r.deadline - Clock::now());
  if (left.count() <= 0) {
    out.error = "no time left";
    out.unsent = true;
    return out;
  }
  http.set_connection_timeout(left);
  http.set_read_timeout(left);
  http.set_write_timeout(left);
  httplib::Headers headers(r.headers.begin(), r.headers.end());
  std::string refused;
  const auto on_head = [&](const httplib::Response& res) {
    const auto length = res.get_header_value("Content-Length");
    if (!length.empty() &&
        (length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos ||
         std::stoull(length) > r.max_bytes)) {
      refused =
          "an answer of " + length + " bytes, over the bound of " + std::to_string(r.max_bytes);
      return false;
    }
    return true;
  };
  const auto on_body = [&](const char* data, std::size_t size) {
    if (out.body.size() + size > r.max_bytes) {
      refused = "an answer cut off at the bound of " + std::to_string(r.max_bytes) + " bytes";
      return false;
    }
    out.body.append(data, size);
    return true;
  };
  httplib::Request req;
  req.method = r.method;
  req.path = r.path;
  req.headers = std::move(headers);
  if (r.method == "POST") {
    req.body = r.body;
    req.set_header("Content-Type", "application/json");
  }
  req.response_handler = on_head;
  req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    return on_body(data, size);
  };
  httplib::Result res{nullptr, httplib::Error::Unknown};
  bool late = false;
  {
    Watchdog watchdog(http, r.deadline, r.cancel);
    res = http.send(req);
    late = watchdog.fired();
  }
  if (!refused.empty()) {
    out.error = refused;
    out.body.clear();
    return out;
  }
  if (late) {
    out.error = "no whole answer within the deadline";
    out.body.clear();
    return out;
  }
  if (!res) {
    out.error = httplib::to_string(res.error());
    out.unsent = res.error() == httplib::Error::Connection ||
                 res.error() == httplib::Error::ConnectionTimeout ||
                 res.error() == httplib::Error::BindIPAddress;
    out.body.clear();
    return out;
  }
  out.status = res->status;
  return out;
}

}  // namespace

void notify_cancelled() {
  std::lock_guard lock(watchdogs().mutex);
  for (Watchdog* w : watchdogs().live) w->look();
}

Fetched fetch(const FetchRequest& r) {
  httplib::Client http(r.host, r.port);
  // Asked without "Connection: close", the peer leaves the connection open after its answer and
  // this side closes it first, when `http` goes: the closed connection's TIME_WAIT is then kept
  // here, not at the peer, which a thousand nodes' one-off hellos would otherwise fill with
  // tens of thousands of them.
  http.set_keep_alive(true);
  if (!r.source.empty()) http.set_interface(r.source);
  return exchange(http, r);
}

PeerLink::PeerLink(const std::string& host, std::uint16_t port, const std::string& source)
    : client_(std::make_unique<httplib::Client>(host, port)) {
  client_->set_keep_alive(true);
  if (!source.empty()) client_->set_interface(source);
}

PeerLink::~PeerLink() = default;

Fetched PeerLink::fetch(const FetchRequest& r) {
  return exchange(*client_, r);
}

}  // namespace nl::peer
