#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "http/connection_table.hpp"

// In front of the HTTP server: a connection waits here until its first line is in, and one whose
// bytes cannot begin an HTTP/1.x request line is answered 400 at once. libmicrohttpd would close
// such a connection without a word, or hold bytes without a line end until its idle timeout.
namespace nl {

enum class RequestLine { kIncomplete, kGood, kBad };

// The bytes a client has sent so far, against `method SP target SP HTTP/1.d CRLF` (empty lines
// before it are allowed, a bare LF ends it too).
RequestLine judge_request_line(std::string_view bytes);

// Reads and drops what a client still sends, for a bounded time and amount, then closes `fd`:
// closing a socket with unread bytes resets it, and the reset can reach the client before it has
// read the answer it was given.
void linger_then_close(int fd);

class RequestGate {
 public:
  struct Options {
    int listen_fd = -1;
    // Every open connection of the port, here and with the server: a full port makes room here.
    ConnectionTable* table = nullptr;
    // A connection whose request line is not in within this is closed.
    std::chrono::milliseconds idle{10'000};
    // Takes the connection (its descriptor and address) once its request line is in.
    std::function<void(int fd, const sockaddr_in& address)> admit;
    std::function<void(const std::string& why)> refused;  // the status, then why
  };
  explicit RequestGate(Options options);
  // Stops accepting and closes the connections still waiting.
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

 private:
  void run();
  Options options_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace nl
