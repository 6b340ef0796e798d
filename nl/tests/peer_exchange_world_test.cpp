// Serving peers passing blocks on, on loopback: three etcd members, two keepers, serving and
// desktop nodes on addresses of their own (127.0.x.y), and peers of the test's own that withhold
// blocks or hand out addresses by the thousand.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/genesis.hpp"
#include "client_support.hpp"
#include "crypto/crypto.hpp"
#include "net/peer_book.hpp"
#include "net/peer_exchange.hpp"
#include "world_support.hpp"

namespace {

using namespace nltest;
using Clock = std::chrono::steady_clock;

const std::string kSpace = SKARROW_SPACE;
const std::string kPassword = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kApproveDelayMs = 200;
// --connect peers a node is given, and what else it may hold open: its learned peers, a
// relayed item's or a look at a peer outside its set.
constexpr int kMostOutbound = 3 + static_cast<int>(nl::peer::kOutboundPeers) + 2;

class PeerExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    nl::crypto::init();
    root_ = make_temp_dir();
    world_.emplace(root_, kPassword, kApproveDelayMs);
  }
  void TearDown() override {
    nodes_.clear();
    world_->stop_all();
    etcd_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  void start_keepers() {
    etcd_ = std::make_unique<EtcdCluster>(root_);
    ASSERT_TRUE(etcd_->healthy()) << "etcd did not come up";
    world_->set_keepers({world_->make_keeper_key("k1"), world_->make_keeper_key("k2")});
    for (const char* k : {"k1", "k2"}) {
      world_->make_identity(k);
      ASSERT_TRUE(world_->start_keeper(k, etcd_->endpoints())) << world_->error;
    }
  }
  std::string keeper(const std::string& name) const {
    return "127.0.0.1:" + std::to_string(world_->keeper_port(name));
  }

  // A node on `host` that dials only `connect`, from that address.
  NodeProcess& start_at(const std::string& name, const std::string& host,
                        const std::vector<std::string>& connect, bool serving) {
    world_->make_identity(name);
    std::vector<std::string> args = world_->world_args();
    for (const std::string& c : connect) {
      args.push_back("--connect");
      args.push_back(c);
    }
    args.insert(args.end(), {"--dial-from", host});
    if (serving) args.push_back("--serve-peers");
    auto n = std::make_unique<NodeProcess>(world_->base(name), kPassword, true, args, "node", host);
    EXPECT_TRUE(n->ready()) << name << ": " << n->stderr_text();
    hosts_[name] = host;
    return *(nodes_[name] = std::move(n));
  }
  std::string address_of(const std::string& name) {
    return hosts_.at(name) + ":" + std::to_string(nodes_.at(name)->listen_port());
  }

  std::string genesis() const {
    return nl::to_hex(nl::genesis::make(nl::Network::kRegtest, kSpace, GAME_SPONSOR,
                                        nl::genesis::read_keepers_file(world_->keepers_file()),
                                        kApproveDelayMs)
                          .hash());
  }

  // The addresses a serving peer hands out.
  std::set<std::string> listed(const std::string& address) {
    const auto colon = address.rfind(':');
    httplib::Client c(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
    c.set_connection_timeout(std::chrono::seconds(2));
    c.set_read_timeout(std::chrono::seconds(2));
    const auto res = c.Get("/peer/v1/peers", {{"Nautiline-Genesis", genesis()}});
    if (!res || res->status != 200) return {};
    const auto peers = nl::peer::read_peers(res->body, nl::Network::kRegtest);
    return peers ? std::set<std::string>(peers->begin(), peers->end()) : std::set<std::string>{};
  }

  static std::int64_t height(NodeProcess& n) {
    return n.result("get_info")["height"].get<std::int64_t>();
  }

  static void sponsor(NodeProcess& n, const ClientKey& key) {
    const Json offers = n.result("list_sponsorship_offers");
    Json offer;
    for (const Json& o : offers["offers"]) {
      if (o["sponsor_pubkey"] == GAME_SPONSOR) offer = o;
    }
    ASSERT_TRUE(offer.is_object()) << "no offer of the game sponsor";
    n.result("claim_sponsorship_offer",
             claim_params(key, offer["offer_id"].get<std::string>(),
                          offer["requirements"]["min_pow_difficulty"].get<int>()));
    ASSERT_TRUE(eventually([&] {
      return n.result("get_sponsorship_status", {{"identity", key.pk_hex()}})["has_sponsorship"] ==
             true;
    })) << "no block approved the claim";
  }

  // A post acknowledged on `n` (asked again while the keepers change leaders): its block height.
  static std::int64_t post(NodeProcess& n, const ClientKey& key, const std::string& title) {
    const Json params = post_params(key, kSpace, title, claim_body(title, 1, 1));
    Json reply;
    eventually(
        [&] {
          reply = n.call("submit_post", params);
          return reply.contains("result");
        },
        std::chrono::seconds(40));
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.contains("result") ? reply["result"]["block_height"].get<std::int64_t>() : -1;
  }

  fs::path root_;
  std::optional<World> world_;
  std::unique_ptr<EtcdCluster> etcd_;
  std::map<std::string, std::unique_ptr<NodeProcess>> nodes_;
  std::map<std::string, std::string> hosts_;
};

// A desktop told of one keeper learns the serving peers from it, syncs from them, leaves the
// keeper be, and keeps up once that keeper is gone. Keepers list serving peers only, never a
// desktop.
TEST_F(PeerExchangeTest, ANodeThatKnewOnlyAKeeperFindsServingPeersAndOutlivesIt) {
  start_keepers();
  const std::vector<std::string> both = {keeper("k1"), keeper("k2")};
  start_at("s1", "127.0.11.1", both, true);
  start_at("s2", "127.0.12.1", both, true);
  start_at("d", "127.0.14.1", both, false);
  ASSERT_TRUE(eventually([&] {
    const auto l = listed(keeper("k1"));
    return l.contains(address_of("s1")) && l.contains(address_of("s2"));
  })) << "the keeper never listed the serving peers";

  NodeProcess& v = start_at("v", "127.0.13.1", {keeper("k1")}, false);
  ASSERT_TRUE(eventually([&] {
    return sockets_from("127.0.13.1", nodes_["s1"]->listen_port()) >= 1 &&
           sockets_from("127.0.13.1", nodes_["s2"]->listen_port()) >= 1;
  })) << "the node never dialled the serving peers";
  // With two serving peers in step it holds no request at the keeper: its connection there goes
  // idle and is closed.
  EXPECT_TRUE(eventually([&] { return sockets_from("127.0.13.1", world_->keeper_port("k1")) == 0; },
                         std::chrono::seconds(25)))
      << "the node still holds requests at the keeper";

  ClientKey key = ClientKey::generate();
  sponsor(*nodes_["s1"], key);
  world_->keepers().erase("k1");
  const std::int64_t after = post(*nodes_["s1"], key, "Kelp Reach");
  ASSERT_GT(after, 0);
  EXPECT_TRUE(eventually([&] { return height(v) >= after; }))
      << "the node stopped syncing with its keeper";
  for (const std::string& a : listed(keeper("k2"))) {
    EXPECT_NE(a.substr(0, a.rfind(':')), "127.0.14.1") << "a desktop's address was handed out";
    EXPECT_NE(a.substr(0, a.rfind(':')), "127.0.13.1") << "a desktop's address was handed out";
  }
}

// Peers that keep answering but withhold every block after one height, filling the node's set:
// a keeper's newer signed header, seen when the world has been still for an idle beat, sends the
// node to other peers, and it has the new block within a bound.
TEST_F(PeerExchangeTest, PeersThatWithholdBlocksAreNoticedAndLeft) {
  constexpr auto kBound = std::chrono::seconds(35);  // three seeds' looks, a beat apart, and more
  start_keepers();
  world_->make_identity("n");
  ASSERT_TRUE(world_->start_node("n")) << world_->error;
  NodeProcess& n = world_->node("n");
  ClientKey key = ClientKey::generate();
  sponsor(n, key);
  const std::int64_t h0 = height(n);
  const std::vector<Json> blocks = served_blocks(world_->keeper_port("k1"), genesis());
  ASSERT_EQ(static_cast<std::int64_t>(blocks.size()), h0);
  std::string stale_hello;
  {
    httplib::Client c("127.0.0.1", world_->keeper_port("k1"));
    const auto res = c.Get("/peer/v1/hello", {{"Nautiline-Genesis", genesis()}});
    ASSERT_TRUE(res && res->status == 200);
    Json h = Json::parse(res->body);
    ASSERT_EQ(h["height"], h0);
    h["keeper"] = nullptr;  // an ordinary peer, as far as it says
    stale_hello = h.dump();
  }
  // Four withholders on four /24s, each listing all of them.
  struct Count {
    std::mutex mutex;
    std::set<std::string> held_from;  // withholders asked for the block they keep back
  };
  auto count = std::make_shared<Count>();
  std::vector<std::string> addresses;
  std::vector<std::unique_ptr<FakePeer>> withholders;
  auto listed_json = std::make_shared<std::string>();
  for (int i = 0; i < 4; ++i) {
    const std::string host = "127.0." + std::to_string(21 + i) + ".1";
    withholders.push_back(std::make_unique<FakePeer>(
        host,
        [stale_hello](const httplib::Request&, httplib::Response& res) {
          res.set_content(stale_hello, "application/json");
        },
        [blocks, h0, host, count](const httplib::Request& req, httplib::Response& res) {
          const std::int64_t from = std::stoll(req.get_param_value("from"));
          Json out = Json::array();
          for (std::int64_t h = from; h <= h0; ++h) out.push_back(blocks[h - 1]);
          if (from > h0) {
            {
              std::lock_guard lock(count->mutex);
              count->held_from.insert(host);
            }
            // Held a while, as an honest peer holds a request, and then nothing.
            std::this_thread::sleep_for(std::chrono::seconds(2));
          }
          res.set_content(out.dump(), "application/json");
        },
        [listed_json, count](const httplib::Request&, httplib::Response& res) {
          std::lock_guard lock(count->mutex);
          res.set_content(*listed_json, "application/json");
        }));
    addresses.push_back(withholders.back()->address());
  }
  {
    // Read by the fake peers' threads, which see no other order with this one.
    std::lock_guard lock(count->mutex);
    *listed_json = nl::peer::peers_json(addresses);
  }

  NodeProcess& v = start_at("v", "127.0.20.1", {keeper("k1"), keeper("k2"), addresses[0]}, false);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(count->mutex);
    return height(v) == h0 && count->held_from.size() >= 3;
  })) << "the node never settled on the withholders";
  ASSERT_TRUE(eventually(
      [&] {
        return sockets_from("127.0.20.1", world_->keeper_port("k1")) == 0 &&
               sockets_from("127.0.20.1", world_->keeper_port("k2")) == 0;
      },
      std::chrono::seconds(25)))
      << "the node still holds requests at the keepers";

  const std::int64_t h1 = post(n, key, "Silt Shelf");
  ASSERT_GT(h1, h0);
  const auto made = Clock::now();
  ASSERT_TRUE(eventually([&] { return height(v) >= h1; }, kBound + std::chrono::seconds(10)))
      << "the node stayed with peers that withhold blocks";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - made);
  RecordProperty("eclipse_left_after_ms", std::to_string(took.count()));
  EXPECT_LE(took, kBound);
}

// One peer hands out fresh addresses in every answer (none of them serving): the node's set
// still holds the serving peers the keepers named, and its connections stay within its bound.
TEST_F(PeerExchangeTest, AFloodOfAddressesFromOnePeerFillsNeitherTheBookNorTheSet) {
  start_keepers();
  const std::vector<std::string> both = {keeper("k1"), keeper("k2")};
  start_at("s1", "127.0.31.1", both, true);
  start_at("s2", "127.0.32.1", both, true);
  ASSERT_TRUE(eventually([&] {
    const auto l = listed(keeper("k1"));
    return l.contains(address_of("s1")) && l.contains(address_of("s2"));
  }));
  std::string hello;
  {
    httplib::Client c("127.0.0.1", world_->keeper_port("k1"));
    const auto res = c.Get("/peer/v1/hello", {{"Nautiline-Genesis", genesis()}});
    ASSERT_TRUE(res && res->status == 200);
    Json h = Json::parse(res->body);
    h["keeper"] = nullptr;
    hello = h.dump();
  }
  auto handed = std::make_shared<std::atomic<int>>(0);
  FakePeer flood(
      "127.0.40.1",
      [hello](const httplib::Request&, httplib::Response& res) {
        res.set_content(hello, "application/json");
      },
      [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
      },
      [handed](const httplib::Request&, httplib::Response& res) {
        // Loopback addresses where nothing listens, new ones each time.
        std::vector<std::string> fresh;
        for (std::size_t i = 0; i < nl::peer::kMaxSharedPeers; ++i) {
          const int n = (*handed)++;
          fresh.push_back("127.1." + std::to_string(n / 200) + "." + std::to_string(1 + n % 200) +
                          ":9");
        }
        res.set_content(nl::peer::peers_json(fresh), "application/json");
      });

  NodeProcess& v =
      start_at("v", "127.0.30.1", {keeper("k1"), keeper("k2"), flood.address()}, false);
  ASSERT_TRUE(eventually(
      [&] {
        return sockets_from("127.0.30.1", nodes_["s1"]->listen_port()) >= 1 &&
               sockets_from("127.0.30.1", nodes_["s2"]->listen_port()) >= 1;
      },
      std::chrono::seconds(30)))
      << "the flood kept the node from the serving peers (" << handed->load()
      << " addresses handed out)";
  EXPECT_GE(handed->load(), static_cast<int>(nl::peer::kMaxSharedPeers)) << "never asked";
  int most = 0;
  for (int i = 0; i < 40; ++i) {
    most = std::max(most, sockets_from("127.0.30.1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  RecordProperty("outbound_connections", std::to_string(most));
  EXPECT_LE(most, kMostOutbound);

  ClientKey key = ClientKey::generate();
  sponsor(*nodes_["s1"], key);
  const std::int64_t h = post(*nodes_["s1"], key, "Brine Step");
  EXPECT_TRUE(eventually([&] { return height(v) >= h; }));
}

}  // namespace
