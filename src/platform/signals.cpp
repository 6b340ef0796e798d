#include "platform/signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <utility>

namespace skarrow::platform {
namespace {

gboolean call_handler(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void on_termination_request(std::function<void()> handler) {
  // Never freed: the sources stay installed until the program ends.
  auto* kept = new std::function<void()>(std::move(handler));
  g_unix_signal_add(SIGTERM, call_handler, kept);
  g_unix_signal_add(SIGINT, call_handler, kept);
}

}  // namespace skarrow::platform
