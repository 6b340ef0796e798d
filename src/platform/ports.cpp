#include "platform/ports.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace skarrow::platform {

bool can_listen_on_loopback(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  // Same as the usual listener defaults on POSIX: lingering TIME_WAIT sockets don't count.
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

}  // namespace skarrow::platform
