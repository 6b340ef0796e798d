// The chain's rules without a process: the dispatcher and the chain service over a solo chain in
// a temporary folder, fed by the tests' independent client (its own keys, Argon2id and layouts).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "chain/block.hpp"
#include "chain/item_reader.hpp"
#include "chain/local_chain.hpp"
#include "rpc/rpc_dispatch.hpp"
#include "solo_chain_fixture.hpp"
#include "util/refusal.hpp"

namespace {

namespace fs = std::filesystem;
using nltest::ClientKey;
using nltest::Json;

class ChainRulesTest : public nltest::SoloChainTest {
 protected:
  std::string post(const ClientKey& key) {
    return result("submit_post",
                  nltest::post_params(key, chain_->genesis.space_id, "A claim",
                                      nltest::claim_body("Ash", 3, 4)))["content_id"];
  }

  // The next block here, holding one reply as a peer would send it.
  nl::block::Block next_block(const Json& reply) {
    const nl::ChainHead head = chain_->service.head();
    nl::Hash32 prev{};
    if (!head.hash.empty()) prev = *nl::fixed_from_hex<32>(head.hash);
    const nl::block::Item item =
        nl::items::read_action(nl::Json::parse(reply.dump()), nl::ActionType::kReply);
    return nl::block::make(head.height + 1, prev,
                           std::max(chain_->service.now_ms(), head.last_created_at + 1), {item});
  }
};

// Every refusal reaches the caller with its code and leaves the chain as it was; a member that is
// missing or malformed is refused by the item reader before any rule is asked.
TEST_F(ChainRulesTest, TheDispatcherAnswersEachRefusalWithItsCodeAndStoresNothing) {
  const ClientKey author = ClientKey::generate();
  ASSERT_NO_FATAL_FAILURE(sponsor(author));
  const std::string parent = post(author);
  const Json taken = nltest::reply_params(author, parent, "build farm #1~");
  const Json accepted = result("submit_reply", taken);
  // A retry is answered with the action the chain holds, and adds nothing.
  EXPECT_EQ(result("submit_reply", taken), accepted);

  struct Case {
    const char* what;
    Json params;
    int code;
    std::string message;  // a part of the error's message
  };
  Json no_body = nltest::reply_params(author, parent, "harvest #2~");
  no_body.erase("body");
  Json short_key = nltest::reply_params(author, parent, "harvest #3~");
  short_key["author_id"] = author.pk_hex().substr(2);
  const ClientKey stranger = ClientKey::generate();
  const Case cases[] = {
      {"a member left out", no_body, -32602, "missing parameter 'body'"},
      {"a key one byte short", short_key, -32602, "missing or invalid 'author_id'"},
      {"an author nobody sponsored", nltest::reply_params(stranger, parent, "harvest #4~"), -32004,
       "is not sponsored"},
      {"a reply to nothing", nltest::reply_params(author, "sha256:" + std::string(64, 'a'), "x"),
       -32001, "not found"},
      {"work short of its difficulty",
       nltest::reply_params_short_of(author, parent, "harvest #5~", 4), -32002, "proof of work"},
  };
  const Json before = result("get_info");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json reply = call("submit_reply", c.params);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], c.code);
    EXPECT_NE(reply["error"]["message"].get<std::string>().find(c.message), std::string::npos)
        << reply["error"]["message"];
    Json after = result("get_info");
    EXPECT_EQ(after["height"], before["height"]);
    EXPECT_EQ(after["replies"], before["replies"]);
  }
}

// A dry run keeps and logs nothing, and spends nothing a real apply needs; work the keepers
// vouched for is not re-run (Argon2id), while every other rule still holds.
TEST_F(ChainRulesTest, ABlocksDryRunAndVouchedWorkAreTheApplysOwnArguments) {
  const ClientKey author = ClientKey::generate();
  ASSERT_NO_FATAL_FAILURE(sponsor(author));
  const std::string parent = post(author);
  nl::ChainService& chain = chain_->service;
  const std::int64_t height = chain.head().height;

  const nl::block::Block good = next_block(nltest::reply_params(author, parent, "harvest #1~"));
  ::testing::internal::CaptureStdout();
  chain.apply_block(good, /*dry_run=*/true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("accepted"), std::string::npos);
  EXPECT_EQ(chain.head().height, height);
  ::testing::internal::CaptureStdout();
  chain.apply_block(good);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("accepted reply"), std::string::npos);
  ASSERT_EQ(chain.head().height, height + 1);

  // Its stated hash has the zero bits, but is not the Argon2id hash of its nonce (which the
  // signature does not cover).
  Json unworked_reply = nltest::reply_params(author, parent, "harvest #2~");
  unworked_reply["pow_nonce"] = unworked_reply["pow_nonce"].get<std::uint64_t>() + 1;
  const nl::block::Block unworked = next_block(unworked_reply);
  try {
    chain.apply_block(unworked);
    ADD_FAILURE() << "a block whose work falls short was applied";
  } catch (const nl::ItemRefused& e) {
    EXPECT_EQ(e.kind(), nl::Refusal::kInvalidPow);
    EXPECT_EQ(e.index(), 0u);
  }
  chain.apply_block(unworked, /*dry_run=*/true, /*assume_valid_work=*/true);
  EXPECT_EQ(chain.head().height, height + 1);
  chain.apply_block(unworked, /*dry_run=*/false, /*assume_valid_work=*/true);
  EXPECT_EQ(chain.head().height, height + 2);

  // Vouched work skips Argon2id alone: a stranger's reply is still not sponsored.
  const nl::block::Block stranger =
      next_block(nltest::reply_params(ClientKey::generate(), parent, "harvest #3~"));
  try {
    chain.apply_block(stranger, /*dry_run=*/false, /*assume_valid_work=*/true);
    ADD_FAILURE() << "a block of an unsponsored author was applied";
  } catch (const nl::ItemRefused& e) {
    EXPECT_EQ(e.kind(), nl::Refusal::kNotSponsored);
  }
  EXPECT_EQ(chain.head().height, height + 2);
}

}  // namespace
