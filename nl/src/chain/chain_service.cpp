/*
 * Takes signed actions and sponsorship claims through their checks into the chain store, and reads
 * the results back. A submitted action is checked at the node's clock, then put in a block of its
 * own or, when an orderer is set, handed to it and looked up in the chain afterwards. Blocks go in
 * through one store transaction, where the same checks run again at the block's own times.
 * Signatures and action work that passed are remembered in a mutex-guarded set, so the repeat
 * costs little. The genesis must be set up first, because offer checks, claim limits and listing
 * cursors read it.
 */
#include "chain/chain_service.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "chain/offer_post.hpp"
#include "crypto/crypto.hpp"
#include "util/bytes.hpp"
#include "util/refusal.hpp"

namespace nl {

namespace {

// The default clock. It is wall time and can step backwards, so solo_block does not rely on it
// alone to keep block times rising.
std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t kGenesisSlots = 1'000'000;
// Work verified here is remembered so that a block re-applying it skips Argon2id; bounded so
// that a flood cannot grow it without end.
constexpr std::size_t kMaxRememberedWork = 100'000;

// Turns the proof-of-work fields that actions and claims share into their stored form, with binary
// values as hex. Callers assign the result to the StoredWork base of their record, which leaves
// the record's other fields alone.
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

// Shared by the early lookups and the insert outcomes, so a reused proof reads the same wherever
// it is noticed.
Refused pow_spent(const std::string& pow_hash_hex) {
  return Refused(Refusal::kDuplicate, "proof of work " + pow_hash_hex + " has already been used");
}

// Names the author and timestamp rather than a content id, because the clash is over what was
// signed; the id also depends on the nonce and may differ.
Refused signed_twice(const std::string& author_hex, std::uint64_t timestamp) {
  return Refused(Refusal::kDuplicate,
                 "author " + author_hex +
                     " already has an action with this content and timestamp " +
                     std::to_string(timestamp));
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

// The cores this process may run on: a node held to two (taskset) runs two checks at once, not
// one for every core of the machine, each waiting for the others.
std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity call can fail, for instance where the kernel's CPU mask is larger than cpu_set_t;
  // the count then comes from the standard library.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Thrown inside a dry run's transaction so that nothing it wrote is kept.
struct DryRunDone {};

}  // namespace

// Fills in the callbacks that were left empty, so the other methods can call the clock, log and
// alarm without testing them first.
ChainService::ChainService(ChainStore& store, Options options)
    : store_(store), options_(std::move(options)) {
  if (!options_.now_ms) options_.now_ms = system_now_ms;
  if (!options_.log) options_.log = [](const std::string&) {};
  // Has to come after the log default: an alarm that was not set copies whatever log is in place
  // by then.
  if (!options_.alarm) options_.alarm = options_.log;
}

// Either confirms that the store was started from this same genesis or writes it into a store that
// has none. The genesis and its hash are kept in memory on both paths, as they are needed after a
// restart too.
void ChainService::ensure_genesis(const genesis::Genesis& g) {
  genesis_ = g;
  genesis_hash_ = g.hash();
  const std::string net(network_name(options_.network));
  const std::string hash_hex = to_hex(genesis_hash_);
  if (store_.has_genesis()) {
    auto stored = store_.meta("network");
    if (stored && *stored != net) {
      throw std::runtime_error("this data folder holds a " + *stored + " chain, not " + net);
    }
    // A store with no recorded hash also lands here, since an empty optional is unequal to any
    // string. The network test above differs: it lets a missing entry pass.
    if (store_.meta("genesis_hash") != hash_hex) {
      throw std::runtime_error("this data folder holds the chain of another genesis");
    }
    return;
  }
  OfferRecord offer;
  offer.offer_id = g.offer_id;
  offer.sponsor_pubkey = g.sponsor_hex;
  offer.slots_remaining = kGenesisSlots;
  offer.auto_approve = true;
  // An unset scope means every space, which is how sponsored_for reads it.
  if (!g.space_id.empty()) offer.space_scope = g.space_id;
  offer.min_pow_difficulty = g.claim_difficulty;

  // The root of the sponsorship tree sponsors itself. Without this record the sponsor's own posts,
  // including those that open offers, would be refused as not sponsored.
  SponsorshipRecord root;
  root.identity = g.sponsor_hex;
  root.sponsor_pubkey = g.sponsor_hex;

  store_.write_genesis(net, hash_hex, g.canonical(), g.space_id, offer, root);
  options_.log("genesis " + hash_hex + ": space '" + g.space_id + "', offer " + offer.offer_id +
               " of sponsor " + g.sponsor_hex + ", " + std::to_string(g.keepers.size()) +
               " keeper(s)");
}

// Input that is not 32 bytes of hex comes back unchanged instead of failing.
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
  // Claim limits apply only to a networked genesis, so the limits and offer loads are filled in
  // only for one.
  if (genesis_.networked()) {
    out.claims_per_block = max_claims_per_block(options_.network);
    out.claims_per_hour = max_claims_per_hour(options_.network);
    // The window is counted back from the last item in the chain, not from the clock, in line with
    // limits that run on chain time. On a chain that has gone quiet the load therefore stays where
    // it was until a new block arrives.
    const std::int64_t at = store_.head().last_created_at;
    for (const OfferRecord& o : store_.offers()) {
      out.offer_loads.push_back(
          {o.offer_id, store_.claims_since(o.offer_id, at - kClaimWindowMs), o.slots_remaining});
    }
  }
  return out;
}

// True if the author has a sponsorship that covers the space. An unset or empty scope covers all
// spaces; otherwise the two ids are compared without regard to ASCII case.
bool ChainService::sponsored_for(const std::string& author_hex, const std::string& space_id) {
  auto sponsorship = store_.sponsorship(author_hex);
  if (!sponsorship) return false;
  if (!sponsorship->space_scope || sponsorship->space_scope->empty()) return true;
  return lower_ascii(*sponsorship->space_scope) == lower_ascii(space_id);
}

// A post names its space itself; other actions take the space of their parent, so a reply cannot
// claim a different one. A parent the store does not hold is refused as not found.
std::string ChainService::action_space(const verify::ActionSubmission& s) {
  if (s.type == ActionType::kPost) return s.space_id;
  auto space = store_.content_space(s.parent_id);
  if (!space) throw Refused(Refusal::kNotFound, "parent " + s.parent_id + " not found");
  return std::move(*space);
}

// Locked because the prefetch threads and the apply path share the set.
bool ChainService::remembered(const std::string& key) {
  std::lock_guard lock(verified_mutex_);
  return verified_.count(key) > 0;
}

void ChainService::remember(std::string key) {
  std::lock_guard lock(verified_mutex_);
  // Dropping the whole set when it is full loses no correctness: a forgotten entry is simply
  // verified again the next time it is met.
  if (verified_.size() >= kMaxRememberedWork) verified_.clear();
  verified_.insert(std::move(key));
}

// Runs the Argon2id check unless this exact proof has passed before. The key hashes the challenge,
// the nonce and the claimed result, so the same nonce with a different claimed hash is not
// mistaken for the one that passed. Only a check that returns is remembered; one that throws
// leaves no entry.
void ChainService::verify_work_once(const verify::ActionSubmission& s) {
  const auto challenge = formats::pow_input(s.challenge(), s.pow_nonce);
  Bytes read(challenge.begin(), challenge.end());
  // Work and signature keys live in one set; the 'w' here and the 's' in verify_signature_once
  // mark which check an entry stands for.
  read.push_back('w');
  read.insert(read.end(), s.pow_hash.begin(), s.pow_hash.end());
  std::string key = to_hex(crypto::sha256(read));
  if (remembered(key)) return;
  verify::check_action_work(s, options_.network);
  remember(std::move(key));
}

// The signature counterpart of verify_work_once. The key takes in the author and the signature
// besides the signed bytes, so a pass for one signature says nothing about another over the same
// content.
void ChainService::verify_signature_once(const verify::ActionSubmission& s) {
  const auto preimage = formats::action_preimage(s.content_hash(), s.timestamp, false);
  Bytes read(preimage.begin(), preimage.end());
  read.push_back('s');
  read.insert(read.end(), s.author.begin(), s.author.end());
  read.insert(read.end(), s.signature.begin(), s.signature.end());
  std::string key = to_hex(crypto::sha256(read));
  if (remembered(key)) return;
  verify::check_action_signature(s);
  remember(std::move(key));
}

// All checks on an action at a given time: the node's clock for a submission, the item's chain
// time inside a block. Argon2id comes last because it is the costly step, and an action refused
// for any other reason never reaches it.
void ChainService::check_action_at(const verify::ActionSubmission& s, std::int64_t time_ms,
                                   bool check_work) {
  // The bounds are in seconds while chain time is in milliseconds, hence the division.
  verify::check_action_bounds(s, options_.network, time_ms / 1000);
  verify_signature_once(s);
  const std::string space_id = action_space(s);
  const std::string author_hex = to_hex(s.author);
  if (!sponsored_for(author_hex, space_id)) {
    throw Refused(Refusal::kNotSponsored,
                  "author " + author_hex + " is not sponsored for space " + space_id);
  }
  // Still needed after the sponsorship test: an author with an unscoped sponsorship passes that
  // for any space id, even one that does not exist.
  if (!store_.space_exists(space_id)) {
    throw Refused(Refusal::kUnknownSpace, "space " + space_id + " does not exist");
  }
  if (s.type == ActionType::kPost && offer_post::reserved(s.title)) check_offer_post(s);
  const std::string pow_hash_hex = to_hex(s.pow_hash);
  if (store_.pow_hash_used(pow_hash_hex)) throw pow_spent(pow_hash_hex);
  // The signature does not cover the nonce: anyone could re-mine a seen action and replay it.
  if (landed(s)) {
    throw signed_twice(author_hex, s.timestamp);
  }
  // Skipped only when the caller vouches for the work; signature, sponsorship and duplicate checks
  // have run by then regardless.
  if (check_work) verify_work_once(s);
}

// Checks a claim against the store and the hourly limit before verifying the claim itself, so one
// that cannot succeed is turned away by lookups alone. The refusals reuse the store's insert
// reasons, which gives the same text if the insert is what finds the problem.
void ChainService::check_claim_at(const verify::ClaimSubmission& c, std::int64_t time_ms) {
  const std::string offer_id = to_hex(c.offer_id);
  const std::string claimant = to_hex(c.claimant);
  auto offer = store_.find_offer(offer_id);
  if (!offer) throw Refused(Refusal::kNotFound, "sponsorship offer " + offer_id + " not found");
  const std::string pow_hash = to_hex(c.pow_hash);
  auto refused = [&](ChainStore::ClaimInsert why) {
    return claim_refused(why, offer_id, claimant, pow_hash);
  };
  if (store_.sponsorship(claimant)) throw refused(ChainStore::ClaimInsert::kAlreadySponsored);
  if (store_.pending_claim(claimant)) throw refused(ChainStore::ClaimInsert::kAlreadyPending);
  if (offer->slots_remaining <= 0) throw refused(ChainStore::ClaimInsert::kNoSlots);
  if (claim_room(offer_id, time_ms) <= 0) {
    throw Refused(Refusal::kSponsorshipRefused,
                  "sponsorship offer " + offer_id + " has taken its " +
                      std::to_string(max_claims_per_hour(options_.network)) +
                      " claims of the last hour; try again shortly");
  }
  // The difficulty asked for is the offer's own, so claims on two offers may need different
  // amounts of work.
  verify::check_claim(c, offer->min_pow_difficulty, time_ms / 1000);
  if (store_.pow_hash_used(pow_hash)) throw pow_spent(pow_hash);
}

// How many more claims the offer may take at this moment of chain time. On regtest, with a limit
// of 60, 58 claims in the window leave room for 2, and the result never drops below 0. A chain
// that is not networked has no such limit and gets the largest int.
int ChainService::claim_room(const std::string& offer_id, std::int64_t time_ms) {
  if (!genesis_.networked()) return std::numeric_limits<int>::max();
  const std::int64_t taken = store_.claims_since(offer_id, time_ms - kClaimWindowMs);
  return static_cast<int>(std::max<std::int64_t>(0, max_claims_per_hour(options_.network) - taken));
}

// Vets a post whose title is reserved for opening offers. The terms are parsed here only to find
// out whether they can be read and name an existing space; open_offer parses them again when the
// post is recorded.
void ChainService::check_offer_post(const verify::ActionSubmission& s) {
  const std::string author_hex = to_hex(s.author);
  if (author_hex != genesis_.sponsor_hex) {
    throw Refused(Refusal::kSponsorshipRefused,
                  "a post titled '" + std::string(offer_post::kTitle) +
                      "' opens a sponsorship offer, which only the game sponsor " +
                      genesis_.sponsor_hex + " may do; author " + author_hex + " is not it");
  }
  offer_post::Terms terms;
  try {
    terms = offer_post::read(s.body, genesis_.claim_difficulty);
  } catch (const std::runtime_error& e) {
    throw Refused(Refusal::kSponsorshipRefused,
                  std::string("sponsorship offer refused: ") + e.what());
  }
  if (!terms.space_scope.empty() && !store_.space_exists(terms.space_scope)) {
    throw Refused(Refusal::kUnknownSpace,
                  "sponsorship offer refused: space " + terms.space_scope + " does not exist");
  }
}

// Turns a recorded offer post into an offer, with an id derived from the post's content id. It
// runs in the block's transaction, so if the offer already exists the throw undoes the post as
// well.
void ChainService::open_offer(const verify::ActionSubmission& s, const std::string& content_id,
                              std::int64_t created_at, bool logged) {
  const offer_post::Terms terms = offer_post::read(s.body, genesis_.claim_difficulty);
  OfferRecord offer;
  offer.offer_id = offer_post::offer_id_for(content_id);
  offer.sponsor_pubkey = to_hex(s.author);
  offer.slots_remaining = terms.slots;
  offer.auto_approve = true;
  if (!terms.space_scope.empty()) offer.space_scope = terms.space_scope;
  offer.min_pow_difficulty = terms.min_pow_difficulty;
  offer.created_at = created_at;
  if (!store_.insert_offer(offer)) {
    throw Refused(Refusal::kDuplicate, "sponsorship offer " + offer.offer_id + " already exists");
  }
  if (logged)
    options_.log("opened sponsorship offer " + offer.offer_id + " of sponsor " +
                 offer.sponsor_pubkey + ": " + std::to_string(terms.slots) +
                 " slots, auto-approve, scope '" + terms.space_scope + "', difficulty " +
                 std::to_string(terms.min_pow_difficulty));
}

// Counts a block's claims before any item is applied and blames the first one over the limit. On
// regtest the limit is 4: in a block of five claims, items 0 to 3 pass and the refusal names item
// 4.
void ChainService::check_claim_count(const block::Block& b) {
  if (!genesis_.networked()) return;
  const int most = max_claims_per_block(options_.network);
  int claims = 0;
  for (std::size_t i = 0; i < b.items.size(); ++i) {
    if (!std::holds_alternative<verify::ClaimSubmission>(b.items[i])) continue;
    if (++claims > most) {
      throw ItemRefused(
          i, Refused(Refusal::kSponsorshipRefused,
                     "a block holds at most " + std::to_string(most) + " sponsorship claims"));
    }
  }
}

// Records an action that has already passed check_action_at, and opens the offer if it is an offer
// post. Must run inside a transaction, as the content and the offer are written separately.
void ChainService::insert_action(const verify::ActionSubmission& s, std::int64_t created_at,
                                 std::int64_t height, bool logged) {
  ContentRecord r;
  // The id covers the nonce, so the same signed content mined twice has two ids. That is why
  // duplicates are also looked for by author, content and timestamp.
  r.content_id = formats::content_id_for(s.challenge(), s.pow_nonce);
  r.kind = s.type == ActionType::kPost ? "post" : "reply";
  r.space_id = action_space(s);
  if (s.type == ActionType::kReply) r.parent_id = s.parent_id;
  r.author_hex = to_hex(s.author);
  r.content_hash = to_hex(s.content_hash());
  r.title = s.title;
  r.body = s.body;
  static_cast<StoredWork&>(r) = stored(s);
  r.created_at = created_at;
  r.block_height = height;
  // The store has the last word on duplicates. Each outcome is turned into a refusal, so the
  // caller sees a reason and the transaction is abandoned.
  switch (store_.insert_content(r)) {
    case InsertOutcome::kInserted:
      break;
    case InsertOutcome::kDuplicateContent:
      throw Refused(Refusal::kDuplicate, "action " + r.content_id + " is already recorded");
    case InsertOutcome::kDuplicatePow:
      throw pow_spent(r.pow_hash);
    case InsertOutcome::kDuplicateSigned:
      throw signed_twice(r.author_hex, r.timestamp);
  }
  if (s.type == ActionType::kPost && offer_post::reserved(s.title))
    open_offer(s, r.content_id, created_at, logged);
  if (logged)
    options_.log("accepted " + r.kind + " " + r.content_id + " height " + std::to_string(height) +
                 " author " + r.author_hex +
                 (r.parent_id ? " parent " + *r.parent_id : " space " + r.space_id));
}

// Records a claim as pending and sets the time from which approve_at may turn it into a
// sponsorship.
void ChainService::insert_claim(const verify::ClaimSubmission& c, std::int64_t created_at,
                                bool logged) {
  const std::string offer_id = to_hex(c.offer_id);
  auto offer = store_.find_offer(offer_id);
  if (!offer) throw Refused(Refusal::kNotFound, "sponsorship offer " + offer_id + " not found");
  ClaimRecord r;
  r.claim_id = block::item_id(c);
  r.offer_id = offer_id;
  r.claimant_pubkey = to_hex(c.claimant);
  static_cast<StoredWork&>(r) = stored(c);
  r.application_text = c.application_text;
  r.status = "pending";
  r.created_at = created_at;
  // On a networked chain the delay comes from the genesis, so that nodes applying the same block
  // compute the same approval time. A node's own option counts only on a solo chain.
  const std::int64_t delay =
      genesis_.networked() ? genesis_.approve_delay_ms : options_.approve_delay_ms;
  // With a delay of 5000 ms, a claim created at 1,000,000 falls due at 1,005,000.
  r.approve_after = offer->auto_approve ? created_at + delay : 0;
  const ChainStore::ClaimInsert outcome = store_.insert_claim(r);
  if (outcome != ChainStore::ClaimInsert::kInserted) {
    throw claim_refused(outcome, offer_id, r.claimant_pubkey, r.pow_hash);
  }
  if (!logged) return;
  options_.log("accepted sponsorship claim " + r.claim_id + " of " + r.claimant_pubkey +
               " on offer " + r.offer_id);
  // Room is measured after the insert, so this fires on the claim that fills the window. The offer
  // was read before the insert, so the message subtracts the slot just taken.
  if (genesis_.networked() && claim_room(offer_id, created_at) == 0) {
    // Reached by a drain long before the slots run out: the operator sees it at once.
    options_.alarm("SPONSORSHIP BOUND REACHED: offer " + offer_id + " took " +
                   std::to_string(max_claims_per_hour(options_.network)) +
                   " claims in the last hour of chain time (" +
                   std::to_string(offer->slots_remaining - 1) +
                   " slots remain); further claims wait for the hour to move on");
  }
}

// Grants the pending claims that are due at the given time, passing the offer's sponsor and scope
// on to the new sponsorship. A claim whose offer cannot be found is passed over, and a line is
// logged only when the store reports the approval as made.
void ChainService::approve_at(std::int64_t time_ms, bool logged) {
  for (const ClaimRecord& c : store_.due_claims(time_ms)) {
    auto offer = store_.find_offer(c.offer_id);
    if (!offer) continue;
    if (store_.approve_claim(c, offer->sponsor_pubkey, offer->space_scope, time_ms) && logged) {
      options_.log("approved sponsorship of " + c.claimant_pubkey + " by " + offer->sponsor_pubkey +
                   " (offer " + offer->offer_id + ")");
    }
  }
}

// Measures the item as the JSON it becomes inside a block, not by its raw fields, since that is
// the size the block limit speaks of.
void ChainService::check_fits(const block::Item& item) {
  const std::size_t size = block::item_json(item).size();
  if (size > block::kMaxItemBytes) {
    throw Refused(
        Refusal::kTooLarge,
        std::string(std::holds_alternative<verify::ClaimSubmission>(item) ? "sponsorship claim"
                                                                          : "action") +
            " is " + std::to_string(size) + " bytes as a block item; a block holds " +
            "items of at most " + std::to_string(block::kMaxItemBytes) + " bytes");
  }
}

// Checks an item at the node's clock without recording it.
void ChainService::check_item(const block::Item& item) {
  check_fits(item);
  const std::int64_t now = now_ms();
  if (const auto* a = std::get_if<verify::ActionSubmission>(&item)) {
    check_action_at(*a, now);
  } else {
    check_claim_at(std::get<verify::ClaimSubmission>(item), now);
  }
}

// Finds the recorded action with the same author, content and timestamp. The nonce plays no part,
// so a copy mined again is found too.
std::optional<ContentRecord> ChainService::landed(const verify::ActionSubmission& s) {
  return store_.find_signed_action(to_hex(s.author), to_hex(s.content_hash()), s.timestamp);
}

// Actions are matched by what was signed, claims by their item id; a re-mined copy of an action
// therefore counts as held.
bool ChainService::holds(const block::Item& item) {
  if (const auto* a = std::get_if<verify::ActionSubmission>(&item)) return landed(*a).has_value();
  return store_.find_claim(block::item_id(item)).has_value();
}

// Verifies the actions of a batch of blocks on several threads ahead of time. Nothing is returned:
// passes go into the remembered set, where apply_block finds them. Blocks up to work_vouched_to
// get only their signatures checked, and claims are not prefetched.
void ChainService::prefetch_checks(const std::vector<block::Block>& blocks,
                                   std::int64_t work_vouched_to) {
  struct Work {
    const verify::ActionSubmission* action;
    std::size_t block;  // its index in `blocks`
    bool with_work;
  };
  std::vector<Work> work;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    for (const block::Item& item : blocks[k].items) {
      if (const auto* a = std::get_if<verify::ActionSubmission>(&item))
        work.push_back({a, k, blocks[k].height > work_vouched_to});
    }
  }
  // Five actions on eight cores start five threads; an empty batch gives zero and returns below.
  const std::size_t threads = std::min<std::size_t>(work.size(), usable_cores());
  if (threads <= 1) return;  // the apply verifies a lone action itself
  // Taken in chain order; once an item fails, the blocks after its own are left alone, since
  // the apply stops at that block: a bad block costs its own items, not the batch's.
  std::atomic<std::size_t> next{0};
  // Starts one past the last block index, which means no failure yet.
  std::atomic<std::size_t> first_bad{blocks.size()};
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < work.size(); i = next++) {
        // The list is in chain order, so whatever this thread would take next belongs to the same
        // block or a later one, and it can stop altogether.
        if (work[i].block > first_bad) return;
        try {
          verify_signature_once(*work[i].action);
          if (work[i].with_work) verify_work_once(*work[i].action);
        } catch (const std::exception&) {
          // Refused again, with its reason, when the block is applied.
          std::size_t seen = first_bad;
          // Lowers first_bad to the smallest failing index. If block 3 is already noted and block
          // 5 fails, 5 < 3 is false and nothing changes. When another thread gets in between, the
          // failed exchange reloads seen and the test is made again.
          while (work[i].block < seen && !first_bad.compare_exchange_weak(seen, work[i].block)) {
          }
        }
      }
    });
  }
  // The threads hold references to locals of this function, so they must finish before it returns.
  for (std::thread& t : pool) t.join();
}

// Applies a block whole or not at all: an exception leaving the transaction undoes every item
// before it. Link, time and claim count are checked first, then due claims are approved, then each
// item is checked and inserted in turn. A failing item is reported with its index.
void ChainService::apply_block(const block::Block& b, bool dry_run, bool assume_valid_work) {
  // A dry run logs nothing: nothing was accepted.
  const bool logged = !dry_run;
  try {
    store_.atomically([&] {
      const ChainHead head = store_.head();
      // The first block has no predecessor to name, so it must carry a default prev and meet a
      // head without a hash.
      const std::string prev = b.height == 1 ? std::string() : to_hex(b.prev);
      if (b.height != head.height + 1 || prev != head.hash ||
          (b.height == 1 && b.prev != Hash32{})) {
        throw Refused(Refusal::kNotFound, "block " + std::to_string(b.height) +
                                              " does not follow the head at height " +
                                              std::to_string(head.height));
      }
      // Compared with the time of the predecessor's last item, not its block time, so item times
      // keep rising across blocks. Listings depend on that, since they resume from a created_at.
      if (b.height > 1 && b.time_ms <= head.last_created_at) {
        throw Refused(Refusal::kTimestampOutOfWindow,
                      "block " + std::to_string(b.height) + " is not later than its predecessor");
      }
      check_claim_count(b);
      // Approvals come before the items, so an identity whose claim falls due by this block can
      // already act in it.
      approve_at(b.time_ms, logged);
      for (std::size_t i = 0; i < b.items.size(); ++i) {
        const std::int64_t at = b.created_at(i);
        try {
          if (const auto* a = std::get_if<verify::ActionSubmission>(&b.items[i])) {
            // Each item is checked after the ones before it were inserted, so a reply may follow
            // its parent in the same block and a proof used twice within a block is caught.
            check_action_at(*a, at, !assume_valid_work);
            insert_action(*a, at, b.height, logged);
          } else {
            const auto& c = std::get<verify::ClaimSubmission>(b.items[i]);
            check_claim_at(c, at);
            insert_claim(c, at, logged);
          }
        } catch (const ItemRefused&) {
          // Already names its item, so it is passed on without being wrapped again.
          throw;
        } catch (const Refused& e) {
          throw ItemRefused(i, e);
        }
      }
      store_.insert_block(
          {b.height, to_hex(b.hash()), b.time_ms, b.last_created_at(), block::to_json(b)});
      // Thrown only after everything has been written, so a dry run meets the same refusals as a
      // real one.
      if (dry_run) throw DryRunDone{};
    });
  } catch (const DryRunDone&) {
  }
}

// Puts one action in a block of its own. The lock spans reading the head and applying the block;
// otherwise two submissions could build on the same head and the second would be refused.
AcceptedAction ChainService::solo_block(const verify::ActionSubmission& s) {
  std::lock_guard lock(solo_mutex_);
  const ChainHead head = store_.head();
  // If the clock reads 4,200 and the last item is at 5,000, the block takes 5,001, which keeps it
  // later than its predecessor.
  const std::int64_t time = std::max(now_ms(), head.last_created_at + 1);
  Hash32 prev{};
  if (!head.hash.empty()) prev = *fixed_from_hex<32>(head.hash);
  block::Block b = block::make(head.height + 1, prev, time, {s});
  try {
    apply_block(b);
  } catch (const ItemRefused& e) {
    // With a single item the index tells the caller nothing, so a plain refusal is raised.
    throw Refused(e.kind(), e.reason());
  }
  return {block::item_id(b.items[0]), b.height, b.created_at(0), {}};
}

AcceptedAction ChainService::submit_action(const verify::ActionSubmission& s) {
  approve_due();
  check_fits(s);
  // What the author signed is the action; the nonce is not signed. Once the chain holds the
  // author's signed content and timestamp, a retry or a copy mined again by someone else is
  // answered with the action the chain holds.
  verify_signature_once(s);
  const auto held = [&]() -> std::optional<AcceptedAction> {
    auto r = landed(s);
    if (!r) return std::nullopt;
    return AcceptedAction{r->content_id, r->block_height, r->created_at, {}};
  };
  if (auto r = held()) return *r;
  // A refusal here spares the orderer an action that would fail anyway. The work verified now is
  // remembered for when the block is applied.
  check_action_at(s, now_ms());
  if (orderer_ == nullptr) return solo_block(s);
  const std::string id = block::item_id(s);
  Ordered ordered;
  try {
    ordered = orderer_->order(s, id);
  } catch (const Refused&) {
    // A copy of it may have landed first (the keepers then refuse this one as a duplicate).
    if (auto r = held()) return *r;
    throw;
  }
  // The answer is read from the chain, not built from the submission: the copy that landed may
  // have another nonce and so another id.
  if (auto r = held()) {
    r->relayed_through = ordered.relayed_through;
    return *r;
  }
  throw Refused(Refusal::kNotInChain, "action " + id + " is not in the chain");
}

AcceptedAction ChainService::submit_post(const verify::ActionSubmission& s) {
  return submit_action(s);
}

AcceptedAction ChainService::submit_reply(const verify::ActionSubmission& s) {
  return submit_action(s);
}

std::vector<ContentRecord> ChainService::space_posts(const std::string& space_id, int limit,
                                                     int offset, bool newest_first) {
  return store_.space_posts(space_id, limit, offset, newest_first);
}

// Shared paging for the listings. A cursor holds the genesis, the block of the last item read and
// that item's time. If the genesis or the block hash no longer matches this chain, reading
// restarts from the beginning and the page is marked as reset.
ListingPage ChainService::read_on(
    const std::optional<ReadCursor>& cursor, int limit,
    const std::function<std::vector<ContentRecord>(std::int64_t, int)>& fetch) {
  ListingPage page;
  const ReadCursor start{to_hex(genesis_hash_), 0, "", 0};
  // One transaction: the block the cursor names and the items after it are read together.
  store_.atomically([&] {
    ReadCursor from = cursor.value_or(start);
    const bool on_this_chain =
        from.genesis_hex == start.genesis_hex &&
        (from.height == 0 || store_.block_hash(from.height) == from.block_hash_hex);
    if (!on_this_chain) {
      page.reset = true;
      from = start;
    }
    // One item more than asked for shows whether anything follows. With a limit of 20, 21 are
    // fetched; if all 21 arrive, more is set and the last is dropped, to be read again from the
    // next cursor.
    page.items = fetch(from.created_at, limit + 1);
    if (static_cast<int>(page.items.size()) > limit) {
      page.more = true;
      page.items.resize(static_cast<std::size_t>(limit));
    }
    // An empty page leaves the position as it was, so a client can poll with the same cursor until
    // something new arrives.
    if (!page.items.empty()) {
      const ContentRecord& last = page.items.back();
      from.height = last.block_height;
      from.block_hash_hex = store_.block_hash(last.block_height).value_or("");
      from.created_at = last.created_at;
    }
    page.cursor = format_cursor(from);
  });
  return page;
}

ListingPage ChainService::space_posts_after(const std::string& space_id,
                                            const std::optional<ReadCursor>& cursor, int limit) {
  return read_on(cursor, limit, [&](std::int64_t after, int count) {
    return store_.space_posts_after(space_id, after, count);
  });
}

ListingPage ChainService::replies_after(const std::string& content_id,
                                        const std::optional<ReadCursor>& cursor, int limit) {
  // Called for its refusal: an unknown id is reported as not found instead of giving an empty
  // list.
  content(content_id);
  return read_on(cursor, limit, [&](std::int64_t after, int count) {
    return store_.replies_after(content_id, after, count);
  });
}

ContentRecord ChainService::content(const std::string& content_id) {
  auto r = store_.find_content(content_id);
  if (!r) throw Refused(Refusal::kNotFound, "content " + content_id + " not found");
  return std::move(*r);
}

std::vector<ContentRecord> ChainService::replies(const std::string& content_id, int limit,
                                                 int offset, int depth_limit) {
  content(content_id);
  return store_.replies(content_id, limit, offset, depth_limit);
}

bool ChainService::keep_content(const std::string& content_id) {
  // Every node holds the whole chain: content not known here is not (yet) in it.
  if (!store_.find_content(content_id)) return false;
  store_.keep_content(content_id, now_ms());
  return true;
}

// Due claims are approved first, so a solo node does not report a claim as pending when its wait
// is over. The pending claim is looked up only if there is no sponsorship.
SponsorshipStatus ChainService::sponsorship_status(const crypto::PublicKey& identity) {
  approve_due();
  SponsorshipStatus out;
  out.identity = to_hex(identity);
  out.sponsorship = store_.sponsorship(out.identity);
  if (!out.sponsorship) out.pending_claim = store_.pending_claim(out.identity);
  return out;
}

std::vector<OfferRecord> ChainService::offers() {
  return store_.offers();
}

// Checks a claim, records it or has it ordered, then answers with the record the store holds. On a
// solo chain the claim goes straight into the store; with an orderer it must have arrived in a
// block, and a claim still absent afterwards is refused.
AcceptedClaim ChainService::claim_offer(const verify::ClaimSubmission& c) {
  approve_due();
  check_fits(c);
  const std::int64_t now = now_ms();
  check_claim_at(c, now);
  const std::string id = block::item_id(c);
  Ordered ordered;
  if (orderer_ == nullptr) {
    // A solo chain's sponsor answers on the node's own clock, outside the block sequence.
    store_.atomically([&] { insert_claim(c, now); });
  } else {
    ordered = orderer_->order(c, id);
  }
  auto r = store_.find_claim(id);
  if (!r) throw Refused(Refusal::kNotInChain, "sponsorship claim " + id + " is not in the chain");
  auto offer = store_.find_offer(r->offer_id);
  return {std::move(*r), offer && offer->auto_approve, ordered.relayed_through};
}

// Approves what is due on a solo chain and returns how far the number of sponsorships grew. With
// an orderer it does nothing: approving on the local clock would let nodes differ about who is
// sponsored at a given block.
int ChainService::approve_due() {
  // Once keepers order the chain, approvals come with blocks.
  if (orderer_ != nullptr) return 0;
  const std::int64_t before = store_.count_sponsorships();
  approve_at(now_ms());
  return static_cast<int>(store_.count_sponsorships() - before);
}

}  // namespace nl
