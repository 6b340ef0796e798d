#include "net/address_table.hpp"

#include <gtest/gtest.h>

#include <string>

#include "net/line_budget.hpp"

namespace {

using nl::AddressTable;
using std::chrono::seconds;

std::string address(int i) {
  return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

AddressTable table_of(std::size_t capacity) {
  return AddressTable(
      {.capacity = capacity, .per_second = 1, .burst = 2, .ban_time = seconds(600)});
}

TEST(AddressTable, BansOutlastACrowdOfFreshAddresses) {
  AddressTable table = table_of(100);
  const auto t0 = AddressTable::Clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(table.ban(address(i), t0));
  // Far more fresh addresses than places: they push out one another, never a ban.
  for (int i = 10; i < 5000; ++i) table.take_token(address(i), t0 + seconds(1));
  EXPECT_LE(table.size(), 100u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(table.banned(address(i), t0 + seconds(2))) << i;
  // Until the term is over.
  EXPECT_FALSE(table.banned(address(0), t0 + seconds(600)));
}

TEST(AddressTable, TheLeastRecentlySeenUnbannedAddressIsForgottenFirst) {
  AddressTable table = table_of(3);
  const auto t0 = AddressTable::Clock::now();
  // b and then a spend their budgets: b, seen least recently, is the one forgotten for c.
  for (const char* a : {"b", "b", "a", "a"}) ASSERT_TRUE(table.take_token(a, t0));
  ASSERT_TRUE(table.ban("x", t0));
  EXPECT_FALSE(table.take_token("a", t0));  // still remembered: its budget is spent
  table.take_token("c", t0);                // b goes
  EXPECT_TRUE(table.take_token("b", t0));   // back with a fresh budget
  EXPECT_TRUE(table.banned("x", t0));
}

TEST(AddressTable, AddressesWithNoPlaceShareOneBudget) {
  AddressTable table = table_of(4);
  const auto t0 = AddressTable::Clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(table.ban(address(i), t0));
  EXPECT_FALSE(table.ban(address(4), t0));
  // The burst of one address, for all of them together.
  int taken = 0;
  for (int i = 100; i < 200; ++i) taken += table.take_token(address(i), t0) ? 1 : 0;
  EXPECT_EQ(taken, 2);
  EXPECT_TRUE(table.take_token(address(300), t0 + seconds(1)));
}

TEST(LineBudget, ABurstThenATrickleAndACountOfWhatWasLeftOut) {
  nl::LineBudget budget(1, 3);
  const auto t0 = std::chrono::steady_clock::now();
  int written = 0;
  for (int i = 0; i < 100; ++i) written += budget.admit("line", t0).has_value() ? 1 : 0;
  EXPECT_EQ(written, 3);
  const auto next = budget.admit("line", t0 + seconds(1));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, "(97 similar lines left out) line");
  EXPECT_EQ(budget.admit("line", t0 + seconds(2)), "line");
}

}  // namespace
