#include "http/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "http/connection_table.hpp"
#include "http/request_gate.hpp"

namespace nl {

namespace {

constexpr std::string_view kCookieUser = "__cookie__";

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// "http://host" optionally followed by ":digits", nothing else.
bool is_local_http(std::string_view origin, std::string_view host) {
  std::string prefix = "http://" + std::string(host);
  if (origin.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = origin.substr(prefix.size());
  if (rest.empty()) return true;
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  if (is_local_http(origin, "localhost") || is_local_http(origin, "127.0.0.1")) return true;
  auto colon = origin.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = origin.substr(0, colon);
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  if (!(scheme[0] >= 'a' && scheme[0] <= 'z')) return false;
  return scheme != "http" && scheme != "https";
}

bool cookie_authorized(std::string_view header, std::string_view cookie) {
  if (cookie.empty() || !starts_with_ci(header, "basic ")) return false;
  std::string_view b64 = header.substr(6);
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  while (!b64.empty() && b64.back() == ' ') b64.remove_suffix(1);
  if (b64.empty() || b64.size() > 1024) return false;
  std::string decoded(b64.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                        b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  decoded.resize(len);
  std::string expected = std::string(kCookieUser) + ":" + std::string(cookie);
  bool ok = decoded.size() == expected.size() &&
            sodium_memcmp(decoded.data(), expected.data(), expected.size()) == 0;
  sodium_memzero(decoded.data(), decoded.size());
  sodium_memzero(expected.data(), expected.size());
  return ok;
}

namespace {

using Headers = std::vector<std::pair<const char*, std::string>>;

// One request on a connection, from its headers to its answer.
struct Request {
  bool answered = false;
  bool too_large = false;     // a body without a length that outgrew the limit
  std::size_t discarded = 0;  // bytes of it read past the limit
  std::string body;
  std::optional<PeerReply> resumed;  // the answer to a held request, once it has one
};

// A response can only be queued before the body or after it, so a body that outgrows the limit
// without announcing its length is read to its end and dropped (then answered 413), but not
// forever: past this many dropped bytes the connection is closed.
inline constexpr std::size_t kMaxDiscardBytes = 4 * kMaxBodyBytes;

// What the server keeps about a connection (not a request) while it is open.
struct ConnectionState {
  int fd = -1;
  // Answered before its body was read: the connection is closed with bytes still coming.
  bool linger = false;
  // The client closed its sending side before the body it announced was in.
  bool cut_short = false;
};

constexpr std::string_view kBodyCutShort =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain\r\n"
    "Content-Length: 24\r\n\r\nrequest body cut short\r\n";

ConnectionState* connection_state(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
}

std::optional<std::string> header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

MHD_Result respond(MHD_Connection* connection, unsigned status, std::string_view body,
                   const char* content_type, const Headers& headers) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (content_type != nullptr) MHD_add_response_header(response, "Content-Type", content_type);
  for (const auto& [name, value] : headers) MHD_add_response_header(response, name, value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

// Adds the CORS headers for an allowed Origin; false for a refused one.
bool cors(MHD_Connection* connection, Headers& headers) {
  auto origin = header(connection, "Origin");
  if (!origin) return true;
  if (!origin_allowed(*origin)) return false;
  headers.emplace_back("Access-Control-Allow-Origin", *origin);
  headers.emplace_back("Vary", "Origin");
  return true;
}

// A Content-Length that is not a plain decimal number, or announces more than the limit.
bool length_refused(const std::optional<std::string>& length) {
  if (!length) return false;
  if (length->empty() || length->size() > 19 ||
      !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return std::stoull(*length) > kMaxBodyBytes;
}

// Every idle connection holds a descriptor: make room for the connection limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 4 * kMaxConnections);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

struct HttpRpcServer::Impl {
  Impl(rpc::Context& c, std::string k, LogLine o, LogLine e)
      : ctx(&c), cookie(std::move(k)), out(std::move(o)), err(std::move(e)) {}
  Impl(PeerHandler h, LogLine o, LogLine e)
      : peer(std::move(h)), out(std::move(o)), err(std::move(e)) {}

  rpc::Context* ctx = nullptr;  // the JSON-RPC port
  PeerHandler peer;             // or the peer port
  std::string cookie;
  LogLine out;
  LogLine err;
  int listen_fd = -1;
  std::function<bool(const std::string&)> valued;  // peers kept when the port is full
  ConnectionTable* table = nullptr;                // while serving
  std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false;
  int in_flight = 0;
  std::atomic<std::uint64_t> requests{0};  // answered on the peer port

  // Requests held until their answer exists, parked (suspended) with the server.
  struct Held {
    MHD_Connection* connection;
    Request* request;
    std::string address;
    int fd;
    std::shared_ptr<PeerHold> hold;
  };
  std::mutex held_mutex;
  std::condition_variable held_changed;
  std::list<Held> held;
  bool held_woken = false;
  bool held_stopping = false;

  MHD_Result preflight(MHD_Connection* connection) {
    Headers headers;
    if (!header(connection, "Origin") || !cors(connection, headers)) {
      err("refused preflight from origin '" + header(connection, "Origin").value_or("") + "'");
      return respond(connection, 403, "", nullptr, {});
    }
    headers.emplace_back("Access-Control-Allow-Methods", "POST, OPTIONS");
    headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
    headers.emplace_back("Access-Control-Max-Age", "600");
    if (header(connection, "Access-Control-Request-Private-Network"))
      headers.emplace_back("Access-Control-Allow-Private-Network", "true");
    out("rpc preflight ok");
    return respond(connection, 204, "", nullptr, headers);
  }

  // Before any body byte is read: the origin, the cookie and the announced length.
  MHD_Result admit(MHD_Connection* connection, Request& request) {
    Headers headers;
    if (!cors(connection, headers)) {
      out("rpc refused: 403 origin not allowed");
      err("refused request from origin '" + header(connection, "Origin").value_or("") + "'");
      request.answered = true;
      return respond(connection, 403, "origin not allowed", "text/plain", {});
    }
    if (!cookie_authorized(header(connection, "Authorization").value_or(""), cookie)) {
      out("rpc refused: 401 unauthorised");
      err("refused unauthorised request");
      request.answered = true;
      headers.emplace_back("WWW-Authenticate", "Basic realm=\"jsonrpc\"");
      return respond(connection, 401, "unauthorized", "text/plain", headers);
    }
    if (length_refused(header(connection, "Content-Length"))) return too_large(connection, request);
    return MHD_YES;
  }

  MHD_Result too_large(MHD_Connection* connection, Request& request) {
    request.answered = true;
    std::string().swap(request.body);
    out("rpc refused: 413 body too large");
    err("refused a body over " + std::to_string(kMaxBodyBytes) + " bytes");
    return respond(connection, 413, "body too large", "text/plain", {});
  }

  MHD_Result serve(MHD_Connection* connection, Request& request) {
    Headers headers;
    cors(connection, headers);
    const auto started = std::chrono::steady_clock::now();
    rpc::Outcome outcome = rpc::dispatch(*ctx, request.body);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, " (%.1f ms)", static_cast<double>(micros) / 1000.0);
    out("rpc " + outcome.summary + elapsed);
    if (outcome.failed) err("refused: " + outcome.summary);
    request.answered = true;
    if (outcome.body.empty()) return respond(connection, 204, "", nullptr, headers);
    return respond(connection, 200, outcome.body, "application/json", headers);
  }

  std::size_t max_body() const { return peer ? kMaxPeerBodyBytes : kMaxBodyBytes; }

  MHD_Result peer_admit(MHD_Connection* connection, Request& request, std::string_view verb) {
    // Pages in a browser have no business on the peer port.
    if (header(connection, "Origin") || (verb != "GET" && verb != "POST")) {
      request.answered = true;
      return respond(connection, 403, "", nullptr, {});
    }
    auto length = header(connection, "Content-Length");
    if (length && (length_refused(length) || std::stoull(*length) > kMaxPeerBodyBytes)) {
      return too_large(connection, request);
    }
    return MHD_YES;
  }

  MHD_Result peer_serve(MHD_Connection* connection, const char* url, const char* method,
                        Request& request) {
    PeerRequest r;
    r.method = method;
    r.path = url;
    r.body = std::move(request.body);
    r.genesis = header(connection, "Nautiline-Genesis").value_or("");
    MHD_get_connection_values(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
          static_cast<PeerRequest*>(cls)->query.emplace(key, value ? value : "");
          return MHD_YES;
        },
        &r);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info != nullptr && info->client_addr != nullptr &&
        info->client_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(info->client_addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      r.address = text;
    }
    request.answered = true;
    PeerReply reply;
    try {
      reply = peer(r);
    } catch (const std::exception& e) {
      err(std::string("peer request failed: ") + e.what());
      reply = {500, "{\"error\":\"internal error\"}", "application/json"};
    }
    if (reply.hold && hold_request(connection, request, r.address, reply)) return MHD_YES;
    return peer_respond(connection, reply);
  }

  MHD_Result peer_respond(MHD_Connection* connection, const PeerReply& reply) {
    ++requests;
    return respond(connection, reply.status, reply.body, reply.content_type.c_str(), {});
  }

  // Parks the connection until its answer exists; false (with the answer given at once) when a
  // bound on held requests is reached.
  bool hold_request(MHD_Connection* connection, Request& request, const std::string& address,
                    PeerReply& reply) {
    const std::shared_ptr<PeerHold> hold = std::move(reply.hold);
    reply.hold.reset();
    {
      std::lock_guard lock(held_mutex);
      const auto from_address = std::count_if(held.begin(), held.end(),
                                              [&](const Held& h) { return h.address == address; });
      if (!held_stopping && held.size() < kMaxHeld && from_address < kMaxHeldPerAddress) {
        const ConnectionState* c = connection_state(connection);
        MHD_suspend_connection(connection);
        held.push_back({connection, &request, address, c != nullptr ? c->fd : -1, hold});
        // What it waits for may have come between the handler's look and now.
        held_woken = true;
        held_changed.notify_all();
        return true;
      }
    }
    hold->ready(reply, true);
    return false;
  }

  void wake_held() {
    {
      std::lock_guard lock(held_mutex);
      held_woken = true;
    }
    held_changed.notify_all();
  }

  // Answers held requests as their answers come, their deadlines pass, their connections are
  // evicted, or the port stops; returns once stopping and none is left.
  void hold_loop(ConnectionTable& table) {
    std::unique_lock lock(held_mutex);
    for (;;) {
      if (held_stopping && held.empty()) return;
      auto next = SteadyClock::now() + kHeldCheck;
      for (const Held& h : held) next = std::min(next, h.hold->until);
      held_changed.wait_until(lock, next, [&] { return held_woken || held_stopping; });
      const bool woken = std::exchange(held_woken, false);
      const bool stopping = held_stopping;
      std::list<Held> work;
      work.swap(held);
      lock.unlock();
      const auto now = SteadyClock::now();
      // The server does not watch a parked connection: one its client closed is seen here.
      std::vector<pollfd> polled;
      for (const Held& h : work) polled.push_back({h.fd, POLLRDHUP, 0});
      ::poll(polled.data(), polled.size(), 0);
      std::size_t index = 0;
      for (auto it = work.begin(); it != work.end(); ++index) {
        const bool gone = (polled[index].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        const bool last =
            stopping || gone || now >= it->hold->until || (it->fd >= 0 && table.closing(it->fd));
        PeerReply reply;
        if ((woken || last) && it->hold->ready(reply, last)) {
          reply.hold.reset();
          it->request->resumed = std::move(reply);
          MHD_resume_connection(it->connection);
          it = work.erase(it);
        } else {
          ++it;
        }
      }
      lock.lock();
      held.splice(held.end(), work);
    }
  }

  MHD_Result admit_any(MHD_Connection* connection, Request& request, std::string_view verb) {
    if (peer) return peer_admit(connection, request, verb);
    if (verb == "OPTIONS") {
      request.answered = true;
      return preflight(connection);
    }
    if (verb != "POST") {
      request.answered = true;
      return respond(connection, 404, "", nullptr, {});
    }
    return admit(connection, request);
  }

  // The whole request is in (or answered before its body): its deadline no longer runs.
  void received(MHD_Connection* connection) {
    const ConnectionState* c = connection_state(connection);
    if (table != nullptr && c != nullptr) table->received(c->fd);
  }

  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto& self = *static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* state = new ConnectionState;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) state->fd = info->connect_fd;
      *socket_context = state;
      return;
    }
    auto* state = static_cast<ConnectionState*>(*socket_context);
    *socket_context = nullptr;
    if (state == nullptr) return;
    if (self.table != nullptr) self.table->remove(state->fd);
    if (state->linger || state->cut_short) {
      // The server closes its own descriptor next; the socket lives on in the copy.
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const int copy = info != nullptr ? ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0) : -1;
      if (copy >= 0) {
        if (state->cut_short) {
          self.out("rpc refused: 400 body cut short");
          ::send(copy, kBodyCutShort.data(), kBodyCutShort.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::shutdown(copy, SHUT_WR);
        linger_then_close(copy);
      }
    }
    delete state;
  }

  // Called once when a request's headers are in, once per body piece, and once at its end.
  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                               const char* method, const char* /*version*/, const char* upload_data,
                               size_t* upload_data_size, void** state) {
    auto& self = *static_cast<Impl*>(cls);
    auto* request = static_cast<Request*>(*state);
    if (request == nullptr) {
      request = new Request;
      *state = request;
      {
        std::lock_guard lock(self.mutex);
        ++self.in_flight;
      }
      const MHD_Result admitted = self.admit_any(connection, *request, method);
      if (request->answered) self.received(connection);
      // Answered with a body still to come: the connection closes without reading it.
      if (request->answered && (header(connection, "Content-Length").value_or("0") != "0" ||
                                header(connection, "Transfer-Encoding"))) {
        if (ConnectionState* state = connection_state(connection)) state->linger = true;
      }
      return admitted;
    }
    if (*upload_data_size > 0) {
      const std::size_t piece = *upload_data_size;
      *upload_data_size = 0;
      if (request->too_large) {
        request->discarded += piece;
        return request->discarded > kMaxDiscardBytes ? MHD_NO : MHD_YES;
      }
      if (request->answered) return MHD_YES;
      // A chunked body announces no length: it is counted as it arrives.
      if (request->body.size() + piece > self.max_body()) {
        request->too_large = true;
        std::string().swap(request->body);
        return MHD_YES;
      }
      request->body.append(upload_data, piece);
      return MHD_YES;
    }
    self.received(connection);
    if (request->resumed) {
      const PeerReply reply = std::move(*request->resumed);
      request->resumed.reset();
      return self.peer_respond(connection, reply);
    }
    if (request->too_large) return self.too_large(connection, *request);
    if (request->answered) return MHD_YES;
    if (self.peer) return self.peer_serve(connection, url, method, *request);
    return self.serve(connection, *request);
  }

  static void on_completed(void* cls, MHD_Connection* connection, void** state,
                           MHD_RequestTerminationCode code) {
    auto* request = static_cast<Request*>(*state);
    if (request == nullptr) return;
    // The client ended its side mid-request: it is still told, before the connection closes.
    if (!request->answered && (code == MHD_REQUEST_TERMINATED_CLIENT_ABORT ||
                               code == MHD_REQUEST_TERMINATED_READ_ERROR)) {
      if (ConnectionState* c = connection_state(connection)) c->cut_short = true;
    }
    delete request;
    *state = nullptr;
    auto& self = *static_cast<Impl*>(cls);
    const ConnectionState* c = connection_state(connection);
    if (self.table != nullptr && c != nullptr) self.table->completed(c->fd);
    {
      std::lock_guard lock(self.mutex);
      --self.in_flight;
    }
    self.changed.notify_all();
  }
};

HttpRpcServer::HttpRpcServer(rpc::Context& ctx, std::string cookie, LogLine out, LogLine err)
    : impl_(std::make_unique<Impl>(ctx, std::move(cookie), std::move(out), std::move(err))) {}

HttpRpcServer::~HttpRpcServer() {
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

namespace {

void bind_listener(HttpRpcServer::Impl& impl, const std::string& host, std::uint16_t port);
struct Limits {
  unsigned connections;
  std::chrono::milliseconds request_time;
};
void serve_until_stopped(HttpRpcServer::Impl& impl, Limits limits);

}  // namespace

void HttpRpcServer::bind(std::uint16_t port) {
  bind_listener(*impl_, "127.0.0.1", port);
}

void HttpRpcServer::run() {
  serve_until_stopped(*impl_, {kMaxConnections, kRequestTime});
}

void HttpRpcServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
  }
  impl_->changed.notify_all();
}

HttpPeerServer::HttpPeerServer(PeerHandler handler, LogLine out, LogLine err,
                               std::function<bool(const std::string&)> valued)
    : impl_(std::make_unique<HttpRpcServer::Impl>(std::move(handler), std::move(out),
                                                  std::move(err))) {
  impl_->valued = std::move(valued);
}

HttpPeerServer::~HttpPeerServer() {
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

void HttpPeerServer::bind(const std::string& host, std::uint16_t port) {
  bind_listener(*impl_, host, port);
}

void HttpPeerServer::run() {
  serve_until_stopped(*impl_, {kMaxPeerConnections, kPeerRequestTime});
}

void HttpPeerServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
  }
  impl_->changed.notify_all();
}

void HttpPeerServer::wake() {
  impl_->wake_held();
}

std::uint64_t HttpPeerServer::requests() {
  return impl_->requests.load();
}

std::size_t HttpPeerServer::held() {
  std::lock_guard lock(impl_->held_mutex);
  return impl_->held.size();
}

namespace {

void bind_listener(HttpRpcServer::Impl& impl, const std::string& host, std::uint16_t port) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
    throw std::runtime_error("could not listen on " + host + ":" + std::to_string(port) +
                             " (not an IPv4 address)");
  }
  auto fail = [&](const char* step) {
    const std::string reason = std::strerror(errno);
    if (impl.listen_fd >= 0) ::close(impl.listen_fd);
    impl.listen_fd = -1;
    return std::runtime_error("could not listen on " + host + ":" + std::to_string(port) + " (" +
                              step + ": " + reason + ")");
  };
  impl.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl.listen_fd < 0) throw fail("socket");
  // SO_REUSEADDR only: SO_REUSEPORT would let a second node bind the same port and silently
  // take half of this node's calls; the port must be ours alone.
  int yes = 1;
  setsockopt(impl.listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr = address;
  if (::bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw fail("bind");
  if (::listen(impl.listen_fd, 128) != 0) throw fail("listen");
}

void serve_until_stopped(HttpRpcServer::Impl& impl, Limits limits) {
  using Impl = HttpRpcServer::Impl;
  if (impl.listen_fd < 0) return;
  raise_descriptor_limit();
  ConnectionTable table(
      {.capacity = limits.connections, .request_time = limits.request_time, .valued = impl.valued});
  impl.table = &table;
  {
    std::lock_guard lock(impl.held_mutex);
    impl.held_stopping = false;
  }
  std::thread holder([&impl, &table] { impl.hold_loop(table); });
  const auto stop_holding = [&impl, &holder] {
    {
      std::lock_guard lock(impl.held_mutex);
      impl.held_stopping = true;
    }
    impl.held_changed.notify_all();
    holder.join();
  };
  // Connections come from the gate once their request line is in.
  MHD_Daemon* daemon = MHD_start_daemon(
      // TURBO: among its opportunistic reads and writes, a closing connection's sending side is
      // left open, so that a client that ended its own side mid-request can still be answered.
      // ALLOW_SUSPEND_RESUME: a request can be held (parked, off the workers) until its answer
      // exists.
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET |
          MHD_USE_TURBO | MHD_ALLOW_SUSPEND_RESUME,
      0, nullptr, nullptr, &Impl::on_request, &impl, MHD_OPTION_CONNECTION_LIMIT,
      limits.connections + kClosingSlack, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_THREAD_POOL_SIZE,
      kWorkerThreads, MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, &impl,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, &impl, MHD_OPTION_END);
  if (daemon == nullptr) {
    impl.err("could not start the HTTP server");
    stop_holding();
    impl.table = nullptr;
    return;
  }
  {
    RequestGate gate({.listen_fd = impl.listen_fd,
                      .table = &table,
                      .idle = limits.request_time,
                      .admit =
                          [daemon, &table](int fd, const sockaddr_in& address) {
                            // (On failure, over a limit, the server closes the socket.)
                            if (MHD_add_connection(daemon, fd,
                                                   reinterpret_cast<const sockaddr*>(&address),
                                                   sizeof address) != MHD_YES)
                              table.remove(fd);
                          },
                      .refused =
                          [&impl](const std::string& why) {
                            impl.out("rpc refused: " + why);
                            impl.err("refused a request: " + why);
                          }});
    std::unique_lock lock(impl.mutex);
    impl.changed.wait(lock, [&] { return impl.stop_requested; });
  }
  // No more connections: held requests are answered, the requests in flight finish, then every
  // connection is closed.
  stop_holding();
  std::unique_lock lock(impl.mutex);
  impl.changed.wait_for(lock, std::chrono::milliseconds(kStopGraceMillis),
                        [&] { return impl.in_flight == 0; });
  lock.unlock();
  MHD_stop_daemon(daemon);
  impl.table = nullptr;
  ::close(impl.listen_fd);
  impl.listen_fd = -1;
}

}  // namespace

}  // namespace nl
