#pragma once

// The main thread's event loop, which the window and the signal handlers run on.

#include "result.h"

namespace skarrow::platform {

// Connects to the display and names the program for the desktop. Call once, on the main
// thread, before any window is made; the error names the display that could not be opened.
Status open_display(const char* program_name, const char* application_name);

// Runs the loop on the calling (main) thread until quit_event_loop() is called.
void run_event_loop();
// Makes run_event_loop() return; call it from a callback that the loop runs.
void quit_event_loop();

}  // namespace skarrow::platform
