#include "util/host_port.hpp"

#include <gtest/gtest.h>

#include "net/peer_network.hpp"
#include "node/node_command.hpp"

namespace {

// The one reader of "HOST:PORT", and the two callers that differ only on an empty host: a
// --listen address may leave it out, a peer's may not.
TEST(HostPort, OneReaderForListenAndPeerAddresses) {
  struct Case {
    const char* text;
    const char* host;    // nullptr: refused
    std::uint16_t port;  // when read
  };
  const Case cases[] = {
      {"127.0.0.1:9735", "127.0.0.1", 9735},
      {"[::1]:29735", "[::1]", 29735},
      {"node.example:65535", "node.example", 65535},
      {":9735", "", 9735},
      {"host:09735", "host", 9735},
      {"host:", nullptr, 0},
      {"host:0", nullptr, 0},
      {"host:65536", nullptr, 0},
      {"host:123456", nullptr, 0},
      {"host:12a", nullptr, 0},
      {"host:-1", nullptr, 0},
      {"9735", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = nl::parse_host_port(c.text);
    const auto endpoint = nl::peer::parse_endpoint(c.text);
    if (!c.host) {
      EXPECT_FALSE(parsed) << c.text;
      EXPECT_FALSE(endpoint) << c.text;
      EXPECT_EQ(nl::parse_listen_port(c.text), 0) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(nl::parse_listen_port(c.text), c.port) << c.text;
    const bool peer_address = *c.host != '\0';
    ASSERT_EQ(endpoint.has_value(), peer_address) << c.text;
    if (peer_address) {
      EXPECT_EQ(endpoint->text(), std::string(c.host) + ":" + std::to_string(c.port));
    }
  }
}

}  // namespace
