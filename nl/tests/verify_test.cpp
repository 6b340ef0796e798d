// One submission's rules, each check on its own: a submission made by the tests' independent
// client passes every check, and each fault is refused by the check that owns it, with its kind.
#include "chain/verify.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "chain/item_reader.hpp"
#include "client_support.hpp"
#include "util/refusal.hpp"

namespace {

using nl::Refusal;
using nl::verify::ActionSubmission;
using nl::verify::ClaimSubmission;
using nltest::ClientKey;

constexpr nl::Network kNet = nl::Network::kRegtest;

// The refusal a check throws, or nothing when it passes.
std::optional<Refusal> refusal_of(const std::function<void()>& check) {
  // Only nl::Refused is turned into a value; another exception passes through and fails the test
  // instead of looking like a refusal.
  try {
    check();
  } catch (const nl::Refused& e) {
    return e.kind();
  }
  return std::nullopt;
}

TEST(Verify, TheTimestampWindowIsTwoHoursBehindAndTenMinutesAheadInclusive) {
  // A fixed time, so that the edges of the window are exact to the second.
  const std::int64_t now = 1'800'000'000;
  // Each limit is tried twice, on the last second accepted and one second past it.
  const struct {
    std::int64_t offset;
    bool accepted;
  } cases[] = {
      {0, true},
      {-nl::kTimestampMaxAgeSeconds, true},
      {-nl::kTimestampMaxAgeSeconds - 1, false},
      {nl::kTimestampMaxAheadSeconds, true},
      {nl::kTimestampMaxAheadSeconds + 1, false},
  };
  for (const auto& c : cases) {
    // The check takes an unsigned timestamp but a signed clock, hence the cast; now + offset stays
    // positive for these rows.
    const auto refusal = refusal_of(
        [&] { nl::verify::check_timestamp(static_cast<std::uint64_t>(now + c.offset), now); });
    EXPECT_EQ(refusal, c.accepted ? std::nullopt : std::optional(Refusal::kTimestampOutOfWindow))
        << c.offset;
  }
  // Far outside the range of a signed number of seconds: still simply out of the window.
  EXPECT_EQ(refusal_of([&] { nl::verify::check_timestamp(~std::uint64_t{0}, now); }),
            Refusal::kTimestampOutOfWindow);
}

TEST(Verify, EachFaultOfAnActionIsRefusedByTheCheckThatOwnsIt) {
  const ClientKey author = ClientKey::generate();
  const ClientKey other = ClientKey::generate();
  const std::int64_t now = nltest::now_seconds();
  // The one valid submission, mined at difficulty 4 and stamped now; the rows below differ from it
  // only by their fault.
  const ActionSubmission good = nl::items::read_action(
      nl::Json::parse(
          nltest::reply_params(author, "sha256:" + std::string(64, 'a'), "harvest #1~", 4, now)
              .dump()),
      nl::ActionType::kReply);
  const int minimum = nl::min_action_difficulty(kNet, nl::ActionType::kReply);
  // Were the network's minimum above 4, the unchanged submission would itself fail the bounds and
  // the "none" row would mean nothing.
  ASSERT_LE(minimum, 4);

  // An empty optional, as refusal_of returns it for a check that passes.
  const std::optional<Refusal> ok;
  const std::optional<Refusal> pow = Refusal::kInvalidPow;
  const std::optional<Refusal> sig = Refusal::kInvalidSignature;
  const std::optional<Refusal> late = Refusal::kTimestampOutOfWindow;
  const struct {
    const char* what;
    std::function<void(ActionSubmission&)> fault;
    // What each check says when run alone, so one fault can show in several columns. A changed
    // body keeps within the bounds but breaks both the signature and the work, as both cover it.
    std::optional<Refusal> bounds, signature, work;
  } cases[] = {
      {"none", [](ActionSubmission&) {}, ok, ok, ok},
      {"a body changed after signing", [](ActionSubmission& s) { s.body += "!"; }, ok, sig, pow},
      {"another author's key", [&](ActionSubmission& s) { s.author = other.pk; }, ok, sig, pow},
      {"a timestamp changed after signing", [](ActionSubmission& s) { s.timestamp += 1; }, ok, sig,
       pow},
      {"a timestamp out of the window",
       [&](ActionSubmission& s) { s.timestamp = now - nl::kTimestampMaxAgeSeconds - 1; }, late, sig,
       pow},
      // The nonce is not signed: only the work itself shows it.
      {"a nonce whose hash is not the one stated", [](ActionSubmission& s) { s.pow_nonce += 1; },
       ok, ok, pow},
      {"a difficulty below the network's minimum",
       [&](ActionSubmission& s) { s.pow_difficulty = minimum - 1; }, minimum > 0 ? pow : ok, ok,
       pow},
      {"a hash claiming more zero bits than it has",
       [](ActionSubmission& s) {
         // One more than the hash really has: with 5 leading zero bits it claims 6. The bounds
         // check catches this from the stated hash, whereas a wrong nonce passes it and is found
         // by the work check alone.
         s.pow_difficulty = nl::crypto::leading_zero_bits(s.pow_hash) + 1;
       },
       pow, ok, pow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, so that faults do not add up.
    ActionSubmission s = good;
    c.fault(s);
    // The three checks run whatever the one before found, which shows that none relies on another
    // to have refused first.
    EXPECT_EQ(refusal_of([&] { nl::verify::check_action_bounds(s, kNet, now); }), c.bounds);
    EXPECT_EQ(refusal_of([&] { nl::verify::check_action_signature(s); }), c.signature);
    EXPECT_EQ(refusal_of([&] { nl::verify::check_action_work(s, kNet); }), c.work);
  }
  // The same work under mainnet's profile is another hash.
  EXPECT_EQ(refusal_of([&] { nl::verify::check_action_work(good, nl::Network::kMainnet); }), pow);
}

TEST(Verify, EachFaultOfAClaimIsRefusedWithItsKind) {
  const ClientKey claimant = ClientKey::generate();
  const ClientKey other = ClientKey::generate();
  const std::int64_t now = nltest::now_seconds();
  // Both the difficulty the claim is mined at and the offer's minimum in most rows. The second row
  // leaves the claim alone and asks for 9 instead.
  const int difficulty = 8;
  const ClaimSubmission good = nl::items::read_claim(nl::Json::parse(
      nltest::claim_params(claimant, std::string(64, 'b'), difficulty, now).dump()));

  const struct {
    const char* what;
    // Changes the claim after it was signed and mined. In the offer row, flipping the lowest bit
    // turns the last 'b' of the id into 'c', so the id keeps its length and is still hexadecimal.
    std::function<void(ClaimSubmission&)> fault;
    int min_difficulty;
    // check_claim throws a single kind, so the order of its checks matters here. A timestamp out
    // of the window breaks the signature as well, yet the window is what gets reported: it has to
    // be checked before the signature.
    std::optional<Refusal> refusal;
  } cases[] = {
      {"none", [](ClaimSubmission&) {}, difficulty, std::nullopt},
      {"below the offer's minimum", [](ClaimSubmission&) {}, difficulty + 1, Refusal::kInvalidPow},
      {"a nonce whose hash is not the one stated", [](ClaimSubmission& c) { c.pow_nonce += 1; },
       difficulty, Refusal::kInvalidPow},
      {"a hash claiming more zero bits than it has",
       [](ClaimSubmission& c) { c.pow_difficulty = nl::crypto::leading_zero_bits(c.pow_hash) + 1; },
       difficulty, Refusal::kInvalidPow},
      {"another offer than the one signed", [](ClaimSubmission& c) { c.offer_id.back() ^= 1; },
       difficulty, Refusal::kInvalidSignature},
      {"another claimant's key", [&](ClaimSubmission& c) { c.claimant = other.pk; }, difficulty,
       Refusal::kInvalidSignature},
      {"a timestamp changed after signing", [](ClaimSubmission& c) { c.timestamp -= 1; },
       difficulty, Refusal::kInvalidSignature},
      {"a timestamp out of the window",
       [&](ClaimSubmission& c) { c.timestamp = now + nl::kTimestampMaxAheadSeconds + 1; },
       difficulty, Refusal::kTimestampOutOfWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClaimSubmission s = good;
    c.fault(s);
    // The minimum comes from the row, since it belongs to the offer and not to the claim.
    EXPECT_EQ(refusal_of([&] { nl::verify::check_claim(s, c.min_difficulty, now); }), c.refusal);
  }
}

}  // namespace
