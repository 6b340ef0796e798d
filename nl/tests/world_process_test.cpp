// One world across machines, on loopback: three etcd members, two keepers and three player
// nodes as real processes in temporary folders, talked to over real HTTP. Hostile peers are the
// test's own HTTP servers, serving blocks it signs itself.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "block.hpp"
#include "client_support.hpp"
#include "crypto.hpp"
#include "genesis.hpp"
#include "identity_store.hpp"
#include "world_support.hpp"

namespace {

using namespace nltest;
using Clock = std::chrono::steady_clock;

const std::string kSpace = SKARROW_SPACE;
const std::string kPassword = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kApproveDelayMs = 200;

// A fake peer: the test decides every answer.
class FakePeer {
 public:
  using Route = std::function<void(const httplib::Request&, httplib::Response&)>;
  FakePeer(Route hello, Route blocks) {
    server_.Get("/peer/v1/hello", hello);
    server_.Get("/peer/v1/blocks", blocks);
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakePeer() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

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
    ASSERT_GE(sodium_init(), 0);
    nl::crypto::init();
    root_ = make_temp_dir();
    world_.emplace(root_, kPassword, kApproveDelayMs);
  }
  void TearDown() override {
    world_->stop_all();
    etcd_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  fs::path base(const std::string& name) const { return world_->base(name); }

  // etcd, two keepers and three player nodes A, B, C; C serves peers so the test can read its
  // blocks.
  void start_world() {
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

  void start_node(const std::string& name, std::vector<std::string> extra = {},
                  std::uint16_t port = 0) {
    ASSERT_TRUE(world_->start_node(name, std::move(extra), port)) << world_->error;
  }

  NodeProcess& node(const std::string& name) { return world_->node(name); }
  std::map<std::string, std::unique_ptr<NodeProcess>>& keepers() { return world_->keepers(); }

  static Json genesis_offer(NodeProcess& n) {
    const Json offers = n.result("list_sponsorship_offers");
    for (const Json& o : offers["offers"]) {
      if (o["sponsor_pubkey"] == GAME_SPONSOR) return o;
    }
    ADD_FAILURE() << "no offer of the game sponsor";
    return Json::object();
  }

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

  static std::string move(const std::string& text) {
    return text + " #" + std::to_string(now_millis()) + "~";
  }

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

  // The same author, content and timestamp under fresh work is a replay, on any node.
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
    const Json refused = node(n).call("submit_reply", remined);
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"]["code"], -32006) << refused.dump();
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

  // Which keeper leads is in its log.
  std::string leader;
  ASSERT_TRUE(eventually([&] {
    for (auto& [name, k] : keepers()) {
      if (k->stdout_text().find("leads") != std::string::npos) leader = name;
    }
    return !leader.empty();
  }));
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
  const std::vector<Json> kept = served_blocks(world_->keeper_port(standby));
  ASSERT_TRUE(
      eventually([&] { return served_blocks(node("c").listen_port()).size() >= kept.size(); }));
  const std::vector<Json> synced = served_blocks(node("c").listen_port());
  ASSERT_GE(kept.size(), 4u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].dump(), synced[i].dump()) << "height " << i + 1;
  }
}

TEST_F(WorldTest, AStoppedNodeCatchesUp) {
  start_world();
  const std::uint16_t c_port = node("c").listen_port();
  node("c").terminate(SIGTERM);
  ClientKey key = ClientKey::generate();
  sponsor(node("a"), key);
  const Json post = node("a").result(
      "submit_post", post_params(key, kSpace, "Silt Reach", claim_body("Silt Reach", 0, 5)));
  start_node("c", {"--serve-peers"}, c_port);
  ASSERT_TRUE(eventually([&] {
    return node("c").result("get_info")["height"] == node("a").result("get_info")["height"];
  }));
  EXPECT_EQ(node("c").result("get_content", {{"content_id", post["content_id"]}})["created_at"],
            post["created_at"]);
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
  world_->set_keepers({world_->make_keeper_key("k1"), world_->make_keeper_key("k2")});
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
  void SetUp() override {
    WorldTest::SetUp();
    keeper_hex_ = world_->make_keeper_key("k1");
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
    nl::block::Block b =
        nl::block::make(height, prev, time ? time : now_millis(), std::move(items));
    nl::block::sign(b, key, nl::Network::kRegtest, genesis_.hash());
    return nl::block::to_json(b);
  }

  // A peer that says it has `blocks` and serves them.
  // `hello` replaces members of its hello.
  std::unique_ptr<FakePeer> serving(std::vector<std::string> blocks, std::string genesis = "",
                                    Json hello_members = Json::object()) {
    if (genesis.empty()) genesis = genesis_hex();
    auto hello = [blocks, genesis, hello_members](const httplib::Request&, httplib::Response& res) {
      Json h = {{"network", "regtest"}, {"genesis", genesis}, {"height", blocks.size()},
                {"head", ""},           {"keeper", nullptr},  {"equivocation", nullptr}};
      h.update(hello_members);
      res.set_content(h.dump(), "application/json");
    };
    auto list = [blocks](const httplib::Request& req, httplib::Response& res) {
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
    for (const Json& b : served_blocks(node(name).listen_port()))
      out.push_back(nl::to_hex(nl::block::from_json(b.dump()).hash()));
    return out;
  }
  static std::vector<std::string> hashes_of(const std::vector<nl::block::Block>& chain) {
    std::vector<std::string> out;
    for (const auto& b : chain) out.push_back(nl::to_hex(b.hash()));
    return out;
  }

  static nl::block::Item item(Json params, const char* type) {
    params["type"] = type;
    return nl::block::item_from_json(params.dump());
  }

  // A reply item with a real proof of work but a signature by nobody.
  static nl::block::Item forged_action() {
    ClientKey key = ClientKey::generate();
    Json p = reply_params(key, "sha256:" + std::string(64, '1'), "harvest #1~");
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
  const std::vector<Case> cases = {
      {"signed by a non-keeper", {block(1, nl::Hash32{}, {}, outsider)}, ""},
      {"one invalid action", {block(1, nl::Hash32{}, {forged_action()}, *keeper_)}, ""},
      {"a height gap", {"{}", block(2, nl::Hash32{}, {}, *keeper_)}, ""},
      {"another genesis", {good}, std::string(64, 'e')},
      {"more than ten minutes ahead",
       {block(1, nl::Hash32{}, {}, *keeper_, now_millis() + 3'600'000)},
       ""},
  };
  std::vector<std::unique_ptr<FakePeer>> peers;
  std::vector<std::string> addresses;
  for (const Case& c : cases) {
    peers.push_back(serving(c.blocks, c.genesis));
    addresses.push_back(peers.back()->address());
  }
  start_player(addresses);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(node("n").result("get_info")["height"], 0) << node("n").stderr_text();
  const std::string err = node("n").stderr_text();
  EXPECT_NE(err.find("not signed by a keeper"), std::string::npos) << err;
  EXPECT_NE(err.find("another genesis"), std::string::npos) << err;
  EXPECT_NE(err.find("ahead"), std::string::npos) << err;

  // An honest peer still gets through.
  auto honest = serving({good});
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

// A node remembers the proofs of work it has checked. A copy of one action's proof-of-work hash
// on another action (its own content, validly signed) must be checked afresh, not taken as
// remembered.
TEST_F(HostilePeerTest, ACopiedProofOfWorkHashIsCheckedForItsOwnAction) {
  const ClientKey author = ClientKey::generate();
  const std::int64_t t0 = now_millis() - 5000;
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
  ASSERT_EQ(first["error"]["code"], -32009) << first.dump();

  Json copy = original;
  copy["title"] = "Not mine";
  copy["signature"] =
      action_signature(author, sha256("Not mine\n\n" + copy["body"].get<std::string>()),
                       copy["timestamp"].get<std::uint64_t>());
  const Json second = node("n").call("submit_post", copy);
  ASSERT_TRUE(second.contains("error")) << second.dump();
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
  const httplib::Headers headers = {{"Nautiline-Genesis", genesis_hex()}};

  // A body over the peer limit is refused on its announced length, before it is read.
  const RawExchange big = raw_http(port,
                                   "POST /peer/v1/items HTTP/1.1\r\nHost: x\r\n"
                                   "Content-Length: 3145728\r\n\r\n",
                                   std::chrono::seconds(5));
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
  for (int i = 0; i < 50; ++i) {
    const auto next = c.Post("/peer/v1/items", headers, fake.dump(), "application/json");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 403);
  }
  // The player's own node keeps answering, and nothing was stored.
  EXPECT_EQ(node("n").result("get_info")["height"], 0);
  EXPECT_EQ(node("n").result("get_info")["replies"], 0);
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
  const auto hello = c.Get("/peer/v1/hello");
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
  const std::vector<std::string> common = {
      "--regtest", "keeper",      "start",  "--data-dir",        base("k1").string(),
      "--listen",  "127.0.0.1:1", "--etcd", "http://127.0.0.1:1"};
  // A block key that is not in the keeper set.
  const fs::path others = root_ / "others.json";
  std::ofstream(others) << Json{{"keepers", {std::string(64, 'a')}}}.dump();
  std::vector<std::string> args = common;
  args.insert(args.end(), {"--keepers", others.string()});
  RunResult outsider = run_nl(args, kPassword);
  EXPECT_EQ(outsider.exit_code, 1);
  EXPECT_NE(outsider.err.find("not one of the genesis's keepers"), std::string::npos)
      << outsider.err;

  RunResult no_set = run_nl(common, kPassword);
  EXPECT_EQ(no_set.exit_code, 2);
  EXPECT_NE(no_set.err.find("keeper set"), std::string::npos) << no_set.err;

  const fs::path bad = root_ / "bad.json";
  std::ofstream(bad) << R"({"keepers": ["xyz"]})";
  args = common;
  args.insert(args.end(), {"--keepers", bad.string()});
  RunResult malformed = run_nl(args, kPassword);
  EXPECT_EQ(malformed.exit_code, 2);
  EXPECT_NE(malformed.err.find("64 hexadecimal digits"), std::string::npos) << malformed.err;
}

}  // namespace
