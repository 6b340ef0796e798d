#include <gtest/gtest.h>

#include "http_server.hpp"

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
