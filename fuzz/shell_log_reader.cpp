// The node's output stream as the shell copies it into its log: any bytes, lines of any length,
// invalid UTF-8. What lands in the log file, and in the tail kept for an early exit, is UTF-8.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "fuzz_support.hpp"
#include "node_manager/log_reader.h"
#include "platform/unicode.h"

namespace {

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return fuzz::init();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = fuzz::temp_folder("shell-log-fuzz");
  static asio::thread_pool* pool = new asio::thread_pool(1);
  const std::filesystem::path log = dir / "node.log";
  std::error_code ignored;
  std::filesystem::remove(log, ignored);
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  // Written from a thread of its own: the input may be larger than the pipe holds.
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::write(fds[1], data + sent, size - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  auto tail = skarrow::make_shared_locked(pool->get_executor(), std::string());
  asio::co_spawn(*pool, skarrow::log_reader(fds[0], log, "[NODE] ", "no log: ", tail),
                 asio::use_future)
      .get();
  writer.join();
  const std::string tail_text =
      asio::co_spawn(
          *pool, [tail]() -> skarrow::Task<std::string> { co_return *co_await tail->lock(); },
          asio::use_future)
          .get();
  if (!skarrow::platform::is_utf8(read_all(log)) || !skarrow::platform::is_utf8(tail_text) ||
      tail_text.size() > skarrow::kStderrTailLimit)
    std::abort();
  return 0;
}
