/*
 * Checks that a listen address, IPv4 or bracketed IPv6, yields its port, and that an empty, too
 * large, missing or non-numeric port yields 0.
 */
#include <gtest/gtest.h>

#include "node/node_command.hpp"

namespace {

TEST(NodeCommand, ListenPortParsing) {
  struct Case {
    const char* listen;
    std::uint16_t port;  // 0: refused
  };
  const Case cases[] = {
      {"0.0.0.0:9735", 9735}, {"[::]:29735", 29735}, {"0.0.0.0:", 0},
      {"0.0.0.0:70000", 0},   {"9735", 0},           {"host:12a", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(nl::parse_listen_port(c.listen), c.port) << c.listen;
}

}  // namespace
