/*
 * Starts the node as a child process and ends it again, with the caller holding the manager lock
 * throughout. A start picks a free port pair, spawns the program, hands both output streams to
 * detached log readers, then waits half a second before keeping the child. The standard error
 * reader fills the shared tail, from which an early exit gets its message for the player.
 */
#include "node_manager/supervisor.h"

#include <system_error>
#include <utility>
#include <vector>

#include "node_manager/log_reader.h"
#include "node_manager/node_program.h"
#include "platform/ports.h"

namespace skarrow {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Steps by two so pairs never overlap: from base 100 with 101 taken, 100 is refused and 102 with
// 103 is tried next. Nothing is reserved here, so a port can still be taken before the node binds
// it.
std::uint16_t probe_listen_port(std::uint16_t base, const CanListen& can_listen) {
  for (int i = 0; i < kPortProbePairs; ++i) {
    const auto p = static_cast<std::uint16_t>(base + 2 * i);
    if (can_listen(p) && can_listen(static_cast<std::uint16_t>(p + 1))) return p;
  }
  return base;
}

std::string early_exit_message(int exit_code, std::string_view stderr_so_far) {
  // The text is checked before the exit code, so a lock failure that exits with 3 is still
  // reported as a node already running.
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
  // A kept child counts as running even if it has exited since, so a restart has to call stop()
  // first.
  if (child) co_return Ok();
  std::error_code ec;
  fs::create_directories(base_dir, ec);
  if (ec) co_return Error{ec.message()};

  const std::uint16_t port =
      probe_listen_port(base_listen_port(network), platform::can_listen_on_loopback);
  // The RPC port is the second of the probed pair: listening on 100 gives 101.
  rpc_port = static_cast<std::uint16_t>(port + 1);
  std::vector<std::string> args = node_arguments(network, {"node", "start"}, base_dir);
  args.emplace_back("--listen");
  args.push_back("0.0.0.0:" + std::to_string(port));

  auto spawned = platform::ChildProcess::spawn(
      executor_, node_request(program, std::move(args), std::move(password)));
  if (!spawned) co_return Error{spawned.error()};
  std::unique_ptr<platform::ChildProcess> handle = std::move(spawned.value());

  const fs::path log_file = data_dir / "node.log";
  // The readers start before the wait so that an early exit's error output can reach the tail in
  // time. Standard output passes no tail and goes to the log alone.
  spawn_detached(executor_, log_reader(handle->take_stdout(), log_file, "[NODE] ",
                                       "Failed to open node log file: ", nullptr));
  spawn_detached(executor_, log_reader(handle->take_stderr(), log_file, "[NODE ERROR] ",
                                       "Failed to open node log file for stderr: ", stderr_tail));

  co_await sleep_for(500ms);
  auto exited = handle->try_wait();
  if (!exited) co_return Error{"Failed to check process status: " + exited.error()};
  if (exited.value()) {
    auto tail = co_await stderr_tail->lock();
    const std::string copy = *tail;
    tail.unlock();
    co_return Error{early_exit_message(*exited.value(), copy)};
  }
  // Kept only once the half second has passed without an exit; a failed start leaves the member
  // null, so a later one can try again.
  child = std::move(handle);
  co_return Ok();
}

Task<> NodeManager::stop() {
  std::unique_ptr<platform::ChildProcess> handle = std::move(child);
  child.reset();
  if (!handle) co_return;
  // Forced termination, then the bounded wait (at once when the exit was already seen).
  handle->kill();
  const Result<int> ended = co_await handle->wait();
  static_cast<void>(ended);  // any error is ignored
  co_await handle->wait_for(5s);
}

}  // namespace skarrow
