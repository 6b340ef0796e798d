/*
 * Table-driven checks of three decisions about a request: whether its origin is allowed, whether
 * its authorization header carries the cookie, and whether the bytes received so far can begin a
 * request line. The functions are called directly on literal text, so no server runs.
 */
#include <gtest/gtest.h>

#include "http/http_server.hpp"
#include "http/request_gate.hpp"

namespace {

TEST(HttpServer, OriginRules) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"skarrow://localhost", true},
      {"tauri://localhost", true},
      {"http://localhost:5195", true},
      {"http://localhost", true},
      {"http://127.0.0.1:8080", true},
      {"https://localhost:5195", false},
      {"http://localhost.evil.com", false},
      {"http://localhost:80/x", false},
      {"http://192.168.1.2:80", false},
      {"https://example.com", false},
      {"null", false},
      {"", false},
      {"HTTP://evil.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nl::origin_allowed(c.origin), c.allowed) << c.origin;
}

TEST(HttpServer, CookieAuthorization) {
  struct Case {
    const char* header;
    const char* cookie;
    bool authorized;
  };
  // The scheme may be in either case, but both halves of the decoded pair have to match.
  const Case cases[] = {
      // "__cookie__:secret" in Base64.
      {"Basic X19jb29raWVfXzpzZWNyZXQ=", "secret", true},
      {"basic X19jb29raWVfXzpzZWNyZXQ=", "secret", true},
      {"Basic X19jb29raWVfXzpzZWNyZXQ=", "other", false},
      {"Bearer secret", "secret", false},
      {"", "secret", false},
      // "user:secret": the user name must be __cookie__.
      {"Basic dXNlcjpzZWNyZXQ=", "secret", false},
      {"Basic !!!", "secret", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nl::cookie_authorized(c.header, c.cookie), c.authorized) << c.header;
  }
}

}  // namespace

TEST(HttpServer, RequestLinesAreJudgedFromTheirFirstBytes) {
  using nl::RequestLine;
  // Incomplete means more bytes could still make the line good, as with a lone "\r". A bare "\n"
  // ends a line too, and an empty line ahead of the request is skipped.
  const struct {
    std::string bytes;
    RequestLine verdict;
  } cases[] = {
      {"POST / HTTP/1.1\r\n", RequestLine::kGood},
      {"GET /peer/v1/blocks?from=3 HTTP/1.0\n", RequestLine::kGood},
      {"\r\nOPTIONS * HTTP/1.1\r\nHost: x", RequestLine::kGood},
      {"", RequestLine::kIncomplete},
      {"PO", RequestLine::kIncomplete},
      {"POST / HTTP/1.", RequestLine::kIncomplete},
      {"POST / HTTP/1.1\r", RequestLine::kIncomplete},
      {"garbage garbage garbage\r\n", RequestLine::kBad},
      {std::string("\x16\x03\x01", 3), RequestLine::kBad},
      {"POST /\r\n", RequestLine::kBad},
      {"POST  / HTTP/1.1\r\n", RequestLine::kBad},
      {"POST / HTTP/2.0\r\n", RequestLine::kBad},
      {"POST / HTTP/1.1 \r\n", RequestLine::kBad},
      {"POST /\x7f HTTP/1.1\r\n", RequestLine::kBad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nl::judge_request_line(c.bytes), c.verdict) << c.bytes;
  }
}
