/*
 * Builds the shared state behind asynchronous locks and sets the first node start going as a
 * detached task. create_state has to come first, since launch_startup passes its result on to
 * startup_task.
 */
#include "startup.h"

#include <memory>
#include <optional>
#include <string>

#include "node_manager/startup_task.h"
#include "node_manager/supervisor.h"

namespace skarrow {

AppState create_state(Executor ex, const Settings& settings) {
  // The manager is given this pointer, so the text has a lock of its own, separate from the
  // manager's.
  auto stderr_tail = make_shared_locked(ex, std::string());
  return AppState{
      std::make_shared<Locked<NodeManager>>(
          ex, NodeManager(ex, settings.program, settings.base_dir, settings.data_dir,
                          settings.network, stderr_tail, settings.default_rpc_port)),
      make_shared_locked(ex, std::optional<std::string>()),
      make_shared_locked(ex, std::optional<std::string>()),
  };
}

void launch_startup(Executor ex, const Settings& settings, const AppState& state) {
  spawn_detached(ex, startup_task(settings.program, settings.base_dir, settings.data_dir,
                                  settings.network, state));
}

}  // namespace skarrow
