// Where a keeper draws the line below which blocks leave etcd.
#include <gtest/gtest.h>

#include <vector>

#include "keeper/keeper.hpp"

namespace {

TEST(PruneLine, FollowsAMajorityOfKeepersAndNeverLetsEtcdHoldMoreThanTwiceTheMargin) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> mirrored;
    std::size_t keepers;
    std::int64_t head;
    nl::PruneLine line;
  };
  constexpr std::int64_t kKeep = 10;
  const Case cases[] = {
      {"every keeper in step", {500, 500, 500}, 3, 500, {490, false}},
      {"one of three far behind: the other two are a majority",
       {500, 495, 100},
       3,
       500,
       {485, false}},
      {"one of three never reported", {500, 496}, 3, 500, {486, false}},
      {"three of five, two far behind", {500, 499, 497, 10, 0}, 5, 500, {487, false}},
      {"two of two are the majority of two", {500, 495}, 2, 500, {485, false}},
      // Fewer than a majority in step: etcd keeps twice the margin all the same.
      {"one of two behind", {500, 100}, 2, 500, {480, true}},
      {"the leader alone of three", {500}, 3, 500, {480, true}},
      {"two of five", {500, 500, 100, 100, 100}, 5, 500, {480, true}},
      {"a lone keeper is its own majority", {500}, 1, 500, {490, false}},
      {"a mark above the head counts as the head", {9'000'000, 9'000'000, 3}, 3, 500, {490, false}},
      // A young chain: nothing below the margin yet.
      {"heights within the margin", {10, 10, 10}, 3, 10, {0, false}},
      {"one block to prune", {12, 12, 12}, 3, 12, {2, false}},
      {"nobody reported yet", {}, 3, 15, {0, false}},
  };
  for (const Case& c : cases) {
    const nl::PruneLine got = nl::prune_line(c.mirrored, c.keepers, c.head, kKeep);
    EXPECT_EQ(got.below, c.line.below) << c.what;
    EXPECT_EQ(got.forced, c.line.forced) << c.what;
  }
}

}  // namespace
