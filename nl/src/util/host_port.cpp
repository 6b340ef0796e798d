/*
 * Turns an endpoint's text into a host and a numeric port, checking the port digit by digit and
 * passing the host on as written.
 */
#include "util/host_port.hpp"

namespace nl {

std::optional<HostPort> parse_host_port(std::string_view text) {
  constexpr std::size_t kMaxPortDigits = 5;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  // At most five digits keep the sum at or below 99999, so port cannot overflow before the range
  // check below.
  if (digits.empty() || digits.size() > kMaxPortDigits) return std::nullopt;
  unsigned port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return HostPort{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

}  // namespace nl
