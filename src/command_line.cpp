#include "command_line.h"

#include <CLI/CLI.hpp>

#include "product.h"

namespace skarrow {

namespace {

// Shown under the options; the manual page is made from this help, so it is written for it.
constexpr const char* kHelpFooter =
    "Environment:\n"
    "  SKARROW_NETWORK             \"regtest\" plays on a local test chain; anything else\n"
    "                              (or nothing) means mainnet\n"
    "\n"
    "Files:\n"
    "  ~/.config/the-skarrow/      your lantern: the node's identity, its key password and\n"
    "                              the node's data (under $XDG_CONFIG_HOME when that is\n"
    "                              set); removing or purging the game leaves them as\n"
    "                              they are\n";

}  // namespace

std::variant<LaunchOptions, EarlyExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{kDescription, kProgramName};
  app.set_help_flag("-h,--help", "print this help and exit");
  const std::string version = std::string(kProgramName) + " " + kVersion;
  app.set_version_flag("--version", version, "print the version and exit");
  app.footer(kHelpFooter);
  LaunchOptions options;
  // An empty group keeps it out of the help.
  app.add_flag("--automation", options.automation, "let WebDriver drive the window")->group("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::string help = app.help();
    // The formatter leaves two blank lines above the footer.
    if (const auto gap = help.find("\n\n\n"); gap != std::string::npos) help.erase(gap, 1);
    return EarlyExit{.status = 0, .out = std::move(help), .err = {}};
  } catch (const CLI::CallForVersion&) {
    return EarlyExit{.status = 0, .out = version + "\n", .err = {}};
  } catch (const CLI::ParseError& e) {
    return EarlyExit{.status = kUsageErrorStatus,
                     .out = {},
                     .err = std::string(kProgramName) + ": " + e.what() + "\nTry '" + kProgramName +
                            " --help' for more information.\n"};
  }
  return options;
}

}  // namespace skarrow
