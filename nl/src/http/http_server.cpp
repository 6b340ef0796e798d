/*
 * Decides what the RPC port and the peer port accept, and turns accepted requests into answers,
 * while HttpTransport handles the connections. The transport calls admit once a request's headers
 * are in: an answer from it settles the request, and nothing lets the body be read and passed to
 * serve. RpcGate checks origin and cookie and then runs the JSON-RPC dispatcher; PeerGate turns
 * browser pages away and then calls the peer handler, whose reply may carry a hold that lets the
 * transport park the request. Each server class at the end ties one gate to one transport.
 */
#include "http/http_server.hpp"

#include <sodium.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>

namespace nl {

namespace {

constexpr std::string_view kCookieUser = "__cookie__";

// Only s is folded to lower case, so prefix must be given in lower case.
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
  // A colon and one to five digits: ":8080" passes, ":" and ":123456" do not. A longer host name
  // that merely begins with the allowed one fails on its first extra character.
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
  // An origin of "null" ends here, as it has no "://".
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
  // An empty cookie authorises nobody; otherwise the user name with an empty password would match.
  if (cookie.empty() || !starts_with_ci(header, "basic ")) return false;
  std::string_view b64 = header.substr(6);
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  while (!b64.empty() && b64.back() == ' ') b64.remove_suffix(1);
  if (b64.empty() || b64.size() > 1024) return false;
  // Base64 turns four characters into at most three bytes, so a buffer of the encoded length is
  // large enough.
  std::string decoded(b64.size(), '\0');
  std::size_t len = 0;
  // No end pointer is passed, so libsodium reports characters left over after the base64 as an
  // error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                        b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  decoded.resize(len);
  std::string expected = std::string(kCookieUser) + ":" + std::string(cookie);
  // The sizes must match first, because sodium_memcmp reads expected.size() bytes from both
  // buffers.
  bool ok = decoded.size() == expected.size() &&
            sodium_memcmp(decoded.data(), expected.data(), expected.size()) == 0;
  // Both strings may hold the cookie, and std::string does not wipe its memory when freed.
  sodium_memzero(decoded.data(), decoded.size());
  sodium_memzero(expected.data(), expected.size());
  return ok;
}

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A plain-text answer (no Content-Type when empty).
HttpAnswer plain(unsigned status, std::string body, Headers headers = {}) {
  std::string type = body.empty() ? "" : "text/plain";
  return {status, std::move(body), std::move(type), std::move(headers), {}};
}

// Adds the CORS headers for an allowed Origin; false for a refused one.
bool cors(const HttpRequestHead& head, Headers& headers) {
  auto origin = head.header("Origin");
  // Programs other than browsers usually send no Origin; they pass without CORS headers and still
  // face the cookie check in admit.
  if (!origin) return true;
  if (!origin_allowed(*origin)) return false;
  headers.emplace_back("Access-Control-Allow-Origin", *origin);
  // The answer names one origin, so a cache must not reuse it for another.
  headers.emplace_back("Vary", "Origin");
  return true;
}

}  // namespace

// With max_held at 0 the transport parks no RPC request.
GatePolicy::Limits RpcGate::limits() const {
  return {.connections = kMaxConnections,
          .request_time = kRequestTime,
          .max_body = kMaxBodyBytes,
          .max_held = 0};
}

HttpAnswer RpcGate::preflight(const HttpRequestHead& head) {
  Headers headers;
  // cors accepts a missing Origin, so a preflight without one has to be caught separately.
  if (!head.header("Origin") || !cors(head, headers)) {
    err_("refused preflight from origin '" + head.header("Origin").value_or("") + "'");
    return plain(403, "");
  }
  headers.emplace_back("Access-Control-Allow-Methods", "POST, OPTIONS");
  headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
  headers.emplace_back("Access-Control-Max-Age", "600");
  if (head.header("Access-Control-Request-Private-Network"))
    headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  out_("rpc preflight ok");
  return plain(204, "", std::move(headers));
}

// Before any body byte is read: the origin and the cookie (the transport checks the length).
std::optional<HttpAnswer> RpcGate::admit(const HttpRequestHead& head) {
  // Browsers send a preflight without credentials, so it is answered before the cookie is looked
  // at.
  if (head.method() == "OPTIONS") return preflight(head);
  if (head.method() != "POST") return plain(404, "");
  Headers headers;
  // Checked before the cookie, so a page from a refused origin gets 403 whatever it sends. For an
  // allowed one, the headers gathered here also go on the 401, which lets the page read it.
  if (!cors(head, headers)) {
    out_("rpc refused: 403 origin not allowed");
    err_("refused request from origin '" + head.header("Origin").value_or("") + "'");
    return plain(403, "origin not allowed");
  }
  if (!cookie_authorized(head.header("Authorization").value_or(""), cookie_)) {
    out_("rpc refused: 401 unauthorised");
    err_("refused unauthorised request");
    headers.emplace_back("WWW-Authenticate", "Basic realm=\"jsonrpc\"");
    return plain(401, "unauthorized", std::move(headers));
  }
  return std::nullopt;
}

HttpAnswer RpcGate::serve(const HttpRequestHead& head, std::string body) {
  Headers headers;
  // The result can be ignored: admit has already refused other origins, and this call only fills
  // in the headers.
  cors(head, headers);
  const auto started = std::chrono::steady_clock::now();
  rpc::Outcome outcome = rpc::dispatch(ctx_, body);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  char elapsed[32];
  // Microseconds are shown as milliseconds with one decimal: 12345 becomes " (12.3 ms)".
  std::snprintf(elapsed, sizeof elapsed, " (%.1f ms)", static_cast<double>(micros) / 1000.0);
  out_("rpc " + outcome.summary + elapsed);
  if (outcome.failed) err_("refused: " + outcome.summary);
  // 204 tells the client that no JSON follows, where a 200 would promise some.
  if (outcome.body.empty()) return {204, "", "", std::move(headers), {}};
  return {200, std::move(outcome.body), "application/json", std::move(headers), {}};
}

GatePolicy::Limits PeerGate::limits() const {
  return {.connections = kMaxPeerConnections,
          .request_time = kPeerRequestTime,
          .max_body = kMaxPeerBodyBytes,
          .max_held = kMaxHeld};
}

std::optional<HttpAnswer> PeerGate::admit(const HttpRequestHead& head) {
  // Pages in a browser have no business on the peer port.
  if (head.header("Origin") || (head.method() != "GET" && head.method() != "POST"))
    return plain(403, "");
  return std::nullopt;
}

HttpAnswer PeerGate::serve(const HttpRequestHead& head, std::string body) {
  PeerRequest r;
  r.method = head.method();
  r.path = head.url();
  r.body = std::move(body);
  // A missing header reaches the handler as an empty string, the same as an empty one.
  r.genesis = head.header("Nautiline-Genesis").value_or("");
  r.query = head.query();
  r.address = head.address();
  PeerReply reply;
  // The transport calls this from a libmicrohttpd callback, and an exception must not unwind
  // through that C code. The peer sees only a general error; the details go to the log.
  try {
    reply = handler_(r);
  } catch (const std::exception& e) {
    err_(std::string("peer request failed: ") + e.what());
    reply = {500, "{\"error\":\"internal error\"}", "application/json"};
  }
  return {reply.status,
          std::move(reply.body),
          std::move(reply.content_type),
          {},
          std::move(reply.hold)};
}

// gate_ is declared before transport_ and so is built first, which matters because the transport
// asks it for its limits while being constructed. The gate gets copies of out and err, since the
// transport needs them too.
HttpRpcServer::HttpRpcServer(rpc::Context& ctx, std::string cookie, LogLine out, LogLine err)
    : gate_(ctx, std::move(cookie), out, err), transport_(gate_, out, err) {}

// The same order of construction holds here. The gate takes only err; out goes to the transport
// alone.
HttpPeerServer::HttpPeerServer(PeerHandler handler, LogLine out, LogLine err,
                               std::function<bool(const std::string&)> valued)
    : gate_(std::move(handler), err, std::move(valued)), transport_(gate_, out, err) {}

}  // namespace nl
