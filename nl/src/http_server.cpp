/*
 * Serves JSON-RPC over POST on 127.0.0.1. A request reaches rpc::dispatch only after two checks in
 * turn: its Origin header, when it carries one, and then its Basic credentials. The constructor
 * sets the socket options and limits and installs both handlers, so bind() and then run() have
 * only to take the port and serve. The handlers capture `this` and work through the context, the
 * cookie and the two log callbacks, so the object must outlive run().
 */
#include "http_server.hpp"

#include <httplib.h>
#include <sodium.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstdio>

namespace nl {

namespace {

constexpr std::string_view kCookieUser = "__cookie__";

// Only `s` is folded, so `prefix` must be given in lower case. The cast matters because
// std::tolower is undefined for negative char values.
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
  // The colon plus one to five digits: ":5173" has size 5 and passes, a bare ":" does not.
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  if (is_local_http(origin, "localhost") || is_local_http(origin, "127.0.0.1")) return true;
  // An opaque origin, sent as "null", has no "://" and ends here.
  auto colon = origin.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = origin.substr(0, colon);
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  // scheme[0] exists because a colon at position 0 was refused above.
  if (!(scheme[0] >= 'a' && scheme[0] <= 'z')) return false;
  return scheme != "http" && scheme != "https";
}

bool cookie_authorized(std::string_view header, std::string_view cookie) {
  // With an empty cookie the expected text would be just the user name and a colon, so nobody is
  // let in at all.
  if (cookie.empty() || !starts_with_ci(header, "basic ")) return false;
  std::string_view b64 = header.substr(6);
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  while (!b64.empty() && b64.back() == ' ') b64.remove_suffix(1);
  if (b64.empty() || b64.size() > 1024) return false;
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // large enough.
  std::string decoded(b64.size(), '\0');
  std::size_t len = 0;
  // With no end pointer passed, libsodium fails unless the whole text was decoded, so trailing
  // characters are refused too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                        b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  decoded.resize(len);
  std::string expected = std::string(kCookieUser) + ":" + std::string(cookie);
  // sodium_memcmp reads the same number of bytes from both sides, so the sizes must be found equal
  // first.
  bool ok = decoded.size() == expected.size() &&
            sodium_memcmp(decoded.data(), expected.data(), expected.size()) == 0;
  // Both strings hold the secret, so they are wiped before their memory is released.
  sodium_memzero(decoded.data(), decoded.size());
  sodium_memzero(expected.data(), expected.size());
  return ok;
}

HttpRpcServer::HttpRpcServer(rpc::Context& ctx, std::string cookie, LogLine out, LogLine err)
    : ctx_(ctx),
      cookie_(std::move(cookie)),
      out_(std::move(out)),
      err_(std::move(err)),
      server_(std::make_unique<httplib::Server>()) {
  // The library's default also sets SO_REUSEPORT, which would let a second node bind the same
  // port and silently take half of this node's calls; the port must be ours alone.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_keep_alive_timeout(1);
  server_->set_payload_max_length(8 * 1024 * 1024);
  server_->set_read_timeout(30, 0);

  // A request without an Origin passes here and still has to show the cookie. An allowed origin is
  // echoed back, and Vary keeps a cache from giving that answer to another origin.
  auto cors = [](const httplib::Request& req, httplib::Response& res) -> bool {
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    if (!origin_allowed(origin)) return false;
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
    return true;
  };

  server_->Options(".*", [this, cors](const httplib::Request& req, httplib::Response& res) {
    // cors() accepts a missing Origin, but a preflight makes no sense without one, so that is
    // tested separately.
    if (!req.has_header("Origin") || !cors(req, res)) {
      res.status = 403;
      err_("refused preflight from origin '" + req.get_header_value("Origin") + "'");
      return;
    }
    res.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    res.set_header("Access-Control-Max-Age", "600");
    if (req.has_header("Access-Control-Request-Private-Network")) {
      res.set_header("Access-Control-Allow-Private-Network", "true");
    }
    res.status = 204;
    out_("rpc preflight ok");
  });

  server_->Post(".*", [this, cors](const httplib::Request& req, httplib::Response& res) {
    auto started = std::chrono::steady_clock::now();
    if (!cors(req, res)) {
      res.status = 403;
      res.set_content("origin not allowed", "text/plain");
      out_("rpc refused: 403 origin not allowed");
      err_("refused request from origin '" + req.get_header_value("Origin") + "'");
      return;
    }
    // The CORS headers are already set by now, so a page of an allowed origin can read the 401 as
    // well.
    if (!cookie_authorized(req.get_header_value("Authorization"), cookie_)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"jsonrpc\"");
      res.set_content("unauthorized", "text/plain");
      out_("rpc refused: 401 unauthorised");
      err_("refused unauthorised request");
      return;
    }
    rpc::Outcome outcome = rpc::dispatch(ctx_, req.body);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
    char elapsed[32];
    // 1534 microseconds are logged as " (1.5 ms)".
    std::snprintf(elapsed, sizeof elapsed, " (%.1f ms)", static_cast<double>(micros) / 1000.0);
    out_("rpc " + outcome.summary + elapsed);
    if (outcome.failed) err_("refused: " + outcome.summary);
    // Nothing to send back: answer 204 rather than an empty text labelled as JSON.
    if (outcome.body.empty()) {
      res.status = 204;
      return;
    }
    res.set_content(outcome.body, "application/json");
  });
}

// Defined here because the header only declares httplib::Server, and unique_ptr needs the full
// type to delete it.
HttpRpcServer::~HttpRpcServer() = default;

bool HttpRpcServer::bind(std::uint16_t port, std::string* error) {
  if (!server_->bind_to_port("127.0.0.1", port)) {
    if (error) *error = "could not listen on 127.0.0.1:" + std::to_string(port);
    return false;
  }
  return true;
}

// Blocks its thread, so stop() has to come from another one; bind() must have succeeded before.
void HttpRpcServer::run() {
  server_->listen_after_bind();
}

void HttpRpcServer::stop() {
  server_->stop();
}

}  // namespace nl
