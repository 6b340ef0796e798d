// etcd's data stays bounded in a world on loopback: three etcd members, keepers and a player node
// as real processes. Blocks leave etcd below the height a majority of keepers has mirrored, so a
// keeper that is down stops nothing; back below the pruned height, it catches up from the other
// keepers' peer ports and then mirrors and leads. Written block after block, etcd's database
// levels off once compacted and defragmented; one that fills its quota is logged loudly.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "chain/genesis.hpp"
#include "crypto/crypto.hpp"
#include "keeper/etcd_client.hpp"
#include "keeper/keeper.hpp"
#include "world_support.hpp"

namespace {

using namespace nltest;

const std::string kSpace = SKARROW_SPACE;
const std::string kPassword = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kApproveDelayMs = 200;
// Small, so that a test prunes within seconds: blocks kept below the majority's mirrored height,
// and the leader prunes at every multiple of a tenth of it (here every block).
constexpr std::int64_t kKeepBlocks = 8;

class EtcdBoundsTest : public ::testing::Test {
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

  // Three etcd members (given `etcd_flags`), keepers k1…kN and a player node "a" dialling them.
  void start_world(int keepers, const std::vector<std::string>& etcd_flags = {}) {
    etcd_ = std::make_unique<EtcdCluster>(root_, 3, etcd_flags);
    ASSERT_TRUE(etcd_->healthy()) << "etcd did not come up";
    std::vector<std::string> keys;
    for (int i = 1; i <= keepers; ++i) {
      names_.push_back("k" + std::to_string(i));
      keys.push_back(world_->make_keeper_key(names_.back()));
      keeper_keys_[names_.back()] = keys.back();
    }
    world_->set_keepers(keys);
    for (const std::string& k : names_) {
      world_->make_identity(k);
      start_keeper(k);
    }
    world_->make_identity("a");
    ASSERT_TRUE(world_->start_node("a")) << world_->error;
    etcd_client_.emplace(split_endpoints(etcd_->endpoints()));
    const nl::genesis::Genesis g =
        nl::genesis::make(nl::Network::kRegtest, kSpace, GAME_SPONSOR,
                          nl::genesis::read_keepers_file(world_->keepers_file()), kApproveDelayMs);
    keys_.prefix = nl::world_prefix(nl::Network::kRegtest, g.hash());
    genesis_ = nl::to_hex(g.hash());
    sponsor_and_claim();
  }

  void start_keeper(const std::string& name, std::uint16_t port = 0,
                    std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--etcd-keep-blocks", std::to_string(kKeepBlocks)});
    ASSERT_TRUE(world_->start_keeper(name, etcd_->endpoints(), port, extra)) << world_->error;
  }

  NodeProcess& node() { return world_->node("a"); }
  NodeProcess& keeper(const std::string& name) { return world_->keeper(name); }
  static std::int64_t height(NodeProcess& n) {
    return n.result("get_info")["height"].get<std::int64_t>();
  }

  // A sponsored author and a claim of land that the test's moves reply to.
  void sponsor_and_claim() {
    key_ = ClientKey::generate();
    const Json offers = node().result("list_sponsorship_offers");
    Json offer;
    for (const Json& o : offers["offers"]) {
      if (o["sponsor_pubkey"] == GAME_SPONSOR) offer = o;
    }
    ASSERT_FALSE(offer.is_null()) << "no offer of the game sponsor";
    node().result("claim_sponsorship_offer",
                  claim_params(key_, offer["offer_id"].get<std::string>(),
                               offer["requirements"]["min_pow_difficulty"].get<int>()));
    ASSERT_TRUE(eventually([&] {
      return node().result("get_sponsorship_status",
                           {{"identity", key_.pk_hex()}})["has_sponsorship"] == true;
    })) << "no block approved the claim";
    claim_id_ =
        node()
            .result("submit_post", post_params(key_, kSpace, "Tern Flats",
                                               claim_body("Tern Flats", 6, -1)))["content_id"]
            .get<std::string>();
  }

  // `count` moves, each acknowledged (in a committed block) before the next is sent: one block
  // each. `bytes` of text make each one's block as large.
  void write_blocks(int count, std::size_t bytes = 64) {
    std::atomic<int> made{0};
    const std::vector<Json> moves = mine_many(static_cast<std::size_t>(count), [&] {
      return reply_params(key_, claim_id_,
                          "move " + std::to_string(made++) + " " + std::string(bytes, 'w') + " #" +
                              std::to_string(now_millis()) + "~");
    });
    for (const Json& move : moves) {
      const Json answer = node().call("submit_reply", move);
      ASSERT_TRUE(answer.contains("result")) << answer.dump();
    }
  }

  // Block keys in etcd, and the lowest height among them (0: none).
  std::int64_t blocks_in_etcd() {
    const std::string from = keys_.blocks();
    return etcd_client_->range(from, nl::etcd::prefix_end(from), 0, false, true).count;
  }
  std::int64_t oldest_in_etcd() {
    const std::string from = keys_.blocks();
    const nl::etcd::Range r = etcd_client_->range(from, nl::etcd::prefix_end(from), 1);
    return r.kvs.empty() ? 0 : std::stoll(r.kvs.front().key.substr(from.size()));
  }
  std::int64_t etcd_head() {
    const auto head = etcd_client_->get(keys_.head());
    return head ? std::stoll(head->value.substr(0, head->value.find(':'))) : 0;
  }

  fs::path root_;
  std::optional<World> world_;
  std::unique_ptr<EtcdCluster> etcd_;
  std::optional<nl::etcd::Client> etcd_client_;
  nl::KeeperKeys keys_;
  std::vector<std::string> names_;
  std::map<std::string, std::string> keeper_keys_;  // each keeper's block key
  ClientKey key_;
  std::string claim_id_;
  std::string genesis_;  // the world's genesis hash, in hex
};

TEST_F(EtcdBoundsTest, AKeeperDownStopsNoPruningAndBackBelowItCatchesUpFromPeersThenLeads) {
  start_world(3);
  // Pruning waits for nothing but a majority: with k3 stopped, k1 and k2 are one.
  ASSERT_TRUE(eventually([&] { return height(keeper("k3")) == height(node()); }));
  const std::int64_t k3_height = height(keeper("k3"));
  const std::uint16_t k3_port = world_->keeper_port("k3");
  keeper("k3").terminate(SIGTERM);
  constexpr int kWhileDown = 40;
  write_blocks(kWhileDown);
  const std::int64_t head = etcd_head();
  ASSERT_GE(head, k3_height + kWhileDown);
  // The margin below the majority's mirrored height, the blocks between that height and the
  // head (a standby's mark trails the leader's by a block or two) and the head's own prune,
  // which may still be under way when its block is acknowledged.
  constexpr std::int64_t kTrail = 4;
  EXPECT_TRUE(eventually([&] { return blocks_in_etcd() <= kKeepBlocks + kTrail; }))
      << blocks_in_etcd() << " blocks in etcd";
  EXPECT_GT(oldest_in_etcd(), k3_height + 1) << "k3's next block should have been pruned";

  // Back below etcd's oldest block: the blocks in between come from peers, each verified in
  // full, and then k3 mirrors etcd again. The first peer it is given changed the first block it
  // will be asked for after its keeper signed it: it is passed over for k1's and k2's ports.
  std::vector<Json> served = served_blocks(world_->keeper_port("k1"), genesis_);
  ASSERT_GT(served.size(), static_cast<std::size_t>(k3_height));
  Json& changed = served[static_cast<std::size_t>(k3_height)];
  changed["time"] = changed["time"].get<std::int64_t>() + 1;
  FakePeer liar([](const httplib::Request&, httplib::Response& res) { res.status = 404; },
                [&served](const httplib::Request& req, httplib::Response& res) {
                  const std::size_t from = std::stoul(req.get_param_value("from"));
                  Json list = Json::array();
                  for (std::size_t h = from; h <= served.size() && list.size() < 64; ++h)
                    list.push_back(served[h - 1]);
                  res.set_content(list.dump(), "application/json");
                });
  start_keeper("k3", k3_port, {"--connect", liar.address()});
  ASSERT_TRUE(eventually([&] { return height(keeper("k3")) >= head; }))
      << keeper("k3").stderr_text();
  ASSERT_TRUE(eventually([&] {
    return keeper("k3").stdout_text().find("mirroring etcd again") != std::string::npos;
  }));
  EXPECT_NE(keeper("k3").stderr_text().find("below etcd's oldest block"), std::string::npos);
  EXPECT_NE(
      keeper("k3").stderr_text().find("catching up from " + liar.address() + ": block " +
                                      std::to_string(k3_height + 1) + " is not signed by a keeper"),
      std::string::npos)
      << keeper("k3").stderr_text();
  const std::string log = keeper("k3").stdout_text();
  std::smatch took;
  ASSERT_TRUE(std::regex_search(
      log, took, std::regex("caught up ([0-9]+) block\\(s\\) from peers in ([0-9]+) ms")))
      << log;
  std::cout << "k3 caught up " << took[1] << " blocks from peers in " << took[2] << " ms\n";
  EXPECT_GE(std::stoll(took[1]), oldest_in_etcd() - 1 - k3_height);
  // Its mirrored height is in etcd again, counting towards the majority.
  ASSERT_TRUE(eventually([&] {
    const auto mark = etcd_client_->get(keys_.mirrored() + keeper_keys_.at("k3"));
    return mark && std::stoll(mark->value) >= head;
  }));

  // And it can lead: with k1 and k2 gone, k3 takes the lead and the world goes on.
  keeper("k1").terminate(SIGTERM);
  keeper("k2").terminate(SIGTERM);
  write_blocks(1);
  EXPECT_NE(keeper("k3").stdout_text().find("leads"), std::string::npos);
  EXPECT_NE(keeper("k3").stdout_text().find("committed block"), std::string::npos);

  // Alone it is no majority: etcd keeps only twice the margin all the same, and says why.
  write_blocks(3 * kKeepBlocks);
  EXPECT_TRUE(eventually([&] { return blocks_in_etcd() <= 2 * kKeepBlocks + 1; }))
      << blocks_in_etcd() << " blocks in etcd";
  EXPECT_NE(keeper("k3").stderr_text().find("KEEPERS BEHIND"), std::string::npos);
}

TEST_F(EtcdBoundsTest, WrittenBlockAfterBlockEtcdsDatabaseLevelsOff) {
  start_world(1);
  // Rounds of blocks of about 4 KiB; after each, etcd's history is compacted and every member
  // defragmented, as the members' settings and timers do, and the largest database measured.
  constexpr int kRounds = 4;
  constexpr int kBlocksPerRound = 30;
  constexpr std::size_t kMoveBytes = 4096;
  std::vector<std::int64_t> sizes;
  for (int round = 0; round < kRounds; ++round) {
    write_blocks(kBlocksPerRound, kMoveBytes);
    const std::vector<std::int64_t> members = etcd_->compact_and_defragment();
    ASSERT_EQ(members.size(), 3u) << "a member did not compact, defragment or answer";
    sizes.push_back(*std::max_element(members.begin(), members.end()));
  }
  std::string seen;
  for (const std::int64_t s : sizes) seen += std::to_string(s) + " ";
  std::cout << "etcd's database after each round of " << kBlocksPerRound << " blocks: " << seen
            << "bytes\n";
  // What the later rounds wrote is several times what the database may grow by: had blocks
  // stayed in etcd it would have grown by a round's blocks each time.
  constexpr std::int64_t kSlack = 32 * 1024;
  const std::int64_t round_bytes = kBlocksPerRound * static_cast<std::int64_t>(kMoveBytes);
  ASSERT_GE(round_bytes, 2 * kSlack);
  for (int round = 1; round < kRounds; ++round) {
    EXPECT_LE(sizes[round], sizes[0] + kSlack) << "round " << round << ": " << seen;
  }
  EXPECT_TRUE(eventually([&] { return blocks_in_etcd() <= kKeepBlocks + 2; }))
      << blocks_in_etcd() << " blocks in etcd";
}

// The members' alarms through the gateway: raised ones, and each disarmed.
Json alarms(const std::string& endpoint) {
  httplib::Client c(endpoint);
  auto res = c.Post("/v3/maintenance/alarm", R"({"action":"GET"})", "application/json");
  return res && res->status == 200 ? Json::parse(res->body) : Json::object();
}

TEST_F(EtcdBoundsTest, AFullEtcdIsLoggedLoudlyAndBlocksGoOnOnceItIsCleared) {
  // A quota small enough to fill in a few writes.
  start_world(1, {"--quota-backend-bytes", std::to_string(4 * 1024 * 1024)});
  const std::string junk = "/junk/";
  const std::string value(256 * 1024, 'j');
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    try {
      etcd_client_->put(junk + std::to_string(i), value);
    } catch (const nl::etcd::Unavailable&) {
      // A member out of space may answer a large write before it has read it all.
      full = true;
    }
  }
  ASSERT_TRUE(full) << "etcd took 16 MiB under a quota of 4";
  // (etcd's gateway ends the answer with a trailer that this HTTP client cannot read: the keeper
  // learns why from the alarm it checks.)
  EXPECT_THROW(etcd_client_->put(junk + "small", "j"), nl::etcd::Unavailable);
  ASSERT_TRUE(eventually(
      [&] { return keeper("k1").stderr_text().find("ETCD ALARM NOSPACE") != std::string::npos; },
      std::chrono::seconds(10)))
      << keeper("k1").stderr_text();
  const Json refused = node().call("submit_reply", reply_params(key_, claim_id_, "while full #1~"));
  EXPECT_FALSE(refused.contains("result")) << refused.dump();

  // The operator's way out: delete, compact, defragment, disarm.
  etcd_client_->remove(junk, nl::etcd::prefix_end(junk));
  ASSERT_EQ(etcd_->compact_and_defragment().size(), 3u);
  for (const std::string& endpoint : split_endpoints(etcd_->endpoints())) {
    for (const Json& a : alarms(endpoint).value("alarms", Json::array())) {
      httplib::Client c(endpoint);
      const Json off = {
          {"action", "DEACTIVATE"}, {"memberID", a["memberID"]}, {"alarm", "NOSPACE"}};
      c.Post("/v3/maintenance/alarm", off.dump(), "application/json");
    }
  }
  ASSERT_TRUE(eventually(
      [&] { return keeper("k1").stdout_text().find("alarms are cleared") != std::string::npos; }));
  write_blocks(1);
}

}  // namespace
