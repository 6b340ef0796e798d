#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nl {

struct HostPort {
  std::string host;  // may be empty ("listen on every interface") or a bracketed IPv6 address
  std::uint16_t port = 0;
};

// "HOST:PORT", split at the last colon, with a port of 1 to 65535 in at most five digits; nothing
// when malformed. Whether an empty host will do is the caller's to say.
std::optional<HostPort> parse_host_port(std::string_view text);

}  // namespace nl
