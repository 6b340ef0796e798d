// One world across machines, on loopback: three etcd members, two keepers and three player
// nodes as real processes in temporary folders, talked to over real HTTP. Hostile peers are the
// test's own HTTP servers, serving blocks it signs itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "chain/block.hpp"
#include "chain/chain_service.hpp"
#include "chain/chain_store.hpp"
#include "chain/genesis.hpp"
#include "client_support.hpp"
#include "crypto/crypto.hpp"
#include "net/peer_network.hpp"
#include "node/identity_store.hpp"
#include "world_support.hpp"

namespace {

using namespace nltest;
using Clock = std::chrono::steady_clock;

const std::string kSpace = SKARROW_SPACE;
const std::string kPassword = "0123456789abcdef0123456789abcdef";
// Goes both to the World and to the genesis the hostile-peer tests build, so that the two agree.
// Hand-made chains also space their blocks by it.
constexpr std::int64_t kApproveDelayMs = 200;

// A peer serving blocks the test may change while the node runs, counting what it is asked.
class ChangingPeer {
 public:
  ChangingPeer(std::string genesis, std::vector<std::string> blocks)
      : state_(std::make_shared<State>()) {
    state_->genesis = std::move(genesis);
    state_->blocks = std::move(blocks);
    auto state = state_;
    peer_.emplace(
        [state](const httplib::Request&, httplib::Response& res) {
          std::lock_guard lock(state->mutex);
          ++state->hellos;
          const Json h = {
              {"network", "regtest"}, {"genesis", state->genesis}, {"height", state->blocks.size()},
              {"head", ""},           {"keeper", nullptr},         {"equivocation", nullptr}};
          res.set_content(h.dump(), "application/json");
        },
        [state](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(state->mutex);
          const std::size_t from = std::stoul(req.get_param_value("from"));
          state->asked_from.push_back(from);
          std::string body = "[";
          for (std::size_t h = from; h <= state->blocks.size(); ++h) {
            if (body.size() > 1) body += ",";
            body += state->blocks[h - 1];
          }
          res.set_content(body + "]", "application/json");
        });
  }
  std::string address() const { return peer_->address(); }
  void serve(std::vector<std::string> blocks) {
    std::lock_guard lock(state_->mutex);
    state_->blocks = std::move(blocks);
  }
  int hellos() const {
    std::lock_guard lock(state_->mutex);
    return state_->hellos;
  }
  // How many times it was asked for the blocks from `height` on.
  int asked_from(std::size_t height) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(
        std::count(state_->asked_from.begin(), state_->asked_from.end(), height));
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::string genesis;
    std::vector<std::string> blocks;
    int hellos = 0;
    std::vector<std::size_t> asked_from;
  };
  std::shared_ptr<State> state_;
  std::optional<FakePeer> peer_;
};

class WorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised and -1 on failure, so anything
    // from 0 up is fine.
    ASSERT_GE(sodium_init(), 0);
    nl::crypto::init();
    root_ = make_temp_dir();
    world_.emplace(root_, kPassword, kApproveDelayMs);
  }
  void TearDown() override {
    // The nodes and keepers stop before etcd, which the keepers use. The folder is kept after a
    // failure so that its files can be read.
    world_->stop_all();
    etcd_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  fs::path base(const std::string& name) const { return world_->base(name); }

  // etcd, two keepers and three player nodes A, B, C; C serves peers so the test can read its
  // blocks.
  void start_world() {
    // The order matters: etcd must be healthy before a keeper starts, and the complete keeper set
    // must be known before any process starts, because the genesis is made from it. An ASSERT that
    // fails in here leaves this function but not the test that called it.
    etcd_ = std::make_unique<EtcdCluster>(root_);
    ASSERT_TRUE(etcd_->healthy()) << "etcd did not come up";
    world_->set_keepers({world_->make_keeper_key("k1"), world_->make_keeper_key("k2")});
    for (const char* k : {"k1", "k2"}) {
      world_->make_identity(k);
      ASSERT_TRUE(world_->start_keeper(k, etcd_->endpoints())) << world_->error;
    }
    for (const char* n : {"a", "b", "c"}) {
      world_->make_identity(n);
      ASSERT_TRUE(world_->start_node(n, std::string(n) == "c"
                                            ? std::vector<std::string>{"--serve-peers"}
                                            : std::vector<std::string>{}))
          << world_->error;
    }
  }

  // A port of 0 leaves the choice open. A test passes a number to bring a node back on the port it
  // had before.
  void start_node(const std::string& name, std::vector<std::string> extra = {},
                  std::uint16_t port = 0) {
    ASSERT_TRUE(world_->start_node(name, std::move(extra), port)) << world_->error;
  }

  NodeProcess& node(const std::string& name) { return world_->node(name); }
  std::map<std::string, std::unique_ptr<NodeProcess>>& keepers() { return world_->keepers(); }
  // The keeper whose log says it leads, once one does; empty when none does in time.
  std::string leader_by_log() {
    std::string leader;
    eventually([&] {
      for (auto& [name, k] : keepers()) {
        if (k->stdout_text().find("leads") != std::string::npos) leader = name;
      }
      return !leader.empty();
    });
    return leader;
  }

  // Returns a value, so it cannot use ASSERT, which needs a void function. It records the failure
  // and hands back an empty object.
  static Json genesis_offer(NodeProcess& n) {
    const Json offers = n.result("list_sponsorship_offers");
    for (const Json& o : offers["offers"]) {
      if (o["sponsor_pubkey"] == GAME_SPONSOR) return o;
    }
    ADD_FAILURE() << "no offer of the game sponsor";
    return Json::object();
  }

  // Claims the game sponsor's offer with the work that offer asks for, then waits until a block
  // has approved it. On return the sponsorship is known to node `n`; other nodes learn it when
  // they sync.
  static void sponsor(NodeProcess& n, const ClientKey& key) {
    const Json offer = genesis_offer(n);
    const Json claim =
        n.result("claim_sponsorship_offer",
                 claim_params(key, offer["offer_id"].get<std::string>(),
                              offer["requirements"]["min_pow_difficulty"].get<int>()));
    EXPECT_EQ(claim["status"], "pending");
    ASSERT_TRUE(eventually([&] {
      return n.result("get_sponsorship_status", {{"identity", key.pk_hex()}})["has_sponsorship"] ==
             true;
    })) << "no block approved the claim";
  }

  // The hash of the world the keepers file names, as every member derives it.
  std::string world_genesis() const {
    return nl::to_hex(nl::genesis::make(nl::Network::kRegtest, kSpace, GAME_SPONSOR,
                                        nl::genesis::read_keepers_file(world_->keepers_file()),
                                        kApproveDelayMs)
                          .hash());
  }

  // The time in milliseconds keeps repeated moves apart: "heartbeat" becomes, say, "heartbeat
  // #1234~". Equal texts would have equal content hashes.
  static std::string move(const std::string& text) {
    return text + " #" + std::to_string(now_millis()) + "~";
  }

  // root_ is set first, since both the World and the etcd cluster are built on it. etcd_ stays
  // null in tests that do not call start_world.
  fs::path root_;
  std::optional<World> world_;
  std::unique_ptr<EtcdCluster> etcd_;
};

TEST_F(WorldTest, ActionsMadeOnOneNodeAreTheSameOnEveryOther) {
  start_world();
  ClientKey key = ClientKey::generate();
  sponsor(node("a"), key);

  const std::string body = claim_body("Brine Hollow", 3, -2);
  const Json post = node("a").result("submit_post", post_params(key, kSpace, "Brine Hollow", body));
  const std::string claim_id = post["content_id"].get<std::string>();
  const Json reply =
      node("a").result("submit_reply", reply_params(key, claim_id, move("build farm")));

  // Acknowledged means in a committed block: the keeper and every node that syncs see it.
  for (const char* n : {"b", "c"}) {
    ASSERT_TRUE(eventually([&] {
      return node(n).call("get_content", {{"content_id", claim_id}}).contains("result");
    })) << n
        << " never saw the claim";
    const Json there = node(n).result("get_content", {{"content_id", claim_id}});
    EXPECT_EQ(there["created_at"], post["created_at"]);
    EXPECT_EQ(there["block_height"], post["block_height"]);
    ASSERT_TRUE(eventually([&] {
      return node(n).result("get_replies", {{"content_id", claim_id}})["replies"].size() == 1;
    }));
    const Json replies = node(n).result("get_replies", {{"content_id", claim_id}});
    EXPECT_EQ(replies["replies"][0]["content_id"], reply["content_id"]);
    EXPECT_EQ(replies["replies"][0]["created_at"], reply["created_at"]);
    EXPECT_EQ(replies["replies"][0]["block_height"], reply["block_height"]);
    const Json listed = node(n).result("list_space_posts", {{"space_id", kSpace}});
    ASSERT_EQ(listed["items"].size(), 1u);
    EXPECT_EQ(listed["items"][0]["body"], "Brine Hollow\n\n" + body);
  }
  EXPECT_GE(node("a").result("get_info")["connections"].get<int>(), 1);

  // The same author, content and timestamp under fresh work is the same action, on any node:
  // answered with the one the chain holds, and never stored twice.
  Json copy = reply_params(key, claim_id, "copied move #1~");
  const Json first = node("b").call("submit_reply", copy);
  ASSERT_TRUE(first.contains("result")) << first.dump();
  const std::uint64_t ts = copy["timestamp"].get<std::uint64_t>();
  Json remined = reply_params(key, claim_id, "copied move #1~", 4, ts);
  ASSERT_NE(remined["pow_hash"], copy["pow_hash"]);
  for (const char* n : {"a", "c"}) {
    ASSERT_TRUE(eventually([&] {
      return node(n)
          .call("get_content", {{"content_id", first["result"]["content_id"]}})
          .contains("result");
    }));
    const Json replayed = node(n).call("submit_reply", remined);
    ASSERT_TRUE(replayed.contains("result")) << replayed.dump();
    EXPECT_EQ(replayed["result"]["content_id"], first["result"]["content_id"]);
    const Json replies = node(n).result("get_replies", {{"content_id", claim_id}});
    int copies = 0;
    for (const Json& r : replies["replies"]) copies += r["body"] == "copied move #1~" ? 1 : 0;
    EXPECT_EQ(copies, 1) << n;
  }
}

TEST_F(WorldTest, KilledLeaderAndEtcdMemberLoseNothingAcknowledged) {
  start_world();
  ClientKey key = ClientKey::generate();
  sponsor(node("a"), key);
  const std::string claim_id =
      node("a")
          .result("submit_post", post_params(key, kSpace, "Kelp Shelf",
                                             claim_body("Kelp Shelf", -4, 2)))["content_id"]
          .get<std::string>();

  const std::string leader = leader_by_log();
  ASSERT_FALSE(leader.empty()) << "no keeper leads";
  const std::string standby = leader == "k1" ? "k2" : "k1";
  ASSERT_TRUE(eventually([&] {
    return node("b").call("get_content", {{"content_id", claim_id}}).contains("result");
  }));

  std::vector<std::string> acknowledged;
  int not_in_chain = 0;
  for (int i = 0; i < 12; ++i) {
    if (i == 4) keepers().at(leader)->terminate(SIGKILL);
    if (i == 8) etcd_->kill(0);
    const Json answer = node(i % 2 ? "a" : "b")
                            .call("submit_reply", reply_params(key, claim_id, move("heartbeat")));
    if (answer.contains("result")) {
      acknowledged.push_back(answer["result"]["content_id"].get<std::string>());
    } else {
      // The only failure allowed: not seen in a block in time, saying so.
      EXPECT_EQ(answer["error"]["code"], -32009) << answer.dump();
      ++not_in_chain;
    }
  }
  EXPECT_GE(acknowledged.size(), 8u) << not_in_chain << " submissions were not acknowledged";
  EXPECT_NE(keepers().at(standby)->stdout_text().find("leads"), std::string::npos)
      << "the standby keeper never took over";

  for (const char* n : {"a", "b", "c"}) {
    ASSERT_TRUE(eventually([&] {
      const Json replies =
          node(n).result("get_replies", {{"content_id", claim_id}, {"limit", 1000}});
      std::set<std::string> have;
      for (const Json& r : replies["replies"]) have.insert(r["content_id"].get<std::string>());
      for (const auto& id : acknowledged) {
        if (!have.count(id)) return false;
      }
      return true;
    })) << n
        << " misses an acknowledged move";
  }

  // No height holds two blocks anywhere: the standby keeper and node C serve the same blocks.
  const std::string genesis = world_genesis();
  const std::vector<Json> kept = served_blocks(world_->keeper_port(standby), genesis);
  ASSERT_TRUE(eventually(
      [&] { return served_blocks(node("c").listen_port(), genesis).size() >= kept.size(); }));
  const std::vector<Json> synced = served_blocks(node("c").listen_port(), genesis);
  ASSERT_GE(kept.size(), 4u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].dump(), synced[i].dump()) << "height " << i + 1;
  }
}

TEST_F(WorldTest, AStoppedNodeCatchesUp) {
  start_world();
  // Read while the node runs, so that it can be started again on the same port. The sponsorship
  // and the post are then made while C is down.
  const std::uint16_t c_port = node("c").listen_port();
  node("c").terminate(SIGTERM);
  ClientKey key = ClientKey::generate();
  sponsor(node("a"), key);
  const Json post = node("a").result(
      "submit_post", post_params(key, kSpace, "Silt Reach", claim_body("Silt Reach", 0, 5)));
  start_node("c", {"--serve-peers"}, c_port);
  ASSERT_TRUE(eventually([&] {
    // Both heights are asked for on every try, so the test still ends if A moves ahead in the
    // meantime.
    return node("c").result("get_info")["height"] == node("a").result("get_info")["height"];
  }));
  EXPECT_EQ(node("c").result("get_content", {{"content_id", post["content_id"]}})["created_at"],
            post["created_at"]);
}

// One GET sent from `source` (an address of 127.0.0.0/8, so that the server sees a caller of its
// own) and its answer, read until the server closes or `timeout` passes.
struct TimedAnswer {
  int status = 0;
  std::string body;
  std::chrono::milliseconds took{0};
};

TimedAnswer get_from(const std::string& source, std::uint16_t port, const std::string& target,
                     const std::string& genesis, std::chrono::milliseconds timeout) {
  TimedAnswer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto started = Clock::now();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nNautiline-Genesis: " + genesis +
                                "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string received;
    char buffer[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(started + timeout - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    if (received.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(received.substr(9, 3));
    if (const auto end = received.find("\r\n\r\n"); end != std::string::npos)
      out.body = received.substr(end + 4);
  }
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  ::close(fd);
  return out;
}

// A peer asked for a block that does not exist yet holds the request until the block comes (and
// the players, who ask so, have it at once), or until the wait the caller asked for, past the
// port's deadline for sending a request; a few such requests per caller's address, and a caller
// that does not ask to wait is answered at once, as always.
TEST_F(WorldTest, ARequestForTheNextBlockIsHeldUntilItComesOrItsWaitEnds) {
  using std::chrono::milliseconds;
  start_world();
  const std::uint16_t port = world_->keeper_port("k1");
  const std::string genesis = world_genesis();
  const std::int64_t next = keepers().at("k1")->result("get_info")["height"].get<int>() + 1;
  const std::string wait_next = "/peer/v1/blocks?from=" + std::to_string(next) + "&wait=";

  // Longer than the 10 s a caller has to send its request, for a block far ahead.
  std::future<TimedAnswer> beyond = std::async(std::launch::async, [&] {
    return get_from("127.0.9.1", port,
                    "/peer/v1/blocks?from=" + std::to_string(next + 1000) + "&wait=12", genesis,
                    milliseconds(20'000));
  });
  // Four held from one address; the fifth from it is answered at once, one from another address
  // is held.
  constexpr int kPerAddress = 4;
  std::vector<std::future<TimedAnswer>> held;
  for (int i = 0; i < kPerAddress; ++i) {
    held.push_back(std::async(std::launch::async, [&] {
      return get_from("127.0.9.2", port, wait_next + "3", genesis, milliseconds(10'000));
    }));
  }
  std::this_thread::sleep_for(milliseconds(500));
  const TimedAnswer over =
      get_from("127.0.9.2", port, wait_next + "3", genesis, milliseconds(5000));
  const TimedAnswer other =
      get_from("127.0.9.3", port, wait_next + "3", genesis, milliseconds(5000));
  const TimedAnswer plain =
      get_from("127.0.9.4", port, "/peer/v1/blocks?from=" + std::to_string(next), genesis,
               milliseconds(5000));
  const TimedAnswer bad =
      get_from("127.0.9.4", port, wait_next + "soon", genesis, milliseconds(5000));
  for (auto& h : held) {
    const TimedAnswer a = h.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "[]");
    EXPECT_GE(a.took, milliseconds(2500));
    EXPECT_LT(a.took, milliseconds(5000));
  }
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(over.body, "[]");
  EXPECT_LT(over.took, milliseconds(1000)) << "a fifth request of one address was held";
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "[]");
  EXPECT_GE(other.took, milliseconds(2500)) << "another address was held back by the first";
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "[]");
  EXPECT_LT(plain.took, milliseconds(1000));
  EXPECT_EQ(bad.status, 400);

  // Callers that hang up while held give their places back within a second or so.
  std::vector<int> gone;
  for (int i = 0; i < kPerAddress; ++i) {
    const int fd = connect_loopback(port, "127.0.9.6");
    ASSERT_GE(fd, 0);
    const std::string request = "GET " + wait_next + "30 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Nautiline-Genesis: " + genesis + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    gone.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_LT(get_from("127.0.9.6", port, wait_next + "3", genesis, milliseconds(5000)).took,
            milliseconds(1000))
      << "the four were not held";
  for (const int fd : gone) ::close(fd);
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_GE(get_from("127.0.9.6", port, wait_next + "2", genesis, milliseconds(5000)).took,
            milliseconds(1500))
      << "places of callers that hung up were still taken";

  // Answered when the block comes, with it; the players waiting on the keepers have it within
  // a second of that.
  std::future<TimedAnswer> coming = std::async(std::launch::async, [&] {
    return get_from("127.0.9.5", port, wait_next + "30", genesis, milliseconds(40'000));
  });
  std::this_thread::sleep_for(milliseconds(300));
  ClientKey key = ClientKey::generate();
  const Json offer = genesis_offer(node("a"));
  node("a").result("claim_sponsorship_offer",
                   claim_params(key, offer["offer_id"].get<std::string>(),
                                offer["requirements"]["min_pow_difficulty"].get<int>()));
  ASSERT_EQ(coming.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const TimedAnswer block = coming.get();
  const auto answered = Clock::now();
  EXPECT_EQ(block.status, 200);
  const Json blocks = Json::parse(block.body, nullptr, false);
  ASSERT_TRUE(blocks.is_array() && !blocks.empty()) << block.body;
  EXPECT_EQ(blocks[0]["height"], next);
  for (const char* n : {"b", "c"}) {
    EXPECT_TRUE(eventually([&] { return node(n).result("get_info")["height"] >= next; },
                           milliseconds(1000)))
        << n << " had no block a second after its keeper had it";
    RecordProperty(
        std::string(n) + "_behind_keeper_ms",
        std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - answered).count()));
  }

  const TimedAnswer late = beyond.get();
  EXPECT_EQ(late.status, 200);
  EXPECT_GE(late.took, milliseconds(11'500)) << "a held request was cut at the port's deadline";
}

// Idle players in an idle world each hold one request open on each keeper, and ask again only
// when it ends: a handful of requests in 15 s where polling made hundreds.
TEST_F(WorldTest, IdlePlayersAskAKeeperAlmostNothing) {
  constexpr auto kWindow = std::chrono::seconds(15);
  constexpr std::uint64_t kMostRequests = 6;  // 3 players, two keepers; a stray round each
  start_world();
  ClientKey key = ClientKey::generate();
  sponsor(node("a"), key);
  const std::int64_t height = node("a").result("get_info")["height"].get<std::int64_t>();
  for (const char* n : {"b", "c"}) {
    ASSERT_TRUE(eventually([&] { return node(n).result("get_info")["height"] == height; }));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::map<std::string, std::uint64_t> before;
  for (auto& [name, k] : keepers()) before[name] = k->result("get_info")["peer_requests"];
  std::this_thread::sleep_for(kWindow);
  for (auto& [name, k] : keepers()) {
    const std::uint64_t asked =
        k->result("get_info")["peer_requests"].get<std::uint64_t>() - before[name];
    EXPECT_LE(asked, kMostRequests) << name;
    RecordProperty(name + "_peer_requests_in_15_s", std::to_string(asked));
  }
  // Still connected while their requests are held.
  for (const char* n : {"a", "b", "c"}) EXPECT_EQ(node(n).result("get_info")["connections"], 2);
}

// 40 addresses in 5 groups hold 8 half-open connections each on the only keeper a player dials,
// reopening each one the keeper closes, for 14 s: the player still syncs and its actions are
// taken in good time, and once the crowd lets go the keeper holds none of its sockets.
TEST_F(WorldTest, AHalfOpenCrowdOnAKeepersPortNeitherCutsAPlayerOffNorLingers) {
  constexpr auto kHold = std::chrono::seconds(14);
  constexpr auto kAcknowledged = std::chrono::seconds(12);
  etcd_ = std::make_unique<EtcdCluster>(root_);
  ASSERT_TRUE(etcd_->healthy()) << "etcd did not come up";
  world_->set_keepers({world_->make_keeper_key("k1")});
  world_->make_identity("k1");
  ASSERT_TRUE(world_->start_keeper("k1", etcd_->endpoints())) << world_->error;
  const std::uint16_t port = world_->keeper_port("k1");

  const auto started = Clock::now();
  // Besides the crowd, one caller trickles its head, a byte every 500 ms: the whole request's
  // deadline (10 s) closes it, not the idle time it never reaches.
  std::atomic<std::int64_t> trickle_ms{-1};
  std::jthread trickle([&] {
    const int fd = connect_loopback(port, "127.0.200.1");
    const timeval wait{0, 500'000};
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0) {
      const auto t = Clock::now();
      const std::string line = "GET /peer/v1/hello HTTP/1.1\r\n";
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      char c = 0;
      for (int i = 0; i < 40; ++i) {
        if (::send(fd, "X", 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &c, 1, 0) == 0) {
          trickle_ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
          break;
        }
      }
    }
    if (fd >= 0) ::close(fd);
  });
  HalfOpenCrowd crowd(port, 40, 8, 8);
  ASSERT_TRUE(eventually([&] { return crowd.holding() >= 200; }, std::chrono::seconds(5)))
      << crowd.holding();
  world_->make_identity("p");
  start_node("p");
  const auto timed = [&](const std::function<Json()>& call) {
    const auto t = Clock::now();
    Json out = call();
    EXPECT_LT(Clock::now() - t, kAcknowledged);
    return out;
  };
  ClientKey key = ClientKey::generate();
  const Json offers = node("p").call("list_sponsorship_offers");
  ASSERT_TRUE(offers.contains("result")) << offers.dump() << node("p").stderr_text();
  const Json offer = genesis_offer(node("p"));
  const Json claim = timed([&] {
    return node("p").call("claim_sponsorship_offer",
                          claim_params(key, offer["offer_id"].get<std::string>(),
                                       offer["requirements"]["min_pow_difficulty"].get<int>()));
  });
  ASSERT_TRUE(claim.contains("result")) << claim.dump();
  ASSERT_EQ(claim["result"]["status"], "pending") << claim.dump();
  ASSERT_TRUE(eventually([&] {
    return node("p").result("get_sponsorship_status",
                            {{"identity", key.pk_hex()}})["has_sponsorship"] == true;
  })) << node("p").stderr_text();
  const Json post = timed([&] {
    return node("p").call("submit_post",
                          post_params(key, kSpace, "Crowded", claim_body("Crowded", 0, 3)));
  });
  ASSERT_TRUE(post.contains("result")) << post.dump();
  EXPECT_EQ(node("p").result("get_info")["height"],
            keepers().at("k1")->result("get_info")["height"]);
  EXPECT_GE(crowd.holding(), 200) << "the crowd was not holding on while the player was served";
  std::this_thread::sleep_for(kHold - (Clock::now() - started));
  trickle.join();
  EXPECT_GE(trickle_ms, 9'000);
  EXPECT_LE(trickle_ms, 12'000);
  RecordProperty("trickle_closed_after_ms", std::to_string(trickle_ms));
  crowd.release();
  // Released on time: nothing of the crowd left, and an honest hello is answered at once.
  EXPECT_TRUE(eventually([&] { return sockets_on_port(port, 0) <= 2; }, std::chrono::seconds(2)))
      << sockets_on_port(port, 0) << " sockets left, " << sockets_on_port(port, 8)
      << " of them in CLOSE_WAIT";
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(1));
  c.set_read_timeout(std::chrono::seconds(1));
  const auto hello = c.Get("/peer/v1/hello", {{"Nautiline-Genesis", world_genesis()}});
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
}

// Peers that answer at one byte a second, and until told to stop.
class DrippingPeers {
 public:
  DrippingPeers() = default;
  ~DrippingPeers() {
    *stop_ = true;
    peers_.clear();
  }
  DrippingPeers(const DrippingPeers&) = delete;
  DrippingPeers& operator=(const DrippingPeers&) = delete;

  // Drips `text`, a byte a second.
  FakePeer::Route drip(std::string text) const {
    return [stop = stop_, text](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/json", [stop, text](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= text.size()) {
              sink.done();
              return true;
            }
            for (int i = 0; i < 20 && !*stop; ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return !*stop && sink.write(text.data() + offset, 1);
          });
    };
  }
  // Announces 64 GiB and sends as fast as it is read.
  FakePeer::Route endless() const {
    return [stop = stop_](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          std::size_t{64} << 30, "application/json",
          [stop](std::size_t, std::size_t length, httplib::DataSink& sink) {
            static const std::string chunk = "[" + std::string(64 * 1024 - 1, ' ');
            return !*stop && sink.write(chunk.data(), std::min(length, chunk.size()));
          });
    };
  }
  std::string add(FakePeer::Route hello, FakePeer::Route blocks) {
    peers_.push_back(std::make_unique<FakePeer>(std::move(hello), std::move(blocks)));
    return peers_.back()->address();
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<FakePeer>> peers_;
};

// A player dials, besides the keepers, a peer dripping its hello (listed first), one announcing a
// /blocks answer of 64 GiB, and one dripping its /blocks answer (listed last): it keeps up with the
// keepers as the chain grows, and its memory stays small.
TEST_F(WorldTest, SlowAndEndlessPeersHoldBackNoSync) {
  constexpr std::int64_t kMaxResidentKib = 160 * 1024;
  start_world();
  const std::string genesis = world_genesis();
  const auto hello = [&](std::int64_t height) {
    return Json({{"network", "regtest"},
                 {"genesis", genesis},
                 {"height", height},
                 {"head", ""},
                 {"keeper", nullptr},
                 {"equivocation", nullptr}})
        .dump();
  };
  const auto answer = [](std::string text) {
    return [text](const httplib::Request&, httplib::Response& res) {
      res.set_content(text, "application/json");
    };
  };
  DrippingPeers hostile;
  const std::string slow_hello = hostile.add(hostile.drip(hello(1'000'000)), answer("[]"));
  const std::string endless = hostile.add(answer(hello(1'000'000)), hostile.endless());
  const std::string slow_blocks =
      hostile.add(answer(hello(1'000'000)), hostile.drip("[" + std::string(4096, ' ') + "]"));
  world_->make_identity("v");
  ASSERT_TRUE(world_->start_node("v", {"--connect", slow_blocks}, 0, {slow_hello, endless}))
      << world_->error;

  std::int64_t most_kib = 0;
  const auto keeps_up = [&] {
    return eventually(
        [&] {
          most_kib = std::max(most_kib, resident_kib(node("v").pid()));
          return node("v").result("get_info")["height"] == node("a").result("get_info")["height"];
        },
        std::chrono::seconds(5));
  };
  ClientKey key = ClientKey::generate();
  sponsor(node("a"), key);
  EXPECT_TRUE(keeps_up()) << node("v").stderr_text();
  for (int i = 0; i < 3; ++i) {
    const std::string title = "Dripping " + std::to_string(i);
    node("a").result("submit_post", post_params(key, kSpace, title, claim_body(title, i, 1)));
    EXPECT_TRUE(keeps_up()) << "post " << i << ": " << node("v").stderr_text();
  }
  EXPECT_GT(node("v").result("get_info")["height"].get<std::int64_t>(), 0);
  EXPECT_LT(most_kib, kMaxResidentKib);
  RecordProperty("most_resident_kib", std::to_string(most_kib));
  EXPECT_NE(node("v").stderr_text().find("over the bound"), std::string::npos)
      << node("v").stderr_text();
}

// A keeper whose wall clock is off by `skew` (faketime's syntax: "+5m", "-3m"); its steady clock
// is left alone, so that its timeouts keep their length.
bool start_skewed_keeper(World& world, const std::string& name, const std::string& etcd,
                         const std::string& skew) {
  const fs::path preload = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (!fs::exists(preload)) return false;
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::setenv("FAKETIME", skew.c_str(), 1);
  ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
  const bool started = world.start_keeper(name, etcd);
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("FAKETIME");
  ::unsetenv("FAKETIME_DONT_FAKE_MONOTONIC");
  return started;
}

TEST_F(WorldTest, AKeeperWithAFastOrSlowClockCostsTheWorldNoBlocks) {
#ifdef NLTEST_SANITIZED
  GTEST_SKIP() << "faketime's preload does not mix with a sanitizer's runtime";
#endif
  if (!fs::exists("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"))
    GTEST_SKIP() << "faketime is not installed";
  etcd_ = std::make_unique<EtcdCluster>(root_);
  ASSERT_TRUE(etcd_->healthy()) << "etcd did not come up";
  const std::string k1 = world_->make_keeper_key("k1");
  const std::string k2 = world_->make_keeper_key("k2");
  world_->set_keepers({k1, k2});
  for (const char* n : {"k1", "k2", "a", "b"}) world_->make_identity(n);

  // Five minutes fast and alone: it leads, and its blocks stamp chain time ahead.
  ASSERT_TRUE(start_skewed_keeper(*world_, "k1", etcd_->endpoints(), "+5m")) << world_->error;
  start_node("a");
  ClientKey key = ClientKey::generate();
  sponsor(node("a"), key);
  const Json post = node("a").result(
      "submit_post", post_params(key, kSpace, "Drift Ledge", claim_body("Drift Ledge", 2, 2)));
  const std::string claim_id = post["content_id"].get<std::string>();
  EXPECT_GT(post["created_at"].get<std::int64_t>(), now_millis() + 4 * 60 * 1000);

  // Stopped, and a keeper with a true clock takes over at once: the chain's head is five minutes
  // ahead of it, within what it leads through.
  keepers().at("k1")->terminate(SIGKILL);
  ASSERT_TRUE(world_->start_keeper("k2", etcd_->endpoints())) << world_->error;
  start_node("b");
  // A node answers for the parents it holds: b first syncs the claim from the new keeper.
  ASSERT_TRUE(eventually([&] {
    return node("b").call("get_content", {{"content_id", claim_id}}).contains("result");
  }));
  const auto asked = Clock::now();
  const Json reply = node("b").call("submit_reply", reply_params(key, claim_id, move("heartbeat")));
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(12));
  EXPECT_GT(reply["result"]["created_at"].get<std::int64_t>(),
            post["created_at"].get<std::int64_t>());

  // Three minutes slow, so eight behind the head: it never takes the lease and says why, while
  // the keeper with the true clock goes on leading.
  keepers().erase("k1");
  ASSERT_TRUE(start_skewed_keeper(*world_, "k1", etcd_->endpoints(), "-3m")) << world_->error;
  ASSERT_TRUE(eventually(
      [&] {
        return keepers().at("k1")->stderr_text().find("KEEPER CLOCK BEHIND") != std::string::npos;
      },
      std::chrono::seconds(10)));
  // Each also finds the other's clock three minutes off, from the readings both write to etcd.
  const auto says = [&](const std::string& name, const std::string& line) {
    return eventually(
        [&] { return keepers().at(name)->stderr_text().find(line) != std::string::npos; },
        std::chrono::seconds(40));
  };
  EXPECT_TRUE(says("k2", "KEEPER CLOCK DIFFERS: keeper " + k1 + "'s clock is at least 1"))
      << keepers().at("k2")->stderr_text();
  EXPECT_TRUE(says("k1", "KEEPER CLOCK DIFFERS: keeper " + k2 + "'s clock is at least 1"))
      << keepers().at("k1")->stderr_text();
  EXPECT_NE(keepers().at("k2")->stderr_text().find(" s behind this keeper's"), std::string::npos);
  EXPECT_NE(keepers().at("k1")->stderr_text().find(" s ahead of this keeper's"), std::string::npos);
  const std::uint16_t k2_port = world_->keeper_port("k2");
  keepers().at("k2")->terminate(SIGKILL);
  std::this_thread::sleep_for(std::chrono::seconds(5));  // past the lapsed lease
  EXPECT_EQ(keepers().at("k1")->stdout_text().find("leads"), std::string::npos)
      << "a keeper far behind the chain's head took the lead";
  keepers().erase("k2");
  ASSERT_TRUE(world_->start_keeper("k2", etcd_->endpoints(), k2_port)) << world_->error;
  const Json later = node("b").call("submit_reply", reply_params(key, claim_id, move("harvest")));
  ASSERT_TRUE(later.contains("result")) << later.dump();
}

// --- hostile peers and a lying keeper, against a node with no keepers running: the test signs
// the blocks itself with a keeper key of the world ---

class HostilePeerTest : public WorldTest {
 protected:
  // The base SetUp comes first because it creates the World. The genesis is then built from the
  // same space, sponsor, keeper and delay as the nodes use; any difference would change its hash,
  // and nodes would refuse the test's peers as belonging to another genesis.
  void SetUp() override {
    WorldTest::SetUp();
    keeper_hex_ = world_->make_keeper_key("k1");
    // make_keeper_key has written the key file by now. The folder carries the "-regtest" ending of
    // that network's data folders.
    keeper_.emplace(nl::identity::load(base("k1-regtest") / "block_key.enc", kPassword));
    world_->set_keepers({keeper_hex_});
    genesis_ = nl::genesis::make(nl::Network::kRegtest, kSpace, GAME_SPONSOR,
                                 {keeper_->public_key()}, kApproveDelayMs);
    world_->make_identity("n");
  }

  std::string genesis_hex() const { return nl::to_hex(genesis_.hash()); }

  // Block `height` after `prev`, holding `items`, signed by `key`.
  std::string block(std::int64_t height, const nl::Hash32& prev, std::vector<nl::block::Item> items,
                    const nl::crypto::KeyPair& key, std::int64_t time = 0) {
    // A time of 0 means the present. The signature also takes in the network and the genesis hash,
    // so a block made for another world does not pass here.
    nl::block::Block b =
        nl::block::make(height, prev, time ? time : now_millis(), std::move(items));
    nl::block::sign(b, key, nl::Network::kRegtest, genesis_.hash());
    return nl::block::to_json(b);
  }

  // A peer that says it has `blocks` and serves them.
  // `hello` replaces members of its hello.
  std::unique_ptr<FakePeer> serving(std::vector<std::string> blocks, std::string genesis = "",
                                    Json hello_members = Json::object()) {
    // An empty genesis stands for this world's own.
    if (genesis.empty()) genesis = genesis_hex();
    // Captures by value, because the peer answers long after serving has returned.
    auto hello = [blocks, genesis, hello_members](const httplib::Request&, httplib::Response& res) {
      Json h = {{"network", "regtest"}, {"genesis", genesis}, {"height", blocks.size()},
                {"head", ""},           {"keeper", nullptr},  {"equivocation", nullptr}};
      // Applied last, so members given by the test replace the true ones or add to them, such as a
      // checkpoint or a false height.
      h.update(hello_members);
      res.set_content(h.dump(), "application/json");
    };
    auto list = [blocks](const httplib::Request& req, httplib::Response& res) {
      // `from` is a height and heights start at 1, so block h is at index h - 1. With three
      // blocks, from=2 gives the second and third, and from=4 gives an empty list. The texts are
      // joined unparsed, which lets a test serve an entry that is no block at all.
      const std::size_t from = std::stoul(req.get_param_value("from"));
      std::string body = "[";
      for (std::size_t h = from; h <= blocks.size(); ++h) {
        if (body.size() > 1) body += ",";
        body += blocks[h - 1];
      }
      res.set_content(body + "]", "application/json");
    };
    return std::make_unique<FakePeer>(hello, list);
  }

  void start_player(const std::vector<std::string>& peers, const std::string& name = "n",
                    std::vector<std::string> args = {}) {
    // The node serves peers in every case, so a test can also talk to it as a peer would.
    args.push_back("--serve-peers");
    for (const auto& p : peers) {
      args.push_back("--connect");
      args.push_back(p);
    }
    start_node(name, args);
  }

  // Blocks signed by the keeper, one per (time, items), each after the one before.
  std::vector<nl::block::Block> chain_of(
      const std::vector<std::pair<std::int64_t, std::vector<nl::block::Item>>>& blocks) {
    std::vector<nl::block::Block> chain;
    for (const auto& [time, items] : blocks) {
      // Height and previous hash follow from the chain so far: the first block has height 1 and a
      // zero previous hash, the next has height 2 and the hash of the first. The times are the
      // caller's, and nothing here checks them.
      nl::block::Block b =
          nl::block::make(static_cast<std::int64_t>(chain.size()) + 1,
                          chain.empty() ? nl::Hash32{} : chain.back().hash(), time, items);
      nl::block::sign(b, *keeper_, nl::Network::kRegtest, genesis_.hash());
      chain.push_back(std::move(b));
    }
    return chain;
  }
  static std::vector<std::string> texts_of(const std::vector<nl::block::Block>& chain) {
    std::vector<std::string> texts;
    for (const auto& b : chain) texts.push_back(nl::block::to_json(b));
    return texts;
  }
  // Offer id and difficulty are taken from the genesis, so a claim can be made before any node
  // runs.
  nl::block::Item sponsorship_claim(const ClientKey& author) {
    return item(claim_params(author, genesis_.offer_id, genesis_.claim_difficulty), "claim");
  }

  // Whether node `name` holds a sponsorship claim of `key`, pending or approved.
  bool holds_claim_of(const ClientKey& key, const std::string& name = "n") {
    const Json status = node(name).result("get_sponsorship_status", {{"identity", key.pk_hex()}});
    return status["has_sponsorship"] == true || status["pending_claim"].is_object();
  }
  nl::block::Block signed_by(nl::block::Block b, const nl::crypto::KeyPair& key) {
    nl::block::sign(b, key, nl::Network::kRegtest, genesis_.hash());
    return b;
  }
  // The hash (hex) of each block node `name` serves, from height 1 on.
  std::vector<std::string> served_hashes(const std::string& name = "n") {
    std::vector<std::string> out;
    for (const Json& b : served_blocks(node(name).listen_port(), genesis_hex()))
      out.push_back(nl::to_hex(nl::block::from_json(b.dump()).hash()));
    return out;
  }
  static std::vector<std::string> hashes_of(const std::vector<nl::block::Block>& chain) {
    std::vector<std::string> out;
    for (const auto& b : chain) out.push_back(nl::to_hex(b.hash()));
    return out;
  }

  static nl::block::Item item(Json params, const char* type) {
    // The type member tells item_from_json which action the parameters describe. `params` is a
    // copy, so the caller's object stays as it was.
    params["type"] = type;
    return nl::block::item_from_json(params.dump());
  }

  // A reply item with a real proof of work but a signature by nobody.
  static nl::block::Item forged_action() {
    ClientKey key = ClientKey::generate();
    Json p = reply_params(key, "sha256:" + std::string(64, '1'), "harvest #1~");
    // 128 hexadecimal digits are the length of a real 64-byte signature, so the item still parses
    // and is left to fail on verification.
    p["signature"] = std::string(128, '0');
    p["type"] = "reply";
    return nl::block::item_from_json(p.dump());
  }

  std::string keeper_hex_;
  std::optional<nl::crypto::KeyPair> keeper_;
  nl::genesis::Genesis genesis_;
};

TEST_F(HostilePeerTest, ABlockFromAKeeperIsTakenAndBadOnesAreRefusedWithNothingStored) {
  const nl::crypto::KeyPair outsider = nl::crypto::KeyPair::generate();
  const std::string good = block(1, nl::Hash32{}, {}, *keeper_);
  struct Case {
    const char* what;
    std::vector<std::string> blocks;
    std::string genesis;
  };
  // Every entry is wrong in one way. For the gap, "{}" takes the place of height 1 in front of a
  // sound block 2. The other genesis comes with a good block, so only the hello can give it away.
  // The late block is one hour ahead.
  const std::vector<Case> cases = {
      {"signed by a non-keeper", {block(1, nl::Hash32{}, {}, outsider)}, ""},
      {"one invalid action", {block(1, nl::Hash32{}, {forged_action()}, *keeper_)}, ""},
      {"a height gap", {"{}", block(2, nl::Hash32{}, {}, *keeper_)}, ""},
      {"another genesis", {good}, std::string(64, 'e')},
      {"more than ten minutes ahead",
       {block(1, nl::Hash32{}, {}, *keeper_, now_millis() + 3'600'000)},
       ""},
  };
  // The vector keeps all peers serving until the test ends. They are held by pointer because a
  // running server and its thread cannot be moved.
  std::vector<std::unique_ptr<FakePeer>> peers;
  std::vector<std::string> addresses;
  for (const Case& c : cases) {
    peers.push_back(serving(c.blocks, c.genesis));
    addresses.push_back(peers.back()->address());
  }
  start_player(addresses);
  // That nothing happens cannot be polled for, so the node gets a fixed time to hear all five
  // peers.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(node("n").result("get_info")["height"], 0) << node("n").stderr_text();
  const std::string err = node("n").stderr_text();
  EXPECT_NE(err.find("not signed by a keeper"), std::string::npos) << err;
  EXPECT_NE(err.find("another genesis"), std::string::npos) << err;
  EXPECT_NE(err.find("ahead"), std::string::npos) << err;

  // An honest peer still gets through.
  auto honest = serving({good});
  // The node comes back with the five bad peers still listed first, which shows that they do not
  // keep it from the good one.
  node("n").terminate(SIGTERM);
  addresses.push_back(honest->address());
  start_player(addresses);
  ASSERT_TRUE(eventually([&] { return node("n").result("get_info")["height"] == 1; }))
      << node("n").stderr_text();
}

// Three blocks: a sponsorship claim, the sponsored author's post, and a reply whose proof-of-work
// hash meets its difficulty but is not the Argon2id hash of its challenge. Only a keeper's signed
// checkpoint lets a catching-up node take the third without re-running its work; a height the peer
// merely states does not.
TEST_F(HostilePeerTest, OnlyAKeepersCheckpointVouchesForTheWorkBelowIt) {
  const ClientKey author = ClientKey::generate();
  const std::int64_t t0 = now_millis() - 5000;
  const nl::block::Item post =
      item(post_params(author, kSpace, "Vouched", claim_body("Vouched", 0, 0)), "post");
  Json unworked = reply_params(author, nl::block::item_id(post), "harvest #1~");
  unworked["pow_hash"] = std::string(64, '0');
  const std::vector<nl::block::Block> chain =
      chain_of({{t0, {sponsorship_claim(author)}},
                {t0 + kApproveDelayMs + 1000, {post}},
                {t0 + kApproveDelayMs + 2000, {item(unworked, "reply")}}});
  const std::vector<std::string> texts = texts_of(chain);

  nl::block::Block forged = chain.back();
  nl::block::sign(forged, nl::crypto::KeyPair::generate(), nl::Network::kRegtest, genesis_.hash());
  struct Case {
    const char* node;
    Json hello;
    std::vector<std::string> args;
    std::int64_t height;
  };
  const Case cases[] = {
      {"v1", {{"checkpoint", Json::parse(nl::block::checkpoint_json(chain.back()))}}, {}, 3},
      {"v2",
       {{"checkpoint", Json::parse(nl::block::checkpoint_json(forged))},
        {"height", std::numeric_limits<std::int64_t>::max()}},
       {},
       2},
      {"v3",
       {{"checkpoint", Json::parse(nl::block::checkpoint_json(chain.back()))}},
       {"--verify-all-work"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    auto peer = serving(texts, "", c.hello);
    world_->make_identity(c.node);
    start_player({peer->address()}, c.node, c.args);
    ASSERT_TRUE(eventually([&] { return node(c.node).result("get_info")["height"] >= 2; }))
        << node(c.node).stderr_text();
    if (c.height == 2) {
      ASSERT_TRUE(eventually([&] {
        return node(c.node).stderr_text().find("invalid block") != std::string::npos;
      })) << node(c.node).stderr_text();
    }
    ASSERT_TRUE(eventually([&] { return node(c.node).result("get_info")["height"] == c.height; }))
        << node(c.node).stderr_text();
    // Only a keeper's signature names the height a node is behind: with the forged checkpoint
    // (and its stated height) it has heard of none and is still catching up, with the signed
    // one it reaches it is in step, and one it cannot reach keeps it catching up.
    const Json sync = node(c.node).result("get_info")["sync"];
    EXPECT_EQ(sync["height"], c.height);
    if (c.node == std::string("v2")) {
      EXPECT_EQ(sync["signed_height"], nullptr);
      EXPECT_EQ(sync["state"], "catching_up");
    } else {
      EXPECT_EQ(sync["signed_height"], 3);
      EXPECT_EQ(sync["state"], c.height == 3 ? "in_step" : "catching_up");
    }
    node(c.node).terminate(SIGTERM);
  }
}

// Every row of the chain's tables in a chain file, in key order, and the height of its head:
// what a chain holds, whichever way its blocks were applied (content a node keeps for itself
// left out).
struct ChainState {
  std::int64_t height = 0;
  std::string rows;
};

ChainState chain_state(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << file;
    return {};
  }
  ChainState out;
  for (const char* table :
       {"meta", "spaces", "blocks", "content", "offers", "sponsorship_claims", "sponsorships"}) {
    const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY 1";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db);
      break;
    }
    out.rows += std::string(table) + "\n";
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* text = sqlite3_column_text(stmt, c);
        out.rows += text ? reinterpret_cast<const char*>(text) : "NULL";
        out.rows += '|';
      }
      out.rows += '\n';
      if (table == std::string("blocks")) out.height = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// A node far behind applies runs of blocks under one commit. Killed in the middle of a catch-up,
// its chain file holds exactly what applying its blocks one at a time holds at that height; started
// again it goes on from there, and once caught up holds, row for row, what a chain that applied
// every block in a transaction of its own holds.
TEST_F(HostilePeerTest, ACatchUpKilledMidwayResumesAndEndsAsABlockByBlockApply) {
  constexpr int kAuthors = 4;
  constexpr int kHeight = 1000;
  constexpr std::int64_t kBlockStepMs = 10;  // a block's items take a millisecond each
  constexpr int kFirstPost = 150;  // after the approvals (kApproveDelayMs at kBlockStepMs)
  constexpr int kRepliesFrom = 200;
  constexpr int kReplyEvery = 4;
  // Killed at this height: the peer's answers of 64 blocks come 100 ms apart, so this is a good
  // second into the catch-up (past the first commit, half a second in) and well before its end.
  constexpr int kKillAt = 600;
  std::vector<ClientKey> authors;
  std::vector<nl::block::Item> claims, posts;
  for (int a = 0; a < kAuthors; ++a) {
    authors.push_back(ClientKey::generate());
    claims.push_back(sponsorship_claim(authors.back()));
    const std::string name = "Resumed " + std::to_string(a);
    posts.push_back(
        item(post_params(authors.back(), kSpace, name, claim_body(name, 3 * a, 0)), "post"));
  }
  std::vector<std::pair<std::int64_t, std::vector<nl::block::Item>>> layout;
  const std::int64_t t0 = now_millis();
  for (int h = 1; h <= kHeight; ++h) {
    std::vector<nl::block::Item> items;
    if (h == 1) items = claims;
    if (h == kFirstPost) items = posts;
    if (h >= kRepliesFrom && h % kReplyEvery == 0) {
      const int a = h % kAuthors;
      items.push_back(item(reply_params(authors[static_cast<std::size_t>(a)],
                                        nl::block::item_id(posts[static_cast<std::size_t>(a)]),
                                        "heartbeat #" + std::to_string(h) + "~"),
                           "reply"));
    }
    layout.emplace_back(t0 + kBlockStepMs * (h - 1), std::move(items));
  }
  const std::vector<nl::block::Block> chain = chain_of(layout);
  const std::vector<std::string> texts = texts_of(chain);

  // A slow peer serving at most a full answer at a time, with the keeper's checkpoint.
  constexpr auto kAnswerDelay = std::chrono::milliseconds(100);
  auto hello = [this, &chain](const httplib::Request&, httplib::Response& res) {
    const Json h = {{"network", "regtest"},
                    {"genesis", genesis_hex()},
                    {"height", chain.size()},
                    {"head", ""},
                    {"keeper", nullptr},
                    {"equivocation", nullptr},
                    {"checkpoint", Json::parse(nl::block::checkpoint_json(chain.back()))}};
    res.set_content(h.dump(), "application/json");
  };
  auto list = [&texts, kAnswerDelay](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(kAnswerDelay);
    const std::size_t from = std::stoul(req.get_param_value("from"));
    std::string body = "[";
    for (std::size_t h = from; h <= texts.size() && h < from + 64; ++h) {
      if (body.size() > 1) body += ",";
      body += texts[h - 1];
    }
    res.set_content(body + "]", "application/json");
  };
  FakePeer peer(hello, list);
  start_player({peer.address()});
  const fs::path file = node("n").data_dir() / "chain.sqlite";
  // Killed once well into the catch-up (asked far more often than eventually() asks).
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (node("n").result("get_info")["height"].get<std::int64_t>() < kKillAt) {
    ASSERT_LT(Clock::now(), deadline) << node("n").stderr_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  node("n").terminate(SIGKILL);
  world_->nodes().erase("n");
  const ChainState killed = chain_state(file);
  ASSERT_LT(killed.height, kHeight) << "the catch-up ended before the node was killed";
  // Runs of blocks are committed as it goes, not only at the end.
  EXPECT_GT(killed.height, 0);

  // The same blocks applied one at a time, each in its own transaction.
  nl::ChainStore store(root_ / "block-by-block.sqlite");
  nl::ChainService::Options options;
  options.network = nl::Network::kRegtest;
  nl::ChainService service(store, options);
  service.ensure_genesis(genesis_);
  ChainState at_kill;
  for (const nl::block::Block& b : chain) {
    if (b.height == killed.height + 1) at_kill = chain_state(root_ / "block-by-block.sqlite");
    service.apply_block(b);
  }
  const ChainState whole = chain_state(root_ / "block-by-block.sqlite");
  ASSERT_EQ(whole.height, kHeight);
  EXPECT_EQ(killed.height, at_kill.height);
  EXPECT_EQ(killed.rows, at_kill.rows) << "the killed node's chain is not a whole prefix";

  start_player({peer.address()});
  ASSERT_TRUE(eventually([&] { return node("n").result("get_info")["height"] == kHeight; },
                         std::chrono::seconds(30)))
      << node("n").stderr_text();
  node("n").terminate(SIGTERM);
  const ChainState resumed = chain_state(file);
  EXPECT_EQ(resumed.height, kHeight);
  EXPECT_EQ(resumed.rows, whole.rows);
  EXPECT_NE(whole.rows.find("heartbeat #" + std::to_string(kHeight) + "~"), std::string::npos);
}

// A node remembers the proofs of work it has checked. A copy of one action's proof-of-work hash
// on another action (its own content, validly signed) must be checked afresh, not taken as
// remembered.
TEST_F(HostilePeerTest, ACopiedProofOfWorkHashIsCheckedForItsOwnAction) {
  const ClientKey author = ClientKey::generate();
  const std::int64_t t0 = now_millis() - 5000;
  // The empty second block matters for its time: 1200 ms after the claim, it takes the chain past
  // the approval delay, and the author then counts as sponsored.
  auto peer = serving(
      texts_of(chain_of({{t0, {sponsorship_claim(author)}}, {t0 + kApproveDelayMs + 1000, {}}})));
  start_player({peer->address()});
  ASSERT_TRUE(eventually([&] {
    return node("n").result("get_sponsorship_status",
                            {{"identity", author.pk_hex()}})["has_sponsorship"] == true;
  })) << node("n").stderr_text();

  // Checked in full, then not delivered: the peer takes no items.
  const Json original = post_params(author, kSpace, "Mine", claim_body("Mine", 3, 3));
  const Json first = node("n").call("submit_post", original);
  // This code means the post was not seen in a block in time, so its proof of work had already
  // passed. The fake peer has no route that takes items.
  ASSERT_EQ(first["error"]["code"], -32009) << first.dump();

  // Work and timestamp stay, the title changes, and the new content is signed afresh. The
  // signature is thus valid, and the work, done for the other content, is the only thing wrong.
  Json copy = original;
  copy["title"] = "Not mine";
  copy["signature"] =
      action_signature(author, sha256("Not mine\n\n" + copy["body"].get<std::string>()),
                       copy["timestamp"].get<std::uint64_t>());
  const Json second = node("n").call("submit_post", copy);
  ASSERT_TRUE(second.contains("error")) << second.dump();
  // The code -32009 here would mean that the copied hash had been accepted as already checked.
  EXPECT_NE(second["error"]["code"], -32009) << second.dump();
  EXPECT_NE(second["error"]["message"].get<std::string>().find("proof of work does not verify"),
            std::string::npos)
      << second.dump();
}

TEST_F(HostilePeerTest, FloodsAndOversizedMessagesAreBounded) {
  start_player({});
  const std::uint16_t port = node("n").listen_port();
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(10));
  // Tells the node which genesis the sender belongs to; the wrong value further down is answered
  // with 409.
  const httplib::Headers headers = {{"Nautiline-Genesis", genesis_hex()}};

  // A body over the peer limit is refused on its announced length, before it is read.
  const RawExchange big = raw_http(port,
                                   "POST /peer/v1/items HTTP/1.1\r\nHost: x\r\n"
                                   "Content-Length: 3145728\r\n\r\n",
                                   std::chrono::seconds(5));
  // The request announces 3 * 1024 * 1024 bytes and sends none of them, so the refusal can rest
  // only on the header.
  EXPECT_EQ(big.status(), 413) << big.received;

  const auto other = c.Get("/peer/v1/hello", {{"Nautiline-Genesis", std::string(64, 'e')}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 409);

  // Fake proofs: the first is refused and the sender is no longer heard.
  ClientKey key = ClientKey::generate();
  Json fake = reply_params_short_of(key, "sha256:" + std::string(64, '2'), "heartbeat #1~", 4);
  fake["type"] = "reply";
  const auto first = c.Post("/peer/v1/items", headers, fake.dump(), "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 400) << first->body;
  // The same message now gets 403 in place of 400: it is turned away because of its sender and not
  // judged again.
  for (int i = 0; i < 50; ++i) {
    const auto next = c.Post("/peer/v1/items", headers, fake.dump(), "application/json");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 403);
  }
  // The player's own node keeps answering, and nothing was stored.
  EXPECT_EQ(node("n").result("get_info")["height"], 0);
  EXPECT_EQ(node("n").result("get_info")["replies"], 0);
}

// The status of one request sent from loopback address `source`, on a connection of its own.
int status_from(const std::string& source, std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (int reads = 0; reads < 64 && got.find("\r\n") == std::string::npos; ++reads) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got.size() > 12 && got.rfind("HTTP/1.", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
}

// Fake proofs of work from 4,300 addresses: each is refused once and then not heard, the first
// of them still after all the others, and the log holds a trickle of lines, not one for each.
TEST_F(HostilePeerTest, BansOutlastThousandsOfAddressesAndTheirLinesAreFew) {
  constexpr int kAddresses = 4300;
  constexpr std::size_t kMaxLogBytes = 64 * 1024;
  start_player({});
  const std::uint16_t port = node("n").listen_port();
  const std::size_t log_before = node("n").stderr_text().size();
  ClientKey key = ClientKey::generate();
  Json fake = reply_params_short_of(key, "sha256:" + std::string(64, '2'), "heartbeat #1~", 4);
  fake["type"] = "reply";
  const std::string body = fake.dump();
  const std::string request =
      "POST /peer/v1/items HTTP/1.1\r\nHost: x\r\nNautiline-Genesis: " + genesis_hex() +
      "\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto source = [](int i) {
    return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
  };
  std::map<int, int> statuses;
  for (int i = 0; i < kAddresses; ++i) ++statuses[status_from(source(i), port, request)];
  EXPECT_EQ(statuses[400], kAddresses) << "statuses: " << Json(statuses).dump();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(status_from(source(i), port, request), 403) << i;
  const std::size_t logged = node("n").stderr_text().size() - log_before;
  EXPECT_LT(logged, kMaxLogBytes);
  RecordProperty("log_bytes", std::to_string(logged));
}

TEST_F(HostilePeerTest, TwoBlocksOfOneKeeperAtOneHeightStopTheNode) {
  const std::string first = block(1, nl::Hash32{}, {}, *keeper_, now_millis());
  const std::string second = block(1, nl::Hash32{}, {}, *keeper_, now_millis() + 5);
  auto honest = serving({first});
  start_player({honest->address()});
  ASSERT_TRUE(eventually([&] { return node("n").result("get_info")["height"] == 1; }));
  node("n").terminate(SIGTERM);
  auto lying = serving({second});
  start_player({honest->address(), lying->address()});
  ASSERT_TRUE(eventually([&] {
    return node("n").stderr_text().find("EQUIVOCATION") != std::string::npos;
  })) << node("n").stderr_text();
  EXPECT_TRUE(fs::exists(node("n").data_dir() / "equivocation.json"));

  // The node stops at that height, says why to its player, and passes the proof on.
  ClientKey key = ClientKey::generate();
  const Json refused = node("n").call("submit_post", post_params(key, kSpace, "T", "B"));
  ASSERT_TRUE(refused.contains("error"));
  httplib::Client c("127.0.0.1", node("n").listen_port());
  const auto hello = c.Get("/peer/v1/hello", {{"Nautiline-Genesis", genesis_hex()}});
  ASSERT_TRUE(hello);
  EXPECT_TRUE(Json::parse(hello->body)["equivocation"].is_object());
  EXPECT_EQ(node("n").result("get_info")["height"], 1);
}

// A block the keeper signed on another fork, at the height the node needs next, does not follow
// the node's head: it is refused with nothing stored, its peer is still heard (a broken link is
// no forgery), and the node goes on following the real chain.
TEST_F(HostilePeerTest, AKeepersBlockOfAnotherForkIsRefusedAndTheNodeFollowsTheRealChain) {
  const ClientKey real_author = ClientKey::generate();
  const ClientKey fork_author = ClientKey::generate();
  const std::int64_t t0 = now_millis() - 5000;
  const std::vector<nl::block::Block> real = chain_of({{t0, {}}, {t0 + 1000, {}}});
  // The fork leaves the real chain after block 1.
  const nl::block::Block fork_two =
      signed_by(nl::block::make(2, real[0].hash(), t0 + 1500, {}), *keeper_);
  const nl::block::Block fork_three = signed_by(
      nl::block::make(3, fork_two.hash(), t0 + 2500, {sponsorship_claim(fork_author)}), *keeper_);
  const nl::block::Block real_three = signed_by(
      nl::block::make(3, real[1].hash(), t0 + 3000, {sponsorship_claim(real_author)}), *keeper_);

  ChangingPeer honest(genesis_hex(), texts_of(real));
  std::vector<std::string> forked = texts_of(real);
  forked.push_back(nl::block::to_json(fork_three));
  auto forking = std::make_unique<ChangingPeer>(genesis_hex(), forked);
  start_player({honest.address(), forking->address()});
  ASSERT_TRUE(eventually([&] { return node("n").result("get_info")["height"] >= 2; }))
      << node("n").stderr_text();
  // Asked again and again from block 2 on: the fork's block 3 was refused each time, and its peer
  // is still heard.
  ASSERT_TRUE(eventually([&] { return forking->asked_from(2) >= 3; }))
      << "the fork's block was taken: " << node("n").stderr_text();
  EXPECT_EQ(node("n").result("get_info")["height"], 2);
  EXPECT_FALSE(holds_claim_of(fork_author));

  // The forking peer goes before the real chain reaches height 3: from then on its block 3 would
  // be a second keeper-signed block at one height, a proof of equivocation that halts the node.
  forking.reset();
  honest.serve(texts_of({real[0], real[1], real_three}));
  ASSERT_TRUE(eventually([&] { return node("n").result("get_info")["height"] == 3; }))
      << node("n").stderr_text();
  EXPECT_EQ(served_hashes(), hashes_of({real[0], real[1], real_three}));
  EXPECT_TRUE(holds_claim_of(real_author));
  EXPECT_FALSE(holds_claim_of(fork_author));
  EXPECT_EQ(node("n").stderr_text().find("EQUIVOCATION"), std::string::npos);
}

// A world of two keepers whose block keys the test holds.
class TwoKeeperPeerTest : public HostilePeerTest {
 protected:
  void SetUp() override {
    HostilePeerTest::SetUp();
    const std::string second_hex = world_->make_keeper_key("k2");
    second_.emplace(nl::identity::load(base("k2-regtest") / "block_key.enc", kPassword));
    world_->set_keepers({keeper_hex_, second_hex});
    genesis_ = nl::genesis::make(nl::Network::kRegtest, kSpace, GAME_SPONSOR,
                                 {keeper_->public_key(), second_->public_key()}, kApproveDelayMs);
  }
  std::optional<nl::crypto::KeyPair> second_;
};

// A keeper's signature covers its whole block: a block changed after it was signed, or signed in
// one keeper's name with the other keeper's key, is refused with nothing stored, and the peer that
// served it is not heard again while the node goes on syncing from the others.
TEST_F(TwoKeeperPeerTest, ABlockChangedAfterItsKeeperSignedItIsRefusedAndItsPeerNotHeard) {
  const ClientKey author = ClientKey::generate();
  const ClientKey other = ClientKey::generate();
  const std::int64_t t0 = now_millis() - 5000;
  const nl::block::Block original = chain_of({{t0, {sponsorship_claim(author)}}}).front();

  nl::block::Block changed_item = nl::block::make(1, nl::Hash32{}, t0, {sponsorship_claim(other)});
  changed_item.keeper = original.keeper;
  changed_item.signature = original.signature;
  nl::block::Block changed_time = original;
  changed_time.time_ms += 1;
  nl::block::Block other_key = signed_by(original, *second_);
  other_key.keeper = original.keeper;
  struct Case {
    const char* what;
    nl::block::Block block;
  };
  const std::vector<Case> cases = {{"a changed item", changed_item},
                                   {"a changed time", changed_time},
                                   {"another keeper's signature", other_key}};

  std::vector<std::unique_ptr<ChangingPeer>> hostile;
  std::vector<std::string> addresses;
  for (const Case& c : cases) {
    hostile.push_back(std::make_unique<ChangingPeer>(
        genesis_hex(), std::vector<std::string>{nl::block::to_json(c.block)}));
    addresses.push_back(hostile.back()->address());
  }
  ChangingPeer honest(genesis_hex(), {});
  addresses.push_back(honest.address());
  start_player(addresses);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string refused = "peer " + hostile[i]->address() +
                                " sent an invalid block: block 1 is not signed by a keeper";
    EXPECT_TRUE(eventually([&] {
      return node("n").stderr_text().find(refused) != std::string::npos;
    })) << node("n").stderr_text();
  }
  EXPECT_EQ(node("n").result("get_info")["height"], 0);
  EXPECT_FALSE(holds_claim_of(author));
  EXPECT_FALSE(holds_claim_of(other));

  std::vector<int> heard;
  for (const auto& p : hostile) heard.push_back(p->hellos());
  const int honest_heard = honest.hellos();
  ASSERT_TRUE(eventually([&] { return honest.hellos() >= honest_heard + 4; }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(hostile[i]->hellos(), heard[i]) << cases[i].what << ": its peer is still heard";
  }

  // The block as its keeper signed it is taken.
  honest.serve({nl::block::to_json(original)});
  ASSERT_TRUE(eventually([&] { return node("n").result("get_info")["height"] == 1; }))
      << node("n").stderr_text();
  EXPECT_EQ(served_hashes(), hashes_of({original}));
  EXPECT_TRUE(holds_claim_of(author));
  EXPECT_FALSE(holds_claim_of(other));
}

TEST_F(HostilePeerTest, KeeperCommandsSayWhatIsWrong) {
  world_->make_identity("k1");
  // Nothing is expected to listen on port 1. The command has to fail on its keeper set before it
  // needs etcd.
  const std::vector<std::string> common = {
      "--regtest", "keeper",      "start",  "--data-dir",        base("k1").string(),
      "--listen",  "127.0.0.1:1", "--etcd", "http://127.0.0.1:1"};
  // A block key that is not in the keeper set.
  const fs::path others = root_ / "others.json";
  // A well-formed key that is not this keeper's, so the file is read without complaint and the
  // refusal is about membership.
  std::ofstream(others) << Json{{"keepers", {std::string(64, 'a')}}}.dump();
  std::vector<std::string> args = common;
  args.insert(args.end(), {"--keepers", others.string()});
  RunResult outsider = run_nl(args, kPassword);
  // Exit code 1 is for a readable set without this keeper's key; the cases below end with 2
  // because the set is absent or malformed.
  EXPECT_EQ(outsider.exit_code, 1);
  EXPECT_NE(outsider.err.find("not one of the genesis's keepers"), std::string::npos)
      << outsider.err;

  RunResult no_set = run_nl(common, kPassword);
  EXPECT_EQ(no_set.exit_code, 2);
  EXPECT_NE(no_set.err.find("keeper set"), std::string::npos) << no_set.err;

  const fs::path bad = root_ / "bad.json";
  std::ofstream(bad) << R"({"keepers": ["xyz"]})";
  // Starts again from the common arguments, so that the earlier --keepers option is not passed as
  // well.
  args = common;
  args.insert(args.end(), {"--keepers", bad.string()});
  RunResult malformed = run_nl(args, kPassword);
  EXPECT_EQ(malformed.exit_code, 2);
  EXPECT_NE(malformed.err.find("64 hexadecimal digits"), std::string::npos) << malformed.err;
}

// --- what a hostile peer sends: every input bounded where it enters, and what honest players
// see meanwhile ---

// A JSON array nested `levels` deep.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

constexpr std::size_t kHostileLevels = 200'000;
// How long an honest submission may take while the world is under attack.
constexpr auto kAcknowledgedWithin = std::chrono::seconds(12);

// CPU time (user and system, every thread) a process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command (which may hold spaces) in parentheses; utime and stime are the
  // 14th and 15th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class HostileWorldTest : public WorldTest {
 protected:
  // A post by a sponsored author on `from`, acknowledged within the limit and then visible on
  // `elsewhere`.
  void post_goes_through(NodeProcess& from, NodeProcess& elsewhere, const ClientKey& author,
                         const std::string& title) {
    const Json params = post_params(author, kSpace, title, move("an honest post"));
    const auto start = Clock::now();
    const Json reply = from.call("submit_post", params);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(reply.contains("result")) << reply.dump() << from.stderr_text();
    EXPECT_LT(took, kAcknowledgedWithin);
    const std::string id = reply["result"]["content_id"].get<std::string>();
    EXPECT_TRUE(eventually([&] {
      return !elsewhere.call("get_content", {{"content_id", id}}).contains("error");
    })) << elsewhere.stderr_text();
  }

  // Every keeper and node still answers.
  void everyone_answers() {
    for (auto& [name, k] : keepers()) EXPECT_TRUE(k->call("get_info").contains("result")) << name;
    for (auto& [name, n] : world_->nodes())
      EXPECT_TRUE(n->call("get_info").contains("result")) << name;
  }

  // Puts an item (its submission members and "type") straight into the keepers' queue in etcd
  // (`queue`: "pending" for actions, "claims" for claims), as a keeper does once a node has
  // relayed it; returns its key.
  std::string put_pending(const ClientKey& author, const Json& item,
                          const std::string& queue = "pending") {
    const std::string value = item.dump();
    const std::string key = "/nautiline-skarrow/regtest/" + world_genesis() + "/" + queue + "/" +
                            author.pk_hex() + "/" +
                            nl::block::item_id(nl::block::item_from_json(value));
    const auto base64 = [](const std::string& text) {
      std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
      sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                        text.size(), sodium_base64_VARIANT_ORIGINAL);
      out.resize(out.find('\0'));
      return out;
    };
    const std::string endpoint = etcd_->endpoints().substr(0, etcd_->endpoints().find(','));
    httplib::Client etcd(endpoint);
    const auto put =
        etcd.Post("/v3/kv/put", Json({{"key", base64(key)}, {"value", base64(value)}}).dump(),
                  "application/json");
    EXPECT_TRUE(put && put->status == 200) << (put ? put->body : "etcd gave no answer");
    return key;
  }

  httplib::Result post_item(std::uint16_t port, const std::string& body) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(std::chrono::seconds(10));
    return http.Post("/peer/v1/items", {{"Nautiline-Genesis", world_genesis()}}, body,
                     "application/json");
  }
};

TEST_F(HostileWorldTest, DeeplyNestedPeerInputsStopNoNode) {
  start_world();
  const std::string genesis = world_genesis();
  const std::string deep = nested(kHostileLevels);

  // An item that deep, to the peer ports of a player and of both keepers.
  std::map<std::string, std::uint16_t> ports = {{"c", node("c").listen_port()}};
  for (auto& [name, k] : keepers()) ports[name] = k->listen_port();
  for (const auto& [name, port] : ports) {
    const auto start = Clock::now();
    const auto res = post_item(port, R"({"type":"post","x":)" + deep + "}");
    ASSERT_TRUE(res) << name << " gave no answer";
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_NE(res->body.find("deeper than 64"), std::string::npos) << res->body;
    RecordProperty(
        "deep_item_ms_" + name,
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  }

  // Peers whose hello (its proof of equivocation) or blocks answer is nested that deep, dialled
  // by a new player.
  const Json hello = {{"network", "regtest"}, {"genesis", genesis}, {"height", 5},
                      {"head", ""},           {"keeper", nullptr},  {"checkpoint", nullptr}};
  std::string deep_hello = hello.dump();
  deep_hello.pop_back();
  deep_hello += R"(,"equivocation":{"first":)" + deep + R"(,"second":)" + deep + "}}";
  FakePeer lying_hello(
      [deep_hello](const httplib::Request&, httplib::Response& res) {
        res.set_content(deep_hello, "application/json");
      },
      [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
      });
  FakePeer lying_blocks(
      [hello](const httplib::Request&, httplib::Response& res) {
        res.set_content(hello.dump(), "application/json");
      },
      [deep](const httplib::Request&, httplib::Response& res) {
        res.set_content("[" + deep + "]", "application/json");
      });
  world_->make_identity("v");
  start_node("v", {"--connect", lying_hello.address(), "--connect", lying_blocks.address()});

  const ClientKey author = ClientKey::generate();
  sponsor(node("a"), author);
  post_goes_through(node("a"), node("v"), author, "Still here");
  post_goes_through(node("v"), node("b"), author, "From the victim");
  everyone_answers();
  EXPECT_NE(node("v").stderr_text().find("not a list of at most 64 blocks"), std::string::npos)
      << node("v").stderr_text();
}

TEST_F(HostileWorldTest, AnItemNoBlockCanHoldIsRefusedAndNeverHoldsUpTheQueue) {
  start_world();
  const ClientKey author = ClientKey::generate();
  sponsor(node("a"), author);
  // About 1010 KiB of body: more than a block holds once the item's other members are added.
  const Json big = post_params(author, kSpace, "Long", std::string(1'034'000, 'x'));
  const Json refused = node("a").call("submit_post", big);
  ASSERT_TRUE(refused.contains("error")) << refused.dump().substr(0, 300);
  EXPECT_EQ(refused["error"]["code"], -32602);
  const std::string limit = "at most " + std::to_string(nl::block::kMaxItemBytes) + " bytes";
  EXPECT_NE(refused["error"]["message"].get<std::string>().find(limit), std::string::npos)
      << refused["error"]["message"];

  Json item = big;
  item["type"] = "post";
  const auto at_keeper = post_item(world_->keeper_port("k1"), item.dump());
  ASSERT_TRUE(at_keeper);
  EXPECT_EQ(at_keeper->status, 400);
  EXPECT_NE(at_keeper->body.find(limit), std::string::npos) << at_keeper->body;

  // One already at the head of the keepers' queue (as a node without this check would have put
  // it there) is set aside, and blocks go on.
  const std::string key = put_pending(author, item);
  post_goes_through(node("a"), node("b"), author, "Short");
  std::string logs;
  for (auto& [name, k] : keepers()) logs += k->stderr_text();
  EXPECT_NE(logs.find("sets aside queued item " + key), std::string::npos) << logs;
}

// A queue holding more of one author's items than a block holds, then one item of another: that
// one goes into the first block, not after the whole flood.
TEST_F(HostileWorldTest, OneAuthorsFloodDoesNotHoldBackAnother) {
  start_world();
  const ClientKey flooder = ClientKey::generate();
  const ClientKey other = ClientKey::generate();
  sponsor(node("a"), flooder);
  sponsor(node("a"), other);
  // With the keepers stopped, the queue fills as a busy world's does.
  for (auto& [name, k] : keepers()) k->terminate(SIGTERM);
  constexpr int kFlood = 16;  // as many as one author may have waiting
  const std::string filler(90'000, 'f');
  std::vector<std::string> ids;
  for (int i = 0; i < kFlood; ++i) {
    Json p = post_params(flooder, kSpace, "Flood " + std::to_string(i), filler);
    p["type"] = "post";
    ids.push_back(nl::block::item_id(nl::block::item_from_json(p.dump())));
    put_pending(flooder, p);
  }
  Json lone = post_params(other, kSpace, "Lone", move("a short post"));
  lone["type"] = "post";
  const std::string lone_id = nl::block::item_id(nl::block::item_from_json(lone.dump()));
  put_pending(other, lone);
  for (const char* k : {"k1", "k2"}) {
    ASSERT_TRUE(world_->start_keeper(k, etcd_->endpoints(), world_->keeper_port(k)))
        << world_->error;
  }
  const auto height_of = [&](const std::string& id) -> std::int64_t {
    const Json c = node("a").call("get_content", {{"content_id", id}});
    return c.contains("result") ? c["result"]["block_height"].get<std::int64_t>() : 0;
  };
  ASSERT_TRUE(eventually([&] {
    for (const std::string& id : ids) {
      if (height_of(id) == 0) return false;
    }
    return height_of(lone_id) > 0;
  })) << node("a").stderr_text();
  std::int64_t first = height_of(ids[0]), last = first;
  for (const std::string& id : ids) {
    first = std::min(first, height_of(id));
    last = std::max(last, height_of(id));
  }
  EXPECT_GT(last, first) << "the flood fitted one block";
  EXPECT_EQ(height_of(lone_id), first);
}

// A flood of claims from fresh keys, queued as keepers queue relayed ones: no block takes more
// than its share of claims and the offer no more than its hourly bound; an honest claim made
// during the flood is approved and posts are acknowledged as always; the bound shows in the
// keepers' and players' logs and in get_info, and a claim made then is told to try again. An
// author's post over the queue's byte quota, or past a day's bytes, is refused saying so.
TEST_F(HostileWorldTest, AClaimFloodKeepsToItsBoundsAndCrowdsOutNoPostNorHonestClaim) {
  start_world();
  const ClientKey author = ClientKey::generate();
  sponsor(node("a"), author);
  const Json offer = genesis_offer(node("a"));
  const std::string offer_id = offer["offer_id"].get<std::string>();
  const int difficulty = offer["requirements"]["min_pow_difficulty"].get<int>();
  const int per_block = nl::max_claims_per_block(nl::Network::kRegtest);
  const int per_hour = nl::max_claims_per_hour(nl::Network::kRegtest);
  const auto flood = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const ClientKey key = ClientKey::generate();
      Json c = claim_params(key, offer_id, difficulty);
      c["type"] = "claim";
      put_pending(key, c, "claims");
    }
  };
  const auto claims_last_hour = [&](NodeProcess& n) -> std::int64_t {
    const Json info = n.result("get_info");
    for (const Json& o : info["sponsorship"]["offers"]) {
      if (o["offer_id"] == offer_id) return o["claims_last_hour"].get<std::int64_t>();
    }
    return -1;
  };

  // Two thirds of the hour's bound queued at once, while the keepers are down; then an honest
  // player's claim and an author's post once they are back.
  for (auto& [name, k] : keepers()) k->terminate(SIGTERM);
  const int first_wave = per_hour * 2 / 3;
  flood(first_wave);
  for (const char* k : {"k1", "k2"}) {
    ASSERT_TRUE(world_->start_keeper(k, etcd_->endpoints(), world_->keeper_port(k)))
        << world_->error;
  }
  const ClientKey newcomer = ClientKey::generate();
  const auto start = Clock::now();
  const Json honest =
      node("b").call("claim_sponsorship_offer", claim_params(newcomer, offer_id, difficulty));
  ASSERT_TRUE(honest.contains("result")) << honest.dump() << node("b").stderr_text();
  EXPECT_LT(Clock::now() - start, kAcknowledgedWithin);
  post_goes_through(node("a"), node("b"), author, "During the flood");
  EXPECT_TRUE(eventually([&] {
    return node("c").result("get_sponsorship_status",
                            {{"identity", newcomer.pk_hex()}})["has_sponsorship"] == true;
  })) << "the honest claim was not approved";

  // As many again: the hour's bound stops them, and says so.
  flood(first_wave);
  ASSERT_TRUE(eventually([&] { return claims_last_hour(node("c")) == per_hour; }))
      << node("c").result("get_info").dump();
  post_goes_through(node("a"), node("c"), author, "At the bound");
  EXPECT_EQ(claims_last_hour(node("c")), per_hour);
  const Json info = node("c").result("get_info");
  for (const Json& o : info["sponsorship"]["offers"]) {
    if (o["offer_id"] == offer_id) {
      EXPECT_EQ(o["at_bound"], true) << info.dump();
    }
  }
  const Json late = node("a").call("claim_sponsorship_offer",
                                   claim_params(ClientKey::generate(), offer_id, difficulty));
  ASSERT_TRUE(late.contains("error")) << late.dump();
  EXPECT_EQ(late["error"]["code"], -32007);
  EXPECT_NE(late["error"]["message"].get<std::string>().find("try again shortly"),
            std::string::npos)
      << late.dump();
  std::string keeper_logs;
  for (auto& [name, k] : keepers()) keeper_logs += k->stderr_text();
  EXPECT_NE(keeper_logs.find("SPONSORSHIP BOUND REACHED"), std::string::npos) << keeper_logs;
  EXPECT_NE(node("c").stderr_text().find("SPONSORSHIP BOUND REACHED: offer " + offer_id),
            std::string::npos);

  // Every block as a player holds it: at most its share of claims, and the hour's in all.
  httplib::Client peer("127.0.0.1", node("c").listen_port());
  int claims = 0;
  for (std::int64_t from = 1;;) {
    const auto res = peer.Get("/peer/v1/blocks?from=" + std::to_string(from),
                              {{"Nautiline-Genesis", world_genesis()}});
    ASSERT_TRUE(res && res->status == 200);
    const Json blocks = Json::parse(res->body);
    if (blocks.empty()) break;
    for (const Json& text : blocks) {
      const nl::block::Block b = nl::block::from_json(text.dump());
      const auto in_block = std::count_if(b.items.begin(), b.items.end(), [](const auto& item) {
        return std::holds_alternative<nl::verify::ClaimSubmission>(item);
      });
      EXPECT_LE(in_block, per_block) << "block " << b.height;
      claims += static_cast<int>(in_block);
      from = b.height + 1;
    }
  }
  EXPECT_EQ(claims, per_hour);

  // One post over the queue's byte quota; then posts up to a day's bytes.
  const Json big =
      node("a").call("submit_post", post_params(author, kSpace, "Big", std::string(300'000, 'b')));
  ASSERT_TRUE(big.contains("error")) << big.dump().substr(0, 300);
  EXPECT_NE(big["error"]["message"].get<std::string>().find(
                "an author may have at most 262144 bytes waiting"),
            std::string::npos)
      << big["error"]["message"];
  const std::string quarter(250'000, 'q');
  int taken = 0;
  Json refused;
  for (int i = 0; i < 12 && refused.is_null(); ++i) {
    const Json r = node("a").call(
        "submit_post", post_params(author, kSpace, "Day " + std::to_string(i), move(quarter)));
    if (r.contains("error")) {
      refused = r;
    } else {
      ++taken;
    }
  }
  EXPECT_EQ(taken, 8) << "2 MiB a day in posts of 250,000 bytes";
  ASSERT_FALSE(refused.is_null());
  EXPECT_NE(refused["error"]["message"].get<std::string>().find(
                "has reached the most an author may add in a day"),
            std::string::npos)
      << refused.dump();
  everyone_answers();
}

// The same signed action twice, and a copy mined again with other work: the author's own
// submission is answered with the action the chain holds.
TEST_F(HostileWorldTest, ARetriedOrRemindedActionCountsAsTheAuthors) {
  start_world();
  const ClientKey author = ClientKey::generate();
  sponsor(node("a"), author);

  const Json post = post_params(author, kSpace, "Twice", move("the same words"));
  const Json first = node("a").result("submit_post", post);
  const Json again = node("a").call("submit_post", post);
  ASSERT_TRUE(again.contains("result")) << again.dump();
  EXPECT_EQ(again["result"]["content_id"], first["content_id"]);
  EXPECT_EQ(again["result"]["block_height"], first["block_height"]);

  // Someone who saw the author's pending post mines it again and sends it first.
  const auto ts = static_cast<std::uint64_t>(now_seconds());
  const std::string body = move("raced");
  const Json own = post_params(author, kSpace, "Raced", body, 4, ts);
  const Json copy = post_params(author, kSpace, "Raced", body, 4, ts);
  ASSERT_NE(own["pow_hash"], copy["pow_hash"]);
  ASSERT_TRUE(eventually([&] {
    return node("b").result("get_sponsorship_status",
                            {{"identity", author.pk_hex()}})["has_sponsorship"] == true;
  }));
  Json front;
  std::thread front_runner([&] { front = node("b").call("submit_post", copy); });
  const Json mine = node("a").call("submit_post", own);
  front_runner.join();
  ASSERT_TRUE(mine.contains("result")) << mine.dump();
  ASSERT_TRUE(front.contains("result")) << front.dump();
  EXPECT_EQ(mine["result"]["content_id"], front["result"]["content_id"]);

  // And once it is in a block, a copy mined again is the same action, wherever it is sent.
  ASSERT_TRUE(eventually([&] {
    return node("c")
        .call("get_content", {{"content_id", mine["result"]["content_id"]}})
        .contains("result");
  }));
  const Json late =
      node("c").call("submit_post", post_params(author, kSpace, "Raced", body, 4, ts));
  ASSERT_TRUE(late.contains("result")) << late.dump();
  EXPECT_EQ(late["result"]["content_id"], mine["result"]["content_id"]);
  const Json listed = node("c").result("list_space_posts", {{"space_id", kSpace}, {"limit", 1000}});
  int raced = 0;
  for (const Json& p : listed["items"]) raced += p["title"] == "Raced" ? 1 : 0;
  EXPECT_EQ(raced, 1);
}

// A peer whose hello names a keeper's block key without proving it holds it: the player's
// claim and post still reach the real keepers, although the impostor is dialled first and
// swallows or refuses every item it is sent.
TEST_F(HostileWorldTest, APeerNamingAKeepersKeyIsAnOrdinaryPeer) {
  start_world();
  const std::string genesis = world_genesis();
  const std::string claimed = nl::to_hex(nl::genesis::read_keepers_file(world_->keepers_file())[0]);
  const auto impostor = [&](int status, std::string answer) {
    const Json hello = {{"network", "regtest"},
                        {"genesis", genesis},
                        {"height", 0},
                        {"head", ""},
                        {"keeper", claimed},
                        {"checkpoint", nullptr},
                        {"equivocation", nullptr},
                        {"keeper_proof", std::string(128, '0')}};
    return std::make_unique<FakePeer>(
        [hello](const httplib::Request&, httplib::Response& res) {
          res.set_content(hello.dump(), "application/json");
        },
        [](const httplib::Request&, httplib::Response& res) {
          res.set_content("[]", "application/json");
        },
        [status, answer](const httplib::Request&, httplib::Response& res) {
          res.status = status;
          res.set_content(answer, "application/json");
        });
  };
  const auto swallows = impostor(202, R"({"id":"sha256:00"})");
  const auto refuses = impostor(400, R"({"error":"a made-up reason"})");
  // Dialled first, before the real keepers.
  std::vector<std::string> args = world_->world_args();
  for (const FakePeer* p : {swallows.get(), refuses.get()})
    args.insert(args.end(), {"--connect", p->address()});
  for (const char* k : {"k1", "k2"})
    args.insert(args.end(), {"--connect", "127.0.0.1:" + std::to_string(world_->keeper_port(k))});
  world_->make_identity("p");
  auto p = std::make_unique<NodeProcess>(base("p"), kPassword, true, args);
  ASSERT_TRUE(p->ready()) << p->stderr_text();
  world_->nodes()["p"] = std::move(p);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a sync round: hellos heard

  const ClientKey author = ClientKey::generate();
  sponsor(node("p"), author);
  post_goes_through(node("p"), node("a"), author, "Through the keepers");
}

// Blocks full of actions whose proofs of work must be recomputed to be found false, as many as
// one blocks answer may carry: under a signature that is no keeper's, the node refuses them on
// the signature before any item's work; under a keeper's, it checks no further than the first
// bad block. Either way the node keeps up with an honest peer.
TEST_F(HostilePeerTest, HostileBlocksCostAtMostTheirFirstBadBlock) {
  const nl::crypto::KeyPair outsider = nl::crypto::KeyPair::generate();
  const ClientKey author = ClientKey::generate();
  const Json mined = post_params(author, kSpace, "Claim", "0");
  const auto ts = mined["timestamp"].get<std::uint64_t>();
  // Posts of a sponsored author, each validly signed over its own body, so that every rule holds
  // but the work, and only its Argon2id shows the work is not its own.
  constexpr int kItemsPerBlock = 36;
  const auto unworked = [&](int height) {
    std::vector<nl::block::Item> items;
    for (int i = 0; i < kItemsPerBlock; ++i) {
      Json p = mined;
      const std::string body = std::to_string(height * 1000 + i);
      p["body"] = body;
      p["signature"] = action_signature(author, sha256("Claim\n\n" + body), ts);
      items.push_back(item(p, "post"));
    }
    return items;
  };
  const std::int64_t t0 = now_millis() - 60'000;
  constexpr int kHonestHeight = 3;
  std::vector<std::pair<std::int64_t, std::vector<nl::block::Item>>> plan = {
      {t0, {sponsorship_claim(author)}}};
  for (int h = 2; h <= nl::peer::kMaxBlocksPerReply; ++h)
    plan.emplace_back(t0 + kApproveDelayMs + h * 1000,
                      h <= kHonestHeight ? std::vector<nl::block::Item>{} : unworked(h));
  // The keeper's chain: the author's sponsorship and two empty blocks, then blocks whose items'
  // work is false.
  const std::vector<std::string> keeper_signed = texts_of(chain_of(plan));
  // The same blocks, each relinked and signed by an outsider.
  std::vector<std::string> outsider_signed;
  nl::Hash32 prev{};
  for (int h = 1; h <= nl::peer::kMaxBlocksPerReply; ++h) {
    nl::block::Block b = nl::block::make(h, prev, plan[h - 1].first, unworked(h));
    nl::block::sign(b, outsider, nl::Network::kRegtest, genesis_.hash());
    prev = b.hash();
    outsider_signed.push_back(nl::block::to_json(b));
  }
  const std::vector<std::string> honest_chain(keeper_signed.begin(),
                                              keeper_signed.begin() + kHonestHeight);
  auto honest = serving(honest_chain);

  struct Case {
    const char* victim;
    std::vector<std::string> blocks;
    const char* logged;
  };
  const Case cases[] = {
      {"v1", outsider_signed, "not signed by a keeper"},
      {"v2", keeper_signed, "proof of work does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.victim);
    std::size_t bytes = c.blocks.size() + 1;
    for (const auto& b : c.blocks) bytes += b.size();
    ASSERT_LE(bytes, nl::peer::kMaxReplyTextBytes);
    auto lying = serving(c.blocks);
    world_->make_identity(c.victim);
    start_player({lying->address(), honest->address()}, c.victim);
    ASSERT_TRUE(eventually([&] { return node(c.victim).result("get_info")["height"] == 3; },
                           std::chrono::seconds(10)))
        << node(c.victim).stderr_text();
    ASSERT_TRUE(eventually([&] {
      return node(c.victim).stderr_text().find(c.logged) != std::string::npos;
    })) << node(c.victim).stderr_text();
    // Since the node started: opening its identity, parsing the answer, checking signatures and
    // the first bad block's work, where every item's Argon2id would take about a second per
    // thousand.
    const double spent = cpu_seconds(node(c.victim).pid());
    RecordProperty(std::string("cpu_ms_") + c.victim, static_cast<int>(spent * 1000));
    node(c.victim).terminate(SIGTERM);
    if (kSanitized) continue;  // its own instrumented parse alone costs more than the budget
    EXPECT_LT(spent, 0.5) << "CPU seconds spent with "
                          << (nl::peer::kMaxBlocksPerReply - kHonestHeight) * kItemsPerBlock
                          << " items of false work";
  }
}

TEST_F(HostilePeerTest, PeerRequestsAreReadStrictly) {
  start_player({});
  httplib::Client c("127.0.0.1", node("n").listen_port());
  const httplib::Headers named = {{"Nautiline-Genesis", genesis_hex()}};
  struct Case {
    const char* what;
    std::string target;
    bool names_world;
    int status;
  };
  const Case cases[] = {
      {"a hello naming its world", "/peer/v1/hello", true, 200},
      {"a hello with a challenge", "/peer/v1/hello?challenge=" + std::string(64, 'a'), true, 200},
      {"a hello naming no world", "/peer/v1/hello", false, 400},
      {"a challenge that is not 32 bytes", "/peer/v1/hello?challenge=abc", true, 400},
      {"a challenge given twice",
       "/peer/v1/hello?challenge=" + std::string(64, 'a') + "&challenge=" + std::string(64, 'b'),
       true, 400},
      {"blocks from 1", "/peer/v1/blocks?from=1", true, 200},
      {"blocks naming no world", "/peer/v1/blocks?from=1", false, 400},
      {"no from", "/peer/v1/blocks", true, 400},
      {"an empty from", "/peer/v1/blocks?from=", true, 400},
      {"letters after digits", "/peer/v1/blocks?from=1abc", true, 400},
      {"a plus sign", "/peer/v1/blocks?from=%2B1", true, 400},
      {"a minus sign", "/peer/v1/blocks?from=-1", true, 400},
      {"a space", "/peer/v1/blocks?from=%201", true, 400},
      {"from given twice", "/peer/v1/blocks?from=1&from=2", true, 400},
      {"height 0", "/peer/v1/blocks?from=0", true, 400},
      {"beyond any height", "/peer/v1/blocks?from=99999999999999999999", true, 400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const auto res = k.names_world ? c.Get(k.target, named) : c.Get(k.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << res->body;
  }
  const auto unnamed = c.Post("/peer/v1/items", "{}", "application/json");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->status, 400) << unnamed->body;
  // A node that is no keeper proves nothing.
  const auto hello = c.Get("/peer/v1/hello?challenge=" + std::string(64, 'a'), named);
  ASSERT_TRUE(hello);
  EXPECT_FALSE(Json::parse(hello->body).contains("keeper_proof")) << hello->body;
}

// A process stopped (SIGSTOP) for as long as this lives: it holds its sockets and answers nothing,
// as a machine cut off or frozen does. Let go again however the test ends, so that it can stop.
class Frozen {
 public:
  explicit Frozen(NodeProcess& p) : pid_(p.pid()) { kill(pid_, SIGSTOP); }
  ~Frozen() { thaw(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  void thaw() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// How many times `part` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A leader frozen mid-stream, and later the keeper that took over killed: the players' items go to
// both keepers at once, so each fault costs the lease's lapse and a block, not a wait on the lost
// keeper. Nothing acknowledged is lost or stored twice (each item reached both keepers).
TEST_F(WorldTest, ALostLeaderCostsTheStreamOfSubmissionsOnlyTheLeasesLapse) {
  start_world();
  ClientKey key = ClientKey::generate();
  sponsor(node("a"), key);
  const std::string claim_id =
      node("a")
          .result("submit_post", post_params(key, kSpace, "Tide Gate",
                                             claim_body("Tide Gate", 6, 1)))["content_id"]
          .get<std::string>();
  const std::string leader = leader_by_log();
  ASSERT_FALSE(leader.empty()) << "no keeper leads";
  const std::string standby = leader == "k1" ? "k2" : "k1";
  ASSERT_TRUE(eventually([&] {
    return node("b").call("get_content", {{"content_id", claim_id}}).contains("result");
  }));

  std::vector<std::string> acknowledged;
  // Submissions one after another from players A and B, the fault after the third: the longest
  // time from the fault (or an acknowledgement after it) to the next acknowledgement, and the
  // longest a submission took once the first after the fault was acknowledged (another keeper
  // leads by then).
  struct Gaps {
    std::chrono::milliseconds longest{};
    std::chrono::milliseconds after_takeover{};
  };
  const auto gaps = [&](const std::function<void()>& fault) {
    Gaps out;
    Clock::time_point last = Clock::now();
    for (int i = 0, after = 0; after < 5 && i < 30; ++i) {
      if (i == 3) {
        fault();
        last = Clock::now();
        out.longest = {};
      }
      const Json answer =
          node(i % 2 ? "a" : "b").call("submit_reply", reply_params(key, claim_id, move("ebb")));
      if (!answer.contains("result")) {
        ADD_FAILURE() << answer.dump();
        continue;
      }
      acknowledged.push_back(answer["result"]["content_id"].get<std::string>());
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last);
      out.longest = std::max(out.longest, took);
      if (after > 0) out.after_takeover = std::max(out.after_takeover, took);
      last = Clock::now();
      if (i >= 3) ++after;
    }
    return out;
  };
  // The figure to meet is 5 s; the test allows for a loaded machine. Once another keeper leads,
  // a submission never waits on the lost one (a send to it would take 5 s).
  constexpr auto kAllowed = std::chrono::milliseconds(6500);
  constexpr auto kAllowedOnceLed = std::chrono::milliseconds(3500);

  std::optional<Frozen> frozen;
  const Gaps frozen_gaps = gaps([&] { frozen.emplace(*keepers().at(leader)); });
  std::cout << "leader frozen: longest wait for an acknowledgement " << frozen_gaps.longest.count()
            << " ms, longest submission after the takeover " << frozen_gaps.after_takeover.count()
            << " ms\n";
  EXPECT_LE(frozen_gaps.longest, kAllowed);
  EXPECT_LE(frozen_gaps.after_takeover, kAllowedOnceLed);
  ASSERT_NE(keepers().at(standby)->stdout_text().find("leads"), std::string::npos)
      << "the standby keeper never took over";
  frozen->thaw();

  const Gaps killed_gaps = gaps([&] { keepers().at(standby)->terminate(SIGKILL); });
  std::cout << "leader killed: longest wait for an acknowledgement " << killed_gaps.longest.count()
            << " ms, longest submission after the takeover " << killed_gaps.after_takeover.count()
            << " ms\n";
  EXPECT_LE(killed_gaps.longest, kAllowed);
  EXPECT_LE(killed_gaps.after_takeover, kAllowedOnceLed);

  ASSERT_TRUE(eventually([&] {
    const Json replies =
        node("c").result("get_replies", {{"content_id", claim_id}, {"limit", 1000}});
    std::multiset<std::string> have;
    for (const Json& r : replies["replies"]) have.insert(r["content_id"].get<std::string>());
    return std::all_of(acknowledged.begin(), acknowledged.end(),
                       [&](const std::string& id) { return have.count(id) == 1; });
  })) << "an acknowledged move is missing or stored twice";
  const Json replies = node("c").result("get_replies", {{"content_id", claim_id}, {"limit", 1000}});
  std::set<std::string> bodies;
  for (const Json& r : replies["replies"]) {
    EXPECT_TRUE(bodies.insert(r["body"].get<std::string>()).second) << r.dump();
  }
}

// A submission no keeper took names each keeper tried once, and says it was not sent only when
// nothing reached any of them: keepers frozen may have it (and do take it once they go on),
// keepers killed cannot.
TEST_F(WorldTest, ASubmissionNoKeeperTookNamesEachOnceAndIsNotSentOnlyWhenNothingWas) {
  start_world();
  ClientKey key = ClientKey::generate();
  sponsor(node("a"), key);
  const std::string claim_id =
      node("a")
          .result("submit_post", post_params(key, kSpace, "Brackish Run",
                                             claim_body("Brackish Run", -1, 7)))["content_id"]
          .get<std::string>();
  std::vector<std::string> addresses;
  for (const char* k : {"k1", "k2"})
    addresses.push_back("127.0.0.1:" + std::to_string(world_->keeper_port(k)));
  const auto names_each_once = [&](const std::string& message) {
    for (const std::string& a : addresses) EXPECT_EQ(occurrences(message, a), 1u) << message;
  };

  const Json sent = reply_params(key, claim_id, move("into the silence"));
  std::string message;
  {
    Frozen k1(*keepers().at("k1"));
    Frozen k2(*keepers().at("k2"));
    const Json answer = node("a").call("submit_reply", sent);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], -32009);
    message = answer["error"]["message"].get<std::string>();
  }
  names_each_once(message);
  EXPECT_EQ(message.find("was not sent"), std::string::npos) << message;
  EXPECT_NE(message.find("may still land"), std::string::npos) << message;
  // What the frozen keepers had read lands once they go on: it had been sent.
  EXPECT_TRUE(eventually([&] {
    const Json replies = node("a").result("get_replies", {{"content_id", claim_id}});
    return std::any_of(replies["replies"].begin(), replies["replies"].end(),
                       [&](const Json& r) { return r["body"] == sent["body"]; });
  })) << "the item the frozen keepers were sent never landed";

  for (auto& [name, k] : keepers()) k->terminate(SIGKILL);
  const Json answer =
      node("a").call("submit_reply", reply_params(key, claim_id, move("to no one at all")));
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"]["code"], -32009);
  message = answer["error"]["message"].get<std::string>();
  names_each_once(message);
  EXPECT_NE(message.find("was not sent"), std::string::npos) << message;
}

// A keeper that has not caught up with a player refuses a reply to a post the player holds
// ("parent ... not found"): the player never shows that refusal, but has the item taken by another
// keeper, or by the same one once it has caught up. A player that reaches no keeper itself has a
// serving peer pass the item on, and its answer says through whom.
TEST_F(WorldTest, AKeeperBehindIsPassedOverOrAskedAgainAndAPeerRelaysForOneWithoutKeepers) {
  etcd_ = std::make_unique<EtcdCluster>(root_);
  ASSERT_TRUE(etcd_->healthy()) << "etcd did not come up";
  const std::string k1_hex = world_->make_keeper_key("k1");
  const std::string k2_hex = world_->make_keeper_key("k2");
  world_->set_keepers({k1_hex, k2_hex});
  // The second keeper is the test's own, with the real block key.
  const nl::crypto::KeyPair k2 =
      nl::identity::load(base("k2-regtest") / "block_key.enc", kPassword);
  world_->make_identity("k1");
  ASSERT_TRUE(world_->start_keeper("k1", etcd_->endpoints())) << world_->error;
  for (const char* n : {"a", "c"}) {
    world_->make_identity(n);
    start_node(n, std::string(n) == "c" ? std::vector<std::string>{"--serve-peers"}
                                        : std::vector<std::string>{});
  }
  const std::string genesis_hex = world_genesis();
  const nl::Hash32 genesis = *nl::fixed_from_hex<32>(genesis_hex);
  const std::string k1_address = "127.0.0.1:" + std::to_string(world_->keeper_port("k1"));
  const std::string c_address = "127.0.0.1:" + std::to_string(node("c").listen_port());

  ClientKey key = ClientKey::generate();
  sponsor(node("a"), key);
  const std::string claim_id =
      node("a")
          .result("submit_post", post_params(key, kSpace, "Weed Bank",
                                             claim_body("Weed Bank", 2, 2)))["content_id"]
          .get<std::string>();

  // Proves its key, serves no blocks, refuses the first `behind` items it is sent as a keeper
  // behind the chain does, and then passes items on to the first keeper as its own.
  struct Lagging {
    std::atomic<int> asked{0};
    int behind = 0;
  };
  const auto lagging = [&](std::shared_ptr<Lagging> state) {
    const std::uint16_t k1_port = world_->keeper_port("k1");
    return std::make_unique<FakePeer>(
        [&k2, genesis, genesis_hex, k2_hex](const httplib::Request& req, httplib::Response& res) {
          nl::block::Challenge challenge{};
          const auto asked = nl::fixed_from_hex<32>(req.get_param_value("challenge"));
          if (asked) challenge = *asked;
          const Json h = {{"network", "regtest"},
                          {"genesis", genesis_hex},
                          {"height", 0},
                          {"head", ""},
                          {"keeper", k2_hex},
                          {"keeper_proof", nl::to_hex(nl::block::prove_keeper(
                                               k2, challenge, nl::Network::kRegtest, genesis))},
                          {"checkpoint", nullptr},
                          {"equivocation", nullptr}};
          res.set_content(h.dump(), "application/json");
        },
        [](const httplib::Request&, httplib::Response& res) {
          res.set_content("[]", "application/json");
        },
        [state, k1_port, genesis_hex](const httplib::Request& req, httplib::Response& res) {
          if (++state->asked <= state->behind) {
            const Json item = Json::parse(req.body);
            res.status = 400;
            res.set_content(
                Json({{"error", "parent " + item.value("parent_id", std::string()) + " not found"},
                      {"code", 1}})
                    .dump(),
                "application/json");
            return;
          }
          httplib::Client keeper("127.0.0.1", k1_port);
          const auto passed = keeper.Post("/peer/v1/items", {{"Nautiline-Genesis", genesis_hex}},
                                          req.body, "application/json");
          res.status = passed ? passed->status : 503;
          res.set_content(passed ? passed->body : "{}", "application/json");
        });
  };
  // A player dialling only `peers`, holding the post, its peers' hellos heard.
  const auto player = [&](const std::string& name, const std::vector<std::string>& peers) {
    std::vector<std::string> args = world_->world_args();
    for (const std::string& p : peers) args.insert(args.end(), {"--connect", p});
    world_->make_identity(name);
    auto p = std::make_unique<NodeProcess>(base(name), kPassword, true, args);
    EXPECT_TRUE(p->ready()) << p->stderr_text();
    NodeProcess& n = *p;
    world_->nodes()[name] = std::move(p);
    EXPECT_TRUE(eventually([&] {
      return n.call("get_content", {{"content_id", claim_id}}).contains("result");
    })) << name
        << " never got the post";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every hello answered
    return &n;
  };
  const std::uint16_t nobody = free_port();
  struct Case {
    const char* what;
    int behind;  // refusals before the lagging keeper has caught up
    bool lagging_first;
    std::vector<std::string> others;
    int asked_at_least;
    std::string relayed_through;
  };
  const std::vector<Case> cases = {
      {"another keeper takes it", std::numeric_limits<int>::max(), true, {k1_address}, 1, ""},
      {"the keeper once caught up", 2, true, {c_address}, 3, ""},
      {"no keeper reached: a serving peer",
       0,
       false,
       {"127.0.0.1:" + std::to_string(nobody), c_address},
       0,
       c_address},
  };
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto state = std::make_shared<Lagging>();
    state->behind = k.behind;
    const auto keeper = lagging(state);
    std::vector<std::string> peers = k.others;
    if (k.lagging_first) peers.insert(peers.begin(), keeper->address());
    NodeProcess* p = player("p" + std::to_string(index++), peers);
    const Json answer =
        p->call("submit_reply", reply_params(key, claim_id, move("a reply to what is here")));
    ASSERT_TRUE(answer.contains("result")) << answer.dump() << p->stderr_text();
    EXPECT_GE(state->asked.load(), k.asked_at_least);
    if (k.relayed_through.empty()) {
      EXPECT_FALSE(answer["result"].contains("relayed_through")) << answer.dump();
    } else {
      EXPECT_EQ(answer["result"]["relayed_through"], k.relayed_through) << answer.dump();
    }
  }
}

}  // namespace
