/*
 * Checks the plans of timed moves that plan_moves and plan_history build for a given present
 * moment. Times are milliseconds, and dividing by kDay gives the day a move falls on. The present
 * is passed in, so the tests can place it at chosen hours without reading a clock.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "node/populate.hpp"

namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHour = 3'600'000;

TEST(Populate, MovesStayInsideTheGameRules) {
  // A whole multiple of kDay, so adding a time of day below 24 hours keeps the same day number.
  const std::int64_t midnight = 20'800 * kDay;
  for (std::int64_t time_of_day : {kHour / 2, 12 * kHour, 22 * kHour}) {
    const std::int64_t now = midnight + time_of_day;
    auto plan = nl::plan_moves(12, now);
    ASSERT_EQ(plan.size(), 12u);
    EXPECT_EQ(plan.front().text, "build farm");
    std::map<std::int64_t, int> beats;
    std::int64_t previous = 0;
    for (const auto& m : plan) {
      EXPECT_GE(m.authored_ms, previous);
      previous = m.authored_ms;
      EXPECT_LE(now - m.authored_ms, 48 * kHour);
      EXPECT_LE(m.authored_ms, now);
      if (m.text == "heartbeat") ++beats[m.authored_ms / kDay];
    }
    int before_today = 0;
    for (auto [day, count] : beats) {
      EXPECT_LE(count, 6) << "day " << day;
      if (day < now / kDay) before_today += count;
    }
    // As no day may hold more than 6 heartbeats, 8 before today must spread over at least two
    // earlier days, even when now is half an hour past midnight.
    EXPECT_GE(before_today, 8) << "time of day " << time_of_day;
    EXPECT_EQ(plan.back().authored_ms, now);
  }
}

// The key is time and text together: a text may recur at another time, and two different texts may
// share a time.
TEST(Populate, NoTwoMovesShareTheirText) {
  const std::int64_t midnight = 20'800 * kDay;
  for (std::int64_t time_of_day : {kHour / 2, 12 * kHour, 23 * kHour + 20 * 60'000}) {
    std::map<std::pair<std::int64_t, std::string>, int> seen;
    for (const auto& m : nl::plan_moves(12, midnight + time_of_day)) {
      const auto key = std::make_pair(m.authored_ms, m.text);
      EXPECT_EQ(++seen[key], 1) << m.text << " at " << m.authored_ms;
    }
  }
}

TEST(Populate, PlansAsManyMovesAsAsked) {
  struct Case {
    int moves;
    std::int64_t now;
  };
  const Case cases[] = {{0, 1000}, {1, 1000}, {3, 100 * kDay}};
  for (const auto& c : cases) {
    EXPECT_EQ(nl::plan_moves(c.moves, c.now).size(), static_cast<std::size_t>(c.moves)) << c.moves;
  }
}

}  // namespace

TEST(Populate, ALongHistoryStartsWithItsFarmAndNeverRepeatsATime) {
  const std::int64_t now = 20'800 * kDay + 9 * kHour;
  for (int replies : {3, 1'200, 5'000}) {
    const auto plan = nl::plan_history(replies, now - 47 * kHour, now);
    ASSERT_EQ(plan.size(), static_cast<std::size_t>(replies));
    EXPECT_EQ(plan.front().text, "build farm");
    EXPECT_EQ(plan.back().text, "harvest");
    EXPECT_EQ(plan.back().authored_ms, now);
    // Stricter than the plan_moves check, which lets neighbours share a time. With 5,000 replies
    // in 47 hours the gaps average about 34 seconds.
    for (std::size_t i = 1; i < plan.size(); ++i) {
      EXPECT_GT(plan[i].authored_ms, plan[i - 1].authored_ms) << i;
    }
    EXPECT_LE(now - plan.front().authored_ms, 47 * kHour);
  }
}
