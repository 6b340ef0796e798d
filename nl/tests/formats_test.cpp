/*
 * Pins the byte layouts the format functions produce by filling each field with its own pattern
 * and reading back fixed offsets. Byte order differs by format: the challenge, its proof-of-work
 * nonce and the claim message hold big-endian integers, while the action preimage and the claim's
 * proof-of-work input hold little-endian ones.
 */
#include <gtest/gtest.h>

#include "chain/formats.hpp"
#include "crypto/crypto.hpp"
#include "util/bytes.hpp"

namespace {

using nl::Bytes;

TEST(Formats, ChallengeAndPowInputLayout) {
  nl::formats::Challenge c{};
  c.action_type = nl::ActionType::kReply;
  // The two fields get the runs 0xa0 to 0xbf and 0x00 to 0x1f, so swapping or shifting them
  // changes the bytes at 1, 32, 33 and 64.
  for (int i = 0; i < 32; ++i) {
    c.content_hash[i] = static_cast<std::uint8_t>(0xa0 + i);
    c.author[i] = static_cast<std::uint8_t>(i);
  }
  c.timestamp = 0x0102030405060708ULL;
  c.difficulty = 8;
  for (int i = 0; i < 8; ++i) c.nonce_space[i] = static_cast<std::uint8_t>(0xf0 + i);
  auto ser = nl::formats::serialize_challenge(c);
  EXPECT_EQ(ser[0], 3);
  EXPECT_EQ(ser[1], 0xa0);
  EXPECT_EQ(ser[32], 0xa0 + 31);
  EXPECT_EQ(ser[33], 0);
  EXPECT_EQ(ser[64], 31);
  // One type byte and two 32-byte fields put the timestamp at 65; the difficulty follows at 73,
  // the nonce space at 74, 82 bytes in all.
  EXPECT_EQ(nl::to_hex(std::span(ser).subspan(65, 8)), "0102030405060708");
  EXPECT_EQ(ser[73], 8);
  EXPECT_EQ(nl::to_hex(std::span(ser).subspan(74, 8)), "f0f1f2f3f4f5f6f7");
  auto input = nl::formats::pow_input(c, 5);
  EXPECT_EQ(nl::to_hex(std::span(input).subspan(0, 82)), nl::to_hex(ser));
  EXPECT_EQ(nl::to_hex(std::span(input).subspan(82, 8)), "0000000000000005");
}

TEST(Formats, SignaturePreimageIsLittleEndian) {
  nl::Hash32 h{};
  h.fill(0x11);
  auto pre = nl::formats::action_preimage(h, 258, false);
  // 258 is 0x0102, so it reads 02 01 and six zeros; the ninth byte is the flag, 0 for false.
  EXPECT_EQ(nl::to_hex(std::span(pre).subspan(32, 9)), "020100000000000000");
  EXPECT_EQ(nl::formats::action_preimage(h, 258, true)[40], 1);
}

TEST(Formats, ContentHashes) {
  EXPECT_EQ(nl::formats::content_hash_post("T", "B"), nl::formats::content_hash_reply("T\n\nB"));
  EXPECT_EQ(nl::to_hex(nl::formats::content_hash_reply("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // UTF-8 bytes, not 16-bit units.
  EXPECT_EQ(nl::formats::content_hash_reply("\xc3\xa9"), nl::crypto::sha256(Bytes{0xc3, 0xa9}));
}

TEST(Formats, ClaimLayouts) {
  std::array<std::uint8_t, 32> space{};
  space.fill(0x22);
  auto input = nl::formats::claim_pow_input(space, 0x0102);
  EXPECT_EQ(nl::to_hex(std::span(input).subspan(32, 8)), "0201000000000000");

  Bytes offer(16, 0xaa);
  nl::crypto::PublicKey claimant{};
  claimant.fill(0xbb);
  nl::Hash32 hash{};
  hash.fill(0xcc);
  Bytes msg = nl::formats::claim_message(offer, claimant, 258, hash);
  // 16 + 32 + 8 + 32 bytes.
  ASSERT_EQ(msg.size(), 88u);
  EXPECT_EQ(msg[15], 0xaa);
  EXPECT_EQ(msg[16], 0xbb);
  EXPECT_EQ(nl::to_hex(std::span(msg).subspan(48, 8)), "0000000000000102");
  EXPECT_EQ(msg[56], 0xcc);
  // A longer offer id shifts the later fields.
  EXPECT_EQ(nl::formats::claim_message(Bytes(20, 0xaa), claimant, 258, hash).size(), 92u);
}

}  // namespace
