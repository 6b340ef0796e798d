#pragma once

// The operating system's requests to end the program.

#include <functional>

namespace skarrow::platform {

// Calls `handler` on the event loop each time the program is asked to end from outside
// (SIGTERM, or SIGINT from a terminal), instead of ending it at once. Call once, before
// run_event_loop(); the handler lives as long as the program.
void on_termination_request(std::function<void()> handler);

}  // namespace skarrow::platform
