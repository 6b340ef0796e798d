/*
 * Checks what the readers of peer-supplied text accept and refuse. Depth is counted on the raw
 * text before a JSON parser would recurse into it, and the block readers and hello/blocks readers
 * are then given the same over-deep text buried in their own fields. The block readers refuse by
 * throwing, while the nl::peer readers return a result that tests false. Keeper proofs and the
 * from parameter are checked apart from that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chain/block.hpp"
#include "crypto/crypto.hpp"
#include "net/peer_network.hpp"
#include "util/json_input.hpp"

namespace {

using nlohmann::json;

// Builds balanced brackets, so depth is the only reason to refuse the result: nested(2) is [[]],
// valid JSON of depth 2.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(PeerInput, NestingIsCountedOutsideStringsAndRefusedPastTheLimit) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  // Not every text is valid JSON, since the counter must cope with raw input. In the fifth case
  // the key ends after its escaped backslash, so the closing brackets fall inside a string left
  // open, and only the outer array and the object count, giving 2.
  const Case cases[] = {
      {"1", 0},
      {nested(64), 64},
      {nested(65), 65},
      {R"({"a":[{"b":[]}]})", 4},
      {R"(["[[[[", "\"[[[", {"k\\":"}])", 2},
      {R"("\\" [[)", 2},  // an escaped backslash ends its string
      {"]]]][[", 2},      // stray closers do not lower the count below zero
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nl::json_input::nesting_depth(c.text, 1000), c.depth) << c.text;
  }
  // Counting stops once past the limit, wherever the text goes on.
  EXPECT_EQ(nl::json_input::nesting_depth(nested(200'000), 64), 65u);

  // A refusal comes back as a discarded value, not an exception. Depth 64 is the last one
  // accepted; the lone brace is only one level deep, so its syntax is what refuses it.
  EXPECT_FALSE(nl::json_input::parse<json>(nested(64)).is_discarded());
  EXPECT_TRUE(nl::json_input::parse<json>(nested(65)).is_discarded());
  EXPECT_TRUE(nl::json_input::parse<json>("{").is_discarded());
}

TEST(PeerInput, EveryPeerReaderRefusesDeepNesting) {
  const std::string deep = nested(200'000);
  const std::string item = R"({"type":"post","x":)" + deep + "}";
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message and rethrows, because EXPECT_THROW must still see
          // the exception. The text proves that depth was the reason, not some missing field.
          nl::block::item_from_json(item);
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("deeper than 64"), std::string::npos) << e.what();
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(nl::block::from_json(R"({"height":1,"items":[)" + item + "]}"), std::runtime_error);
  EXPECT_THROW(nl::block::checkpoint_from_json(R"({"x":)" + nested(65) + "}"), std::runtime_error);
  EXPECT_FALSE(nl::peer::read_hello(R"({"network":"regtest","equivocation":{"first":)" + deep +
                                    R"(,"second":[]}})"));
  EXPECT_FALSE(nl::peer::read_blocks("[" + deep + "]"));
  // A list of more blocks than an answer holds is no blocks answer.
  std::string many = "[{}";
  // The list starts with one block and the loop adds kMaxBlocksPerReply more, so it is exactly one
  // over the limit. The single empty object accepted below shows that length, not content, refuses
  // it.
  for (int i = 1; i <= nl::peer::kMaxBlocksPerReply; ++i) many += ",{}";
  EXPECT_FALSE(nl::peer::read_blocks(many + "]"));
  EXPECT_TRUE(nl::peer::read_blocks("[{}]"));
}

TEST(PeerInput, AKeeperProofAnswersOneChallengeOfOneWorld) {
  nl::crypto::init();
  const nl::crypto::KeyPair key = nl::crypto::KeyPair::generate();
  const nl::Hash32 world{1};
  nl::block::Challenge challenge{};
  nl::crypto::random_bytes(challenge);
  const nl::crypto::Signature proof =
      nl::block::prove_keeper(key, challenge, nl::Network::kRegtest, world);
  EXPECT_TRUE(nl::block::keeper_proof_valid(key.public_key(), proof, challenge,
                                            nl::Network::kRegtest, world));
  nl::block::Challenge other = challenge;
  // Flipping one bit guarantees a different challenge, which a second random draw would not. Each
  // refusal here changes a single input of the valid proof.
  other[0] ^= 1;
  EXPECT_FALSE(
      nl::block::keeper_proof_valid(key.public_key(), proof, other, nl::Network::kRegtest, world));
  EXPECT_FALSE(nl::block::keeper_proof_valid(key.public_key(), proof, challenge,
                                             nl::Network::kMainnet, world));
  EXPECT_FALSE(nl::block::keeper_proof_valid(key.public_key(), proof, challenge,
                                             nl::Network::kRegtest, nl::Hash32{2}));
  // The two things a block key signs can never be taken for each other.
  nl::block::Block b = nl::block::make(1, {}, 1765800000000, {});
  const nl::Bytes block_preimage = nl::block::signing_preimage(b, nl::Network::kRegtest, world);
  const nl::Bytes proof_preimage =
      nl::block::keeper_proof_preimage(challenge, nl::Network::kRegtest, world);
  // Each begins with its own tag up to a zero byte.
  const auto tag = [](const nl::Bytes& bytes) {
    return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
  };
  EXPECT_NE(tag(block_preimage), tag(proof_preimage));
}

TEST(PeerInput, FromIsOneHeightInDigits) {
  struct Case {
    // A multimap keeps repeated keys, so the last case really holds two from values; they are
    // refused even though they agree.
    std::multimap<std::string, std::string> query;
    std::optional<std::int64_t> height;
  };
  const Case cases[] = {
      {{{"from", "1"}}, 1},
      {{{"from", "007"}}, 7},
      {{{"from", "999999999999999999"}}, 999'999'999'999'999'999},
      {{}, std::nullopt},
      {{{"from", ""}}, std::nullopt},
      {{{"from", "0"}}, std::nullopt},
      {{{"from", "1abc"}}, std::nullopt},
      {{{"from", "+1"}}, std::nullopt},
      {{{"from", "-1"}}, std::nullopt},
      {{{"from", " 1"}}, std::nullopt},
      {{{"from", "1e3"}}, std::nullopt},
      {{{"from", "9999999999999999999"}}, std::nullopt},
      {{{"from", "1"}, {"from", "1"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The query size is printed too, because the first value alone reads 1 for both the valid case
    // and the duplicated one.
    const std::string shown = c.query.empty() ? "(none)" : c.query.begin()->second;
    EXPECT_EQ(nl::peer::read_from(c.query), c.height) << shown << " x" << c.query.size();
  }
}

}  // namespace
