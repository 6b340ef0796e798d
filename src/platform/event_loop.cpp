/*
 * Wraps GTK's start-up and main loop: open_display() must succeed before run_event_loop() is
 * called, and quit_event_loop() ends the innermost gtk_main() still running.
 */
#include "platform/event_loop.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace skarrow::platform {

Status open_display(const char* program_name, const char* application_name) {
  g_set_prgname(program_name);
  g_set_application_name(application_name);
  if (gtk_init_check(nullptr, nullptr)) return Ok();
  const char* display = std::getenv("DISPLAY");
  return Error{std::string("cannot open display: ") + (display ? display : "")};
}

void run_event_loop() {
  gtk_main();
}

void quit_event_loop() {
  gtk_main_quit();
}

}  // namespace skarrow::platform
