// The sponsorship rules of a world that keepers order, as every node applies them to blocks: a
// chain of a networked genesis in a temporary folder, with a sponsor key of the test's own, fed
// blocks made of the tests' independent client's items.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chain/block.hpp"
#include "chain/chain_service.hpp"
#include "chain/chain_store.hpp"
#include "chain/genesis.hpp"
#include "chain/item_reader.hpp"
#include "chain/offer_post.hpp"
#include "client_support.hpp"
#include "util/refusal.hpp"

namespace {

namespace fs = std::filesystem;
using nltest::ClientKey;

constexpr nl::Network kNet = nl::Network::kRegtest;
constexpr char kSpace[] = "rules-space";
constexpr std::int64_t kMinute = 60'000;

class SponsorshipRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nltest::make_temp_dir();
    store_.emplace(dir_ / "chain.sqlite");
    nl::ChainService::Options options;
    options.network = kNet;
    options.now_ms = [this] { return clock_ms_; };
    chain_.emplace(*store_, options);
    const nl::crypto::KeyPair keeper = nl::crypto::KeyPair::generate();
    genesis_ = nl::genesis::make(kNet, kSpace, sponsor_.pk_hex(), {keeper.public_key()}, 0);
    chain_->ensure_genesis(genesis_);
  }
  void TearDown() override {
    chain_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  nl::block::Item claim(const ClientKey& key, const std::string& offer_id, int difficulty,
                        std::int64_t at_ms) {
    const auto params = nltest::claim_params(key, offer_id, difficulty, at_ms / 1000);
    return nl::items::read_claim(nl::Json::parse(params.dump()));
  }
  nl::block::Item claim(const ClientKey& key, std::int64_t at_ms) {
    return claim(key, genesis_.offer_id, genesis_.claim_difficulty, at_ms);
  }
  nl::block::Item post(const ClientKey& key, const std::string& title, const std::string& body,
                       std::int64_t at_ms) {
    const auto params = nltest::post_params(key, kSpace, title, body, 4, at_ms / 1000);
    return nl::items::read_action(nl::Json::parse(params.dump()), nl::ActionType::kPost);
  }
  std::vector<nl::block::Item> fresh_claims(int count, std::int64_t at_ms) {
    std::vector<nl::block::Item> out;
    for (int i = 0; i < count; ++i) out.push_back(claim(ClientKey::generate(), at_ms));
    return out;
  }

  // Applies the next block at `time_ms` (the node's clock set to it): nothing when it was
  // applied, else the refusal; a refused block leaves the chain as it was.
  std::optional<nl::Refused> apply(std::vector<nl::block::Item> items, std::int64_t time_ms) {
    clock_ms_ = time_ms;
    const nl::ChainHead head = chain_->head();
    nl::Hash32 prev{};
    if (!head.hash.empty()) prev = *nl::fixed_from_hex<32>(head.hash);
    const nl::block::Block b = nl::block::make(head.height + 1, prev, time_ms, std::move(items));
    try {
      chain_->apply_block(b);
      return std::nullopt;
    } catch (const nl::Refused& e) {
      EXPECT_EQ(chain_->head().height, head.height) << "a refused block was kept";
      return e;
    }
  }

  std::int64_t slots(const std::string& offer_id) {
    return store_->find_offer(offer_id)->slots_remaining;
  }

  // A sponsored author other than the sponsor (claimed, then approved by the next block).
  ClientKey sponsored_author(std::int64_t& t) {
    const ClientKey key = ClientKey::generate();
    EXPECT_FALSE(apply({claim(key, t)}, t));
    t += 1000;
    EXPECT_FALSE(apply({}, t));
    t += 1000;
    EXPECT_TRUE(store_->sponsorship(key.pk_hex()));
    return key;
  }

  const ClientKey sponsor_ = ClientKey::generate();
  fs::path dir_;
  std::int64_t clock_ms_ = nltest::now_millis();
  std::optional<nl::ChainStore> store_;
  std::optional<nl::ChainService> chain_;
  nl::genesis::Genesis genesis_;
};

// A block with one claim more than a block may hold is refused whole; one with as many is kept,
// and each of its claims takes a slot.
TEST_F(SponsorshipRulesTest, ABlockWithTooManyClaimsIsRefused) {
  const int most = nl::max_claims_per_block(kNet);
  const std::int64_t t = nltest::now_millis() - 10 * kMinute;
  const std::int64_t before = slots(genesis_.offer_id);

  std::vector<nl::block::Item> items = fresh_claims(most + 1, t);
  items.insert(items.begin(), post(sponsor_, "A post", "among the claims", t));
  const auto refused = apply(items, t);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), nl::Refusal::kSponsorshipRefused);
  EXPECT_NE(std::string(refused->what())
                .find("item " + std::to_string(most + 1) + ": a block holds at most " +
                      std::to_string(most) + " sponsorship claims"),
            std::string::npos)
      << refused->what();
  EXPECT_EQ(slots(genesis_.offer_id), before);

  items.pop_back();
  ASSERT_FALSE(apply(items, t));
  EXPECT_EQ(slots(genesis_.offer_id), before - most);
}

// The hourly bound counts claims over chain time, whatever the blocks' spacing: a claim past it
// is refused until the oldest claim of the window is an hour old, and get_info's figures say so.
TEST_F(SponsorshipRulesTest, AnOfferTakesAtMostItsHourlyBoundOverChainTime) {
  const int per_block = nl::max_claims_per_block(kNet);
  const int per_hour = nl::max_claims_per_hour(kNet);
  ASSERT_EQ(per_hour % per_block, 0);
  const std::int64_t t0 = nltest::now_millis() - 90 * kMinute;
  std::int64_t t = t0;
  for (int taken = 0; taken < per_hour; taken += per_block, t += kMinute / 2) {
    ASSERT_FALSE(apply(fresh_claims(per_block, t), t)) << "after " << taken << " claims";
  }
  const std::int64_t last_full = t - kMinute / 2;

  struct Case {
    const char* what;
    std::int64_t at;
    int claims;
    bool kept;
  };
  // The window holds the claims of chain time after (at - 1 hour): the first block's four, made
  // at t0 to t0 + 3, have all left it at t0 + 1 hour + 3.
  const Case cases[] = {
      {"one more in the same hour", last_full + kMinute, 1, false},
      {"a millisecond before the first claim is an hour old", t0 + nl::kClaimWindowMs - 1, 1,
       false},
      {"once the first block's claims are an hour old", t0 + nl::kClaimWindowMs + 3, per_block,
       true},
      {"and one more right after", t0 + nl::kClaimWindowMs + 10, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t before = slots(genesis_.offer_id);
    const auto refused = apply(fresh_claims(c.claims, c.at), c.at);
    if (c.kept) {
      EXPECT_FALSE(refused) << refused->what();
      EXPECT_EQ(slots(genesis_.offer_id), before - c.claims);
    } else {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->kind(), nl::Refusal::kSponsorshipRefused);
      EXPECT_NE(std::string(refused->what())
                    .find("has taken its " + std::to_string(per_hour) +
                          " claims of the last hour; try again shortly"),
                std::string::npos)
          << refused->what();
      EXPECT_EQ(slots(genesis_.offer_id), before);
    }
  }

  // What an operator reads: the offer at its bound.
  const nl::ChainInfo info = chain_->info();
  ASSERT_EQ(info.claims_per_hour, per_hour);
  ASSERT_EQ(info.offer_loads.size(), 1u);
  EXPECT_EQ(info.offer_loads[0].offer_id, genesis_.offer_id);
  EXPECT_EQ(info.offer_loads[0].claims_last_hour, per_hour);
  EXPECT_EQ(info.offer_loads[0].slots_remaining, slots(genesis_.offer_id));
  // A node's own claim check answers at once with the same reason.
  clock_ms_ = t0 + nl::kClaimWindowMs + 20;
  EXPECT_EQ(chain_->claim_room(genesis_.offer_id, clock_ms_), 0);
}

// Only the game sponsor's signed post in the reserved form opens an offer, with the terms it
// states, on every node that applies the block; anyone else's, or malformed terms, are refused
// with the block.
TEST_F(SponsorshipRulesTest, AFurtherOfferOpensOnlyByTheSponsorsSignedPost) {
  std::int64_t t = nltest::now_millis() - 20 * kMinute;
  const ClientKey player = sponsored_author(t);
  const std::string title(nl::offer_post::kTitle);
  const std::string terms =
      R"({"slots":3,"space_scope":")" + std::string(kSpace) + R"(","min_pow_difficulty":10})";

  struct Case {
    const char* what;
    const ClientKey* author;
    std::string body;
    nl::Refusal kind;
    const char* says;
  };
  const Case refusals[] = {
      {"another sponsored author", &player, terms, nl::Refusal::kSponsorshipRefused,
       "which only the game sponsor"},
      {"no slots", &sponsor_, R"({"slots":0})", nl::Refusal::kSponsorshipRefused,
       "an offer's terms are"},
      {"more than a client can mine", &sponsor_, R"({"slots":3,"min_pow_difficulty":21})",
       nl::Refusal::kSponsorshipRefused, "an offer's terms are"},
      {"cheaper than the genesis offer", &sponsor_, R"({"slots":3,"min_pow_difficulty":1})",
       nl::Refusal::kSponsorshipRefused, "an offer's terms are"},
      {"an unknown member", &sponsor_, R"({"slots":3,"approve":false})",
       nl::Refusal::kSponsorshipRefused, "unknown member 'approve'"},
      {"not JSON", &sponsor_, "three slots please", nl::Refusal::kSponsorshipRefused,
       "an offer's terms are"},
      {"a space that does not exist", &sponsor_, R"({"slots":3,"space_scope":"elsewhere"})",
       nl::Refusal::kUnknownSpace, "space elsewhere does not exist"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    const auto refused = apply({post(*c.author, title, c.body, t)}, t);
    t += 1000;
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), c.kind);
    EXPECT_NE(std::string(refused->what()).find(c.says), std::string::npos) << refused->what();
    EXPECT_EQ(chain_->offers().size(), 1u);
  }
  // The title alone is reserved: the same terms under another title are an ordinary post.
  ASSERT_FALSE(apply({post(player, "Open offer", terms, t)}, t));
  t += 1000;
  EXPECT_EQ(chain_->offers().size(), 1u);

  const nl::block::Item opening = post(sponsor_, title, terms, t);
  ASSERT_FALSE(apply({opening}, t));
  const std::string offer_id = nl::offer_post::offer_id_for(nl::block::item_id(opening));
  const auto offer = store_->find_offer(offer_id);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->sponsor_pubkey, sponsor_.pk_hex());
  EXPECT_EQ(offer->slots_remaining, 3);
  EXPECT_TRUE(offer->auto_approve);
  EXPECT_EQ(offer->space_scope, kSpace);
  EXPECT_EQ(offer->min_pow_difficulty, 10);
  EXPECT_EQ(offer->created_at, t);
  t += 1000;

  // Claims on it need its difficulty, take its slots, and are approved as the genesis offer's.
  const ClientKey newcomer = ClientKey::generate();
  const auto weak = apply({claim(newcomer, offer_id, 8, t)}, t);
  t += 1000;
  ASSERT_TRUE(weak);
  EXPECT_EQ(weak->kind(), nl::Refusal::kInvalidPow);
  ASSERT_FALSE(apply({claim(newcomer, offer_id, 10, t)}, t));
  t += 1000;
  ASSERT_FALSE(apply({}, t));
  EXPECT_EQ(slots(offer_id), 2);
  const auto sponsorship = store_->sponsorship(newcomer.pk_hex());
  ASSERT_TRUE(sponsorship);
  EXPECT_EQ(sponsorship->offer_id, offer_id);
  EXPECT_EQ(sponsorship->space_scope, kSpace);
}

}  // namespace
