/*
 * Accepts posts, replies and sponsorship claims, checks them and records them in the ChainStore it
 * is given. A reply first finds its parent, whose space it takes; posts and replies then share
 * store_action, which looks things up before it checks the work and inserts last. A claim is
 * stored as pending and becomes a sponsorship when approve_due finds it due, so the calls that ask
 * about sponsorship run approve_due first. On a fresh store ensure_genesis comes before all this,
 * as it writes the first offer and the root sponsorship.
 */
#include "chain_service.hpp"

#include <chrono>
#include <stdexcept>

#include "bytes.hpp"
#include "crypto.hpp"
#include "refusal.hpp"

namespace nl {

namespace {

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t kGenesisSlots = 1'000'000;

// N is the size of the nonce space, which differs between actions and claims; as hexadecimal text
// either fits the one StoredWork.
template <std::size_t N>
StoredWork stored(const verify::SignedWork<N>& w) {
  StoredWork out;
  out.timestamp = w.timestamp;
  out.pow_nonce = w.pow_nonce;
  out.pow_difficulty = w.pow_difficulty;
  out.pow_nonce_space = to_hex(w.nonce_space);
  out.pow_hash = to_hex(w.pow_hash);
  out.signature = to_hex(w.signature);
  return out;
}

Refused pow_spent(const std::string& pow_hash_hex) {
  return Refused(Refusal::kDuplicate, "proof of work " + pow_hash_hex + " has already been used");
}

// One text per reason, whether an early look or the store's own transaction finds it.
Refused claim_refused(ChainStore::ClaimInsert why, const std::string& offer_id,
                      const std::string& claimant, const std::string& pow_hash_hex) {
  switch (why) {
    case ChainStore::ClaimInsert::kAlreadySponsored:
      return Refused(Refusal::kSponsorshipRefused,
                     "identity " + claimant + " is already sponsored");
    case ChainStore::ClaimInsert::kAlreadyPending:
      return Refused(Refusal::kSponsorshipRefused,
                     "identity " + claimant + " already has a pending sponsorship claim");
    case ChainStore::ClaimInsert::kDuplicatePow:
      return pow_spent(pow_hash_hex);
    case ChainStore::ClaimInsert::kNoSlots:
    case ChainStore::ClaimInsert::kInserted:  // not a refusal; never asked for
      break;
  }
  return Refused(Refusal::kSponsorshipRefused,
                 "sponsorship offer " + offer_id + " has no slots remaining");
}

}  // namespace

ChainService::ChainService(ChainStore& store, Options options)
    : store_(store), options_(std::move(options)) {
  // Calling an empty std::function throws, so both get a default here and the other methods can
  // call them without a test.
  if (!options_.now_ms) options_.now_ms = system_now_ms;
  if (!options_.log) options_.log = [](const std::string&) {};
}

void ChainService::ensure_genesis(const std::string& space_id, const std::string& sponsor_hex) {
  const std::string net(network_name(options_.network));
  // On a chain that already has a genesis only the network is compared; space_id and sponsor_hex
  // are not looked at, and nothing is written.
  if (store_.has_genesis()) {
    auto stored = store_.meta("network");
    if (stored && *stored != net) {
      throw std::runtime_error("this data folder holds a " + *stored + " chain, not " + net);
    }
    return;
  }
  auto sponsor = fixed_from_hex<32>(sponsor_hex);
  if (!sponsor) throw std::runtime_error("the game sponsor key is not 64 hexadecimal digits");
  // Lower-cased before it enters the seed and the records, so the same key given in capitals
  // yields the same offer id.
  const std::string sponsor_lc = lower_ascii(sponsor_hex);
  const std::int64_t now = now_ms();

  // The offer id is derived, so every fresh chain of a deployment offers the same id.
  std::string seed = "nautiline-genesis-offer\n" + net + "\n" + sponsor_lc + "\n" + space_id;
  Hash32 digest = crypto::sha256(as_bytes(seed));
  OfferRecord offer;
  offer.offer_id = to_hex(std::span<const std::uint8_t>(digest.data(), 16));
  offer.sponsor_pubkey = sponsor_lc;
  offer.slots_remaining = kGenesisSlots;
  offer.auto_approve = true;
  if (!space_id.empty()) offer.space_scope = space_id;
  offer.min_pow_difficulty = genesis_claim_difficulty(options_.network);
  offer.created_at = now;

  // The sponsor sponsors itself, which gives later sponsorships a root. No space_scope is set, so
  // sponsored_for accepts this identity in every space.
  SponsorshipRecord root;
  root.identity = sponsor_lc;
  root.sponsor_pubkey = sponsor_lc;
  root.approved_at = now;

  store_.write_genesis(net, space_id, offer, root, now);
  options_.log("genesis: space '" + space_id + "', offer " + offer.offer_id + " of sponsor " +
               sponsor_lc);
}

// A text that is not a 32-byte key comes back unchanged instead of failing.
std::string ChainService::address_of(const std::string& author_hex) const {
  auto key = fixed_from_hex<32>(author_hex);
  if (!key) return author_hex;
  return address_for(options_.network, *key);
}

ChainInfo ChainService::info() {
  ChainInfo out;
  out.network = options_.network;
  out.height = store_.height();
  out.posts = store_.count_content("post");
  out.replies = store_.count_content("reply");
  out.sponsored_identities = store_.count_sponsorships();
  out.time_ms = now_ms();
  return out;
}

// A sponsorship without a scope covers every space; otherwise the names must match, ASCII case
// aside: the scope "Reef" covers "reef" but not "reef2". approve_due runs first so that a claim
// due by now already counts.
bool ChainService::sponsored_for(const std::string& author_hex, const std::string& space_id) {
  approve_due();
  auto sponsorship = store_.sponsorship(author_hex);
  if (!sponsorship) return false;
  if (!sponsorship->space_scope || sponsorship->space_scope->empty()) return true;
  return lower_ascii(*sponsorship->space_scope) == lower_ascii(space_id);
}

// The caller has checked the envelope and settled the space. The order of the steps decides which
// refusal a sender sees when several apply: sponsorship, then space, then reused work, then
// invalid work.
AcceptedAction ChainService::store_action(const verify::ActionSubmission& s,
                                          const std::string& space_id,
                                          const std::optional<std::string>& parent_id) {
  const std::string author_hex = to_hex(s.author);
  if (!sponsored_for(author_hex, space_id)) {
    throw Refused(Refusal::kNotSponsored,
                  "author " + author_hex + " is not sponsored for space " + space_id);
  }
  if (!store_.space_exists(space_id)) {
    throw Refused(Refusal::kUnknownSpace, "space " + space_id + " does not exist");
  }
  const std::string pow_hash_hex = to_hex(s.pow_hash);
  // Spares the expensive hash when the work is already used. This look does not settle the matter:
  // insert_content reports duplicates again when it writes.
  if (store_.pow_hash_used(pow_hash_hex)) throw pow_spent(pow_hash_hex);
  verify::check_action_work(s, options_.network);

  ContentRecord r;
  r.content_id = formats::content_id_for(s.challenge(), s.pow_nonce);
  r.kind = s.type == ActionType::kPost ? "post" : "reply";
  r.space_id = space_id;
  r.parent_id = parent_id;
  r.author_hex = author_hex;
  r.title = s.title;
  r.body = s.body;
  // Assigns only the StoredWork base of the record; the members set above keep their values.
  static_cast<StoredWork&>(r) = stored(s);
  r.created_at = now_ms();
  switch (store_.insert_content(r)) {
    case InsertOutcome::kInserted:
      break;
    case InsertOutcome::kDuplicateContent:
      throw Refused(Refusal::kDuplicate, "action " + r.content_id + " is already recorded");
    case InsertOutcome::kDuplicatePow:
      throw pow_spent(pow_hash_hex);
  }
  options_.log("accepted " + r.kind + " " + r.content_id + " height " +
               std::to_string(r.block_height) + " author " + r.author_hex +
               (parent_id ? " parent " + *parent_id : " space " + space_id));
  return {r.content_id, r.block_height, r.created_at};
}

AcceptedAction ChainService::submit_post(const verify::ActionSubmission& s) {
  // The node's clock counts milliseconds, while submission timestamps count seconds.
  verify::check_action_envelope(s, options_.network, now_ms() / 1000);
  return store_action(s, s.space_id, std::nullopt);
}

AcceptedAction ChainService::submit_reply(const verify::ActionSubmission& s) {
  verify::check_action_envelope(s, options_.network, now_ms() / 1000);
  auto parent = store_.find_content(s.parent_id);
  if (!parent) throw Refused(Refusal::kNotFound, "parent " + s.parent_id + " not found");
  // The space comes from the stored parent; s.space_id plays no part for a reply, so a reply
  // cannot land in another space than its parent.
  return store_action(s, parent->space_id, s.parent_id);
}

std::vector<ContentRecord> ChainService::space_posts(const std::string& space_id, int limit,
                                                     int offset, bool newest_first) {
  return store_.space_posts(space_id, limit, offset, newest_first);
}

ContentRecord ChainService::content(const std::string& content_id) {
  auto r = store_.find_content(content_id);
  if (!r) throw Refused(Refusal::kNotFound, "content " + content_id + " not found");
  return std::move(*r);
}

std::vector<ContentRecord> ChainService::replies(const std::string& content_id, int limit,
                                                 int offset, int depth_limit) {
  // Called for its exception: an unknown id gives kNotFound instead of an empty list.
  content(content_id);
  return store_.replies(content_id, limit, offset, depth_limit);
}

bool ChainService::keep_content(const std::string& content_id) {
  // No peers to fetch from: content not known here stays unknown.
  if (!store_.find_content(content_id)) return false;
  store_.keep_content(content_id, now_ms());
  return true;
}

SponsorshipStatus ChainService::sponsorship_status(const crypto::PublicKey& identity) {
  approve_due();
  SponsorshipStatus out;
  out.identity = to_hex(identity);
  out.sponsorship = store_.sponsorship(out.identity);
  // Looked up only for an identity without a sponsorship, so the two are not reported together.
  if (!out.sponsorship) out.pending_claim = store_.pending_claim(out.identity);
  return out;
}

std::vector<OfferRecord> ChainService::offers() {
  return store_.offers();
}

AcceptedClaim ChainService::claim_offer(const verify::ClaimSubmission& c) {
  // Runs first so that a claimant whose earlier claim is now due is told it is already sponsored,
  // not that a claim is pending.
  approve_due();
  const std::string offer_id = to_hex(c.offer_id);
  const std::string claimant = to_hex(c.claimant);
  auto offer = store_.find_offer(offer_id);
  if (!offer) throw Refused(Refusal::kNotFound, "sponsorship offer " + offer_id + " not found");
  const std::string pow_hash = to_hex(c.pow_hash);
  auto refused = [&](ChainStore::ClaimInsert why) {
    return claim_refused(why, offer_id, claimant, pow_hash);
  };
  // These early looks spare the proof and signature checks; insert_claim below has the final word,
  // and its outcome is worded by the same helper.
  if (store_.sponsorship(claimant)) throw refused(ChainStore::ClaimInsert::kAlreadySponsored);
  if (store_.pending_claim(claimant)) throw refused(ChainStore::ClaimInsert::kAlreadyPending);
  if (offer->slots_remaining <= 0) throw refused(ChainStore::ClaimInsert::kNoSlots);
  const std::int64_t now = now_ms();
  verify::check_claim(c, offer->min_pow_difficulty, now / 1000);

  ClaimRecord r;
  Bytes message = formats::claim_message(c.offer_id, c.claimant, c.timestamp, c.pow_hash);
  // The id is the hash of the message the claimant signs, so it follows from the claim itself and
  // not from when it is accepted.
  r.claim_id = to_hex(crypto::sha256(message));
  r.offer_id = offer_id;
  r.claimant_pubkey = claimant;
  static_cast<StoredWork&>(r) = stored(c);
  r.application_text = c.application_text;
  r.status = "pending";
  r.created_at = now;
  // At 1,000,000 ms with a delay of 5,000 the claim falls due at 1,005,000; without auto_approve
  // the field holds 0 in place of a time.
  r.approve_after = offer->auto_approve ? now + options_.approve_delay_ms : 0;
  const ChainStore::ClaimInsert outcome = store_.insert_claim(r);
  if (outcome != ChainStore::ClaimInsert::kInserted) throw refused(outcome);
  options_.log("accepted sponsorship claim " + r.claim_id + " of " + r.claimant_pubkey +
               " on offer " + r.offer_id);
  return {std::move(r), offer->auto_approve};
}
int ChainService::approve_due() {
  int approved = 0;
  // One reading of the clock serves the whole sweep, both to select the due claims and to pass on
  // as the time of each approval.
  const std::int64_t now = now_ms();
  for (const ClaimRecord& c : store_.due_claims(now)) {
    auto offer = store_.find_offer(c.offer_id);
    // A claim whose offer is not found is skipped, so it does not hold up the others.
    if (!offer) continue;
    if (store_.approve_claim(c, offer->sponsor_pubkey, offer->space_scope, now)) {
      ++approved;
      options_.log("approved sponsorship of " + c.claimant_pubkey + " by " + offer->sponsor_pubkey +
                   " (offer " + offer->offer_id + ")");
    }
  }
  return approved;
}

}  // namespace nl
