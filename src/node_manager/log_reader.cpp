#include "node_manager/log_reader.h"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/readable_pipe.hpp>
#include <cstdio>
#include <memory>

#include "platform/log_file.h"
#include "text.h"

namespace skarrow {

void append_stderr_tail(std::string& tail, std::string_view line) {
  tail.append(line);
  tail += '\n';
  if (tail.size() <= kStderrTailLimit) return;
  size_t cut = tail.size() - kStderrTailLimit;
  // Continuation bytes (10xxxxxx) never start a character.
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

Task<> log_reader(int fd, std::filesystem::path log_file, std::string prefix,
                  std::string open_failure, Shared<std::string> tail) {
  asio::readable_pipe stream(co_await asio::this_coro::executor, fd);
  std::unique_ptr<platform::LogFile> log;
  if (auto opened = platform::LogFile::open(log_file); opened)
    log = std::move(opened.value());
  else
    std::fprintf(stderr, "%s%s\n", open_failure.c_str(), opened.error().c_str());
  bool logging = log != nullptr;
  std::string pending;
  std::array<char, 8192> buffer;

  auto emit = [&](std::string_view line) -> Task<> {
    if (!is_utf8(line)) {
      // Like a read error: nothing more of this stream is logged.
      logging = false;
      co_return;
    }
    std::string entry = prefix;
    entry.append(line);
    entry += '\n';
    log->append(entry);
    if (tail) {
      auto guard = co_await tail->lock();
      append_stderr_tail(*guard, line);
    }
  };

  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                        asio::experimental::as_tuple(asio::use_awaitable));
    // Once logging has stopped the pipe is still drained: on this platform a closed read end
    // would kill the node with SIGPIPE at its next write.
    if (logging) {
      pending.append(buffer.data(), n);
      size_t start = 0;
      for (size_t nl; logging && (nl = pending.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        size_t end = nl;
        if (end > start && pending[end - 1] == '\r') --end;
        co_await emit(std::string_view(pending).substr(start, end - start));
      }
      pending.erase(0, start);
    }
    if (ec) break;
  }
  if (logging && !pending.empty()) co_await emit(pending);
}

}  // namespace skarrow
