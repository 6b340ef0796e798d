// The leading keeper's next block as drafted from its queue, without etcd: on a solo chain in a
// temporary folder, fed by the tests' own client.
#include "keeper/block_draft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "chain/item_reader.hpp"
#include "chain/local_chain.hpp"
#include "rpc/rpc_dispatch.hpp"
#include "solo_chain_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nl::etcd::KeyValue;
using nltest::ClientKey;
using nltest::Json;

// Queue keys are this prefix, then the author, a slash and the item: "/w/pending/a/1" is the first
// item of author a.
const std::string kQueue = "/w/pending/";

// The hash a block after `head` names (zero after none).
nl::Hash32 prev_of(const nl::ChainHead& head) {
  return head.hash.empty() ? nl::Hash32{} : *nl::fixed_from_hex<32>(head.hash);
}

// Cuts the queue prefix off, so expectations can be written as "a/1".
std::vector<std::string> keys_of(const std::vector<const KeyValue*>& kvs) {
  std::vector<std::string> out;
  for (const KeyValue* kv : kvs) out.push_back(kv->key.substr(kQueue.size()));
  return out;
}

// In the third case the first turn takes a/1, b/1 and c/1, the second a/2 and c/2, and the third
// a/3, the only item left.
TEST(InTurns, EachAuthorsNthItemComesBeforeAnyonesNextInArrivalOrder) {
  const struct {
    std::vector<std::string> queued;
    std::vector<std::string> drafted;
  } cases[] = {
      {{}, {}},
      {{"a/1", "a/2", "a/3"}, {"a/1", "a/2", "a/3"}},
      {{"a/1", "a/2", "a/3", "b/1", "c/1", "c/2"}, {"a/1", "b/1", "c/1", "a/2", "c/2", "a/3"}},
      // Arrival order, not the authors' names, decides who goes first in each turn.
      {{"c/1", "a/1", "c/2", "b/1", "b/2"}, {"c/1", "a/1", "b/1", "c/2", "b/2"}},
  };
  for (const auto& c : cases) {
    std::vector<KeyValue> queue;
    // Values are empty and the numbers all zero, so the order can come only from the keys and
    // their places in the vector.
    for (const std::string& k : c.queued) queue.push_back({kQueue + k, "", 0, 0});
    EXPECT_EQ(keys_of(nl::in_turns(queue, kQueue)), c.drafted);
  }
}

class BlockDraftTest : public nltest::SoloChainTest {};

// Only a/1 and a/5 are good. The unreadable a/2, the three-hour-old a/3 and b/1, whose author has
// no sponsor, must be dropped, while a/4, dated an hour ahead, must be neither drafted nor
// dropped. That a/5 gets in shows that an author's bad items do not hold up the good one behind
// them.
TEST_F(BlockDraftTest, ItemsTheRulesRefuseLeaveTheQueueAndOnesAuthoredAheadWaitInIt) {
  const ClientKey author = ClientKey::generate();
  // A fatal assertion inside a helper returns only from that helper; the wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(sponsor(author));
  const std::string parent =
      result("submit_post", nltest::post_params(author, chain_->genesis.space_id, "A claim",
                                                nltest::claim_body("Ash", 3, 4)))["content_id"];
  const std::int64_t now_s = nltest::now_seconds();
  // Builds a reply to the post above, dated as asked, so that age and author can be varied one at
  // a time. The parameters pass from the tests' client to the node's reader as JSON text.
  const auto reply = [&](const ClientKey& key, const std::string& body, std::int64_t at) {
    // Queued as the keeper queues it: the item's own JSON.
    return nl::block::item_json(nl::items::read_action(
        nl::Json::parse(
            nltest::reply_params(key, parent, body, 4, static_cast<std::uint64_t>(at)).dump()),
        nl::ActionType::kReply));
  };
  const std::vector<KeyValue> queue = {
      {kQueue + "a/1", reply(author, "harvest #1~", now_s), 0, 0},
      {kQueue + "a/2", "{not an item", 0, 0},
      {kQueue + "a/3", reply(author, "harvest #3~", now_s - 3 * 60 * 60), 0, 0},
      {kQueue + "a/4", reply(author, "harvest #4~", now_s + 60 * 60), 0, 0},
      {kQueue + "b/1", reply(ClientKey::generate(), "harvest #5~", now_s), 0, 0},
      {kQueue + "a/5", reply(author, "harvest #6~", now_s), 0, 0},
  };
  const nl::ChainHead head = chain_->service.head();
  std::vector<std::string> held_back;
  // A fixed seed makes the draft repeatable from run to run.
  std::mt19937_64 random(7);
  const nl::BlockDraft draft = nl::draft_block(
      chain_->service, {}, queue, kQueue, head.height + 1, prev_of(head), chain_->service.now_ms(),
      random, [&](const std::string& why) { held_back.push_back(why); });

  std::vector<std::string> taken;
  for (const std::string& k : draft.keys) taken.push_back(k.substr(kQueue.size()));
  // The order counts here: the keys must come in the order in which the items were queued.
  EXPECT_EQ(taken, (std::vector<std::string>{"a/1", "a/5"}));
  EXPECT_EQ(draft.items.size(), draft.keys.size());
  std::vector<std::string> dropped;
  for (const std::string& k : draft.dropped) dropped.push_back(k.substr(kQueue.size()));
  // Sorted because the order in which keys are dropped is not under test.
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::string>{"a/2", "a/3", "b/1"}));
  // The single message belongs to a/4; the dropped items must not be reported through this
  // callback.
  ASSERT_EQ(held_back.size(), 1u);
  EXPECT_NE(held_back[0].find("authored ahead"), std::string::npos) << held_back[0];

  // What is drafted is a block the chain takes, and the dry runs stored nothing.
  EXPECT_EQ(chain_->service.head().height, head.height);
  // The block is made and applied without a signature. Its parent and height come from the head
  // read before drafting, so this also needs the draft to have left the head alone.
  chain_->service.apply_block(
      nl::block::make(head.height + 1, prev_of(head), chain_->service.now_ms(), draft.items));
  EXPECT_EQ(chain_->service.head().height, head.height + 1);
}

// Queues two claims more than a block may hold, along with one unreadable action. The draft must
// be filled with claims up to the share, leave the other two alone and drop only the action.
TEST_F(BlockDraftTest, ClaimsComeFirstUpToTheBlocksShareAndTheRestWaitQueued) {
  const Json offer = result("list_sponsorship_offers", Json::object())["offers"].at(0);
  const std::string offer_id = offer["offer_id"].get<std::string>();
  // The claims are made at the offer's own minimum, so that none is refused for too little work.
  const int difficulty = offer["requirements"]["min_pow_difficulty"].get<int>();
  const int share = nl::max_claims_per_block(nl::Network::kRegtest);
  std::vector<KeyValue> claims;
  for (int i = 0; i < share + 2; ++i) {
    // A new key for each claim, so no two come from the same claimant.
    const Json params = nltest::claim_params(ClientKey::generate(), offer_id, difficulty);
    claims.push_back({"/w/claims/" + std::to_string(i),
                      nl::block::item_json(nl::items::read_claim(nl::Json::parse(params.dump()))),
                      0, 0});
  }
  const std::vector<KeyValue> queue = {{kQueue + "a/1", "{not an item", 0, 0}};
  const nl::ChainHead head = chain_->service.head();
  std::mt19937_64 random(7);
  // The callback fails the test if it is called at all: claims over the share are to be left
  // without a message.
  const nl::BlockDraft draft = nl::draft_block(
      chain_->service, claims, queue, kQueue, head.height + 1, prev_of(head),
      chain_->service.now_ms(), random, [](const std::string& why) { ADD_FAILURE() << why; });
  ASSERT_EQ(draft.items.size(), static_cast<std::size_t>(share));
  for (const nl::block::Item& item : draft.items)
    EXPECT_TRUE(std::holds_alternative<nl::verify::ClaimSubmission>(item));
  // The claims beyond the share wait in their queue; only the unreadable action leaves.
  EXPECT_EQ(draft.dropped, std::vector<std::string>{kQueue + "a/1"});
  // Leaving claims over for a later block must not mark their offer as full.
  EXPECT_TRUE(draft.full_offers.empty());
}

}  // namespace
