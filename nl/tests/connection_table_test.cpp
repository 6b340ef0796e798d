#include "http/connection_table.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace {

using nl::EvictionCandidate;
using nl::SteadyClock;

std::string group_of(const char* text) {
  sockaddr_storage s{};
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1) {
    s.ss_family = AF_INET;
  } else {
    inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr);
    s.ss_family = AF_INET6;
  }
  return nl::address_group(reinterpret_cast<const sockaddr*>(&s));
}

TEST(ConnectionTable, AddressesAreGroupedByTheBlocksOnePartyHolds) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"203.0.113.7", "203.0.113.250", true},
      {"203.0.113.7", "203.0.114.7", false},
      {"127.0.1.1", "127.0.1.8", true},
      {"127.0.1.1", "127.0.0.1", false},
      {"2001:db8:1:ffff::1", "2001:db8:1:0::2", true},
      {"2001:db8:1::1", "2001:db8:2::1", false},
      {"::ffff:203.0.113.7", "203.0.113.9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(group_of(c.a) == group_of(c.b), c.same) << c.a << " " << c.b;
  }
}

// A crowd of `n` connections from group `g`, the i-th accepted i ms after `t0`.
std::vector<EvictionCandidate> crowd(const std::string& g, int n, SteadyClock::time_point t0) {
  std::vector<EvictionCandidate> out;
  for (int i = 0; i < n; ++i) out.push_back({g, t0 + std::chrono::milliseconds(i)});
  return out;
}

TEST(ConnectionTable, TheNewestOfTheLargestGroupIsEvictedAndTheUsefulAreKept) {
  const auto t0 = SteadyClock::now();
  const auto later = t0 + std::chrono::seconds(5);
  struct Case {
    const char* what;
    std::vector<EvictionCandidate> candidates;
    std::optional<std::size_t> evicted;
  };
  std::vector<Case> cases;
  {
    // 3 from group a, 5 from group b, one lone caller newest of all: b's newest goes.
    auto c = crowd("a", 3, t0);
    auto b = crowd("b", 5, t0);
    c.insert(c.end(), b.begin(), b.end());
    c.push_back({"c", later});
    cases.push_back({"largest group", c, 7});
  }
  {
    // Two groups of one size: the one with the newest connection gives it up.
    auto c = crowd("a", 2, t0);
    c.push_back({"b", later});
    c.push_back({"b", t0});
    cases.push_back({"tie", c, 2});
  }
  {
    // A valued peer in the largest group is kept; the next newest there goes.
    auto c = crowd("a", 2, t0);
    auto b = crowd("b", 3, t0 + std::chrono::seconds(1));
    c.insert(c.end(), b.begin(), b.end());
    c.back().valued = true;
    cases.push_back({"valued", c, 3});
  }
  {
    // Those answered last are kept: a crowd that never completes a request evicts only itself.
    auto c = crowd("a", 20, t0);
    for (std::size_t i = 10; i < 20; ++i) c[i].last_answered = later + std::chrono::seconds(i);
    c.push_back({"b", t0});
    // The 8 answered last (12..19) are kept; of a's 12 left (0..11), 11 is the newest.
    cases.push_back({"answered", c, 11});
  }
  {
    std::vector<EvictionCandidate> c = crowd("a", 4, t0);
    for (auto& e : c) e.valued = true;
    cases.push_back({"all protected", c, std::nullopt});
  }
  for (const Case& c : cases) EXPECT_EQ(nl::choose_eviction(c.candidates), c.evicted) << c.what;
}

TEST(ConnectionTable, AFullTableEvictsAndCountsConnectionsUntilTheyClose) {
  // Past any descriptor this process can have: shutting one down touches nothing.
  constexpr int kFd = 1 << 30;
  nl::ConnectionTable table(
      {.capacity = 3, .request_time = std::chrono::milliseconds(50), .valued = {}});
  const auto add = [&](int fd, const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    table.add(fd, reinterpret_cast<const sockaddr*>(&a));
  };
  add(kFd, "10.0.0.1");
  add(kFd + 1, "10.0.0.2");
  EXPECT_EQ(table.make_room().evicted_fd, -1);
  add(kFd + 2, "10.1.0.1");
  // Full: the newest of group 10.0.0 goes, still at the gate, so the gate closes it.
  const nl::ConnectionTable::Room room = table.make_room();
  EXPECT_FALSE(room.refused);
  EXPECT_EQ(room.evicted_fd, kFd + 1);
  EXPECT_EQ(table.counted(), 2u);
  // A request that is not in on time is shut down, and counts as open, not against the limit, until
  // the server closes it.
  table.to_server(kFd);
  table.to_server(kFd + 2);
  table.received(kFd + 2);
  EXPECT_EQ(table.shut_overdue(SteadyClock::now() + std::chrono::milliseconds(60)), 1u);
  EXPECT_EQ(table.counted(), 1u);
  EXPECT_EQ(table.open(), 2u);
  table.remove(kFd);
  EXPECT_EQ(table.open(), 1u);
  // After its answer, the next request's time runs again.
  table.completed(kFd + 2);
  EXPECT_EQ(table.shut_overdue(SteadyClock::now() + std::chrono::milliseconds(60)), 1u);
}

}  // namespace
