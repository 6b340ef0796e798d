/*
 * Turns JSON parameters into typed submissions and checks their time, proof of work and signature,
 * throwing RpcError at the first failure. Parsing settles only the shape of the fields; the check
 * functions then work on the filled struct and store nothing. An action needs both
 * check_action_envelope, which takes the claimed pow_hash as given, and check_action_work, which
 * recomputes it. A claim has a single check, since its hash is one SHA-256.
 */
#include "verify.hpp"

#include <algorithm>
#include <cctype>

#include "rpc_errors.hpp"

namespace nl::verify {

namespace {

// The result of fixed_from_hex is dereferenced untested, which relies on get_hex handing back
// exactly 2N hex digits or throwing.
template <std::size_t N>
std::array<std::uint8_t, N> hex_member(const Json& p, const char* name) {
  return *fixed_from_hex<N>(params::get_hex(p, name, N));
}

// The upper bound of 255 is what lets challenge() narrow the difficulty to one byte without
// changing it.
int difficulty_member(const Json& p) {
  params::require(p, "pow_difficulty");
  return static_cast<int>(params::get_int(p, "pow_difficulty", 0, 0, 255));
}

// Reads the fields posts and replies share. The author is kept both as hex, for error messages,
// and as bytes, for the signature check.
void common_members(const Json& p, ActionSubmission& s) {
  s.author_hex = params::get_hex(p, "author_id", 32);
  s.author = *fixed_from_hex<32>(s.author_hex);
  s.pow_nonce = params::get_u64(p, "pow_nonce", true);
  s.pow_difficulty = difficulty_member(p);
  s.nonce_space = hex_member<8>(p, "pow_nonce_space");
  s.pow_hash = hex_member<32>(p, "pow_hash");
  s.signature = hex_member<64>(p, "signature");
  s.timestamp = params::get_u64(p, "timestamp");
}

}  // namespace

// Recomputed from the text on each call, so the signature and the work are checked against the
// content actually submitted.
Hash32 ActionSubmission::content_hash() const {
  return type == ActionType::kPost ? formats::content_hash_post(title, body)
                                   : formats::content_hash_reply(body);
}

formats::Challenge ActionSubmission::challenge() const {
  return formats::Challenge{
      type,       content_hash(), author, timestamp, static_cast<std::uint8_t>(pow_difficulty),
      nonce_space};
}

ActionSubmission parse_post(const Json& p) {
  if (!p.is_object()) throw RpcError(code::kInvalidParams, "params must be an object");
  ActionSubmission s;
  s.type = ActionType::kPost;
  s.space_id = params::get_string(p, "space_id");
  if (s.space_id.empty()) throw RpcError(code::kInvalidParams, "'space_id' must not be empty");
  s.title = params::get_string(p, "title");
  s.body = params::get_string(p, "body");
  common_members(p, s);
  return s;
}

// Leaves space_id and title empty: a reply names its parent instead, and content_hash() uses the
// body alone for this type.
ActionSubmission parse_reply(const Json& p) {
  if (!p.is_object()) throw RpcError(code::kInvalidParams, "params must be an object");
  ActionSubmission s;
  s.type = ActionType::kReply;
  s.parent_id = params::get_string(p, "parent_id");
  s.body = params::get_string(p, "body");
  common_members(p, s);
  return s;
}

// Both ends of the window are accepted. The comparison is made in long double because one side is
// unsigned and the other signed: as integers, a negative bound would turn into a huge unsigned
// number, and a huge timestamp cast to signed could come out negative.
void check_timestamp(std::uint64_t timestamp, std::int64_t now_s) {
  const auto ts = static_cast<long double>(timestamp);
  if (ts < static_cast<long double>(now_s - kTimestampMaxAgeSeconds) ||
      ts > static_cast<long double>(now_s + kTimestampMaxAheadSeconds)) {
    throw RpcError(code::kTimestampOutOfWindow,
                   "timestamp " + std::to_string(timestamp) +
                       " is outside the accepted window (node time " + std::to_string(now_s) +
                       "; at most " + std::to_string(kTimestampMaxAgeSeconds) + " s behind or " +
                       std::to_string(kTimestampMaxAheadSeconds) + " s ahead)");
  }
}

void check_action_envelope(const ActionSubmission& s, Network network, std::int64_t now_s) {
  check_timestamp(s.timestamp, now_s);
  const int minimum = min_action_difficulty(network, s.type);
  if (s.pow_difficulty < minimum) {
    throw RpcError(code::kInvalidPow, "proof of work difficulty " +
                                          std::to_string(s.pow_difficulty) +
                                          " is below the minimum " + std::to_string(minimum) +
                                          " for a " + std::string(action_name(s.type)) + " on " +
                                          std::string(network_name(network)));
  }
  // This counts zero bits in the hash the caller claims, so it shows no work done until
  // check_action_work has matched that hash. A difficulty of 12 asks for a zero first byte and a
  // second byte below 16.
  if (crypto::leading_zero_bits(s.pow_hash) < s.pow_difficulty) {
    throw RpcError(code::kInvalidPow,
                   "proof of work does not meet difficulty " + std::to_string(s.pow_difficulty));
  }
  auto preimage = formats::action_preimage(s.content_hash(), s.timestamp, false);
  if (!crypto::verify(s.author, preimage, s.signature)) {
    throw RpcError(code::kInvalidSignature, "signature does not verify for author " + s.author_hex);
  }
}

// Rebuilds the hash from the challenge, which takes in type, content, author, timestamp,
// difficulty and nonce space, so work done for one submission does not fit another that differs in
// these. The difficulty itself is not tested here; that is left to check_action_envelope.
void check_action_work(const ActionSubmission& s, Network network) {
  Hash32 expected =
      formats::action_pow_hash(s.challenge(), s.pow_nonce, action_pow_profile(network));
  if (!crypto::equal_ct(expected, s.pow_hash)) {
    throw RpcError(code::kInvalidPow,
                   "proof of work does not verify: pow_hash is not the Argon2id hash of this "
                   "submission with the " +
                       std::string(network_name(network)) + " profile");
  }
}

ClaimSubmission parse_claim(const Json& p) {
  if (!p.is_object()) throw RpcError(code::kInvalidParams, "params must be an object");
  ClaimSubmission c;
  c.offer_id_hex = params::get_string(p, "offer_id");
  auto offer = from_hex(c.offer_id_hex);
  // An empty string has an even length and decodes to no bytes at all, so it needs its own test
  // beside the failed decode.
  if (!offer || offer->empty()) {
    throw RpcError(code::kInvalidParams,
                   "missing or invalid 'offer_id' (expected hexadecimal digits)");
  }
  // from_hex took either letter case, so the text is lowered to give one offer one spelling: "0A"
  // and "0a" both become "0a".
  std::transform(c.offer_id_hex.begin(), c.offer_id_hex.end(), c.offer_id_hex.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  c.offer_id = *offer;
  c.claimant_hex = params::get_hex(p, "claimant_pubkey", 32);
  c.claimant = *fixed_from_hex<32>(c.claimant_hex);
  c.application_text = params::get_opt_string(p, "application_text");
  c.pow_nonce = params::get_u64(p, "pow_nonce", true);
  c.pow_difficulty = difficulty_member(p);
  // A claim's nonce space is 32 bytes, where an action's is 8.
  c.nonce_space = hex_member<32>(p, "pow_nonce_space");
  c.pow_hash = hex_member<32>(p, "pow_hash");
  c.signature = hex_member<64>(p, "signature");
  c.timestamp = params::get_u64(p, "timestamp");
  return c;
}

// The minimum comes from the caller, as it belongs to the offer and not to the network. Unlike for
// actions, the hash is recomputed before its zero bits are counted.
void check_claim(const ClaimSubmission& c, int min_difficulty, std::int64_t now_s) {
  check_timestamp(c.timestamp, now_s);
  if (c.pow_difficulty < min_difficulty) {
    throw RpcError(code::kInvalidPow,
                   "claim proof of work difficulty " + std::to_string(c.pow_difficulty) +
                       " is below the offer's minimum " + std::to_string(min_difficulty));
  }
  Hash32 expected = crypto::sha256(formats::claim_pow_input(c.nonce_space, c.pow_nonce));
  if (!crypto::equal_ct(expected, c.pow_hash)) {
    throw RpcError(code::kInvalidPow,
                   "claim proof of work does not verify: pow_hash is not the SHA-256 of the "
                   "nonce space and nonce");
  }
  if (crypto::leading_zero_bits(c.pow_hash) < c.pow_difficulty) {
    throw RpcError(code::kInvalidPow, "claim proof of work does not meet difficulty " +
                                          std::to_string(c.pow_difficulty));
  }
  // The work covers only the nonce space and nonce; it is this signed message that ties its hash
  // to the offer, the claimant and the time.
  Bytes message = formats::claim_message(c.offer_id, c.claimant, c.timestamp, c.pow_hash);
  if (!crypto::verify(c.claimant, message, c.signature)) {
    throw RpcError(code::kInvalidSignature,
                   "signature does not verify for claimant " + c.claimant_hex);
  }
}

}  // namespace nl::verify
