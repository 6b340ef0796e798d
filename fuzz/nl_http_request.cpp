// A whole HTTP request, as bytes on a loopback connection, to the node's real server: the
// first byte picks the JSON-RPC port (even) or the peer port (odd), the rest is what is sent.
// The server is libmicrohttpd driving the node's own callbacks, so the framing, the limits and
// the answers are exactly the ones a client meets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "chain/local_chain.hpp"
#include "crypto/crypto.hpp"
#include "fuzz_support.hpp"
#include "http/http_server.hpp"
#include "net/peer_network.hpp"
#include "rpc/rpc_dispatch.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kAnswerWait = 5s;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(addr.sin_port);
}

void quiet(const std::string&) {}

struct Node {
  std::filesystem::path dir = fuzz::temp_folder("nl-http-fuzz");
  nl::LocalChain chain{dir, nl::Network::kRegtest, -1};
  nl::crypto::KeyPair key = nl::crypto::KeyPair::from_seed({});
  nl::rpc::Context ctx{chain.service, key};
  nl::HttpRpcServer rpc{ctx, "fuzz-cookie", quiet, quiet};
  nl::peer::PeerNetwork network{chain.service, {.data_dir = dir, .sync_from_peers = false}};
  nl::HttpPeerServer peer{[this](const nl::PeerRequest& r) { return network.handle(r); }, quiet,
                          quiet};
  std::uint16_t rpc_port = free_port();
  std::uint16_t peer_port = free_port();

  Node() {
    rpc.bind(rpc_port);
    peer.bind("127.0.0.1", peer_port);
    // Both serve until the process ends.
    std::thread([this] { rpc.run(); }).detach();
    std::thread([this] { peer.run(); }).detach();
  }
};

// Sends the request, closes the sending side and reads until the server closes (bounded).
std::string exchange(std::uint16_t port, const std::uint8_t* data, std::size_t size) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  // Thousands of exchanges a second can use up loopback's ephemeral ports for a moment (each
  // closed connection waits out TIME_WAIT): wait for one rather than call that a finding; and
  // libFuzzer's timer signal may interrupt a connect (then it is made again).
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    const int error = errno;
    ::close(fd);
    fd = -1;
    if ((error != EADDRNOTAVAIL && error != EAGAIN && error != EINTR) || attempt == 200) {
      std::fprintf(stderr, "cannot connect to the node's port %u: %s\n", port,
                   std::strerror(error));
      std::abort();  // the server stopped accepting
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Closed with a reset once answered, so that this side keeps no TIME_WAIT.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // answered and closed before reading it all
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string received;
  const auto until = std::chrono::steady_clock::now() + kAnswerWait;
  char buffer[16 * 1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return fuzz::init();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Node* node = new Node;  // never destroyed: its servers run until the process ends
  const std::uint16_t port = (data[0] & 1) != 0 ? node->peer_port : node->rpc_port;
  const std::string answer = exchange(port, data + 1, size - 1);
  // Whatever was sent, anything that comes back is an HTTP response.
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) std::abort();
  return 0;
}
