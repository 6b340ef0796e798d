// Keepers' clocks compared through the readings they write to etcd, without etcd: each case is a
// round before (which saw a reading) and a round now (which sees a new one), a second apart.
#include "keeper/clock_watch.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using nl::ClockReading;
using nl::ClockWatch;

constexpr std::int64_t kBefore = 1'000'000;  // this keeper's clock at the round before, ms
constexpr std::int64_t kNow = kBefore + 1000;

struct Case {
  const char* what;
  std::string reading;  // the other's clock as it wrote between the two rounds
  std::string line;     // the start of what is logged ("" for nothing)
  bool loud;
};

class Readings : public ::testing::TestWithParam<Case> {};

TEST_P(Readings, SayWhenAClockIsSurelyOffByMoreThanFiveSeconds) {
  const Case& c = GetParam();
  ClockWatch watch("me");
  EXPECT_TRUE(watch.observe({{"k2", std::to_string(kBefore - 4000), 7}}, kBefore).empty());
  const auto lines = watch.observe({{"me", "0", 8}, {"k2", c.reading, 9}}, kNow);
  if (c.line.empty()) {
    EXPECT_TRUE(lines.empty()) << lines.front().text;
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind(c.line, 0), 0u) << lines[0].text;
    EXPECT_EQ(lines[0].loud, c.loud);
  }
}

// Written between the rounds, the reading is 0 to 1,000 ms old: this clock minus the other's
// lies in [now - reading - 1000, now - reading].
INSTANTIATE_TEST_SUITE_P(
    Cases, Readings,
    ::testing::Values(
        Case{"in step", std::to_string(kNow - 300), "", false},
        Case{"behind, but maybe by only 5 s", std::to_string(kNow - 6000), "", false},
        Case{"surely more than 5 s behind", std::to_string(kNow - 6100),
             "KEEPER CLOCK DIFFERS: keeper k2's clock is at least 5 s behind this keeper's", true},
        Case{"three minutes behind", std::to_string(kNow - 181'000),
             "KEEPER CLOCK DIFFERS: keeper k2's clock is at least 180 s behind", true},
        Case{"ahead by 5 s at most", std::to_string(kNow + 5000), "", false},
        Case{"ahead by more than 5 s", std::to_string(kNow + 5100),
             "KEEPER CLOCK DIFFERS: keeper k2's clock is at least 5 s ahead of this keeper's",
             true},
        Case{"no number", "soon", "", false}, Case{"a number and more", "1000ms", "", false}),
    [](const auto& info) {
      std::string name;
      for (char ch : std::string(info.param.what)) name += std::isalnum(ch) ? ch : '_';
      return name;
    });

TEST(ClockWatch, SaysSoOnceAndAgainOnlyWhenTheClocksAgreeAgain) {
  ClockWatch watch("me");
  std::int64_t now = kBefore;
  std::int64_t revision = 1;
  const auto round = [&](std::int64_t offset_ms, bool new_reading = true) {
    now += 1000;
    if (new_reading) ++revision;
    return watch.observe({{"k2", std::to_string(now - offset_ms), revision}}, now);
  };
  EXPECT_TRUE(round(60'000).empty());  // first sight: its age is not known
  EXPECT_EQ(round(60'000).size(), 1u);
  EXPECT_TRUE(round(60'000).empty());
  EXPECT_TRUE(round(0, false).empty());  // the same reading again says nothing new
  const auto agreed = round(200);
  ASSERT_EQ(agreed.size(), 1u);
  EXPECT_EQ(agreed[0].text, "keeper k2's clock agrees with this keeper's again");
  EXPECT_FALSE(agreed[0].loud);
  EXPECT_EQ(round(-60'000).size(), 1u);
}

}  // namespace
