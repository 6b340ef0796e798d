/*
 * Checks the node's building blocks inside the test process, with no node started and no socket
 * opened. Encodings and hashes are compared with published vectors, byte layouts with offsets
 * worked out by hand, and parsers and access rules with small case tables. The tests share only
 * the initialised crypto library, so their order does not matter. The identity test does its work
 * on disk, in a temporary folder of its own.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bech32m.hpp"
#include "bytes.hpp"
#include "chain_params.hpp"
#include "crypto.hpp"
#include "data_dir.hpp"
#include "formats.hpp"
#include "http_server.hpp"
#include "identity_store.hpp"
#include "log.hpp"
#include "node_command.hpp"
#include "populate.hpp"

namespace {

using nl::Bytes;
namespace fs = std::filesystem;

// SetUpTestSuite runs once before the first test of this suite, not before each one. Nothing is
// kept in the fixture, so no test can depend on what another left behind.
class Unit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nl::crypto::init(); }
};

// BIP-350 test vectors (generic strings).
TEST_F(Unit, Bech32mAcceptsEveryValidVector) {
  // The separator is the last '1' in a string, so the fifth entry has the prefix "1". Its length
  // is 2 + 83 + 5 = 90 characters, the most the format allows.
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
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(nl::bech32m::encode(d->hrp, d->data), lower);
  }
}

TEST_F(Unit, Bech32mRejectsEveryInvalidVector) {
  // The first three prefixes hold characters outside the printable range 33 to 126. They are
  // joined at run time because "\x20" written directly before the "1" would be read as one longer
  // hexadecimal escape. The others break the length limit, the separator, the data alphabet or the
  // checksum.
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
    // Either outcome counts as a refusal: no result, or a result that reports another encoding.
    EXPECT_FALSE(d.has_value() && d->encoding == nl::bech32m::Encoding::kBech32m) << s;
  }
  // A valid bech32 (BIP-173) string is not bech32m.
  auto old = nl::bech32m::decode("a12uel5l");
  // decode takes both checksum kinds and reports which one matched, so a caller that wants only
  // bech32m must look at the encoding. decode_payload refuses this string.
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->encoding, nl::bech32m::Encoding::kBech32);
  EXPECT_FALSE(nl::bech32m::decode_payload("a12uel5l").has_value());
}

TEST_F(Unit, AddressesCarryAVersionByteAndTheKey) {
  nl::crypto::PublicKey key{};
  // The bytes run 1, 8, 15 up to 31 * 7 + 1 = 218. All fit in a byte and all differ, so a swapped
  // or shifted byte would show.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (auto net : {nl::Network::kMainnet, nl::Network::kRegtest}) {
    std::string address = nl::address_for(net, key);
    // rfind with start position 0 can match only at the beginning, which makes it a starts-with
    // test.
    EXPECT_EQ(address.rfind(std::string(nl::address_hrp(net)) + "1", 0), 0u) << address;
    auto payload = nl::bech32m::decode_payload(address);
    ASSERT_TRUE(payload.has_value());
    // One version byte followed by the 32 bytes of the key.
    ASSERT_EQ(payload->size(), 33u);
    EXPECT_EQ((*payload)[0], nl::kAddressVersion);
    EXPECT_EQ(nl::key_from_address(address), key);
    std::string upper = address;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(nl::key_from_address(upper), key);
    std::string altered = address;
    // Both 'q' and 'p' belong to the bech32 alphabet and the case stays uniform, so this change is
    // not refused merely for its character set. An address in upper case throughout is still
    // accepted, as checked just above.
    altered[10] = altered[10] == 'q' ? 'p' : 'q';
    EXPECT_FALSE(nl::key_from_address(altered).has_value());
  }
}

// RFC 9106, section 5.3 (Argon2id test vector).
TEST_F(Unit, Argon2idMatchesTheRfc9106Vector) {
  Bytes password(32, 0x01);
  Bytes salt(16, 0x02);
  Bytes secret(8, 0x03);
  Bytes ad(12, 0x04);
  Bytes tag(32);
  // The context interface is used because argon2id_hash_raw has no parameters for the secret and
  // the associated data that the vector includes.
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
  // The memory cost of 32 KiB is the least Argon2 takes for 4 lanes, since it needs 8 KiB for
  // each.
  ASSERT_EQ(argon2id_hash_raw(3, 32, 4, password.data(), 32, salt.data(), 16, plain.data(), 32),
            ARGON2_OK);
  // The wrapper takes memory first and passes second, the library call the other way round: {32,
  // 3, 4} and (3, 32, 4) are the same cost. Swapping the two would change the hash.
  auto mine = nl::crypto::argon2id(password, salt, {32, 3, 4});
  EXPECT_EQ(nl::to_hex(mine), nl::to_hex(plain));
}

TEST_F(Unit, LeadingZeroBitsCountsFromTheFirstByte) {
  struct Case {
    Bytes bytes;
    int bits;
  };
  // Counting stops at the first set bit: {0x00, 0x1f} gives 8 + 3 = 11, and the 0xff after 0x01
  // adds nothing to 7. Input made of zeros alone gives its whole length, 32 * 8 = 256.
  const Case cases[] = {
      {{0x00, 0x1f}, 11}, {{0x80}, 0},         {{0x01, 0xff}, 7}, {{0x00, 0x00, 0x00, 0x01}, 31},
      {{0x0f}, 4},        {Bytes(32, 0), 256},
  };
  for (const auto& c : cases) EXPECT_EQ(nl::crypto::leading_zero_bits(c.bytes), c.bits);
}

TEST_F(Unit, ChallengeAndPowInputLayout) {
  // Fields follow one another without padding: type at 0, content hash at 1, author at 33,
  // timestamp at 65, difficulty at 73, nonce space at 74, which ends at 82. The fill values differ
  // between fields, so a field in the wrong place is noticed.
  nl::formats::Challenge c{};
  c.action_type = nl::ActionType::kReply;
  for (int i = 0; i < 32; ++i) {
    c.content_hash[i] = static_cast<std::uint8_t>(0xa0 + i);
    c.author[i] = static_cast<std::uint8_t>(i);
  }
  // Eight different bytes reveal the byte order: the timestamp is written big-endian.
  c.timestamp = 0x0102030405060708ULL;
  c.difficulty = 8;
  for (int i = 0; i < 8; ++i) c.nonce_space[i] = static_cast<std::uint8_t>(0xf0 + i);
  auto ser = nl::formats::serialize_challenge(c);
  ASSERT_EQ(ser.size(), 82u);
  EXPECT_EQ(ser[0], 3);
  EXPECT_EQ(ser[1], 0xa0);
  EXPECT_EQ(ser[32], 0xa0 + 31);
  EXPECT_EQ(ser[33], 0);
  EXPECT_EQ(ser[64], 31);
  EXPECT_EQ(nl::to_hex(std::span(ser).subspan(65, 8)), "0102030405060708");
  EXPECT_EQ(ser[73], 8);
  EXPECT_EQ(nl::to_hex(std::span(ser).subspan(74, 8)), "f0f1f2f3f4f5f6f7");
  // The nonce is appended to the serialized challenge as 8 big-endian bytes, so 82 + 8 = 90.
  auto input = nl::formats::pow_input(c, 5);
  ASSERT_EQ(input.size(), 90u);
  EXPECT_EQ(nl::to_hex(std::span(input).subspan(82, 8)), "0000000000000005");
}

TEST_F(Unit, SignaturePreimageIsLittleEndian) {
  nl::Hash32 h{};
  h.fill(0x11);
  // 258 is 0x0102, written here as 02 01 and six zero bytes, the opposite order to the challenge's
  // timestamp. The hash takes bytes 0 to 31, the number 32 to 39 and the flag byte 40.
  auto pre = nl::formats::action_preimage(h, 258, false);
  ASSERT_EQ(pre.size(), 41u);
  EXPECT_EQ(nl::to_hex(std::span(pre).subspan(32, 9)), "020100000000000000");
  EXPECT_EQ(nl::formats::action_preimage(h, 258, true)[40], 1);
}

TEST_F(Unit, ContentHashes) {
  // A post is hashed as its title, a blank line and its body, so a reply holding the same joined
  // text has the same content hash. The hash alone therefore does not tell a post from a reply.
  EXPECT_EQ(nl::formats::content_hash_post("T", "B"), nl::formats::content_hash_reply("T\n\nB"));
  EXPECT_EQ(nl::to_hex(nl::formats::content_hash_reply("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // UTF-8 bytes, not 16-bit units.
  EXPECT_EQ(nl::formats::content_hash_reply("\xc3\xa9"), nl::crypto::sha256(Bytes{0xc3, 0xa9}));
}

TEST_F(Unit, ClaimLayouts) {
  std::array<std::uint8_t, 32> space{};
  space.fill(0x22);
  // The nonce of a claim is little-endian, unlike the nonce in pow_input.
  auto input = nl::formats::claim_pow_input(space, 0x0102);
  ASSERT_EQ(input.size(), 40u);
  EXPECT_EQ(nl::to_hex(std::span(input).subspan(32, 8)), "0201000000000000");

  Bytes offer(16, 0xaa);
  nl::crypto::PublicKey claimant{};
  claimant.fill(0xbb);
  nl::Hash32 hash{};
  hash.fill(0xcc);
  // With a 16-byte offer id the claimant starts at 16, the number at 48 and the hash at 56, for 88
  // bytes in all. The number is big-endian here, although the claim's nonce is not.
  Bytes msg = nl::formats::claim_message(offer, claimant, 258, hash);
  ASSERT_EQ(msg.size(), 88u);
  EXPECT_EQ(msg[15], 0xaa);
  EXPECT_EQ(msg[16], 0xbb);
  EXPECT_EQ(nl::to_hex(std::span(msg).subspan(48, 8)), "0000000000000102");
  EXPECT_EQ(msg[56], 0xcc);
  // A longer offer id shifts the later fields.
  EXPECT_EQ(nl::formats::claim_message(Bytes(20, 0xaa), claimant, 258, hash).size(), 92u);
}

TEST_F(Unit, DataFolderOfEachNetwork) {
  // Outside mainnet the network name is added to the last folder name, after a trailing slash is
  // dropped. The root has no such name and comes back unchanged.
  EXPECT_EQ(nl::resolve_data_dir("/x/the-skarrow/node", nl::Network::kMainnet),
            fs::path("/x/the-skarrow/node"));
  EXPECT_EQ(nl::resolve_data_dir("/x/the-skarrow/node", nl::Network::kRegtest),
            fs::path("/x/the-skarrow/node-regtest"));
  EXPECT_EQ(nl::resolve_data_dir("/x/the-skarrow/node/", nl::Network::kRegtest),
            fs::path("/x/the-skarrow/node-regtest"));
  EXPECT_EQ(nl::resolve_data_dir("/", nl::Network::kRegtest), fs::path("/"));
}

TEST_F(Unit, ListenPortParsing) {
  // 0 stands for a refused address: no colon, no digits after it, a stray character, or a number
  // above 65535. The bracketed IPv6 form shows that the port is taken after the last colon.
  EXPECT_EQ(nl::parse_listen_port("0.0.0.0:9735"), 9735);
  EXPECT_EQ(nl::parse_listen_port("[::]:29735"), 29735);
  EXPECT_EQ(nl::parse_listen_port("0.0.0.0:"), 0);
  EXPECT_EQ(nl::parse_listen_port("0.0.0.0:70000"), 0);
  EXPECT_EQ(nl::parse_listen_port("9735"), 0);
  EXPECT_EQ(nl::parse_listen_port("host:12a"), 0);
}

TEST_F(Unit, OriginRules) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  // The host must match as a whole, so "localhost.evil.com" fails although it starts with an
  // allowed name. A port may be left out, but a path after it is refused, and so is https even for
  // localhost.
  const Case cases[] = {
      {"skarrow://localhost", true},
      {"tauri://localhost", true},
      {"http://localhost:5195", true},
      {"http://localhost", true},
      {"http://127.0.0.1:8080", true},
      {"https://localhost:5195", false},
      {"http://localhost.evil.com", false},
      {"http://localhost:80/x", false},
      {"http://192.168.1.2:80", false},
      {"https://example.com", false},
      {"null", false},
      {"", false},
      {"HTTP://evil.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nl::origin_allowed(c.origin), c.allowed) << c.origin;
}

TEST_F(Unit, CookieAuthorization) {
  // "__cookie__:secret" in Base64.
  EXPECT_TRUE(nl::cookie_authorized("Basic X19jb29raWVfXzpzZWNyZXQ=", "secret"));
  // The scheme name is compared without regard to case, as HTTP asks.
  EXPECT_TRUE(nl::cookie_authorized("basic X19jb29raWVfXzpzZWNyZXQ=", "secret"));
  EXPECT_FALSE(nl::cookie_authorized("Basic X19jb29raWVfXzpzZWNyZXQ=", "other"));
  EXPECT_FALSE(nl::cookie_authorized("Bearer secret", "secret"));
  EXPECT_FALSE(nl::cookie_authorized("", "secret"));
  // "user:secret": the user name must be __cookie__.
  EXPECT_FALSE(nl::cookie_authorized("Basic dXNlcjpzZWNyZXQ=", "secret"));
  // Text that is not Base64 gives a plain refusal and not an exception.
  EXPECT_FALSE(nl::cookie_authorized("Basic !!!", "secret"));
}

TEST_F(Unit, IdentityFileRoundTripAndRefusals) {
  fs::path dir = fs::temp_directory_path() / ("nl-unit-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, since the first check needs
  // the file to be absent.
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path file = dir / "identity.enc";

  // Gives the kind of the failure, or an empty optional when loading succeeds. Exceptions of other
  // types pass through and fail the test.
  auto load_failure = [&](const char* password) {
    try {
      nl::identity::load(file, password);
    } catch (const nl::identity::LoadError& e) {
      return std::optional(e.kind());
    }
    return std::optional<nl::identity::LoadFailure>();
  };
  EXPECT_EQ(load_failure("pw"), nl::identity::LoadFailure::kMissing);

  auto created = nl::identity::create(file, "pw");
  // The mask keeps the nine permission bits, and the comparison is exact: owner read and write,
  // nothing for group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Creating over an existing identity must throw. The load that follows shows that the first key
  // is still in the file.
  EXPECT_THROW(nl::identity::create(file, "pw"), std::runtime_error);

  EXPECT_EQ(nl::identity::load(file, "pw").public_key(), created.public_key());
  EXPECT_EQ(load_failure("nope"), nl::identity::LoadFailure::kWrongPassword);

  { std::ofstream(file, std::ios::binary | std::ios::trunc) << "garbage"; }
  // The temporary stream above is destroyed at its semicolon, which writes the bytes out before
  // load reads them. Damage is reported apart from a wrong password.
  EXPECT_EQ(load_failure("pw"), nl::identity::LoadFailure::kUnreadable);
  fs::remove_all(dir);
}

TEST_F(Unit, LogLinesAreOneLineOfValidUtf8) {
  EXPECT_EQ(nl::log::sanitize("rpc get_info ok"), "rpc get_info ok");
  // Each control character becomes one '?', so "\r\t" gives two and the line cannot be split.
  EXPECT_EQ(nl::log::sanitize("a\nb\r\tc"), "a?b??c");
  EXPECT_EQ(nl::log::sanitize("caf\xc3\xa9 \xe2\x9c\x93"), "caf\xc3\xa9 \xe2\x9c\x93");
  EXPECT_EQ(nl::log::sanitize("x\xffy"), "x\xef\xbf\xbdy");
  EXPECT_EQ(nl::log::sanitize("\xc3"), "\xef\xbf\xbd");  // truncated sequence
  // These three bytes would encode U+D800, which UTF-8 forbids. Each byte is replaced on its own,
  // hence three replacement characters.
  EXPECT_EQ(nl::log::sanitize("\xed\xa0\x80"),
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
}

TEST_F(Unit, PopulatedMovesStayInsideTheGameRules) {
  constexpr std::int64_t kDay = 86'400'000;
  constexpr std::int64_t kHour = 3'600'000;
  const std::int64_t midnight = 20'800 * kDay;
  // The time of day decides how the 48-hour window falls on the UTC days. At 22:00 it covers 22
  // hours of today, all of yesterday and only 2 hours of the day before.
  for (std::int64_t time_of_day : {kHour / 2, 12 * kHour, 22 * kHour}) {
    const std::int64_t now = midnight + time_of_day;
    auto plan = nl::plan_moves(12, now);
    ASSERT_EQ(plan.size(), 12u);
    EXPECT_EQ(plan.front().text, "build farm");
    std::map<std::int64_t, int> beats;
    std::int64_t previous = 0;
    for (const auto& m : plan) {
      EXPECT_GE(m.authored_ms, previous);
      previous = m.authored_ms;
      EXPECT_LE(now - m.authored_ms, 48 * kHour);
      EXPECT_LE(m.authored_ms, now);
      // Integer division by the length of a day numbers the UTC days, the unit in which heartbeats
      // are limited.
      if (m.text == "heartbeat") ++beats[m.authored_ms / kDay];
    }
    int before_today = 0;
    for (auto [day, count] : beats) {
      EXPECT_LE(count, 6) << "day " << day;
      if (day < now / kDay) before_today += count;
    }
    // With at most 6 heartbeats a day, 8 before today need both earlier days, even when just 2
    // hours of the first one are in the window.
    EXPECT_GE(before_today, 8) << "time of day " << time_of_day;
    EXPECT_EQ(plan.back().authored_ms, now);
  }
  // A clock of 1000 ms lies less than 48 hours after the epoch; the number of moves must still be
  // the one asked for.
  EXPECT_EQ(nl::plan_moves(0, 1000).size(), 0u);
  EXPECT_EQ(nl::plan_moves(1, 1000).size(), 1u);
  EXPECT_EQ(nl::plan_moves(3, 100 * kDay).size(), 3u);
}

}  // namespace
