/*
 * Turns a JSON submission into the verifier's types, failing on the first member that cannot be
 * used. read_action and read_claim each fill their own members, then pass the same object to
 * read_signed_work for the proof, signature and timestamp common to both. N in that helper follows
 * the nonce space: 8 bytes for an action, 32 for a claim.
 */
#include "chain/item_reader.hpp"

#include "util/bytes.hpp"

namespace nl::items {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> hex_member(const Json& p, const char* name) {
  // The dereference is unchecked, so get_hex must already have refused whatever does not decode to
  // N bytes.
  return *fixed_from_hex<N>(fields::get_hex(p, name, N));
}

// The members that close every submission, in the order callers send them.
template <std::size_t N>
void read_signed_work(const Json& p, verify::SignedWork<N>& w) {
  w.pow_nonce = fields::get_u64(p, "pow_nonce", true);
  fields::require(p, "pow_difficulty");
  // 255 is the largest difficulty that survives the cast to one byte in
  // ActionSubmission::challenge(); 256 would become 0 there.
  w.pow_difficulty = static_cast<int>(fields::get_int(p, "pow_difficulty", 0, 0, 255));
  w.nonce_space = hex_member<N>(p, "pow_nonce_space");
  w.pow_hash = hex_member<32>(p, "pow_hash");
  w.signature = hex_member<64>(p, "signature");
  w.timestamp = fields::get_u64(p, "timestamp");
}

}  // namespace

verify::ActionSubmission read_action(const Json& p, ActionType type) {
  verify::ActionSubmission s;
  s.type = type;
  if (type == ActionType::kPost) {
    s.space_id = fields::get_string(p, "space_id");
    if (s.space_id.empty()) throw fields::FieldError("'space_id' must not be empty");
    s.title = fields::get_string(p, "title");
  } else {
    s.parent_id = fields::get_string(p, "parent_id");
  }
  s.body = fields::get_string(p, "body");
  s.author = hex_member<32>(p, "author_id");
  read_signed_work(p, s);
  return s;
}

verify::ClaimSubmission read_claim(const Json& p) {
  verify::ClaimSubmission c;
  auto offer = from_hex(fields::get_string(p, "offer_id"));
  if (!offer || offer->empty()) {
    throw fields::FieldError("missing or invalid 'offer_id' (expected hexadecimal digits)");
  }
  c.offer_id = std::move(*offer);
  c.claimant = hex_member<32>(p, "claimant_pubkey");
  c.application_text = fields::get_opt_string(p, "application_text");
  read_signed_work(p, c);
  return c;
}

}  // namespace nl::items
