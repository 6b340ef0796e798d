// The peer network's parts without a node process: the peer port's decisions as its handler makes
// them, a block's acceptance by the sync, the ban list's memory, and where the relay sends an item
// (to fake peers served in this process on loopback).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chain/block.hpp"
#include "chain/item_reader.hpp"
#include "chain/local_chain.hpp"
#include "client_support.hpp"
#include "http/http_server.hpp"
#include "net/peer_fetch.hpp"
#include "net/peer_network.hpp"
#include "util/refusal.hpp"
#include "world_support.hpp"

namespace {

namespace fs = std::filesystem;
using nl::PeerReply;
using nl::PeerRequest;
using nl::peer::PeerBans;
using std::chrono::minutes;
using std::chrono::seconds;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PeerRequest request(std::string method, std::string path, std::string genesis,
                    std::multimap<std::string, std::string> query = {}, std::string body = {}) {
  PeerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.genesis = std::move(genesis);
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

nl::peer::PeerNetwork::Options options_in(const fs::path& dir) {
  nl::peer::PeerNetwork::Options options;
  options.data_dir = dir;
  return options;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A keeper's world in a temporary folder, and the peer network of a node in it that dials no one.
class PeerPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nltest::make_temp_dir();
    chain_.emplace(dir_, nl::Network::kRegtest, 200,
                   std::vector<nl::crypto::PublicKey>{keeper_.public_key()});
    network_.emplace(chain_->service, options_in(dir_));
  }
  void TearDown() override {
    network_.reset();
    chain_.reset();
    fs::remove_all(dir_);
  }

  std::string genesis() const { return nl::to_hex(chain_->genesis.hash()); }
  PeerReply ask(const std::string& method, const std::string& path,
                std::multimap<std::string, std::string> query = {}, std::string body = {},
                const std::string& address = "10.0.0.1") {
    PeerRequest r = request(method, path, genesis(), std::move(query), std::move(body));
    r.address = address;
    return network_->handle(r);
  }
  nl::block::Block signed_block(std::int64_t height, const nl::Hash32& prev, std::int64_t time,
                                const nl::crypto::KeyPair& key) {
    nl::block::Block b = nl::block::make(height, prev, time, {});
    nl::block::sign(b, key, nl::Network::kRegtest, chain_->genesis.hash());
    return b;
  }
  // A reply's item, signed and worked by the tests' own client.
  static nl::block::Item reply_item(const nltest::ClientKey& author, const std::string& body) {
    return nl::items::read_action(
        nl::Json::parse(
            nltest::reply_params(author, "sha256:" + std::string(64, 'c'), body).dump()),
        nl::ActionType::kReply);
  }

  const nl::crypto::KeyPair keeper_ = nl::crypto::KeyPair::generate();
  fs::path dir_;
  std::optional<nl::LocalChain> chain_;
  std::optional<nl::peer::PeerNetwork> network_;
};

TEST_F(PeerPartsTest, ThePeerPortAnswersEachMalformedOrForeignRequestWithItsStatus) {
  const struct {
    const char* what;
    PeerRequest request;
    unsigned status;
  } cases[] = {
      {"no genesis named", request("GET", "/peer/v1/hello", ""), 400},
      {"another genesis", request("GET", "/peer/v1/hello", std::string(64, '0')), 409},
      {"this genesis in capitals", request("GET", "/peer/v1/hello", upper(genesis())), 200},
      {"a challenge too short", request("GET", "/peer/v1/hello", genesis(), {{"challenge", "ab"}}),
       400},
      {"two challenges",
       request("GET", "/peer/v1/hello", genesis(),
               {{"challenge", std::string(64, 'a')}, {"challenge", std::string(64, 'a')}}),
       400},
      {"blocks from nowhere", request("GET", "/peer/v1/blocks", genesis()), 400},
      {"a wait that is no number",
       request("GET", "/peer/v1/blocks", genesis(), {{"from", "1"}, {"wait", "5s"}}), 400},
      {"an item that is no JSON", request("POST", "/peer/v1/items", genesis(), {}, "{"), 400},
      {"items asked for with GET", request("GET", "/peer/v1/items", genesis()), 404},
      {"a path of no request", request("GET", "/peer/v2/hello", genesis()), 404},
  };

  for (const auto& c : cases) {
    PeerRequest r = c.request;
    r.address = "10.0.0.2";
    EXPECT_EQ(network_->handle(r).status, c.status) << c.what;
  }
}

TEST_F(PeerPartsTest, ABlocksRequestWithNothingYetIsHeldOnlyWhenItAsksToWaitAndAtMostAMinute) {
  const struct {
    const char* wait;  // nullptr: none asked
    std::optional<seconds> held;
  } cases[] = {
      {nullptr, std::nullopt}, {"0", std::nullopt}, {"5", seconds(5)}, {"600", minutes(1)}};
  for (const auto& c : cases) {
    std::multimap<std::string, std::string> query = {{"from", "1"}};
    if (c.wait != nullptr) query.emplace("wait", c.wait);
    const auto asked = std::chrono::steady_clock::now();
    const PeerReply reply = ask("GET", "/peer/v1/blocks", query);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "[]");
    ASSERT_EQ(reply.hold != nullptr, c.held.has_value()) << (c.wait ? c.wait : "none");
    if (!c.held) continue;
    EXPECT_GE(reply.hold->until, asked + *c.held);
    EXPECT_LE(reply.hold->until, std::chrono::steady_clock::now() + *c.held);
    // Not ready while no block has come; at its end, answered as it stands.
    PeerReply ready;
    EXPECT_FALSE(reply.hold->ready(ready, false));
    EXPECT_TRUE(reply.hold->ready(ready, true));
    EXPECT_EQ(ready.body, "[]");
  }
}

TEST_F(PeerPartsTest, AnAddressIsHeardForItsBudgetOfItemsAndBannedForABadSignature) {
  // Every item costs a token, a malformed one too; another address has its own budget.
  int refused_for_budget = 0;
  for (int i = 0; i <= static_cast<int>(nl::peer::kItemBurst); ++i)
    refused_for_budget += ask("POST", "/peer/v1/items", {}, "{", "10.0.0.3").status == 429;
  EXPECT_EQ(refused_for_budget, 1);
  EXPECT_EQ(ask("POST", "/peer/v1/items", {}, "{", "10.0.0.4").status, 400u);

  // An unsponsored author is refused, not banned; a forged signature bans its sender alone.
  const nltest::ClientKey author = nltest::ClientKey::generate();
  nl::block::Item item = reply_item(author, "harvest #1~");
  EXPECT_EQ(ask("POST", "/peer/v1/items", {}, nl::block::item_json(item), "10.0.0.5").status, 400u);
  EXPECT_EQ(ask("GET", "/peer/v1/hello", {}, {}, "10.0.0.5").status, 200u);
  std::get<nl::verify::ActionSubmission>(item).signature[0] ^= 1;
  const PeerReply forged =
      ask("POST", "/peer/v1/items", {}, nl::block::item_json(item), "10.0.0.6");
  EXPECT_EQ(forged.status, 400u);
  EXPECT_NE(forged.body.find("signature"), std::string::npos) << forged.body;
  EXPECT_EQ(ask("GET", "/peer/v1/hello", {}, {}, "10.0.0.6").status, 403u);
  EXPECT_EQ(ask("GET", "/peer/v1/hello", {}, {}, "10.0.0.7").status, 200u);
}

TEST_F(PeerPartsTest, ABlockIsAppliedOnlyWhereItFollowsTheHeadAndAKeepersSecondBlockHaltsTheNode) {
  const std::int64_t t0 = wall_ms() - 10'000;
  const nl::block::Block one = signed_block(1, nl::Hash32{}, t0, keeper_);
  ASSERT_TRUE(network_->accept_block(nl::block::to_json(one)).applied);
  const nl::crypto::KeyPair stranger = nl::crypto::KeyPair::generate();

  const struct {
    const char* what;
    nl::block::Block block;
    bool applied, ban, wait;
  } cases[] = {
      {"signed by no keeper", signed_block(2, one.hash(), t0 + 1000, stranger), false, true, false},
      {"leaving a gap", signed_block(3, one.hash(), t0 + 1000, keeper_), false, false, false},
      {"beyond this clock's allowance",
       signed_block(2, one.hash(), wall_ms() + nl::block::kMaxAheadMs + 60'000, keeper_), false,
       false, true},
      {"the block already here", one, false, false, false},
      {"the next one", signed_block(2, one.hash(), t0 + 1000, keeper_), true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = network_->accept_block(nl::block::to_json(c.block));
    EXPECT_EQ(out.applied, c.applied) << out.reason;
    EXPECT_EQ(out.ban, c.ban) << out.reason;
    EXPECT_EQ(out.wait, c.wait) << out.reason;
    EXPECT_FALSE(network_->halted());
  }
  ASSERT_EQ(chain_->service.head().height, 2);

  // Another block the keeper signed at a height already here: the proof is kept, served and
  // remembered over a restart, and the node takes no more items.
  const nl::block::Block other_one = signed_block(1, nl::Hash32{}, t0 + 500, keeper_);
  EXPECT_FALSE(network_->accept_block(nl::block::to_json(other_one)).applied);
  EXPECT_TRUE(network_->halted());
  EXPECT_TRUE(fs::exists(dir_ / "equivocation.json"));
  const nl::Json hello = nl::Json::parse(ask("GET", "/peer/v1/hello").body);
  EXPECT_TRUE(hello["equivocation"].is_object()) << hello.dump();
  EXPECT_EQ(ask("POST", "/peer/v1/items", {}, "{}").status, 503u);
  network_.emplace(chain_->service, options_in(dir_));
  EXPECT_TRUE(network_->halted());
}

TEST(PeerBans, ABanLastsItsTermAndAValuedAddressHalfAnHourTheOldestGivingWayWhenFull) {
  PeerBans bans;
  const auto t0 = PeerBans::Clock::now();
  bans.ban("10.1.0.1", "a forged signature", t0);
  EXPECT_TRUE(bans.banned("10.1.0.1", t0 + nl::peer::kBanTime - seconds(1)));
  EXPECT_FALSE(bans.banned("10.1.0.1", t0 + nl::peer::kBanTime));
  EXPECT_FALSE(bans.banned("10.1.0.2", t0));

  bans.value("10.1.0.1", t0);
  EXPECT_TRUE(bans.valued("10.1.0.1", t0 + nl::peer::kValuedFor - seconds(1)));
  EXPECT_FALSE(bans.valued("10.1.0.1", t0 + nl::peer::kValuedFor));
  // Each valued again later than the first: when the list is full, the first goes.
  for (std::size_t i = 1; i < nl::peer::kMaxValued; ++i)
    bans.value("10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0 + seconds(1));
  bans.value("10.3.0.1", t0 + seconds(2));
  EXPECT_FALSE(bans.valued("10.1.0.1", t0 + seconds(3)));
  EXPECT_TRUE(bans.valued("10.2.0.1", t0 + seconds(3)));
  EXPECT_TRUE(bans.valued("10.3.0.1", t0 + seconds(3)));
}

// A status that a fake peer answers only after a while, so that another's answer comes first.
constexpr unsigned kLate = 1000;

// A peer on loopback, served in this process, that answers every item with one status (plus
// kLate: the same, half a second late).
class FakePeer {
 public:
  explicit FakePeer(unsigned answer)
      : port_(nltest::free_port()),
        server_(
            [this, answer](const PeerRequest& r) {
              const unsigned status = answer % kLate;
              if (answer >= kLate) std::this_thread::sleep_for(std::chrono::milliseconds(500));
              std::lock_guard lock(mutex_);
              if (r.path == "/peer/v1/items") ++items_;
              return PeerReply(status,
                               status == 400 ? R"({"error":"not for us"})" : R"({"id":"x"})");
            },
            [](const std::string&) {}, [](const std::string&) {}) {
    server_.bind("127.0.0.1", port_);
    thread_ = std::thread([this] { server_.run(); });
  }
  ~FakePeer() {
    server_.stop();
    thread_.join();
  }
  nl::peer::Endpoint endpoint() const { return {"127.0.0.1", port_}; }
  int items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::uint16_t port_;
  std::mutex mutex_;
  int items_ = 0;
  nl::HttpPeerServer server_;
  std::thread thread_;
};

// A one-off exchange (a look outside the set, a check of an announced address, a list of peers)
// is closed by the asking side: the TIME_WAIT each closed connection leaves for a minute stays
// with the asker, never on the port of a keeper that a thousand players look at.
TEST_F(PeerPartsTest, AOneOffExchangeLeavesItsClosedConnectionWithTheAsker) {
  constexpr int kTimeWait = 6;  // as in /proc/net/tcp
  constexpr int kExchanges = 20;
  const std::uint16_t port = nltest::free_port();
  nl::HttpPeerServer server([this](const PeerRequest& r) { return network_->handle(r); },
                            [](const std::string&) {}, [](const std::string&) {});
  server.bind("127.0.0.1", port);
  std::thread serving([&] { server.run(); });
  const int at_port_before = nltest::sockets_on_port(port, kTimeWait);
  const int at_asker_before = nltest::sockets_to_port(port, kTimeWait);
  for (int i = 0; i < kExchanges; ++i) {
    const nl::peer::Fetched res =
        nl::peer::fetch({.host = "127.0.0.1",
                         .port = port,
                         .method = "GET",
                         .path = "/peer/v1/hello",
                         .headers = {{"Nautiline-Genesis", genesis()}},
                         .body = {},
                         .deadline = std::chrono::steady_clock::now() + seconds(5),
                         .max_bytes = 1 << 20,
                         .cancel = nullptr,
                         .source = {}});
    EXPECT_EQ(res.status, 200) << res.error;
  }
  // The server sees each close a moment after the asker made it.
  EXPECT_TRUE(nltest::eventually([&] { return nltest::sockets_on_port(port, 0) == 0; }, seconds(5)))
      << nltest::sockets_on_port(port, 0) << " still open at the port";
  EXPECT_EQ(nltest::sockets_on_port(port, kTimeWait) - at_port_before, 0);
  EXPECT_GE(nltest::sockets_to_port(port, kTimeWait) - at_asker_before, kExchanges);
  server.stop();
  serving.join();
}

// Every proven keeper is sent the item at once (a refusal by one stands unless another took it);
// the other peers when no keeper took it. A peer that asks to slow down is asked again; the
// failure says whether the item was sent at all, or may be held by a peer that gave no answer.
TEST_F(PeerPartsTest, AnItemGoesToEveryProvenKeeperAtOnceWhoseRefusalStandsAndElseToAnyPeer) {
  enum Result { kTaken, kRefused, kNotQueued, kMayBeHeld, kNotSent };
  constexpr int kAgain = -1;       // asked more than once
  constexpr unsigned kNobody = 0;  // no one listens at its address
  const struct {
    const char* what;
    std::vector<unsigned> keepers, others;  // each peer's answer to an item
    Result result;
    std::vector<int> asked;  // items each peer was sent, keepers then others
  } cases[] = {
      {"taken by a keeper", {202}, {202}, kTaken, {1, 0}},
      {"every keeper asked, one refusing after another took it",
       {202, kLate + 400},
       {},
       kTaken,
       {1, 1}},
      {"a keeper's refusal stands", {400}, {202}, kRefused, {1, 0}},
      {"no keeper reached: another peer passes it on", {503}, {400, 202}, kTaken, {1, 1, 1}},
      {"one other peer refusing is not believed while another takes it",
       {},
       {400, 202},
       kTaken,
       {1, 1}},
      {"refused by every other peer", {}, {400, 503}, kRefused, {1, 1}},
      {"every peer asks to slow down, and is asked again",
       {429},
       {429},
       kNotQueued,
       {kAgain, kAgain}},
      {"one that could not queue it may hold it", {503}, {}, kMayBeHeld, {1}},
      {"no one listening: nothing was sent", {kNobody}, {kNobody}, kNotSent, {0, 0}},
  };
  const nltest::ClientKey author = nltest::ClientKey::generate();
  const nl::block::Item item = reply_item(author, "harvest #9~");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<FakePeer>> peers;
    nl::peer::RelayTargets targets;
    const auto add = [&](unsigned status, std::vector<nl::peer::Endpoint>& to) {
      peers.push_back(status == kNobody ? nullptr : std::make_unique<FakePeer>(status));
      to.push_back(peers.back() ? peers.back()->endpoint()
                                : nl::peer::Endpoint{"127.0.0.1", nltest::free_port()});
    };
    for (unsigned s : c.keepers) add(s, targets.keepers);
    for (unsigned s : c.others) add(s, targets.others);
    nl::peer::ItemRelay relay(chain_->service, {},
                              {.targets = [&] { return targets; },
                               .halted = [] { return false; },
                               .waiting_began = [] {}});
    Result result = kTaken;
    try {
      relay.relay(item, nl::block::item_id(item), std::chrono::steady_clock::now() + seconds(2));
    } catch (const nl::Refused&) {
      result = kRefused;
    } catch (const nl::peer::RelayFailed& e) {
      result = e.unsent() ? kNotSent : e.may_have_reached() ? kMayBeHeld : kNotQueued;
    }
    EXPECT_EQ(result, c.result);
    // The keepers not yet answered still get it after another took it.
    const auto asked = [&] {
      std::vector<int> out;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        const int n = peers[i] ? peers[i]->items() : 0;
        out.push_back(c.asked[i] == kAgain && n > 1 ? kAgain : n);
      }
      return out;
    };
    for (int i = 0; i < 40 && asked() != c.asked; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(asked(), c.asked);
  }
}

// A keeper's own items go to its sink alone; a halted node sends none.
TEST_F(PeerPartsTest, AKeepersItemGoesToItsSinkAndAHaltedNodeOrdersNothing) {
  struct Sink : nl::peer::PendingSink {
    std::vector<std::string> ids;
    void add_pending(const nl::block::Item&, const std::string& id) override { ids.push_back(id); }
  } sink;
  const nl::block::Item item = reply_item(nltest::ClientKey::generate(), "harvest #10~");
  const std::string id = nl::block::item_id(item);
  bool halted = false;
  nl::peer::ItemRelay relay(chain_->service, {.keeper = &sink, .dial_from = {}},
                            {.targets = [] { return nl::peer::RelayTargets{}; },
                             .halted = [&] { return halted; },
                             .waiting_began = [] {}});
  relay.relay(item, id, std::chrono::steady_clock::now() + seconds(1));
  EXPECT_EQ(sink.ids, std::vector<std::string>{id});
  halted = true;
  try {
    relay.order(item, id);
    ADD_FAILURE() << "a halted node ordered an item";
  } catch (const nl::Refused& e) {
    EXPECT_EQ(e.kind(), nl::Refusal::kNotInChain);
  }
  EXPECT_EQ(sink.ids.size(), 1u);
}

}  // namespace
