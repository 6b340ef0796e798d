/*
 * Checks how the shell reacts when the page's process ends, in three independent parts. A policy
 * object is fed made-up end times and must pick the next step for each; a free function turns the
 * cause and that step into one log line; and two more functions store and read back, in a folder,
 * the choice to do without acceleration. No web page or real crash is involved.
 */
#include "page_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "test_support.h"

namespace skarrow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = PageRecoveryPolicy::Clock;
using enum PageRecovery;

TEST(PageRecovery, ReloadsThenTurnsAccelerationOffThenGivesUpWithinAMinute) {
  const struct {
    const char* name;
    bool acceleration_on;
    // One entry of `expected` answers each offset here, so the two lists need equal lengths. An
    // end exactly 60s old no longer counts: 0s, 60s, 120s gives plain reloads. With 0s, 50s, 100s,
    // 105s, the end at 100s sees only the one at 50s and reloads, while 105s sees both 50s and
    // 100s and gives up.
    std::vector<Clock::duration> ends;  // since the first end
    std::vector<PageRecovery> expected;
    // Read after the last end. Once dropped, acceleration stays off, even when a later end is
    // again answered with a plain reload.
    bool acceleration_after;
  } cases[] = {
      {"one end reloads", true, {0s}, {reload}, true},
      {"a second within the minute drops acceleration",
       true,
       {0s, 20s},
       {reload, reload_without_acceleration},
       false},
      {"a third within the minute gives up",
       true,
       {0s, 20s, 40s},
       {reload, reload_without_acceleration, give_up},
       false},
      {"ends a minute apart are each bad luck",
       true,
       {0s, 60s, 120s, 180s},
       {reload, reload, reload, reload},
       true},
      {"only the last minute counts",
       true,
       {0s, 50s, 100s, 105s},
       {reload, reload_without_acceleration, reload, give_up},
       false},
      {"acceleration declined before: a second end reloads as it is",
       false,
       {0s, 10s},
       {reload, reload},
       false},
      {"acceleration declined before: a third still gives up",
       false,
       {0s, 10s, 20s},
       {reload, reload, give_up},
       false},
  };
  // The policy is handed its times, so minutes pass here without sleeping; any fixed start would
  // do.
  const Clock::time_point start{};
  for (const auto& c : cases) {
    // A fresh policy per case, since it remembers earlier ends.
    PageRecoveryPolicy policy(c.acceleration_on);
    std::vector<PageRecovery> got;
    for (const auto since : c.ends) got.push_back(policy.on_page_ended(start + since));
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(policy.acceleration_on(), c.acceleration_after) << c.name;
  }
}

TEST(PageRecovery, SaysWhatEndedAndWhatComesNext) {
  const struct {
    PageEnd end;
    PageRecovery next;
    const char* line;
  } cases[] = {
      {PageEnd::crashed, reload, "The Skarrow: the page process crashed; reloading"},
      {PageEnd::out_of_memory, reload,
       "The Skarrow: the page process ran out of memory; reloading"},
      {PageEnd::crashed, reload_without_acceleration,
       "The Skarrow: the page process crashed again; reloading with hardware acceleration off"},
      {PageEnd::crashed, give_up, "The Skarrow: the page process crashed too often; not reloading"},
  };
  // The word "again" comes from the chosen step alone; no count of ends is passed in.
  for (const auto& c : cases) EXPECT_EQ(page_ended_line(c.end, c.next), c.line);
  // The sentence must stand unbroken in the HTML: a line break or an escaped apostrophe inside it
  // would fail the search.
  EXPECT_NE(std::string(kPageStoppedHtml)
                .find("The Skarrow's page stopped unexpectedly. Close the window and start the "
                      "game again."),
            std::string::npos);
  EXPECT_EQ(std::string(kPageStoppedHtml).find("<script"), std::string::npos);
}

TEST(PageRecovery, TheDeclinedAccelerationIsKeptInTheShellsFolder) {
  testing::TempDir home;
  const fs::path shell_dir = home.path() / "config/the-skarrow";
  // The folder does not exist yet, which must read as no choice made.
  EXPECT_FALSE(acceleration_declined(shell_dir));
  ASSERT_TRUE(remember_acceleration_declined(shell_dir));  // makes the missing folders
  EXPECT_TRUE(acceleration_declined(shell_dir));
  ASSERT_TRUE(remember_acceleration_declined(shell_dir));  // again: still one choice
  EXPECT_TRUE(acceleration_declined(shell_dir));
  // Remembering twice must leave neither a second entry nor a leftover temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(shell_dir), fs::directory_iterator{}), 1);
  // Anything else in its place is no choice at all.
  for (const fs::directory_entry& file : fs::directory_iterator(shell_dir))
    std::ofstream(file.path()) << "softw";
  // The file still exists, so its presence alone must not count; the content decides.
  EXPECT_FALSE(acceleration_declined(shell_dir));
}

}  // namespace
}  // namespace skarrow
