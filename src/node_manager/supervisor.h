#pragma once

// The node supervisor: starts the node program as a child of the shell, watches its first
// half second for an early exit, and stops it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "result.h"
#include "runtime.h"

namespace skarrow {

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

// Whether a listening socket could be bound on 127.0.0.1 at a port right now.
using CanListen = std::function<bool(std::uint16_t port)>;

// The first of up to 64 pairs (p, p + 1) from `base` that `can_listen` finds both free; `base`
// if none.
std::uint16_t probe_listen_port(std::uint16_t base, const CanListen& can_listen);
// The player's message for a node that ended within its first half second.
std::string early_exit_message(int exit_code, std::string_view stderr_so_far);

}  // namespace skarrow
