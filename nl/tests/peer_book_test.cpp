/*
 * Exercises the peer book, the parsers for peer answers and listen ports, the dialling rule and
 * the announce queue directly, without opening a socket. Time is handed in as an argument: a test
 * takes one starting instant and adds minutes to it, so waits and expiries are checked without
 * sleeping. The book tests feed addresses in through learn(), report outcomes with answered() and
 * failed(), and then look at what pick() and shared() give back. The exchange tests mostly sit on
 * the edges of what is accepted, on both the main network and regtest.
 */
#include "net/peer_book.hpp"
#include "net/peer_exchange.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

using nl::peer::PeerBook;
using std::chrono::minutes;

// 10.G.A.1:8000, one /24 per (G, A).
std::string address(int group, int host) {
  // Splits the group over the second and third octets, so 7000 gives 10.27.88.x (27 * 256 + 88).
  // Groups must stay below 65536 and hosts below 256 for the result to be a valid address.
  return "10." + std::to_string(group / 256) + "." + std::to_string(group % 256) + "." +
         std::to_string(host) + ":8000";
}

TEST(PeerBook, OneSourcesFloodTakesOnlyItsOwnPlaces) {
  PeerBook book({.capacity = 100, .per_source = 10, .per_group = 4});
  const auto t0 = PeerBook::Clock::now();
  int taken = 0;
  // Each address is in a group of its own, so the group limit never applies and only per_source
  // can stop the flood. learn() returns whether the address was taken, and the sum counts those.
  for (int i = 0; i < 5000; ++i) taken += book.learn(address(i, 1), "6.6.6.6", t0);
  EXPECT_EQ(taken, 10);
  EXPECT_EQ(book.from_source("6.6.6.6"), 10u);
  // Many fresh groups from one source, or many hosts of one group from many sources: bounded.
  for (int i = 0; i < 50; ++i) book.learn(address(7000, 1 + i), "5.5.5." + std::to_string(i), t0);
  // Ten from the flooding source plus four of the fifty hosts in group 7000. Those fifty came from
  // fifty sources, so only per_group held them back.
  EXPECT_EQ(book.size(), 14u);
  // Honest sources still find room, and a full book forgets a never-answered address of the
  // fullest source, never one that answered.
  for (int s = 0; s < 20; ++s) {
    // Offers 200 addresses for the 86 places left, so the book is full before this loop ends.
    for (int i = 0; i < 10; ++i) book.learn(address(100 * s + i + 10000, 1), std::to_string(s), t0);
  }
  EXPECT_EQ(book.size(), 100u);
  book.answered(address(10000, 1), t0);
  // Every newcomer has its own source and its own group, which leaves capacity as the only limit
  // in play and forces the book to choose what to forget.
  for (int i = 0; i < 300; ++i) book.learn(address(30000 + i, 1), "7.7.7." + std::to_string(i), t0);
  EXPECT_EQ(book.size(), 100u);
  EXPECT_TRUE(book.knows(address(10000, 1)));
  // An upper bound, not exactly 10, because this source's unanswered entries may have been
  // forgotten once the book was full.
  EXPECT_LE(book.from_source("6.6.6.6"), 10u);
}

TEST(PeerBook, ChoicesSpreadOverSourcesAndGroups) {
  PeerBook book;
  const auto t0 = PeerBook::Clock::now();
  // One source names 500 addresses, three others two each.
  std::set<std::string> flood;
  for (int i = 0; i < 500; ++i) {
    flood.insert(address(i, 1));
    book.learn(address(i, 1), "flood", t0);
  }
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < 2; ++i)
      book.learn(address(1000 + 10 * s + i, 1), "honest" + std::to_string(s), t0);
  }
  std::set<std::string> in_use;
  for (int slot = 0; slot < 8; ++slot) {
    // Passing the addresses already chosen lets pick() balance each new choice against them. With
    // four sources and eight slots, an even spread is two per source: six honest addresses and two
    // from the flood.
    const auto a = book.pick(in_use, t0);
    ASSERT_TRUE(a) << slot;
    in_use.insert(*a);
  }
  int flooded = 0;
  for (const std::string& a : in_use) flooded += flood.contains(a);
  EXPECT_EQ(flooded, 2) << "every honest address is chosen before the flood's third";
  // One group is not chosen twice while another is free.
  PeerBook grouped;
  // All six addresses share one source, so only the group can tell them apart. Whichever group is
  // picked first, the second pick has to come from the other one.
  for (int h = 1; h <= 5; ++h) grouped.learn(address(1, h), "a", t0);
  grouped.learn(address(2, 1), "a", t0);
  std::set<std::string> two;
  for (int slot = 0; slot < 2; ++slot) two.insert(*grouped.pick(two, t0));
  EXPECT_TRUE(two.contains(address(2, 1)));
}

// The wait grows with consecutive failures. After the first, the address is withheld at 30 seconds
// and offered at one minute; after the second, at minute 1, it is still withheld at minute 2 and
// offered at minute 3. The third failure in a row removes it.
TEST(PeerBook, AddressesThatFailAreRetriedLaterAndThenForgotten) {
  PeerBook book;
  const auto t0 = PeerBook::Clock::now();
  const std::string a = address(1, 1);
  book.learn(a, "s", t0);
  book.failed(a, t0);
  EXPECT_FALSE(book.pick({}, t0 + std::chrono::seconds(30)));
  EXPECT_EQ(book.pick({}, t0 + minutes(1)), a);
  book.failed(a, t0 + minutes(1));
  EXPECT_FALSE(book.pick({}, t0 + minutes(2)));
  EXPECT_EQ(book.pick({}, t0 + minutes(3)), a);
  book.failed(a, t0 + minutes(3));
  EXPECT_FALSE(book.knows(a));
  // An answer clears the count.
  book.learn(a, "s", t0);
  book.failed(a, t0);
  book.failed(a, t0);
  book.answered(a, t0);
  // This would be the third failure and drop the address if the answer before it had not reset the
  // count.
  book.failed(a, t0);
  EXPECT_TRUE(book.knows(a));
}

TEST(PeerBook, OnlyAddressesThatAnsweredRecentlyAreShared) {
  PeerBook book;
  const auto t0 = PeerBook::Clock::now();
  for (int i = 0; i < 100; ++i) book.learn(address(i, 1), "s", t0);  // heard of, never answered
  std::set<std::string> answered;
  for (int i = 0; i < 100; ++i) {
    // Spreads 100 addresses over 25 groups with four hosts each: i = 7 gives group 201, host 4.
    // They were never learned, so answered() alone must be enough to enter them.
    answered.insert(address(200 + i / 4, 1 + i % 4));
    book.answered(address(200 + i / 4, 1 + i % 4), t0);
  }
  // The asker's host is that of address(200, 1), which answered and would otherwise qualify, so
  // its absence below shows that a peer is not told about itself.
  const auto shared = book.shared("10.0.200.1", t0 + minutes(1));
  EXPECT_EQ(shared.size(), nl::peer::kMaxSharedPeers);
  std::map<std::string, int> groups;
  for (const std::string& a : shared) {
    EXPECT_TRUE(answered.contains(a)) << a;
    EXPECT_NE(a.substr(0, a.rfind(':')), "10.0.200.1");
    // Two per group over 25 groups allows 50 addresses at most, so the size check above can hold
    // only while kMaxSharedPeers is no greater than that.
    EXPECT_LE(++groups[nl::peer::address_group(a)], 2) << a;
  }
  EXPECT_TRUE(book.shared("", t0 + nl::peer::kSharedWithin + minutes(1)).empty());
}

}  // namespace

namespace {

TEST(PeerExchange, PeersAnswersAndListenPortsAreReadStrictly) {
  const auto read_peers = [](std::string_view text) {
    return nl::peer::read_peers(text, nl::Network::kRegtest);
  };
  EXPECT_EQ(read_peers(R"({"peers":["127.0.3.1:9000","10.1.2.3:1"]})"),
            (std::vector<std::string>{"127.0.3.1:9000", "10.1.2.3:1"}));
  // Entries that are no IPv4 HOST:PORT are left out; anything but such a list is no answer.
  EXPECT_EQ(read_peers(R"({"peers":["example.org:80","1.2.3.4","1.2.3.4:65535",7,"1.2.3.4:0"]})"),
            std::vector<std::string>{});
  std::string many = R"({"peers":[)";
  // Forty well-formed entries, ports 1 to 40. An overlong list is refused whole, not cut down to a
  // limit.
  for (int i = 0; i < 40; ++i)
    many += std::string(i ? "," : "") + "\"1.2.3.4:" + std::to_string(i + 1) + "\"";
  many += "]}";
  for (const std::string& bad : {std::string("[]"), std::string(R"({"peers":{}})"), many,
                                 std::string(3000, ' ') + "{}", std::string(100, '[')}) {
    // False means no value at all, unlike the empty list above, which is a valid answer whose
    // entries were all dropped.
    EXPECT_FALSE(read_peers(bad)) << bad.substr(0, 40);
  }
  using nl::peer::read_listen;
  const auto listen = [](std::multimap<std::string, std::string> q) { return read_listen(q); };
  EXPECT_EQ(listen({{"listen", "9000"}}), 9000);
  // Missing, empty, out of range, signed, repeated or overlong: each gives no port. A repeated
  // parameter is refused even though both values would be valid alone.
  for (const auto& q :
       std::vector<std::multimap<std::string, std::string>>{{},
                                                            {{"listen", ""}},
                                                            {{"listen", "0"}},
                                                            {{"listen", "65535"}},
                                                            {{"listen", "+80"}},
                                                            {{"listen", "80"}, {"listen", "81"}},
                                                            {{"listen", "123456"}}}) {
    EXPECT_FALSE(read_listen(q));
  }
}

// Each range's first and last address, and a public neighbour just outside it where there is one.
TEST(PeerExchange, TheMainNetworkDialsOnlyPublicAddressesAndRegtestAny) {
  struct Case {
    const char* host;
    bool public_address;
  };
  const Case cases[] = {
      {"0.0.0.0", false},         {"0.255.255.255", false},  {"1.0.0.0", true},
      {"9.255.255.255", true},    {"10.0.0.0", false},       {"10.255.255.255", false},
      {"11.0.0.0", true},         {"100.63.255.255", true},  {"100.64.0.0", false},
      {"100.127.255.255", false}, {"100.128.0.0", true},     {"126.255.255.255", true},
      {"127.0.0.1", false},       {"127.1.10.1", false},     {"127.255.255.255", false},
      {"128.0.0.0", true},        {"169.253.255.255", true}, {"169.254.0.0", false},
      {"169.254.255.255", false}, {"169.255.0.0", true},     {"172.15.255.255", true},
      {"172.16.0.0", false},      {"172.31.255.255", false}, {"172.32.0.0", true},
      {"192.167.255.255", true},  {"192.168.0.0", false},    {"192.168.255.255", false},
      {"192.169.0.0", true},      {"223.255.255.255", true}, {"224.0.0.0", false},
      {"239.255.255.255", false}, {"240.0.0.0", false},      {"255.255.255.255", false},
      {"8.8.8.8", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nl::peer::dialable(c.host, nl::Network::kMainnet), c.public_address) << c.host;
    EXPECT_TRUE(nl::peer::dialable(c.host, nl::Network::kRegtest)) << c.host;
  }
  // Regtest relaxes the address ranges, not the syntax: names, IPv6, a wrong number of octets and
  // a leading zero are refused on both networks.
  for (const char* not_v4 : {"", "localhost", "::1", "1.2.3", "1.2.3.4.5", "01.2.3.4"}) {
    for (const nl::Network network : {nl::Network::kMainnet, nl::Network::kRegtest})
      EXPECT_FALSE(nl::peer::dialable(not_v4, network)) << not_v4;
  }
  // A /peers answer read on the main network keeps only the public entries, in order.
  EXPECT_EQ(nl::peer::read_peers(
                R"({"peers":["127.0.0.1:9000","8.8.8.8:1","10.1.2.3:1","192.168.1.1:22",)"
                R"("100.64.1.1:80","169.254.1.1:80","224.0.0.1:80","1.2.3.4:65534"]})",
                nl::Network::kMainnet),
            (std::vector<std::string>{"8.8.8.8:1", "1.2.3.4:65534"}));
}

TEST(PeerExchange, AnAnnouncedAddressIsCheckedOnceInAWhileAndTheQueueIsBounded) {
  nl::peer::AnnounceQueue queue;
  const auto t0 = nl::peer::AnnounceQueue::Clock::now();
  EXPECT_TRUE(queue.offer("1.2.3.4:5", t0));
  EXPECT_FALSE(queue.offer("1.2.3.4:5", t0 + std::chrono::minutes(9)));
  // next() removes what it returns, so the following call finds the queue empty.
  EXPECT_EQ(queue.next(), "1.2.3.4:5");
  EXPECT_FALSE(queue.next());
  EXPECT_TRUE(queue.offer("1.2.3.4:5", t0 + nl::peer::kRecheckAfter));
  int taken = 0;
  for (int i = 0; i < 1000; ++i) taken += queue.offer("9.9.9.9:" + std::to_string(i + 1), t0);
  // The address offered again above is still waiting and holds one place, hence the added one. The
  // ports make all 1000 offers distinct, so they are turned away by the queue's size and not as
  // repeats.
  EXPECT_EQ(taken + 1, static_cast<int>(nl::peer::kMaxPendingChecks));
}

}  // namespace
