#pragma once

// Wiring the node supervisor to the settings: the shared state the commands read, and the
// first start, which runs in the background while the window opens.

#include "node_manager/app_state.h"
#include "runtime.h"
#include "settings.h"

namespace skarrow {

// Empty slots and a supervisor with no node; touches no file.
AppState create_state(Executor ex, const Settings& settings);
// Starts the identity bootstrap and the first node start without waiting for them.
void launch_startup(Executor ex, const Settings& settings, const AppState& state);

}  // namespace skarrow
