/*
 * Checks the Bech32m codec against fixed strings and the address format built on it. The first two
 * tests call the codec directly, one for strings that must survive decoding and re-encoding and
 * one for strings that must not pass as Bech32m. The last goes from a key to an address and back,
 * on two networks.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "chain/chain_params.hpp"
#include "util/bech32m.hpp"

namespace {

// BIP-350 test vectors (generic strings).
TEST(Bech32m, AcceptsEveryValidVector) {
  // The entry built from "11" is 2 + 83 + 5 = 90 characters, the longest length allowed. The last
  // '1' is the separator, so its human-readable part is "1" itself.
  const std::string valid[] = {
      "A1LQFN3A",
      "a1lqfn3a",
      "an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
      "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
      "11" + std::string(83, 'l') + "udsr8",
      "split1checkupstagehandshakeupstreamerranterredcaperredlc445v",
      "?1v759aa",
  };
  for (const auto& s : valid) {
    auto d = nl::bech32m::decode(s);
    ASSERT_TRUE(d.has_value()) << s;
    EXPECT_EQ(d->encoding, nl::bech32m::Encoding::kBech32m) << s;
    // Re-encoding the lower-case form gives the lower-case string back.
    std::string lower = s;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(nl::bech32m::encode(d->hrp, d->data), lower);
  }
}

TEST(Bech32m, RejectsEveryInvalidVector) {
  // The first byte stands in a string of its own because a hex escape takes in all hex digits
  // after it: "\x20" followed directly by 1 would be read as \x201.
  const std::string invalid[] = {
      std::string("\x20") + "1xj0phk",
      std::string("\x7f") + "1g6xzxy",
      std::string("\x80") + "1vctc34",
      "an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4",
      "qyrz8wqd2c9m",
      "1qyrz8wqd2c9m",
      "y1b0jsk6g",
      "lt1igcx5c0",
      "in1muywd",
      "mm1crxm3i",
      "au1s5cgom",
      "M1VUXWEZ",
      "16plkw9",
      "1p2gdwpf",
  };
  for (const auto& s : invalid) {
    auto d = nl::bech32m::decode(s);
    // Decoding may succeed here as long as the result is not labelled Bech32m, since decode also
    // recognises the older checksum.
    EXPECT_FALSE(d.has_value() && d->encoding == nl::bech32m::Encoding::kBech32m) << s;
  }
  // A valid bech32 (BIP-173) string is not bech32m.
  auto old = nl::bech32m::decode("a12uel5l");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->encoding, nl::bech32m::Encoding::kBech32);
  EXPECT_FALSE(nl::bech32m::decode_payload("a12uel5l").has_value());
}

TEST(Addresses, CarryAVersionByteAndTheKey) {
  nl::crypto::PublicKey key{};
  // The values run from 1 to 31 * 7 + 1 = 218 without wrapping, so all 32 bytes differ and a lost
  // or swapped one would show.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (auto net : {nl::Network::kMainnet, nl::Network::kRegtest}) {
    std::string address = nl::address_for(net, key);
    EXPECT_EQ(address.rfind(std::string(nl::address_hrp(net)) + "1", 0), 0u) << address;
    auto payload = nl::bech32m::decode_payload(address);
    ASSERT_TRUE(payload.has_value());
    // One version byte and the 32 bytes of the key.
    ASSERT_EQ(payload->size(), 33u);
    EXPECT_EQ((*payload)[0], nl::kAddressVersion);
    EXPECT_EQ(nl::key_from_address(address), key);
    std::string upper = address;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(nl::key_from_address(upper), key);
    std::string altered = address;
    // The replacement differs from what was there in either case, and both letters belong to the
    // Bech32 alphabet.
    altered[10] = altered[10] == 'q' ? 'p' : 'q';
    EXPECT_FALSE(nl::key_from_address(altered).has_value());
  }
}

}  // namespace
