// The Skarrow's native shell: answers --help and --version, or opens the game window, works
// out the settings, starts the node in the background and answers the page's commands until
// the window closes.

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
#include <variant>

#include "command_line.h"
#include "commands.h"
#include "main_window.h"
#include "page_recovery.h"
#include "platform/event_loop.h"
#include "platform/folders.h"
#include "platform/signals.h"
#include "platform/window.h"
#include "product.h"
#include "runtime.h"
#include "settings.h"
#include "startup.h"

namespace {

using namespace skarrow;

int fail(const std::string& description) {
  std::fprintf(stderr, "Failed to start The Skarrow: %s\n", description.c_str());
  return 1;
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
  const auto command_line = parse_command_line(argc, argv);
  if (const auto* done = std::get_if<EarlyExit>(&command_line)) {
    std::fputs(done->out.c_str(), stdout);
    std::fputs(done->err.c_str(), stderr);
    return done->status;
  }
  const bool automation = std::get<LaunchOptions>(command_line).automation;

  if (auto opened = platform::open_display(kProgramName, kProductName); !opened)
    return fail(opened.error());

  // The runtime's workers live as long as the shell: the node's parent-death signal is tied
  // to the thread that spawned it.
  asio::thread_pool runtime(std::max(4u, std::thread::hardware_concurrency()));
  const Executor executor = runtime.get_executor();

  auto settings = resolve_settings(platform::resource_dir(), platform::config_dir(),
                                   std::getenv("SKARROW_NETWORK"));
  if (!settings) return fail(settings.error());
  const auto shell_dir = settings.value().base_dir.parent_path();

  PageRecoveryPolicy recovery(!acceleration_declined(shell_dir));
  auto options = main_window_options(automation, dev_server_url());
  options.hardware_acceleration = recovery.acceleration_on();
  auto built = platform::MainWindow::create(options);
  if (!built) return fail(built.error());
  platform::MainWindow& window = *built.value();
  const AppState state = create_state(executor, settings.value());

  // For the start-up benchmark: when asked, note the moment the page's first call arrives (on
  // the monotonic clock, which the benchmark reads too).
  const bool report_first = std::getenv("SKARROW_REPORT_FIRST_COMMAND") != nullptr;
  window.set_command_handler([executor, state, report_first, reported = false](
                                 std::string command, platform::CommandReply reply) mutable {
    if (report_first && !std::exchange(reported, true)) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      std::fprintf(stderr, "first-command %lld\n",
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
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
    platform::quit_event_loop();
  });

  // The page's process ended under the window: the node carries on, and the page boots again
  // as at the start, until it has ended too often to keep trying.
  window.on_page_ended([&window, &recovery, shell_dir](PageEnd end) {
    const PageRecovery next = recovery.on_page_ended(std::chrono::steady_clock::now());
    std::fprintf(stderr, "%s\n", page_ended_line(end, next).c_str());
    switch (next) {
      case PageRecovery::reload_without_acceleration:
        if (auto kept = remember_acceleration_declined(shell_dir); !kept)
          std::fprintf(stderr, "The Skarrow: the rendering choice was not kept: %s\n",
                       kept.error().c_str());
        [[fallthrough]];
      case PageRecovery::reload:
        window.reload(recovery.acceleration_on());
        break;
      case PageRecovery::give_up:
        window.show_message(kPageStoppedHtml);
        break;
    }
  });

  launch_startup(executor, settings.value(), state);

  // An outside request to end closes the window as the player's close button would.
  platform::on_termination_request([&window] { window.close(); });

  window.show();
  platform::run_event_loop();

  // The node is stopped before the shell ends (the stop bounds its own wait at 5 s; the
  // margin covers a start or restart still holding the supervisor).
  stop_done.wait_for(std::chrono::seconds(15));
  runtime.stop();
  runtime.join();
  return 0;
}
