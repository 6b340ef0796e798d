/*
 * Holds each accepted connection until the bytes it has sent form a whole HTTP/1.x request line,
 * then passes the socket on through the `admit` callback. One thread does this in passes: it polls
 * the listening socket and the waiting ones, judges what has come in, hands over, refuses or
 * closes, and only then accepts more. The gate peeks and does not consume, so the server still
 * finds the request line unread. A refused socket gets a fixed answer and is drained on a detached
 * thread, so a slow client does not hold up the pass.
 */
#include "http/request_gate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace nl {

namespace {

using Clock = std::chrono::steady_clock;

// A request line longer than this is refused (the server's whole head memory is 64 KiB).
constexpr std::size_t kMaxLineBytes = 16 * 1024;
constexpr int kPollMillis = 200;  // how soon a stop is seen

constexpr std::size_t kMaxLingerBytes = 64 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(2000);
constexpr int kMaxLingering = 32;  // past this many at once, a connection closes at once

// Content-Length is written by hand and must match the body: "bad request" is 11 bytes.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain\r\n"
    "Content-Length: 11\r\n\r\nbad request";
constexpr std::string_view kLineTooLong =
    "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Type: text/plain\r\n"
    "Content-Length: 16\r\n\r\nrequest too long";

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_visible(char c) {
  return c > 0x20 && c < 0x7f;
}

// MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in the process. Shutting
// only the write side ends the answer while the socket can still be drained.
void answer_and_close(int fd, std::string_view answer) {
  ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  linger_then_close(fd);
}

}  // namespace

// Keeps no state between calls: the caller passes all bytes so far, and they are judged from the
// start. "GET / HT" is incomplete, while "GET  /" with two spaces is bad because the target is
// empty.
RequestLine judge_request_line(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size() && (b[i] == '\r' || b[i] == '\n')) ++i;
  const auto word = [&](auto allowed) {
    const std::size_t start = i;
    while (i < b.size() && allowed(b[i])) ++i;
    // Running out of bytes is tested before the word's length, so an empty input counts as
    // incomplete, not bad.
    if (i == b.size()) return RequestLine::kIncomplete;
    return i > start && b[i++] == ' ' ? RequestLine::kGood : RequestLine::kBad;
  };
  if (const RequestLine r = word(is_token_char); r != RequestLine::kGood) return r;
  if (const RequestLine r = word(is_visible); r != RequestLine::kGood) return r;
  for (const char expected : std::string_view("HTTP/1.")) {
    if (i == b.size()) return RequestLine::kIncomplete;
    if (b[i++] != expected) return RequestLine::kBad;
  }
  if (i == b.size()) return RequestLine::kIncomplete;
  if (b[i] < '0' || b[i] > '9') return RequestLine::kBad;
  // Exactly one minor digit is taken: in "HTTP/1.12" the 2 stands where the line end must be, so
  // the line is bad.
  if (++i == b.size()) return RequestLine::kIncomplete;
  if (b[i] == '\n') return RequestLine::kGood;
  if (b[i] != '\r') return RequestLine::kBad;
  if (++i == b.size()) return RequestLine::kIncomplete;
  return b[i] == '\n' ? RequestLine::kGood : RequestLine::kBad;
}

void linger_then_close(int fd) {
  static std::atomic<int> lingering{0};
  // fetch_add returns the count before this call, so the 33rd caller at once sees 32, takes its
  // count back and closes directly.
  if (lingering.fetch_add(1) >= kMaxLingering) {
    --lingering;
    ::close(fd);
    return;
  }
  std::thread([fd] {
    // One deadline covers the whole drain, so a client sending a byte at a time cannot extend it.
    const auto until = Clock::now() + kLingerTime;
    std::size_t dropped = 0;
    std::array<char, 16 * 1024> buffer;
    while (dropped < kMaxLingerBytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
    ::close(fd);
    --lingering;
  }).detach();
}

RequestGate::RequestGate(Options options) : options_(std::move(options)) {
  // Accepted until none is left, without ever waiting in accept().
  ::fcntl(options_.listen_fd, F_SETFL, ::fcntl(options_.listen_fd, F_GETFL) | O_NONBLOCK);
  // Started last, once `options_` is filled and the listening socket is non-blocking, because
  // run() uses both at once.
  thread_ = std::thread([this] { run(); });
}

RequestGate::~RequestGate() {
  // The flag must be set before the join, or run() would not return; an idle poll delays it by up
  // to kPollMillis.
  stopping_ = true;
  thread_.join();
}

void RequestGate::run() {
  struct Waiting {
    int fd;
    sockaddr_in address;
    Clock::time_point until;
    std::size_t seen = 0;  // bytes of the line already judged incomplete
  };
  std::vector<Waiting> waiting;
  ConnectionTable& table = *options_.table;
  // The gate no longer holds the connection: given to the server, or closed.
  const auto drop = [&](std::size_t i) {
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
  };
  // The table forgets the descriptor before it is closed, since the system may reuse the number
  // straight away.
  const auto close_waiting = [&](std::size_t i) {
    table.remove(waiting[i].fd);
    ::close(waiting[i].fd);
    drop(i);
  };
  const auto answer_waiting = [&](std::size_t i, std::string_view answer) {
    table.remove(waiting[i].fd);
    answer_and_close(waiting[i].fd, answer);
    drop(i);
  };
  // One byte over the limit, so that a line of exactly 16384 bytes can be told from a longer one.
  std::vector<char> line(kMaxLineBytes + 1);
  std::vector<pollfd> polled;
  while (!stopping_) {
    polled.clear();
    const bool accepting = table.accepting();
    // poll() ignores a descriptor of -1, and the entry keeps its place, so `waiting[i]` is always
    // at `polled[i + 1]`.
    polled.push_back({accepting ? options_.listen_fd : -1, POLLIN, 0});
    for (const Waiting& w : waiting) polled.push_back({w.fd, POLLIN | POLLRDHUP, 0});
    if (::poll(polled.data(), polled.size(), kPollMillis) < 0) continue;
    const auto now = Clock::now();
    table.shut_overdue(now);
    // Newest first, so that dropping one leaves the indices of those still to look at.
    for (std::size_t i = waiting.size(); i-- > 0;) {
      Waiting& w = waiting[i];
      const short events = polled[i + 1].revents;
      if (events == 0) {
        if (now >= w.until) close_waiting(i);
        continue;
      }
      const ssize_t n = ::recv(w.fd, line.data(), line.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      const std::string_view bytes(line.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
      RequestLine verdict = judge_request_line(bytes);
      // A wake without new bytes means the client has finished sending: with 10 bytes seen, the
      // next wake should bring at least 11.
      const bool ended = n <= 0 || (verdict == RequestLine::kIncomplete && bytes.size() == w.seen);
      if (verdict == RequestLine::kGood) {
        // Back to waking on any byte, for the server.
        const int one = 1;
        ::setsockopt(w.fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        // The gate gives up the descriptor here without closing it. `w` refers into `waiting`, so
        // drop() has to come last.
        table.to_server(w.fd);
        options_.admit(w.fd, w.address);
        drop(i);
      } else if (verdict == RequestLine::kBad) {
        options_.refused("400 a request line that is not HTTP/1.x");
        answer_waiting(i, kBadRequest);
      } else if (bytes.size() > kMaxLineBytes) {
        options_.refused("414 a request line over " + std::to_string(kMaxLineBytes) + " bytes");
        answer_waiting(i, kLineTooLong);
      } else if (ended) {
        // The client closed its side before a whole line: answered if it sent anything.
        if (bytes.empty()) {
          close_waiting(i);
        } else {
          options_.refused("400 a request line cut short");
          answer_waiting(i, kBadRequest);
        }
      } else {
        // Woken again only once more bytes are in.
        w.seen = bytes.size();
        // Peeked bytes stay unread and would make every poll return at once. After 10 bytes the
        // mark is 11; the highest is 16385, the size of `line`.
        const int more = static_cast<int>(bytes.size()) + 1;
        ::setsockopt(w.fd, SOL_SOCKET, SO_RCVLOWAT, &more, sizeof more);
      }
    }
    // Accepting waits until the loop above is done, because it adds to and erases from `waiting`,
    // whose indices would no longer match `polled`.
    if (accepting && (polled[0].revents & POLLIN) != 0) {
      while (table.accepting()) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(options_.listen_fd, reinterpret_cast<sockaddr*>(&address), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        const ConnectionTable::Room room = table.make_room();
        if (room.refused) {
          ::close(fd);
          continue;
        }
        if (room.evicted_fd >= 0) {
          // The evicted connection is closed here only if it is still waiting at the gate.
          for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].fd == room.evicted_fd) {
              ::close(waiting[i].fd);
              drop(i);
              break;
            }
          }
        }
        table.add(fd, reinterpret_cast<const sockaddr*>(&address));
        waiting.push_back({fd, address, now + options_.idle});
      }
    }
  }
  for (const Waiting& w : waiting) {
    table.remove(w.fd);
    ::close(w.fd);
  }
}

}  // namespace nl
