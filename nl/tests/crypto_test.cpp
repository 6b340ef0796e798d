/*
 * Checks the Argon2id library against a published vector, then the node's wrapper against that
 * library, so a failure shows which layer differs; leading-zero counting is tested apart.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "util/bytes.hpp"

namespace {

using nl::Bytes;

// RFC 9106, section 5.3 (Argon2id test vector).
TEST(Argon2id, MatchesTheRfc9106Vector) {
  Bytes password(32, 0x01);
  Bytes salt(16, 0x02);
  Bytes secret(8, 0x03);
  Bytes ad(12, 0x04);
  Bytes tag(32);
  // Zeroed flags leave the password unwiped, and it is hashed twice more below.
  argon2_context ctx{};
  ctx.out = tag.data();
  ctx.outlen = 32;
  ctx.pwd = password.data();
  ctx.pwdlen = 32;
  ctx.salt = salt.data();
  ctx.saltlen = 16;
  ctx.secret = secret.data();
  ctx.secretlen = 8;
  ctx.ad = ad.data();
  ctx.adlen = 12;
  ctx.t_cost = 3;
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2id_ctx(&ctx), ARGON2_OK);
  EXPECT_EQ(nl::to_hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");

  // The node's own wrapper is the same function without secret and associated data.
  Bytes plain(32);
  ASSERT_EQ(argon2id_hash_raw(3, 32, 4, password.data(), 32, salt.data(), 16, plain.data(), 32),
            ARGON2_OK);
  // The wrapper takes memory first, then passes and lanes; the library call above takes passes
  // first.
  auto mine = nl::crypto::argon2id(password, salt, {32, 3, 4});
  EXPECT_EQ(nl::to_hex(mine), nl::to_hex(plain));
}

TEST(LeadingZeroBits, CountFromTheFirstByte) {
  struct Case {
    Bytes bytes;
    int bits;
  };
  // 0x00 gives 8 and 0x1f gives 3, so 11; counting stops at the first set bit, and all-zero input
  // yields its whole length.
  const Case cases[] = {
      {{0x00, 0x1f}, 11}, {{0x80}, 0},         {{0x01, 0xff}, 7}, {{0x00, 0x00, 0x00, 0x01}, 31},
      {{0x0f}, 4},        {Bytes(32, 0), 256},
  };
  for (const auto& c : cases) EXPECT_EQ(nl::crypto::leading_zero_bits(c.bytes), c.bits);
}

}  // namespace
