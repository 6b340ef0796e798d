#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rpc_dispatch.hpp"

namespace httplib {
class Server;
}

namespace nl {

// Pages of the shell's own scheme (anything that is not http/https), and plain-HTTP
// pages of localhost / 127.0.0.1 on any port. "null" and everything else are refused.
bool origin_allowed(std::string_view origin);

// HTTP Basic with user "__cookie__" and the current cookie, compared in constant time.
bool cookie_authorized(std::string_view authorization_header, std::string_view cookie);

// JSON-RPC over HTTP POST on one loopback address.
class HttpRpcServer {
 public:
  using LogLine = std::function<void(const std::string&)>;
  HttpRpcServer(rpc::Context& ctx, std::string cookie, LogLine out, LogLine err);
  ~HttpRpcServer();

  // Binds 127.0.0.1:port; false (with a reason) when the port cannot be taken.
  bool bind(std::uint16_t port, std::string* error);
  // Serves until stop(); requests in flight finish first.
  void run();
  void stop();

 private:
  rpc::Context& ctx_;
  std::string cookie_;
  LogLine out_;
  LogLine err_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace nl
