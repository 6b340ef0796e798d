#pragma once

// The shell's command line. --help and --version are answered here, before anything needs a
// display; anything the shell does not know ends the program with a usage error.

#include <string>
#include <variant>

namespace skarrow {

// How to start the game.
struct LaunchOptions {
  // Lets WebDriver drive the window (WebKitWebDriver passes it; not for players).
  bool automation = false;
};

// The program ends at once: what it prints on standard output and error, and its status.
struct EarlyExit {
  int status = 0;
  std::string out;
  std::string err;
};

// The conventional status of a command line that cannot be understood.
inline constexpr int kUsageErrorStatus = 2;

std::variant<LaunchOptions, EarlyExit> parse_command_line(int argc, const char* const* argv);

}  // namespace skarrow
