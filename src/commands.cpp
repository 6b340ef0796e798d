/*
 * Answers the page's commands by name, as coroutines over the shared state. One reads the node's
 * address and cookie files, one reports on the process, and one stops and starts it. Where two
 * locks are held at once, the manager's is taken before the last error's; keep that order, which
 * the start-up task follows too, or two tasks could block each other.
 */
#include "commands.h"

#include <optional>

#include "platform/base64.h"
#include "platform/files.h"
#include "text.h"

namespace skarrow {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An unreadable file and one that is not UTF-8 give the same empty result, so callers report both
// as missing.
std::optional<std::string> read_text(const fs::path& file) {
  auto bytes = platform::read_whole_file(file);
  if (!bytes || !is_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

Result<Json> read_rpc_config(const fs::path& data_dir) {
  const auto address = read_text(data_dir / ".rpc_addr");
  if (!address) return Error{"node not running: .rpc_addr missing"};
  const auto cookie = read_text(data_dir / ".cookie");
  if (!cookie) return Error{"node not running: .cookie missing"};
  Json config;
  config["endpoint"] = "http://" + trim_unicode(*address);
  // HTTP Basic credentials are base64 of "user:password". The cookie is trimmed first, because a
  // trailing newline would become part of the password.
  config["auth"] = "Basic " + platform::base64_encode("__cookie__:" + trim_unicode(*cookie));
  return config;
}

Task<Result<Json>> get_rpc_config(AppState state) {
  fs::path data_dir;
  {
    // Only the folder is copied under the lock, so the polling below does not keep the manager
    // from being started or stopped.
    auto manager = co_await state.manager->lock();
    data_dir = manager->data_dir;
  }
  // Attempts 0 to 20 make 21 reads with 20 pauses of 500 ms, so the last error is returned after
  // about 10 seconds.
  for (int attempt = 0;; ++attempt) {
    Result<Json> config = read_rpc_config(data_dir);
    if (config || attempt >= 20) co_return config;
    co_await sleep_for(500ms);
  }
}

Task<Json> node_status(AppState state) {
  // Waits while a start or stop holds the manager, so a half-changed state is not reported.
  auto manager = co_await state.manager->lock();
  std::optional<std::string> error;
  {
    auto last_error = co_await state.last_error->lock();
    error = *last_error;
  }
  Json status;
  status["running"] = manager->child != nullptr;
  const auto pid = manager->child ? manager->child->pid() : std::nullopt;
  status["pid"] = pid ? Json(*pid) : Json(nullptr);
  status["port"] = manager->rpc_port;
  status["network"] = manager->network;
  status["error"] = error ? Json(*error) : Json(nullptr);
  co_return status;
}

Task<Result<Json>> restart_node(AppState state) {
  std::string password;
  {
    // The start-up task fills this slot before its first attempt to start the node, so a failed
    // first start can be retried here.
    auto slot = co_await state.password->lock();
    if (!*slot) co_return Error{"Node has not started successfully yet — nothing to restart"};
    password = **slot;
  }
  auto manager = co_await state.manager->lock();
  co_await manager->stop();
  std::error_code ignored;
  // With the old files gone, get_rpc_config keeps polling until the new node writes its own,
  // instead of returning the stopped node's address and cookie.
  fs::remove(manager->data_dir / ".cookie", ignored);
  fs::remove(manager->data_dir / ".rpc_addr", ignored);
  auto started = co_await manager->start(std::move(password));
  auto last_error = co_await state.last_error->lock();
  if (!started) {
    *last_error = started.error();
    co_return Error{started.error()};
  }
  last_error->reset();
  co_return Json(nullptr);
}

Task<Result<Json>> run_command(AppState state, std::string command) {
  if (command == "get_rpc_config") co_return co_await get_rpc_config(std::move(state));
  if (command == "node_status") co_return co_await node_status(std::move(state));
  if (command == "restart_node") co_return co_await restart_node(std::move(state));
  co_return Error{"Command " + command + " not found"};
}

}  // namespace skarrow
