// What the page sends through the command bridge: any text, routed by run_command, with a node
// that is not running. Every answer is one the bridge can hand back to the page.
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <cstdint>
#include <fstream>
#include <string>

#include "commands.h"
#include "fuzz_support.hpp"
#include "platform/unicode.h"
#include "settings.h"
#include "startup.h"

namespace {

struct Shell {
  std::filesystem::path root = fuzz::temp_folder("shell-bridge-fuzz");
  asio::thread_pool pool{1};
  skarrow::Settings settings =
      skarrow::resolve_settings(root / "res", root / "config", "regtest").value();
  skarrow::AppState state = skarrow::create_state(pool.get_executor(), settings);

  Shell() {
    // The node's client files are there, so that get_rpc_config answers at once.
    std::filesystem::create_directories(settings.data_dir);
    std::ofstream(settings.data_dir / ".rpc_addr") << "127.0.0.1:18443\n";
    std::ofstream(settings.data_dir / ".cookie") << "cookie\n";
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return fuzz::init();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Shell* shell = new Shell;
  // The page's side hands over a JavaScript string as UTF-8 without NUL.
  const std::string command(reinterpret_cast<const char*>(data), size);
  if (!skarrow::platform::is_utf8(command) || command.find('\0') != std::string::npos) return 0;
  const skarrow::Result<skarrow::Json> answer =
      asio::co_spawn(shell->pool, skarrow::run_command(shell->state, command), asio::use_future)
          .get();
  if (answer) {
    answer.value().dump();
  } else if (!skarrow::platform::is_utf8(answer.error())) {
    std::abort();
  }
  return 0;
}
