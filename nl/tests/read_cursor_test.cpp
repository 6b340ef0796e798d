/*
 * Checks that a cursor survives being written and parsed back, that its text has the exact form
 * genesis:height:block:item with colons between, and that parsing yields no cursor for text
 * breaking that form.
 */
#include <gtest/gtest.h>

#include <string>

#include "chain/read_cursor.hpp"

namespace {

const std::string kGenesis(64, 'a');
const std::string kBlock(64, 'b');

TEST(ReadCursor, WritesAndReadsBackWhereAReaderStands) {
  // Height 0 is the place before any block, so its block hash is empty and its last number 0.
  for (const nl::ReadCursor& c : {nl::ReadCursor{kGenesis, 0, "", 0},
                                  nl::ReadCursor{kGenesis, 12, kBlock, 1'798'925'201'331}}) {
    const std::string text = nl::format_cursor(c);
    EXPECT_EQ(nl::parse_cursor(text), c) << text;
  }
  EXPECT_EQ(nl::format_cursor({kGenesis, 3, kBlock, 9}), kGenesis + ":3:" + kBlock + ":9");
}

TEST(ReadCursor, RefusesTextsThatNameNoPlace) {
  // Field count, hash length, lowercase hex and digits are each broken in turn; the run of nines
  // overflows 64 bits.
  const std::string cases[] = {
      "",
      kGenesis,
      kGenesis + ":0::",
      kGenesis + ":0:" + kBlock + ":0",  // no block before the first
      kGenesis + ":0::5",                // an item before any block
      kGenesis + ":3::9",                // a block without its hash
      kGenesis + ":3:" + kBlock + ":9:1",
      kGenesis + ":-3:" + kBlock + ":9",
      kGenesis + ":3:" + kBlock + ":x9",
      kGenesis + ":3:" + std::string(64, 'B') + ":9",
      std::string(63, 'a') + ":3:" + kBlock + ":9",
      kGenesis + ":99999999999999999999:" + kBlock + ":9",
  };
  for (const std::string& text : cases) EXPECT_FALSE(nl::parse_cursor(text)) << text;
}

}  // namespace
