/*
 * Runs the chain store against a real SQLite file: the tests write records, read them back and
 * compare them whole, then provoke the refusals one by one. The fixture gives each test a new
 * store holding a genesis offer with two slots and a sponsor that sponsors itself, and both tests
 * lean on those values. The helpers build records that are alike but for the id or claimant and
 * the work hash, so a test changes one field to reach one rule.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "chain/chain_store.hpp"

namespace {

namespace fs = std::filesystem;

// A chain in a fresh SQLite file, with the genesis offer and the sponsor's own sponsorship.
class ChainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart, and the folder is wiped
    // first because a killed run may have left one under the same id.
    dir_ = fs::temp_directory_path() / ("nl-store-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store_.emplace(dir_ / "chain.sqlite");
    offer_.offer_id = std::string(32, 'a');
    offer_.sponsor_pubkey = std::string(64, 'b');
    // Two slots let one claim in, then a second, and leave none for a third.
    offer_.slots_remaining = 2;
    offer_.auto_approve = true;
    offer_.space_scope = "space";
    offer_.min_pow_difficulty = 8;
    root_.identity = offer_.sponsor_pubkey;
    // The root is its own sponsor, so a claim made under this key counts as already sponsored.
    root_.sponsor_pubkey = offer_.sponsor_pubkey;
    store_->write_genesis("regtest", std::string(64, '0'), "{}", "space", offer_, root_);
  }
  void TearDown() override {
    // The store closes its database before the folder under it is deleted.
    store_.reset();
    fs::remove_all(dir_);
  }

  static nl::ContentRecord post(const std::string& id, const std::string& pow_hash) {
    nl::ContentRecord r;
    r.content_id = id;
    r.kind = "post";
    r.space_id = "space";
    r.author_hex = std::string(64, 'c');
    // Author and timestamp are the same in each post, so the content hash is what keeps two posts
    // from counting as one signed action.
    r.content_hash = id;
    r.title = "title";
    r.body = "body \xc3\xa9";
    r.timestamp = 0xffff'ffff'ffff'fff0ULL;  // beyond a signed 64-bit integer
    r.pow_nonce = 42;
    r.pow_difficulty = 4;
    r.pow_nonce_space = "0102030405060708";
    r.pow_hash = pow_hash;
    r.signature = std::string(128, 'd');
    r.created_at = 2000;
    r.block_height = 1;
    return r;
  }

  static nl::ClaimRecord claim(const std::string& claimant, const std::string& pow_hash) {
    nl::ClaimRecord c;
    // The id follows from the claimant, so two claims by one key share it.
    c.claim_id = "claim-" + claimant;
    c.offer_id = std::string(32, 'a');
    c.claimant_pubkey = claimant;
    c.timestamp = 1234;
    c.pow_nonce = 7;
    c.pow_difficulty = 8;
    c.pow_nonce_space = std::string(64, '2');
    c.pow_hash = pow_hash;
    c.signature = std::string(128, 'e');
    c.status = "pending";
    c.created_at = 3000;
    c.approve_after = 5000;
    return c;
  }

  fs::path dir_;
  std::optional<nl::ChainStore> store_;
  nl::OfferRecord offer_;
  nl::SponsorshipRecord root_;
};

TEST_F(ChainStoreTest, RowsComeBackAsTheyWereWritten) {
  EXPECT_EQ(store_->offers(), std::vector{offer_});
  EXPECT_EQ(store_->sponsorship(root_.identity), root_);

  nl::ContentRecord parent = post("sha256:01", "11");
  ASSERT_EQ(store_->insert_content(parent), nl::InsertOutcome::kInserted);
  EXPECT_EQ(store_->find_content("sha256:01"), parent);

  nl::ContentRecord reply = post("sha256:02", "22");
  reply.kind = "reply";
  reply.parent_id = parent.content_id;
  reply.title.clear();
  reply.created_at = 2001;
  reply.block_height = 2;
  ASSERT_EQ(store_->insert_content(reply), nl::InsertOutcome::kInserted);
  // The record went in with its depth left at the default; a direct reply is read back with depth
  // 1.
  reply.depth = 1;
  EXPECT_EQ(store_->replies(parent.content_id, 10, 0, 1), std::vector{reply});
  EXPECT_EQ(store_->replies(parent.content_id, 10, 0, 5), std::vector{reply});
  // The reply carries the same space id, yet only the post is listed.
  EXPECT_EQ(store_->space_posts("space", 10, 0, true), std::vector{parent});

  const nl::ClaimRecord pending = claim(std::string(64, 'f'), "33");
  ASSERT_EQ(store_->insert_claim(pending), nl::ChainStore::ClaimInsert::kInserted);
  EXPECT_EQ(store_->pending_claim(pending.claimant_pubkey), pending);
  // The bound is inclusive: with approve_after at 5000 the claim is not due at 4999 and is due at
  // 5000.
  EXPECT_EQ(store_->due_claims(4999), std::vector<nl::ClaimRecord>{});
  EXPECT_EQ(store_->due_claims(5000), std::vector{pending});

  ASSERT_TRUE(store_->approve_claim(pending, offer_.sponsor_pubkey, offer_.space_scope, 6000));
  nl::SponsorshipRecord approved;
  approved.identity = pending.claimant_pubkey;
  approved.sponsor_pubkey = offer_.sponsor_pubkey;
  approved.offer_id = offer_.offer_id;
  approved.space_scope = offer_.space_scope;
  approved.claim_id = pending.claim_id;
  approved.approved_at = 6000;
  EXPECT_EQ(store_->sponsorship(approved.identity), approved);
  EXPECT_FALSE(store_->pending_claim(pending.claimant_pubkey).has_value());
  // The record passed in still says "pending", but the stored claim has been approved, so a second
  // approval changes nothing and returns false.
  EXPECT_FALSE(store_->approve_claim(pending, offer_.sponsor_pubkey, offer_.space_scope, 7000));
}

TEST_F(ChainStoreTest, WorkIsSpentOnceAcrossActionsAndClaims) {
  nl::ContentRecord first = post("sha256:01", "11");
  ASSERT_EQ(store_->insert_content(first), nl::InsertOutcome::kInserted);
  nl::ClaimRecord first_claim = claim(std::string(64, 'f'), "22");
  ASSERT_EQ(store_->insert_claim(first_claim), nl::ChainStore::ClaimInsert::kInserted);
  EXPECT_TRUE(store_->pow_hash_used("11"));
  EXPECT_TRUE(store_->pow_hash_used("22"));
  EXPECT_FALSE(store_->pow_hash_used("33"));

  // This record also repeats the signed content, so the outcome shows that the id clash is the one
  // reported.
  nl::ContentRecord same_id = post("sha256:01", "33");
  EXPECT_EQ(store_->insert_content(same_id), nl::InsertOutcome::kDuplicateContent);
  nl::ContentRecord claimed_work = post("sha256:02", "22");
  EXPECT_EQ(store_->insert_content(claimed_work), nl::InsertOutcome::kDuplicatePow);
  // The same author, content and timestamp under new work: a replay, refused.
  nl::ContentRecord remined = post("sha256:03", "88");
  remined.content_hash = first.content_hash;
  // A later created_at does not make it a new action.
  remined.created_at = 2002;
  EXPECT_EQ(store_->insert_content(remined), nl::InsertOutcome::kDuplicateSigned);
  EXPECT_EQ(store_->insert_claim(claim(std::string(64, '9'), "11")),
            nl::ChainStore::ClaimInsert::kDuplicatePow);
  EXPECT_EQ(store_->insert_claim(claim(first_claim.claimant_pubkey, "44")),
            nl::ChainStore::ClaimInsert::kAlreadyPending);
  EXPECT_EQ(store_->insert_claim(claim(root_.identity, "55")),
            nl::ChainStore::ClaimInsert::kAlreadySponsored);
  // The refused claims above took no slot, or this one would find none left.
  EXPECT_EQ(store_->insert_claim(claim(std::string(64, '8'), "66")),
            nl::ChainStore::ClaimInsert::kInserted);
  // Claimant and work are both new here, so the slots alone decide: 2 at genesis, 1 after the
  // first claim, 0 after the second, with no approval needed to use them up.
  EXPECT_EQ(store_->insert_claim(claim(std::string(64, '7'), "77")),
            nl::ChainStore::ClaimInsert::kNoSlots);
  EXPECT_EQ(store_->count_content("post"), 1);
  EXPECT_EQ(store_->find_offer(offer_.offer_id)->slots_remaining, 0);
}

}  // namespace
