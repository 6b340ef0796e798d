// The Skarrow's native shell: the window, the set-up step, the node supervisor's shared state
// and the three commands of the page.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "commands.h"
#include "configuration.h"
#include "node_manager.h"
#include "platform/folders.h"
#include "platform/window.h"
#include "runtime.h"

namespace {

using namespace skarrow;

int fail(const std::string& description) {
  std::fprintf(stderr, "Failed to start The Skarrow: %s\n", description.c_str());
  return 1;
}

gboolean close_window(gpointer data) {
  static_cast<platform::MainWindow*>(data)->close();
  return G_SOURCE_CONTINUE;
}

std::string dev_server_url() {
#ifndef NDEBUG
  if (const char* dev = std::getenv("SKARROW_DEV_SERVER"); dev && std::string(dev) == "1")
    return "http://127.0.0.1:5195/";
#endif
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--automation") automation = true;

  g_set_prgname("the-skarrow");
  g_set_application_name(kProductName);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::string("cannot open display: ") + (display ? display : ""));
  }

  // The runtime's workers live as long as the shell: the node's parent-death signal is tied
  // to the thread that spawned it.
  asio::thread_pool runtime(std::max(4u, std::thread::hardware_concurrency()));
  const Executor executor = runtime.get_executor();

  auto built = platform::MainWindow::create({WindowConfig{}, automation, dev_server_url()});
  if (!built) return fail(built.error());
  platform::MainWindow& window = *built.value();

  // The set-up step.
  auto settings = resolve_settings(platform::resource_dir(), platform::config_dir(),
                                   std::getenv("SKARROW_NETWORK"));
  if (!settings) return fail(settings.error());
  const AppState state = create_state(executor, settings.value());

  // For the start-up benchmark: when asked, note the moment the page's first call arrives.
  const bool report_first = std::getenv("SKARROW_REPORT_FIRST_COMMAND") != nullptr;
  window.set_command_handler([executor, state, report_first, reported = false](
                                 std::string command, platform::CommandReply reply) mutable {
    if (report_first && !std::exchange(reported, true)) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::fprintf(stderr, "first-command %lld\n",
                   static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    }
    asio::co_spawn(executor, run_command(state, std::move(command)),
                   [reply](std::exception_ptr thrown, Result<Json> result) {
                     if (thrown)
                       reply(Error{"The command failed unexpectedly"});
                     else if (result)
                       reply(result.value().dump());
                     else
                       reply(Error{result.error()});
                   });
  });

  std::promise<void> stopped;
  std::future<void> stop_done = stopped.get_future();
  window.on_destroyed([&] {
    asio::co_spawn(
        executor,
        [manager = state.manager]() -> Task<> {
          auto held = co_await manager->lock();
          co_await held->stop();
        },
        [&stopped](std::exception_ptr) { stopped.set_value(); });
    gtk_main_quit();
  });

  launch_startup(executor, settings.value(), state);

  // SIGTERM and SIGINT close the window as the player's close button would.
  g_unix_signal_add(SIGTERM, close_window, &window);
  g_unix_signal_add(SIGINT, close_window, &window);

  window.show();
  gtk_main();

  // The node is stopped before the shell ends (the stop bounds its own wait at 5 s; the
  // margin covers a start or restart still holding the supervisor).
  stop_done.wait_for(std::chrono::seconds(15));
  runtime.stop();
  runtime.join();
  return 0;
}
