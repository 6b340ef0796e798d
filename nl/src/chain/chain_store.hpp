#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace nl {

class StatementCache;

// The signed work an action or a claim was accepted with; bytes as lower-case hex.
struct StoredWork {
  std::uint64_t timestamp = 0;
  std::uint64_t pow_nonce = 0;
  int pow_difficulty = 0;
  std::string pow_nonce_space;
  std::string pow_hash;
  std::string signature;
  friend bool operator==(const StoredWork&, const StoredWork&) = default;
};

struct ContentRecord : StoredWork {
  std::string content_id;
  std::string kind;  // "post" or "reply"
  std::string space_id;
  std::optional<std::string> parent_id;
  std::string author_hex;
  std::string content_hash;  // hex; one action per author, content and timestamp
  std::string title;         // empty for replies
  std::string body;          // as submitted (without the title)
  std::int64_t created_at = 0;
  std::int64_t block_height = 0;
  int depth = 0;  // filled by reply queries: 1 for a direct reply
  friend bool operator==(const ContentRecord&, const ContentRecord&) = default;
};

struct OfferRecord {
  std::string offer_id;
  std::string sponsor_pubkey;
  std::int64_t slots_remaining = 0;
  bool auto_approve = false;
  std::optional<std::string> space_scope;
  int min_pow_difficulty = 0;
  std::int64_t created_at = 0;
  friend bool operator==(const OfferRecord&, const OfferRecord&) = default;
};

struct ClaimRecord : StoredWork {
  std::string claim_id;
  std::string offer_id;
  std::string claimant_pubkey;
  std::optional<std::string> application_text;
  std::string status;  // "pending" or "approved"
  std::int64_t created_at = 0;
  std::int64_t approve_after = 0;  // 0: waits for the sponsor
  friend bool operator==(const ClaimRecord&, const ClaimRecord&) = default;
};

struct SponsorshipRecord {
  std::string identity;
  std::string sponsor_pubkey;
  std::optional<std::string> offer_id;
  std::optional<std::string> space_scope;
  std::optional<std::string> claim_id;
  std::int64_t approved_at = 0;
  friend bool operator==(const SponsorshipRecord&, const SponsorshipRecord&) = default;
};

enum class InsertOutcome { kInserted, kDuplicateContent, kDuplicatePow, kDuplicateSigned };

// What one author's actions added to the chain: how many, and their titles' and bodies' bytes.
struct AuthorShare {
  std::int64_t items = 0;
  std::int64_t bytes = 0;
};

// The newest block: its height and hash (empty before the first block) and chain time.
struct ChainHead {
  std::int64_t height = 0;
  std::string hash;
  std::int64_t time_ms = 0;
  std::int64_t last_created_at = 0;
};

// A block as kept: its place, its hash and its wire text.
struct BlockRow {
  std::int64_t height = 0;
  std::string hash;
  std::int64_t time_ms = 0;
  std::int64_t last_created_at = 0;
  std::string json;
};

// The local chain in SQLite (WAL, full sync): every write is one transaction, so an
// answer of "accepted" is never lost to a crash. Thread-safe: one connection behind a mutex,
// which `atomically` holds across several calls.
class ChainStore {
 public:
  explicit ChainStore(const std::filesystem::path& file);
  ~ChainStore();
  ChainStore(const ChainStore&) = delete;
  ChainStore& operator=(const ChainStore&) = delete;

  std::optional<std::string> meta(const std::string& key);
  bool has_genesis();
  void write_genesis(const std::string& network, const std::string& genesis_hash,
                     const std::string& genesis_text, const std::string& space_id,
                     const OfferRecord& offer, const SponsorshipRecord& sponsor_root);

  // Runs `work` as one transaction: every write in it is kept, or none when it throws.
  void atomically(const std::function<void()>& work);
  // Commits without waiting for the disk: the file stays whole, but a power cut may lose the
  // last commits. For a chain whose every block is also held by etcd and by peers, to be synced
  // again; a chain that is the only copy of its world keeps waiting for each commit.
  void commit_without_waiting_for_disk();
  // While a node catches up, its blocks' transactions nest in one that stays open between them,
  // so that a run of blocks costs one commit instead of one each. hold_commits() opens it (once
  // for all holders), commit_held() keeps what it holds so far and goes on holding,
  // release_commits() keeps it and lets it close with the last holder. Each block is still
  // applied whole or not at all; a crash loses only the blocks applied since the last commit.
  void hold_commits();
  void commit_held();
  void release_commits();

  std::int64_t height();
  ChainHead head();
  void insert_block(const BlockRow& block);
  std::optional<std::string> block_hash(std::int64_t height);
  // Wire texts of the blocks from `height` on, at most `max_count` and about `max_bytes`.
  std::vector<std::string> blocks_from(std::int64_t height, int max_count, std::size_t max_bytes);
  // The one action of an author with this content and timestamp, if any.
  std::optional<ContentRecord> find_signed_action(const std::string& author_hex,
                                                  const std::string& content_hash_hex,
                                                  std::uint64_t timestamp);
  bool space_exists(const std::string& space_id);

  // Refuses a known content id, spent work, or a second action of one author with the same
  // content and timestamp.
  InsertOutcome insert_content(const ContentRecord& record);
  std::optional<ContentRecord> find_content(const std::string& content_id);
  // The space of a known content (every reply's check asks it of the parent).
  std::optional<std::string> content_space(const std::string& content_id);
  bool pow_hash_used(const std::string& pow_hash_hex);
  std::vector<ContentRecord> space_posts(const std::string& space_id, int limit, int offset,
                                         bool newest_first);
  // Replies below content_id down to depth_limit levels; the newest `limit` after skipping
  // `offset` from the newest, returned oldest first.
  std::vector<ContentRecord> replies(const std::string& content_id, int limit, int offset,
                                     int depth_limit);
  // Chain order (created_at is unique and grows with height, then position in the block).
  // The space's posts, and a content's direct replies, created after `after_created_at`; at most
  // `limit`, oldest first.
  std::vector<ContentRecord> space_posts_after(const std::string& space_id,
                                               std::int64_t after_created_at, int limit);
  std::vector<ContentRecord> replies_after(const std::string& content_id,
                                           std::int64_t after_created_at, int limit);
  std::int64_t count_content(const std::string& kind);

  std::vector<OfferRecord> offers();
  std::optional<OfferRecord> find_offer(const std::string& offer_id);
  // False (and nothing written) when an offer of that id is already there.
  bool insert_offer(const OfferRecord& offer);
  // Claims on the offer whose chain time is after `after_ms`, approved or not.
  std::int64_t claims_since(const std::string& offer_id, std::int64_t after_ms);
  // The author's actions whose chain time is after `after_ms`.
  AuthorShare author_since(const std::string& author_hex, std::int64_t after_ms);

  std::optional<SponsorshipRecord> sponsorship(const std::string& identity);
  std::optional<ClaimRecord> pending_claim(const std::string& identity);
  std::optional<ClaimRecord> find_claim(const std::string& claim_id);
  std::int64_t count_sponsorships();

  enum class ClaimInsert { kInserted, kNoSlots, kDuplicatePow, kAlreadyPending, kAlreadySponsored };
  ClaimInsert insert_claim(const ClaimRecord& claim);
  std::vector<ClaimRecord> due_claims(std::int64_t now_ms);
  bool approve_claim(const ClaimRecord& claim, const std::string& sponsor_pubkey,
                     const std::optional<std::string>& space_scope, std::int64_t now_ms);

  bool keep_content(const std::string& content_id, std::int64_t now_ms);

 private:
  void exec(const char* sql);
  // Keeps the open transaction, and opens the next one while commits are held.
  void commit_open();
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> statements_;
  int commit_holders_ = 0;
  std::recursive_mutex mutex_;
};

}  // namespace nl
