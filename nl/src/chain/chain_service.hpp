#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chain/block.hpp"
#include "chain/chain_params.hpp"
#include "chain/chain_store.hpp"
#include "chain/genesis.hpp"
#include "chain/read_cursor.hpp"
#include "chain/verify.hpp"
#include "crypto/crypto.hpp"

namespace nl {

// How many claims an offer took in the last hour of chain time, against the hourly bound.
struct OfferLoad {
  std::string offer_id;
  std::int64_t claims_last_hour = 0;
  std::int64_t slots_remaining = 0;
};

struct ChainInfo {
  Network network = Network::kMainnet;
  std::int64_t height = 0;
  std::int64_t posts = 0;
  std::int64_t replies = 0;
  std::int64_t sponsored_identities = 0;
  std::int64_t time_ms = 0;
  // In a world keepers order: the claim bounds, and each offer's load at the head's time.
  std::optional<int> claims_per_block;
  std::optional<int> claims_per_hour;
  std::vector<OfferLoad> offer_loads;
};

struct AcceptedAction {
  std::string content_id;
  std::int64_t block_height = 0;
  std::int64_t created_at = 0;
  std::string relayed_through;  // the peer that passed it on to the keepers (empty: none)
};

// One page of a listing read on from a cursor: its items in chain order, the cursor to read on
// from, whether more items were already there, and whether the cursor given belonged to another
// chain (or to blocks this one no longer holds) so that the page starts from the beginning.
struct ListingPage {
  std::vector<ContentRecord> items;
  std::string cursor;
  bool more = false;
  bool reset = false;
};

struct AcceptedClaim {
  ClaimRecord claim;
  bool auto_approve = false;
  std::string relayed_through;  // as AcceptedAction's
};

struct SponsorshipStatus {
  std::string identity;  // lower-case hex key
  std::optional<SponsorshipRecord> sponsorship;
  std::optional<ClaimRecord> pending_claim;  // only looked for while not sponsored
};

// How an ordered item reached the keepers.
struct Ordered {
  std::string relayed_through;  // the peer that passed it on (empty: the keepers took it directly)
};

// Where a checked item goes to be ordered once keepers order the chain. `order` returns once a
// committed block held here contains the item, or throws Refused(kNotInChain) saying why.
class Orderer {
 public:
  virtual ~Orderer() = default;
  virtual Ordered order(const block::Item& item, const std::string& id) = 0;
};

// The chain's rules over the store. Every write goes through here, whoever asks (an RPC
// caller or the development populate command), so nothing skips a check. A refusal is thrown
// as a Refused.
class ChainService {
 public:
  struct Options {
    Network network = Network::kMainnet;
    std::int64_t approve_delay_ms = 3000;
    std::function<std::int64_t()> now_ms;         // defaults to the system clock
    std::function<void(const std::string&)> log;  // one line per accepted action
    // A line an operator must see (a claim bound reached); defaults to `log`.
    std::function<void(const std::string&)> alarm;
  };

  ChainService(ChainStore& store, Options options);

  // Creates the game's space and the sponsor's auto-approve offer on a new chain, and refuses a
  // chain made for another network or genesis.
  void ensure_genesis(const genesis::Genesis& g);

  // Without an orderer (a solo chain) the node makes its own blocks, one per action, at once.
  void set_orderer(Orderer* orderer) { orderer_ = orderer; }

  Network network() const { return options_.network; }
  const genesis::Genesis& genesis() const { return genesis_; }
  const Hash32& genesis_hash() const { return genesis_hash_; }
  ChainHead head() { return store_.head(); }
  std::int64_t now_ms() const { return options_.now_ms(); }
  std::int64_t approve_delay_ms() const { return options_.approve_delay_ms; }

  ChainInfo info();
  AcceptedAction submit_post(const verify::ActionSubmission& post);
  AcceptedAction submit_reply(const verify::ActionSubmission& reply);
  std::vector<ContentRecord> space_posts(const std::string& space_id, int limit, int offset,
                                         bool newest_first);
  // The space's posts after `cursor` (nothing: from the beginning), at most `limit` of them.
  ListingPage space_posts_after(const std::string& space_id,
                                const std::optional<ReadCursor>& cursor, int limit);
  ContentRecord content(const std::string& content_id);
  // Replies below a known content, as ChainStore::replies gives them.
  std::vector<ContentRecord> replies(const std::string& content_id, int limit, int offset,
                                     int depth_limit);
  // A known content's direct replies after `cursor`, as space_posts_after reads posts.
  ListingPage replies_after(const std::string& content_id, const std::optional<ReadCursor>& cursor,
                            int limit);
  // Marks known content as kept; false for content not known here.
  bool keep_content(const std::string& content_id);

  SponsorshipStatus sponsorship_status(const crypto::PublicKey& identity);
  std::vector<OfferRecord> offers();
  AcceptedClaim claim_offer(const verify::ClaimSubmission& claim);
  // Approves auto-approve claims whose delay has passed; returns how many.
  int approve_due();

  std::string address_of(const std::string& author_hex) const;

  // Every rule a relayed item must meet before it may enter a block, at the node's clock.
  void check_item(const block::Item& item);
  // Refuses (kTooLarge) an item no block could hold.
  static void check_fits(const block::Item& item);
  // Appends the next block: the link, chain time, the approvals due at its time, then each item
  // in full (cheap checks first, Argon2id last; work already verified here is not redone).
  // Throws ItemRefused for an item that breaks a rule, Refused(kNotFound) for a block that does
  // not follow the head; nothing is kept then. With `dry_run` nothing is kept either way.
  // `assume_valid_work` skips Argon2id (signatures, links and every other rule still hold): for
  // blocks deep below a keeper-signed head, whose work the keepers have checked.
  void apply_block(const block::Block& b, bool dry_run = false, bool assume_valid_work = false);
  // Verifies the signatures of these blocks' actions, and the proofs of work of those in blocks
  // above `work_vouched_to` (a keeper's checkpoint; 0: none), on every core, ahead of applying
  // them one by one; what fails is left for the apply to refuse.
  void prefetch_checks(const std::vector<block::Block>& blocks, std::int64_t work_vouched_to);
  // A run of blocks applied under one commit (see ChainStore::hold_commits).
  void hold_commits() { store_.hold_commits(); }
  void commit_held() { store_.commit_held(); }
  void release_commits() { store_.release_commits(); }
  // A block's wire text, as kept.
  std::vector<std::string> blocks_from(std::int64_t height, int max_count, std::size_t max_bytes) {
    return store_.blocks_from(height, max_count, max_bytes);
  }
  // Whether a committed block here holds the item: a claim by its identifier; an action, or its
  // author's action with the same content and timestamp carried by other work (a retry, or a
  // copy mined again by someone who saw it).
  bool holds(const block::Item& item);
  // What the author's actions added to the chain after `after_ms` of chain time.
  AuthorShare author_share(const std::string& author_hex, std::int64_t after_ms) {
    return store_.author_since(author_hex, after_ms);
  }
  // How many more claims a block at `time_ms` may take for this offer under the hourly bound
  // (unbounded, as the largest int, on a solo chain).
  int claim_room(const std::string& offer_id, std::int64_t time_ms);
  // Whether a block at this time would approve a sponsorship claim.
  bool approvals_due(std::int64_t time_ms) { return !store_.due_claims(time_ms).empty(); }

 private:
  bool sponsored_for(const std::string& author_hex, const std::string& space_id);
  // The space an action lands in (a reply's is its parent's); refuses a missing parent.
  std::string action_space(const verify::ActionSubmission& s);
  // `check_work`: false for a block whose work the keepers have checked (see apply_block).
  void check_action_at(const verify::ActionSubmission& s, std::int64_t time_ms,
                       bool check_work = true);
  void check_claim_at(const verify::ClaimSubmission& c, std::int64_t time_ms);
  // `logged`: whether what is kept is written to the log (a dry run keeps nothing).
  void insert_action(const verify::ActionSubmission& s, std::int64_t created_at,
                     std::int64_t height, bool logged = true);
  void insert_claim(const verify::ClaimSubmission& c, std::int64_t created_at, bool logged = true);
  void approve_at(std::int64_t time_ms, bool logged = true);
  // The game sponsor's post in the reserved form opens an offer: its terms, checked.
  void check_offer_post(const verify::ActionSubmission& s);
  void open_offer(const verify::ActionSubmission& s, const std::string& content_id,
                  std::int64_t created_at, bool logged);
  // Refuses a block holding more claims than a block may.
  void check_claim_count(const block::Block& b);
  void verify_work_once(const verify::ActionSubmission& s);
  void verify_signature_once(const verify::ActionSubmission& s);
  // Each check is remembered by a hash of every byte it read, so that a remembered pass can
  // never stand for another submission that merely shares a proof-of-work hash or a signature.
  bool remembered(const std::string& key);
  void remember(std::string key);
  AcceptedAction submit_action(const verify::ActionSubmission& s);
  std::optional<ContentRecord> landed(const verify::ActionSubmission& s);
  AcceptedAction solo_block(const verify::ActionSubmission& s);
  // Reads a page with `fetch(after_created_at, count)` from where `cursor` stands.
  ListingPage read_on(const std::optional<ReadCursor>& cursor, int limit,
                      const std::function<std::vector<ContentRecord>(std::int64_t, int)>& fetch);

  ChainStore& store_;
  Options options_;
  genesis::Genesis genesis_;
  Hash32 genesis_hash_{};
  Orderer* orderer_ = nullptr;
  std::mutex verified_mutex_;
  std::set<std::string> verified_;  // checks passed here (see remembered())
  std::mutex solo_mutex_;           // one solo block at a time
};

// Holds the chain's commits while it lives, committing what it holds once `every` has passed
// since the last commit: blocks applied one after another while catching up.
class HeldCommits {
 public:
  HeldCommits(ChainService& chain, std::chrono::milliseconds every) : chain_(chain), every_(every) {
    chain_.hold_commits();
  }
  ~HeldCommits() {
    try {
      chain_.release_commits();
    } catch (const std::exception&) {
      // What was held is lost as in a crash, and fetched again.
    }
  }
  HeldCommits(const HeldCommits&) = delete;
  HeldCommits& operator=(const HeldCommits&) = delete;

  void commit_if_due() {
    const auto now = std::chrono::steady_clock::now();
    if (now - committed_at_ < every_) return;
    chain_.commit_held();
    committed_at_ = now;
  }

 private:
  ChainService& chain_;
  std::chrono::milliseconds every_;
  std::chrono::steady_clock::time_point committed_at_ = std::chrono::steady_clock::now();
};

}  // namespace nl
