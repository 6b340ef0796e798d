/*
 * Feeds argument lists to parse_command_line and checks which half of its variant comes back:
 * options to launch with, or an early end with a status and text for the two output streams. The
 * parse helper supplies the program name, so a case lists what a player would type after it. Early
 * ends are table-driven: an EarlyCase holds the arguments and the expected lines, and one
 * parameterised test applies the same checks to every row.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "product.h"

namespace skarrow {
namespace {

// Takes the vector by value so it can put the program name in front as argv[0]. No null follows
// the last argument, so the count alone bounds the array.
std::variant<LaunchOptions, EarlyExit> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "the-skarrow");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, NoArgumentsStartsTheGame) {
  const auto parsed = parse({});
  ASSERT_TRUE(std::holds_alternative<LaunchOptions>(parsed));
  EXPECT_FALSE(std::get<LaunchOptions>(parsed).automation);
  const auto automated = parse({"--automation"});
  ASSERT_TRUE(std::holds_alternative<LaunchOptions>(automated));
  EXPECT_TRUE(std::get<LaunchOptions>(automated).automation);
}

struct EarlyCase {
  std::vector<const char*> args;
  int status;
  std::vector<std::string> out;  // lines the standard output holds
  std::vector<std::string> err;  // and the standard error
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case as the command line
// that was typed.
void PrintTo(const EarlyCase& c, std::ostream* os) {
  *os << "the-skarrow";
  for (const char* arg : c.args) *os << ' ' << arg;
}

class CommandLineEnds : public ::testing::TestWithParam<EarlyCase> {};

TEST_P(CommandLineEnds, WithItsAnswerAndStatus) {
  const EarlyCase& c = GetParam();
  const auto parsed = parse(c.args);
  ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
  const EarlyExit& done = std::get<EarlyExit>(parsed);
  EXPECT_EQ(done.status, c.status);
  // Comparing emptiness first means an empty list in the table demands a silent stream; the
  // searches below would pass over it.
  EXPECT_EQ(done.out.empty(), c.out.empty()) << done.out;
  EXPECT_EQ(done.err.empty(), c.err.empty()) << done.err;
  for (const std::string& line : c.out) EXPECT_NE(done.out.find(line), std::string::npos) << line;
  for (const std::string& line : c.err) EXPECT_NE(done.err.find(line), std::string::npos) << line;
  // A usage error names the program, then says where help is; the automation hook is no
  // player's business and stays out of the help.
  if (c.status != 0) {
    EXPECT_TRUE(done.err.starts_with("the-skarrow: ")) << done.err;
  }
  EXPECT_EQ(done.out.find("--automation"), std::string::npos);
}

const std::string kTryHelp = "Try 'the-skarrow --help' for more information.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineEnds,
    ::testing::Values(
        EarlyCase{{"--version"}, 0, {std::string("the-skarrow ") + kVersion + "\n"}, {}},
        EarlyCase{{"--help"},
                  0,
                  {kDescription, "Usage: the-skarrow [OPTIONS]", "--version", "SKARROW_NETWORK",
                   "~/.config/the-skarrow/"},
                  {}},
        EarlyCase{{"-h"}, 0, {"Usage: the-skarrow [OPTIONS]"}, {}},
        // Help wins over what follows it, as with other programs.
        EarlyCase{{"--help", "--bogus"}, 0, {"Usage: the-skarrow"}, {}},
        EarlyCase{{"--bogus"}, 2, {}, {"not expected: --bogus\n", kTryHelp}},
        EarlyCase{{"--automation", "world"}, 2, {}, {"not expected: world\n", kTryHelp}},
        EarlyCase{{"-x"}, 2, {}, {"not expected: -x\n", kTryHelp}}));

}  // namespace
}  // namespace skarrow
