/*
 * Prepares the node's identity and its password, then runs the node as a child process and copies
 * its output to a log. The start-up task leads: it gets the password from the bootstrap, puts it
 * in the shared state, and then asks the manager to start. A start spawns the child and detaches
 * one log reader per stream; the reader of standard error also fills the shared tail, from which
 * an early exit is explained. The manager has no lock of its own, so callers hold the shared one
 * around start and stop.
 */
#include "node_manager.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/readable_pipe.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/data_protection.h"
#include "platform/ports.h"
#include "platform/secure_random.h"
#include "text.h"

namespace skarrow {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void write_all(int fd, std::string_view bytes) {
  // write() may take only part of the bytes or be interrupted by a signal, so the loop goes on
  // with what is left.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed log write is ignored
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

Task<std::string> read_to_end(int fd) {
  // The pipe object owns the descriptor from here on and closes it when the coroutine ends.
  asio::readable_pipe pipe(co_await asio::this_coro::executor, fd);
  std::string all;
  std::array<char, 8192> buffer;
  for (;;) {
    // as_tuple returns the error as a value, so the end of the stream leaves the loop instead of
    // throwing. Any other read error also counts as the end, and the text so far is kept.
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    all.append(buffer.data(), n);
    if (ec) break;
  }
  co_return all;
}

// Both streams to their ends at once, so a talkative program never blocks on a full pipe:
// standard error on a task of its own that hands its text over through a channel.
Task<std::pair<std::string, std::string>> read_both(int out_fd, int err_fd) {
  const Executor executor = co_await asio::this_coro::executor;
  // Room for one message lets the reader leave its text even when nobody is receiving yet. With no
  // buffer, try_send would fail in that case and the receive below would wait forever.
  auto err_text =
      std::make_shared<asio::experimental::concurrent_channel<void(asio::error_code, std::string)>>(
          executor, 1);
  // The handler sends even if the reader threw; the text is then empty and the receiver still
  // wakes.
  asio::co_spawn(executor, read_to_end(err_fd), [err_text](std::exception_ptr, std::string text) {
    err_text->try_send(asio::error_code{}, std::move(text));
  });
  std::string out = co_await read_to_end(out_fd);
  std::string err = co_await err_text->async_receive(asio::use_awaitable);
  co_return std::pair<std::string, std::string>(std::move(out), std::move(err));
}

}  // namespace

std::string new_key_password() {
  std::uint8_t bytes[16];
  platform::secure_random_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xA7 becomes "a7". The 16 random bytes make 32
  // characters.
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::vector<std::string> network_args(std::string_view network) {
  if (network == "regtest") return {"--regtest"};
  return {};
}

std::uint16_t base_listen_port(std::string_view network) {
  return network == "regtest" ? 29735 : 9735;
}

// Looks for two free neighbouring ports, the first to listen on and the next for RPC. From 9735 it
// tries 9735 and 9736, then 9737 and 9738, up to kPortProbePairs pairs. If none is free it returns
// the base, and the node's own start has to report the conflict.
std::uint16_t probe_listen_port(std::uint16_t base) {
  for (int i = 0; i < kPortProbePairs; ++i) {
    const auto p = static_cast<std::uint16_t>(base + 2 * i);
    if (platform::can_listen_on_loopback(p) &&
        platform::can_listen_on_loopback(static_cast<std::uint16_t>(p + 1)))
      return p;
  }
  return base;
}

void append_stderr_tail(std::string& tail, std::string_view line) {
  tail.append(line);
  tail += '\n';
  if (tail.size() <= kStderrTailLimit) return;
  // Drops the oldest bytes, then moves the cut forward to the start of a character. If the tail is
  // 10 bytes over and bytes 10 and 11 are continuation bytes, the cut becomes 12, so the result
  // can be slightly below the limit.
  size_t cut = tail.size() - kStderrTailLimit;
  // Continuation bytes (10xxxxxx) never start a character.
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

// The text is checked before the exit code, so a lock conflict is named whatever code the node
// ended with.
std::string early_exit_message(int exit_code, std::string_view stderr_so_far) {
  if (stderr_so_far.find("could not acquire lock") != std::string_view::npos ||
      stderr_so_far.find("Resource temporarily unavailable") != std::string_view::npos)
    return "The Skarrow's node is already running (another window or an orphaned process). "
           "Close it and retry.";
  if (exit_code == 3)
    return "Could not load your identity — the identity file is missing or unreadable.";
  if (exit_code == 5) return "Incorrect password. Please try again.";
  return "Node failed to start (exit code: " +
         std::to_string(static_cast<std::int32_t>(exit_code)) +
         "). This may indicate a configuration issue.";
}

// Runs until the stream ends, splitting it into lines for the log and, when `tail` is given, for
// the shared tail. Owns `fd` through the pipe object.
Task<> log_reader(int fd, fs::path log_file, std::string prefix, std::string open_failure,
                  Shared<std::string> tail) {
  asio::readable_pipe pipe(co_await asio::this_coro::executor, fd);
  // Both readers open the same file separately; O_APPEND puts each write at the current end, so
  // neither overwrites the other. O_CLOEXEC keeps the descriptor out of programs spawned later.
  int log = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log < 0) std::fprintf(stderr, "%s%s\n", open_failure.c_str(), std::strerror(errno));
  // This flag governs the tail as well as the file: once it is false, no further line reaches
  // either.
  bool logging = log >= 0;
  std::string pending;
  std::array<char, 8192> buffer;

  auto emit = [&](std::string_view line) -> Task<> {
    if (!is_utf8(line)) {
      // Like a read error: nothing more of this stream is logged.
      logging = false;
      co_return;
    }
    // Prefix, line and newline are joined first, so an entry normally goes out in one write and
    // the two streams do not mix within a line.
    std::string entry = prefix;
    entry.append(line);
    entry += '\n';
    write_all(log, entry);
    if (tail) {
      auto guard = co_await tail->lock();
      append_stderr_tail(*guard, line);
    }
  };

  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    // Once logging has stopped the pipe is still drained: on this platform a closed read end
    // would kill the node with SIGPIPE at its next write.
    if (logging) {
      // Bytes wait here until their newline arrives. With "ab\r\ncd" the loop emits "ab" without
      // the carriage return and leaves "cd" for the next read.
      pending.append(buffer.data(), n);
      size_t start = 0;
      for (size_t nl; logging && (nl = pending.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        size_t end = nl;
        if (end > start && pending[end - 1] == '\r') --end;
        // The view points into `pending`, so the buffer must not change until this await is over;
        // the erase comes after the loop for that reason.
        co_await emit(std::string_view(pending).substr(start, end - start));
      }
      pending.erase(0, start);
    }
    if (ec) break;
  }
  // A last line without a newline is still logged once the stream has ended.
  if (logging && !pending.empty()) co_await emit(pending);
  if (log >= 0) ::close(log);
}

// `stderr_tail` must not be null, since start() locks it after an early exit. The given `rpc_port`
// holds only until start() picks its own.
NodeManager::NodeManager(Executor executor, fs::path program, fs::path base_dir, fs::path data_dir,
                         std::string network, Shared<std::string> stderr_tail,
                         std::uint16_t rpc_port)
    : program(std::move(program)),
      base_dir(std::move(base_dir)),
      data_dir(std::move(data_dir)),
      network(std::move(network)),
      stderr_tail(std::move(stderr_tail)),
      rpc_port(rpc_port),
      executor_(std::move(executor)) {}

Task<Status> NodeManager::start(std::string password) {
  // `child` stays set even if the node has since ended by itself, so a restart has to call stop()
  // first or this returns success without starting anything.
  if (child) co_return Ok();
  std::error_code ec;
  fs::create_directories(base_dir, ec);
  if (ec) co_return Error{ec.message()};

  std::vector<std::string> args = network_args(network);
  const std::uint16_t port = probe_listen_port(base_listen_port(network));
  // RPC takes the second port of the probed pair, for example 9736 when the node listens on 9735.
  rpc_port = static_cast<std::uint16_t>(port + 1);
  for (std::string arg :
       {std::string("node"), std::string("start"), std::string("--data-dir"),
        utf8_lossy(base_dir.native()), std::string("--listen"), "0.0.0.0:" + std::to_string(port)})
    args.push_back(std::move(arg));

  // The password travels in the environment, not among the arguments, which process listings show.
  auto spawned = platform::ChildProcess::spawn(
      executor_, {program, std::move(args), {{"NAUTILINE_PASSWORD", std::move(password)}}});
  if (!spawned) co_return Error{spawned.error()};
  std::unique_ptr<platform::ChildProcess> handle = std::move(spawned.value());

  const fs::path log_file = data_dir / "node.log";
  // The readers are detached because they must outlive this call: they drain the pipes for as long
  // as the node holds them open.
  spawn_detached(executor_, log_reader(handle->take_stdout(), log_file, "[NODE] ",
                                       "Failed to open node log file: ", nullptr));
  spawn_detached(executor_, log_reader(handle->take_stderr(), log_file, "[NODE ERROR] ",
                                       "Failed to open node log file for stderr: ", stderr_tail));

  // An exit within this half second is reported as a failed start. A later one is not noticed
  // here.
  co_await sleep_for(500ms);
  auto exited = handle->try_wait();
  if (!exited) co_return Error{"Failed to check process status: " + exited.error()};
  if (exited.value()) {
    // The tail is copied and unlocked at once, so the standard error reader can go on adding
    // lines.
    auto tail = co_await stderr_tail->lock();
    const std::string copy = *tail;
    tail.unlock();
    co_return Error{early_exit_message(*exited.value(), copy)};
  }
  // Set only after the checks above, so a failed start leaves `child` null and can be tried again.
  child = std::move(handle);
  co_return Ok();
}

Task<> NodeManager::stop() {
  // Taking the handle out first means `child` is already null during the waits below. Without a
  // child the call does nothing.
  std::unique_ptr<platform::ChildProcess> handle = std::move(child);
  child.reset();
  if (!handle) co_return;
  // Forced termination, then the bounded wait (at once when the exit was already seen).
  handle->kill();
  const Result<int> ended = co_await handle->wait();
  static_cast<void>(ended);  // any error is ignored
  co_await handle->wait_for(5s);
}

// Returns the password that unlocks the identity: the stored one if an identity exists, otherwise
// a new one with which an identity is then created. An existing identity never gets a new
// password, as that could not unlock it.
Task<Result<std::string>> bootstrap_identity(fs::path program, fs::path base_dir, fs::path data_dir,
                                             std::string network) {
  // A root or empty path has no folder above it to hold the password file.
  if (base_dir.relative_path().empty()) co_return Error{"Invalid data directory (no parent)"};
  const fs::path shell_dir = base_dir.parent_path();
  // Each network has its own file, so creating a regtest identity does not overwrite the mainnet
  // password.
  const fs::path password_file = shell_dir / (network == "regtest" ? "node-key-password-regtest.txt"
                                                                   : "node-key-password.txt");
  const fs::path identity = data_dir / "identity.enc";

  std::error_code ec;
  if (fs::exists(identity, ec)) {
    auto stored = platform::read_protected_file(password_file);
    if (!stored)
      co_return Error{"Your lantern's identity exists at " + identity.string() +
                      " but its stored key (" + password_file.string() +
                      ") is missing. It cannot be unlocked automatically."};
    co_return trim_unicode(*stored);
  }

  std::string password = new_key_password();
  // Folders created here are open to their owner only; one that already exists is accepted as it
  // is.
  if (g_mkdir_with_parents(shell_dir.c_str(), 0700) != 0)
    co_return Error{"Failed to create " + shell_dir.string() + ": " + std::strerror(errno)};
  // The password is stored before the identity is made. If creation then fails, only an unused
  // password is left, which the next run replaces; the other order could leave an identity that
  // nothing can unlock.
  if (auto written = platform::write_protected_file(password_file, password); !written)
    co_return Error{"Failed to write " + password_file.string() + ": " + written.error()};

  std::vector<std::string> args = network_args(network);
  args.emplace_back("identity");
  args.emplace_back("create");
  args.emplace_back("--data-dir");
  args.push_back(utf8_lossy(base_dir.native()));
  const Executor executor = co_await asio::this_coro::executor;
  platform::SpawnRequest request{program, std::move(args), {{"NAUTILINE_PASSWORD", password}}};
  auto spawned = platform::ChildProcess::spawn(executor, request);
  if (!spawned) co_return Error{"Failed to run `nl identity create`: " + spawned.error()};
  auto& creator = *spawned.value();

  // The output is drained before the wait: a creator blocked on a full pipe would never exit.
  const std::pair<std::string, std::string> output =
      co_await read_both(creator.take_stdout(), creator.take_stderr());
  const Result<int> code = co_await creator.wait();
  if (!code) co_return Error{"Failed to run `nl identity create`: " + code.error()};
  // Both streams go into the message, standard error first. Invalid bytes are replaced because the
  // text can reach the page as JSON, and the library's dump() throws on bad UTF-8.
  if (code.value() != 0)
    co_return Error{"Failed to create identity: " + utf8_lossy(output.second) + " " +
                    utf8_lossy(output.first)};
  co_return password;
}

Task<> startup_task(fs::path program, fs::path base_dir, fs::path data_dir, std::string network,
                    AppState state) {
  auto password = co_await bootstrap_identity(program, base_dir, data_dir, network);
  if (!password) {
    std::fprintf(stderr, "The Skarrow: identity bootstrap failed: %s\n", password.error().c_str());
    auto last_error = co_await state.last_error->lock();
    *last_error = password.error();
    co_return;
  }
  {
    // Stored before the node is started, so restart_node has a password to use even if this start
    // fails. The block releases the slot before the manager is locked.
    auto slot = co_await state.password->lock();
    *slot = password.value();
  }
  // Held through the whole start, so a status request or restart from the page waits for its
  // outcome.
  auto manager = co_await state.manager->lock();
  auto started = co_await manager->start(password.value());
  if (!started) {
    std::fprintf(stderr, "The Skarrow: node failed to start: %s\n", started.error().c_str());
    auto last_error = co_await state.last_error->lock();
    *last_error = started.error();
  }
}

}  // namespace skarrow
