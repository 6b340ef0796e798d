#include "http/http_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/connection_table.hpp"
#include "http/request_gate.hpp"

namespace nl {

std::optional<std::string> HttpRequestHead::header(const char* name) const {
  const char* value = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::multimap<std::string, std::string> HttpRequestHead::query() const {
  std::multimap<std::string, std::string> out;
  MHD_get_connection_values(
      connection_, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        static_cast<std::multimap<std::string, std::string>*>(cls)->emplace(key,
                                                                            value ? value : "");
        return MHD_YES;
      },
      &out);
  return out;
}

std::string HttpRequestHead::address() const {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection_, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr || info->client_addr->sa_family != AF_INET)
    return {};
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(info->client_addr);
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return text;
}

namespace {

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
inline constexpr std::size_t kMaxDiscardBytes = 32 * 1024 * 1024;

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

MHD_Result respond(MHD_Connection* connection, const HttpAnswer& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (!answer.content_type.empty())
    MHD_add_response_header(response, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

HttpAnswer answer_of(const PeerReply& reply) {
  return {reply.status, reply.body, reply.content_type, {}, {}};
}

// A Content-Length that is not a plain decimal number, or announces more than `max`.
bool length_refused(const std::optional<std::string>& length, std::size_t max) {
  if (!length) return false;
  if (length->empty() || length->size() > 19 ||
      !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return std::stoull(*length) > max;
}

// Every idle connection holds a descriptor: make room for the connection limit.
void raise_descriptor_limit(unsigned connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 4 * connections);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

struct HttpTransport::Impl {
  Impl(GatePolicy& p, GatePolicy::LogLine o, GatePolicy::LogLine e)
      : policy(p), limits(p.limits()), out(std::move(o)), err(std::move(e)) {}

  GatePolicy& policy;
  const GatePolicy::Limits limits;
  GatePolicy::LogLine out;
  GatePolicy::LogLine err;
  int listen_fd = -1;
  ConnectionTable* table = nullptr;  // while serving
  std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false;
  int in_flight = 0;
  std::atomic<std::uint64_t> answered{0};  // by the policy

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

  // Before any body byte is read: the policy's gate, then the announced length.
  MHD_Result admit(MHD_Connection* connection, const HttpRequestHead& head, Request& request) {
    if (std::optional<HttpAnswer> refused = policy.admit(head)) {
      request.answered = true;
      return respond(connection, *refused);
    }
    if (length_refused(header(connection, "Content-Length"), limits.max_body))
      return too_large(connection, request);
    return MHD_YES;
  }

  MHD_Result too_large(MHD_Connection* connection, Request& request) {
    request.answered = true;
    std::string().swap(request.body);
    out("rpc refused: 413 body too large");
    err("refused a body over " + std::to_string(limits.max_body) + " bytes");
    return respond(connection, {413, "body too large", "text/plain", {}, {}});
  }

  MHD_Result serve(MHD_Connection* connection, const HttpRequestHead& head, Request& request) {
    request.answered = true;
    HttpAnswer answer = policy.serve(head, std::move(request.body));
    if (answer.hold && hold_request(connection, request, head.address(), answer)) return MHD_YES;
    return respond_served(connection, answer);
  }

  MHD_Result respond_served(MHD_Connection* connection, const HttpAnswer& answer) {
    ++answered;
    return respond(connection, answer);
  }

  // Parks the connection until its answer exists; false (with the answer given at once) when a
  // bound on held requests is reached.
  bool hold_request(MHD_Connection* connection, Request& request, const std::string& address,
                    HttpAnswer& answer) {
    const std::shared_ptr<PeerHold> hold = std::move(answer.hold);
    answer.hold.reset();
    {
      std::lock_guard lock(held_mutex);
      const auto from_address = std::count_if(held.begin(), held.end(),
                                              [&](const Held& h) { return h.address == address; });
      if (!held_stopping && held.size() < limits.max_held && from_address < kMaxHeldPerAddress) {
        const ConnectionState* c = connection_state(connection);
        MHD_suspend_connection(connection);
        held.push_back({connection, &request, address, c != nullptr ? c->fd : -1, hold});
        // What it waits for may have come between the handler's look and now.
        held_woken = true;
        held_changed.notify_all();
        return true;
      }
    }
    PeerReply reply;
    hold->ready(reply, true);
    answer = answer_of(reply);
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
    const HttpRequestHead head(connection, method, url);
    if (request == nullptr) {
      request = new Request;
      *state = request;
      {
        std::lock_guard lock(self.mutex);
        ++self.in_flight;
      }
      const MHD_Result admitted = self.admit(connection, head, *request);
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
      if (request->body.size() + piece > self.limits.max_body) {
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
      return self.respond_served(connection, answer_of(reply));
    }
    if (request->too_large) return self.too_large(connection, *request);
    if (request->answered) return MHD_YES;
    return self.serve(connection, head, *request);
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

  void bind(const std::string& host, std::uint16_t port) {
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
      throw std::runtime_error("could not listen on " + host + ":" + std::to_string(port) +
                               " (not an IPv4 address)");
    }
    auto fail = [&](const char* step) {
      const std::string reason = std::strerror(errno);
      if (listen_fd >= 0) ::close(listen_fd);
      listen_fd = -1;
      return std::runtime_error("could not listen on " + host + ":" + std::to_string(port) + " (" +
                                step + ": " + reason + ")");
    };
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) throw fail("socket");
    // SO_REUSEADDR only: SO_REUSEPORT would let a second node bind the same port and silently
    // take half of this node's calls; the port must be ours alone.
    int yes = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr = address;
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw fail("bind");
    if (::listen(listen_fd, 128) != 0) throw fail("listen");
  }

  void serve_until_stopped() {
    if (listen_fd < 0) return;
    raise_descriptor_limit(limits.connections);
    ConnectionTable connections({.capacity = limits.connections,
                                 .request_time = limits.request_time,
                                 .valued = policy.valued()});
    table = &connections;
    {
      std::lock_guard lock(held_mutex);
      held_stopping = false;
    }
    std::thread holder([this, &connections] { hold_loop(connections); });
    const auto stop_holding = [this, &holder] {
      {
        std::lock_guard lock(held_mutex);
        held_stopping = true;
      }
      held_changed.notify_all();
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
        0, nullptr, nullptr, &Impl::on_request, this, MHD_OPTION_CONNECTION_LIMIT,
        limits.connections + kClosingSlack, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_THREAD_POOL_SIZE,
        kWorkerThreads, MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, this, MHD_OPTION_END);
    if (daemon == nullptr) {
      err("could not start the HTTP server");
      stop_holding();
      table = nullptr;
      return;
    }
    {
      RequestGate gate({.listen_fd = listen_fd,
                        .table = &connections,
                        .idle = limits.request_time,
                        .admit =
                            [daemon, &connections](int fd, const sockaddr_in& address) {
                              // (On failure, over a limit, the server closes the socket.)
                              if (MHD_add_connection(daemon, fd,
                                                     reinterpret_cast<const sockaddr*>(&address),
                                                     sizeof address) != MHD_YES)
                                connections.remove(fd);
                            },
                        .refused =
                            [this](const std::string& why) {
                              out("rpc refused: " + why);
                              err("refused a request: " + why);
                            }});
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return stop_requested; });
    }
    // No more connections: held requests are answered, the requests in flight finish, then every
    // connection is closed.
    stop_holding();
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(kStopGraceMillis),
                     [&] { return in_flight == 0; });
    lock.unlock();
    MHD_stop_daemon(daemon);
    table = nullptr;
    ::close(listen_fd);
    listen_fd = -1;
  }
};

HttpTransport::HttpTransport(GatePolicy& policy, GatePolicy::LogLine out, GatePolicy::LogLine err)
    : impl_(std::make_unique<Impl>(policy, std::move(out), std::move(err))) {}

HttpTransport::~HttpTransport() {
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

void HttpTransport::bind(const std::string& host, std::uint16_t port) {
  impl_->bind(host, port);
}

void HttpTransport::run() {
  impl_->serve_until_stopped();
}

void HttpTransport::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
  }
  impl_->changed.notify_all();
}

void HttpTransport::wake() {
  impl_->wake_held();
}

std::uint64_t HttpTransport::answered() {
  return impl_->answered.load();
}

std::size_t HttpTransport::held() {
  std::lock_guard lock(impl_->held_mutex);
  return impl_->held.size();
}

}  // namespace nl
