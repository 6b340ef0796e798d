#pragma once

// The node supervisor: the shared state of the shell, the node child process with its log
// readers, the start-up task and the identity bootstrap.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "result.h"
#include "runtime.h"

namespace skarrow {

inline constexpr std::size_t kStderrTailLimit = 16384;
inline constexpr int kPortProbePairs = 64;

class NodeManager {
 public:
  NodeManager(Executor executor, std::filesystem::path program, std::filesystem::path base_dir,
              std::filesystem::path data_dir, std::string network, Shared<std::string> stderr_tail,
              std::uint16_t rpc_port);

  // The caller holds the `manager` lock.
  Task<Status> start(std::string password);
  Task<> stop();

  std::unique_ptr<platform::ChildProcess> child;
  std::filesystem::path program;
  std::filesystem::path base_dir;
  std::filesystem::path data_dir;
  std::string network;
  Shared<std::string> stderr_tail;
  std::uint16_t rpc_port;

 private:
  Executor executor_;
};

struct AppState {
  Shared<NodeManager> manager;
  Shared<std::optional<std::string>> password;
  Shared<std::optional<std::string>> last_error;
};

// Run once after set-up: identity bootstrap, then the first node start.
Task<> startup_task(std::filesystem::path program, std::filesystem::path base_dir,
                    std::filesystem::path data_dir, std::string network, AppState state);

// Gives the node's key password, creating the identity first when there is none.
Task<Result<std::string>> bootstrap_identity(std::filesystem::path program,
                                             std::filesystem::path base_dir,
                                             std::filesystem::path data_dir, std::string network);

// Pieces of the above, exposed for tests.
std::string new_key_password();
std::vector<std::string> network_args(std::string_view network);
std::uint16_t base_listen_port(std::string_view network);
// The first of up to 64 pairs (p, p + 1) from `base` both free on 127.0.0.1; `base` if none.
std::uint16_t probe_listen_port(std::uint16_t base);
void append_stderr_tail(std::string& tail, std::string_view line);
std::string early_exit_message(int exit_code, std::string_view stderr_so_far);
// Copies one output stream of the node into the log, line by line behind `prefix`.
Task<> log_reader(int fd, std::filesystem::path log_file, std::string prefix,
                  std::string open_failure, Shared<std::string> tail);

}  // namespace skarrow
