#pragma once

#include <cstdint>

namespace skarrow::platform {

// True when a listening TCP socket could be bound on 127.0.0.1:port (it is closed at once).
bool can_listen_on_loopback(std::uint16_t port);

}  // namespace skarrow::platform
