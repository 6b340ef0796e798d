/*
 * Chains the identity bootstrap to the first node start and leaves the outcome in the shared
 * state.
 */
#include "node_manager/startup_task.h"

#include <cstdio>

#include "node_manager/identity.h"

namespace skarrow {

Task<> startup_task(std::filesystem::path program, std::filesystem::path base_dir,
                    std::filesystem::path data_dir, std::string network, AppState state) {
  auto password = co_await bootstrap_identity(program, base_dir, data_dir, network);
  if (!password) {
    std::fprintf(stderr, "The Skarrow: identity bootstrap failed: %s\n", password.error().c_str());
    auto last_error = co_await state.last_error->lock();
    *last_error = password.error();
    co_return;
  }
  {
    auto slot = co_await state.password->lock();
    *slot = password.value();
  }
  // start() needs this lock, and it stays held through the half-second watch, so no other task
  // that takes it can start or stop the node meanwhile. The password lock was already released by
  // the block above.
  auto manager = co_await state.manager->lock();
  auto started = co_await manager->start(password.value());
  if (!started) {
    std::fprintf(stderr, "The Skarrow: node failed to start: %s\n", started.error().c_str());
    auto last_error = co_await state.last_error->lock();
    *last_error = started.error();
  }
}

}  // namespace skarrow
