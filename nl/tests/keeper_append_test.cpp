// The keeper's append transaction against a real etcd member on loopback. Two keepers race for one
// height: keeper A leads and writes h + 1; keeper B, which mirrored h and made its own h + 1 from
// it, is handed the lead only afterwards (A's lease lapsed). The lead alone cannot stop B's
// write; only the comparison on the head can.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>

#include "chain/block.hpp"
#include "chain/local_chain.hpp"
#include "client_support.hpp"
#include "crypto/crypto.hpp"
#include "keeper/etcd_client.hpp"
#include "keeper/keeper.hpp"
#include "util/refusal.hpp"
#include "world_support.hpp"

namespace {

using namespace nltest;

class KeeperAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nl::crypto::init();
    root_ = make_temp_dir();
    etcd_ = std::make_unique<EtcdCluster>(root_, 1);
    ASSERT_TRUE(etcd_->healthy()) << "etcd did not come up";
  }
  void TearDown() override {
    etcd_.reset();
    fs::remove_all(root_);
  }
  nl::etcd::Client client() { return nl::etcd::Client(split_endpoints(etcd_->endpoints())); }

  // The block after `prev` (none: the first), signed by `keeper`.
  static nl::block::Block after(const nl::block::Block* prev, std::int64_t time,
                                const nl::crypto::KeyPair& keeper) {
    nl::block::Block b =
        nl::block::make(prev ? prev->height + 1 : 1, prev ? prev->hash() : nl::Hash32{}, time, {});
    nl::block::sign(b, keeper, nl::Network::kRegtest, kGenesis);
    return b;
  }
  static bool append(nl::etcd::Client& etcd, const nl::KeeperKeys& keys,
                     const nl::crypto::KeyPair& keeper, const nl::block::Block& b,
                     const std::vector<std::string>& included = {}) {
    return nl::append_block(etcd, keys, nl::to_hex(keeper.public_key()), b, nl::block::to_json(b),
                            included);
  }

  static constexpr nl::Hash32 kGenesis{7};
  fs::path root_;
  std::unique_ptr<EtcdCluster> etcd_;
};

TEST_F(KeeperAppendTest, AStaleKeeperHandedTheLeadCannotWriteAHeightAgain) {
  struct Case {
    const char* what;
    int mirrored;  // the height both keepers hold when they race
  };
  const Case cases[] = {{"for the first block", 0}, {"for a later block", 3}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nl::etcd::Client etcd = client();
    const nl::KeeperKeys keys{"/nautiline-skarrow/regtest/race-" + std::to_string(++round) + "/"};
    const nl::crypto::KeyPair a = nl::crypto::KeyPair::generate();
    const nl::crypto::KeyPair b = nl::crypto::KeyPair::generate();
    std::int64_t time = 1'765'800'000'000;

    // A leads and writes the chain both keepers mirror.
    etcd.put(keys.leader(), nl::to_hex(a.public_key()));
    std::vector<nl::block::Block> chain;
    for (int h = 1; h <= c.mirrored; ++h) {
      chain.push_back(after(chain.empty() ? nullptr : &chain.back(), time += 1000, a));
      ASSERT_TRUE(append(etcd, keys, a, chain.back()));
    }
    const nl::block::Block* mirrored = chain.empty() ? nullptr : &chain.back();

    // B makes its block from the height it mirrored; A writes that height first, then its lease
    // lapses and B wins the lead, an item of B's queue waiting to be included.
    const nl::block::Block stale = after(mirrored, time + 2000, b);
    const nl::block::Block written = after(mirrored, time + 1000, a);
    ASSERT_TRUE(append(etcd, keys, a, written));
    etcd.put(keys.leader(), nl::to_hex(b.public_key()));
    const std::string queued = keys.pending_of(std::string(64, 'c')) + "sha256:item";
    etcd.put(queued, "{}");

    EXPECT_FALSE(append(etcd, keys, b, stale, {queued})) << "etcd took a second block at a height";
    const auto kept = etcd.get(keys.block(written.height));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->value, nl::block::to_json(written));
    EXPECT_EQ(etcd.get(keys.head())->value,
              std::to_string(written.height) + ":" + nl::to_hex(written.hash()));
    EXPECT_TRUE(etcd.get(queued)) << "a refused append deleted a queued item";

    // Once B has mirrored A's block, its next block is written on top of it.
    const nl::block::Block next = after(&written, time + 3000, b);
    EXPECT_TRUE(append(etcd, keys, b, next, {queued}));
    EXPECT_FALSE(etcd.get(queued));

    // No height ever held two blocks: each block key was written once.
    const std::string blocks = keys.prefix + "block/";
    const nl::etcd::Range all = etcd.range(blocks, nl::etcd::prefix_end(blocks), 0);
    ASSERT_EQ(all.kvs.size(), static_cast<std::size_t>(c.mirrored + 2));
    for (const nl::etcd::KeyValue& kv : all.kvs) {
      EXPECT_EQ(kv.mod_revision, kv.create_revision) << kv.key << " was written again";
    }
  }
}

}  // namespace

// The keepers' queue in a real etcd member, filled through a keeper's own door (its loop not
// running, so nothing leaves it): claims keep to their own bound, each new one taking a random
// queued one's place, and an author's actions to the byte quota, refused with its reason.
class KeeperQueueTest : public KeeperAppendTest {
 protected:
  void SetUp() override {
    KeeperAppendTest::SetUp();
    block_key_.emplace(nl::crypto::KeyPair::generate());
    fs::create_directories(root_ / "keeper");
    chain_.emplace(root_ / "keeper", nl::Network::kRegtest, 0,
                   std::vector<nl::crypto::PublicKey>{block_key_->public_key()});
    nl::Keeper::Options options;
    options.etcd_endpoints = split_endpoints(etcd_->endpoints());
    options.block_key = &*block_key_;
    options.fatal = [](const std::string& why) { ADD_FAILURE() << why; };
    keeper_.emplace(chain_->service, options);
    keys_.prefix = nl::world_prefix(nl::Network::kRegtest, chain_->genesis.hash());
  }
  void TearDown() override {
    keeper_.reset();
    chain_.reset();
    KeeperAppendTest::TearDown();
  }
  void add(const Json& params, const std::string& type) {
    Json item = params;
    item["type"] = type;
    const nl::block::Item parsed = nl::block::item_from_json(item.dump());
    keeper_->add_pending(parsed, nl::block::item_id(parsed));
  }
  std::vector<std::string> queued(const std::string& prefix) {
    nl::etcd::Client etcd = client();
    std::vector<std::string> keys;
    for (const auto& kv : etcd.range(prefix, nl::etcd::prefix_end(prefix), 0).kvs)
      keys.push_back(kv.key);
    return keys;
  }

  std::optional<nl::crypto::KeyPair> block_key_;  // made once libsodium is ready
  std::optional<nl::LocalChain> chain_;
  std::optional<nl::Keeper> keeper_;
  nl::KeeperKeys keys_;
};

TEST_F(KeeperQueueTest, ClaimsKeepToTheirBoundAndAuthorsToTheirBytes) {
  const std::string offer = chain_->genesis.offer_id;
  const int difficulty = chain_->genesis.claim_difficulty;
  std::vector<std::string> added;  // claimants in the order they came
  constexpr int kOver = 20;
  for (int i = 0; i < nl::kMaxPendingClaims + kOver; ++i) {
    const ClientKey key = ClientKey::generate();
    add(claim_params(key, offer, difficulty), "claim");
    added.push_back(key.pk_hex());
    // The newest is always there: the place given up was another's.
    const auto now = queued(keys_.claims_of(key.pk_hex()));
    ASSERT_EQ(now.size(), 1u) << "claim " << i;
  }
  const std::vector<std::string> claims = queued(keys_.claims());
  EXPECT_EQ(static_cast<std::int64_t>(claims.size()), nl::kMaxPendingClaims);
  // Picked at random, not the oldest first: some of the first comers are still there.
  int first_left = 0;
  for (int i = 0; i < kOver; ++i) first_left += queued(keys_.claims_of(added[i])).empty() ? 0 : 1;
  EXPECT_GT(first_left, 0) << "the places given up were the oldest claims'";
  EXPECT_TRUE(queued(keys_.pending()).empty()) << "claims never wait among the actions";

  // An author's actions up to the byte quota, and one past it refused with the quota named.
  const ClientKey author = ClientKey::generate();
  const std::string space = chain_->genesis.space_id;
  add(post_params(author, space, "First", std::string(200'000, 'a')), "post");
  try {
    add(post_params(author, space, "Second", std::string(100'000, 'b')), "post");
    ADD_FAILURE() << "the second post was queued";
  } catch (const nl::Refused& e) {
    EXPECT_EQ(e.kind(), nl::Refusal::kNotInChain);
    EXPECT_NE(std::string(e.what()).find("an author may have at most " +
                                         std::to_string(nl::kMaxPendingBytesPerAuthor) +
                                         " bytes waiting"),
              std::string::npos)
        << e.what();
  }
  add(post_params(author, space, "Third", std::string(50'000, 'c')), "post");
  EXPECT_EQ(queued(keys_.pending_of(author.pk_hex())).size(), 2u);
}
