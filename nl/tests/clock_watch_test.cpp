// Keepers' clocks compared through the readings they write to etcd, without etcd: rounds a
// second apart, each seeing a new reading of the other keeper's clock.
#include "keeper/clock_watch.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using nl::ClockWatch;

// Rounds a second apart, each with a new reading written `offset_ms` behind this keeper's clock
// at the round (a reading written between two rounds is 0 to 1,000 ms old when seen).
struct Rounds {
  ClockWatch watch{"me"};
  std::int64_t now = 1'000'000;
  std::int64_t revision = 1;
  std::vector<ClockWatch::Line> next(std::int64_t offset_ms, bool new_reading = true) {
    return next_text(std::to_string(now + 1000 - offset_ms), new_reading);
  }
  std::vector<ClockWatch::Line> next_text(const std::string& reading, bool new_reading = true) {
    now += 1000;
    if (new_reading) ++revision;
    return watch.observe({{"me", "0", revision}, {"k2", reading, revision}}, now);
  }
};

struct Case {
  const char* what;
  std::int64_t offset_ms;  // how far behind this clock the readings are, when seen
  std::string line;        // the start of what the second such reading logs ("" for nothing)
};

class Readings : public ::testing::TestWithParam<Case> {};

TEST_P(Readings, SayWhenAClockIsSurelyOffByMoreThanFiveSecondsTwiceInARow) {
  const Case& c = GetParam();
  Rounds r;
  EXPECT_TRUE(r.next(c.offset_ms).empty());  // first sight: its age is not known
  EXPECT_TRUE(r.next(c.offset_ms).empty());  // once may be a lagging member's doing
  const auto lines = r.next(c.offset_ms);
  if (c.line.empty()) {
    EXPECT_TRUE(lines.empty()) << lines.front().text;
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind(c.line, 0), 0u) << lines[0].text;
    EXPECT_TRUE(lines[0].loud);
  }
}

// This clock minus the other's lies in [offset - 1000, offset]: only a window wholly beyond
// 5 s counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, Readings,
    ::testing::Values(
        Case{"in step", 300, ""}, Case{"behind, but maybe by only 5 s", 6000, ""},
        Case{"surely more than 5 s behind", 6100,
             "KEEPER CLOCK DIFFERS: keeper k2's clock is at least 5 s behind this keeper's"},
        Case{"three minutes behind", 181'000,
             "KEEPER CLOCK DIFFERS: keeper k2's clock is at least 180 s behind"},
        Case{"ahead by 5 s at most", -5000, ""},
        Case{"ahead by more than 5 s", -5100,
             "KEEPER CLOCK DIFFERS: keeper k2's clock is at least 5 s ahead of this keeper's"}),
    [](const auto& info) {
      std::string name;
      for (char ch : std::string(info.param.what)) name += std::isalnum(ch) ? ch : '_';
      return name;
    });

TEST(ClockWatch, SaysSoOnceAndAgainOnlyWhenTheClocksAgreeAgain) {
  Rounds r;
  EXPECT_TRUE(r.next(60'000).empty());
  EXPECT_TRUE(r.next(60'000).empty());
  EXPECT_EQ(r.next(60'000).size(), 1u);
  EXPECT_TRUE(r.next(60'000).empty());
  EXPECT_TRUE(r.next(0, false).empty());  // the same reading again says nothing new
  const auto agreed = r.next(200);
  ASSERT_EQ(agreed.size(), 1u);
  EXPECT_EQ(agreed[0].text, "keeper k2's clock agrees with this keeper's again");
  EXPECT_FALSE(agreed[0].loud);
  EXPECT_TRUE(r.next(-60'000).empty());
  EXPECT_EQ(r.next(-60'000).size(), 1u);
}

// One reading off between readings in step (a member that lagged once) is not reported; nor is
// a reading that is not a number.
TEST(ClockWatch, OneReadingOffAloneOrOneNotANumberSaysNothing) {
  Rounds r;
  for (std::int64_t offset : {0, 0, 30'000, 0, 30'000, 0}) EXPECT_TRUE(r.next(offset).empty());
  for (const char* text : {"soon", "1000ms", ""}) EXPECT_TRUE(r.next_text(text).empty());
}

}  // namespace
