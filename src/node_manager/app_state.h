#pragma once

// The state the shell's tasks share, each part behind its own first-come-first-served lock.

#include <optional>
#include <string>

#include "node_manager/supervisor.h"
#include "runtime.h"

namespace skarrow {

struct AppState {
  Shared<NodeManager> manager;
  // The node's key password once the identity bootstrap has given it; a restart reuses it.
  Shared<std::optional<std::string>> password;
  // Why the node last failed to start, for the page to show.
  Shared<std::optional<std::string>> last_error;
};

}  // namespace skarrow
