/*
 * Keeps a chain's content, offers, claims and sponsorships in one SQLite database, turning rows
 * into records and back. Queries take the store's mutex, prepare a statement, bind values, step it
 * and read columns by position. Writes that touch several tables also open a transaction, which
 * undoes the work on an early return or a throw. A claim starts as pending and uses up an offer
 * slot, is later listed as due, and on approval becomes a sponsorship row. The checks that guard
 * an insert run inside the same transaction as the insert, so their answers still hold when the
 * row is written.
 */
#include "chain_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

namespace nl {

namespace {

// Owns one prepared statement for its scope. Callers declare it after the lock and the
// transaction, so it is finalised before a rollback runs or the mutex is released. Bind indexes
// start at 1, column indexes at 0.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
    }
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary is fine here, such as
    // the std::to_string result in write_genesis that is gone before step() runs.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // An empty optional is stored as SQL NULL, which opt_text() reads back as nullopt; an empty
  // string stays a distinct value.
  Stmt& bind(int i, const std::optional<std::string>& v) {
    if (v) return bind(i, *v);
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // SQLite integers are signed 64-bit, so the bit pattern is stored and u64() reverses it: 2^64 -
  // 1 is stored as -1 and read back as 2^64 - 1. Comparing or sorting such a column in SQL would
  // use the signed value.
  Stmt& bind_u64(int i, std::uint64_t v) { return bind(i, static_cast<std::int64_t>(v)); }

  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Constraint failures and a lock still held after the busy timeout both end up here. The
    // exception unwinds through any open Transaction, which then rolls back.
    throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(db_));
  }
  std::string text(int col) const {
    // The text is fetched before its length, because sqlite3_column_bytes then reports the size of
    // that same UTF-8 form. Using the length keeps embedded zero bytes. NULL becomes an empty
    // string, so nullable columns go through opt_text() instead.
    auto p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::optional<std::string> opt_text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return text(col);
  }
  std::int64_t i64(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::uint64_t u64(int col) const { return static_cast<std::uint64_t>(i64(col)); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Run on each open, so each statement must be harmless when its object already exists. IF NOT
// EXISTS also means that editing a column here does not alter a table in an existing database.
// block_height is an INTEGER PRIMARY KEY, hence the table's rowid, and UNIQUE on pow_hash covers
// one table at a time.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS spaces(space_id TEXT PRIMARY KEY, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS content(
  block_height INTEGER PRIMARY KEY,
  content_id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  space_id TEXT NOT NULL,
  parent_id TEXT,
  author TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  pow_nonce INTEGER NOT NULL,
  pow_difficulty INTEGER NOT NULL,
  pow_nonce_space TEXT NOT NULL,
  pow_hash TEXT NOT NULL UNIQUE,
  signature TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS content_by_space ON content(space_id, kind, block_height);
CREATE INDEX IF NOT EXISTS content_by_parent ON content(parent_id, block_height);
CREATE TABLE IF NOT EXISTS offers(
  offer_id TEXT PRIMARY KEY,
  sponsor_pubkey TEXT NOT NULL,
  slots_remaining INTEGER NOT NULL,
  auto_approve INTEGER NOT NULL,
  space_scope TEXT,
  min_pow_difficulty INTEGER NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sponsorship_claims(
  claim_id TEXT PRIMARY KEY,
  offer_id TEXT NOT NULL,
  claimant_pubkey TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  pow_nonce INTEGER NOT NULL,
  pow_difficulty INTEGER NOT NULL,
  pow_nonce_space TEXT NOT NULL,
  pow_hash TEXT NOT NULL UNIQUE,
  signature TEXT NOT NULL,
  application_text TEXT,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  approve_after INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS claims_by_claimant ON sponsorship_claims(claimant_pubkey, status);
CREATE TABLE IF NOT EXISTS sponsorships(
  identity TEXT PRIMARY KEY,
  sponsor_pubkey TEXT NOT NULL,
  offer_id TEXT,
  space_scope TEXT,
  claim_id TEXT,
  approved_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS kept_content(content_id TEXT PRIMARY KEY, requested_at INTEGER NOT NULL);
)SQL";

// The order is a contract with read_content(), which reads these fifteen columns as 0 to 14. Add
// new ones at the end of both, and then move the depth column that replies() reads at 15.
constexpr const char* kContentCols =
    "content.content_id, kind, space_id, parent_id, author, title, body, timestamp, pow_nonce, "
    "pow_difficulty, pow_nonce_space, pow_hash, signature, created_at, block_height";

ContentRecord read_content(const Stmt& s) {
  ContentRecord r;
  r.content_id = s.text(0);
  r.kind = s.text(1);
  r.space_id = s.text(2);
  r.parent_id = s.opt_text(3);
  r.author_hex = s.text(4);
  r.title = s.text(5);
  r.body = s.text(6);
  r.timestamp = s.u64(7);
  r.pow_nonce = s.u64(8);
  r.pow_difficulty = static_cast<int>(s.i64(9));
  r.pow_nonce_space = s.text(10);
  r.pow_hash = s.text(11);
  r.signature = s.text(12);
  r.created_at = s.i64(13);
  r.block_height = s.i64(14);
  return r;
}

// Serves both as the SELECT list for read_claim() and as the column list of the INSERT in
// insert_claim(), so a change in order must be made in all three places.
constexpr const char* kClaimCols =
    "claim_id, offer_id, claimant_pubkey, timestamp, pow_nonce, pow_difficulty, "
    "pow_nonce_space, pow_hash, signature, application_text, status, created_at, approve_after";

ClaimRecord read_claim(const Stmt& s) {
  ClaimRecord c;
  c.claim_id = s.text(0);
  c.offer_id = s.text(1);
  c.claimant_pubkey = s.text(2);
  c.timestamp = s.u64(3);
  c.pow_nonce = s.u64(4);
  c.pow_difficulty = static_cast<int>(s.i64(5));
  c.pow_nonce_space = s.text(6);
  c.pow_hash = s.text(7);
  c.signature = s.text(8);
  c.application_text = s.opt_text(9);
  c.status = s.text(10);
  c.created_at = s.i64(11);
  c.approve_after = s.i64(12);
  return c;
}

// Expects the seven columns in the order written out in offers() and find_offer(); keep both
// queries in step with these indexes.
OfferRecord read_offer(const Stmt& s) {
  OfferRecord o;
  o.offer_id = s.text(0);
  o.sponsor_pubkey = s.text(1);
  o.slots_remaining = s.i64(2);
  o.auto_approve = s.i64(3) != 0;
  o.space_scope = s.opt_text(4);
  o.min_pow_difficulty = static_cast<int>(s.i64(5));
  o.created_at = s.i64(6);
  return o;
}

// Rolls back unless committed.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start, so no other connection can write between the
  // checks and the insert that relies on them. If BEGIN fails the constructor throws, the
  // destructor does not run, and no rollback is tried.
  explicit Transaction(sqlite3* db) : db_(db) { run("BEGIN IMMEDIATE"); }
  ~Transaction() {
    // The result is ignored because this often runs during unwinding, where a second exception
    // would end the program.
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // done_ is set only after COMMIT succeeds. When COMMIT throws, the destructor still issues the
  // rollback.
  void commit() {
    run("COMMIT");
    done_ = true;
  }

 private:
  void run(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is copied first, since SQLite owns the buffer until the sqlite3_free below.
      std::string msg = err ? err : "unknown";
      sqlite3_free(err);
      throw std::runtime_error(std::string("sqlite ") + sql + ": " + msg);
    }
  }
  sqlite3* db_;
  bool done_ = false;
};

}  // namespace

// Opens or creates the database, then sets up the connection and the schema; any failure is
// thrown.
ChainStore::ChainStore(const std::filesystem::path& file) {
  if (sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the error text belongs to
    // it, so the text is copied before the handle is closed. The handle is null only when it could
    // not be allocated.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open chain database " + file.string() + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  // In WAL mode, FULL syncs the log at each commit, so an accepted write survives a power loss at
  // the cost of a slower commit.
  exec("PRAGMA synchronous=FULL");
  exec("PRAGMA foreign_keys=ON");
  exec(kSchema);
}

ChainStore::~ChainStore() {
  if (db_) sqlite3_close(db_);
}

void ChainStore::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    throw std::runtime_error("sqlite: " + msg);
  }
}

std::optional<std::string> ChainStore::meta(const std::string& key) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT value FROM meta WHERE key = ?1");
  s.bind(1, key);
  if (s.step()) return s.text(0);
  return std::nullopt;
}

// Takes no lock itself, as meta() does that. write_genesis() commits this key together with the
// other genesis rows, so finding it means the whole genesis was written.
bool ChainStore::has_genesis() {
  return meta("genesis_at").has_value();
}

// Writes the network name, the space, the first offer and the root sponsorship as one unit. A
// second call hits the primary key of meta, throws and changes nothing.
void ChainStore::write_genesis(const std::string& network, const std::string& space_id,
                               const OfferRecord& offer, const SponsorshipRecord& root,
                               std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  {
    Stmt s(db_, "INSERT INTO meta(key, value) VALUES('network', ?1), ('genesis_at', ?2)");
    s.bind(1, network).bind(2, std::to_string(now_ms));
    s.step();
  }
  {
    Stmt s(db_, "INSERT OR IGNORE INTO spaces(space_id, created_at) VALUES(?1, ?2)");
    s.bind(1, space_id).bind(2, now_ms);
    s.step();
  }
  {
    Stmt s(db_,
           "INSERT INTO offers(offer_id, sponsor_pubkey, slots_remaining, auto_approve, "
           "space_scope, min_pow_difficulty, created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    s.bind(1, offer.offer_id)
        .bind(2, offer.sponsor_pubkey)
        .bind(3, offer.slots_remaining)
        .bind(4, std::int64_t{offer.auto_approve ? 1 : 0})
        .bind(5, offer.space_scope)
        .bind(6, std::int64_t{offer.min_pow_difficulty})
        .bind(7, offer.created_at);
    s.step();
  }
  {
    // The root identity goes straight into sponsorships, without the claim and approval steps that
    // other identities pass through.
    Stmt s(db_,
           "INSERT INTO sponsorships(identity, sponsor_pubkey, offer_id, space_scope, claim_id, "
           "approved_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    s.bind(1, root.identity)
        .bind(2, root.sponsor_pubkey)
        .bind(3, root.offer_id)
        .bind(4, root.space_scope)
        .bind(5, root.claim_id)
        .bind(6, root.approved_at);
    s.step();
  }
  tx.commit();
}

// COALESCE turns the NULL that MAX gives on an empty table into 0, so a chain without content has
// height 0.
std::int64_t ChainStore::height() {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT COALESCE(MAX(block_height), 0) FROM content");
  s.step();
  return s.i64(0);
}

bool ChainStore::space_exists(const std::string& space_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT 1 FROM spaces WHERE space_id = ?1");
  s.bind(1, space_id);
  return s.step();
}

// Assigns the next height and stores the record, or reports which duplicate stopped it. The
// content id is tested before the proof hash, so sending the same item twice gives
// kDuplicateContent even though its hash is also taken.
InsertOutcome ChainStore::insert_content(ContentRecord& r) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  {
    Stmt s(db_, "SELECT 1 FROM content WHERE content_id = ?1");
    s.bind(1, r.content_id);
    if (s.step()) return InsertOutcome::kDuplicateContent;
  }
  {
    // Looks in both tables, since each UNIQUE constraint sees only its own: a proof spent on a
    // claim cannot be used again for content. The single bind fills both uses of ?1.
    Stmt s(db_,
           "SELECT 1 FROM content WHERE pow_hash = ?1 UNION ALL "
           "SELECT 1 FROM sponsorship_claims WHERE pow_hash = ?1");
    s.bind(1, r.pow_hash);
    if (s.step()) return InsertOutcome::kDuplicatePow;
  }
  {
    // Each stored item gets its own height: the first gets 1, and after a highest height of 41 the
    // next gets 42. The write lock keeps two writers from picking the same number. The value is
    // also left in the caller's record.
    Stmt s(db_, "SELECT COALESCE(MAX(block_height), 0) + 1 FROM content");
    s.step();
    r.block_height = s.i64(0);
  }
  Stmt s(db_,
         "INSERT INTO content(block_height, content_id, kind, space_id, parent_id, author, title, "
         "body, timestamp, pow_nonce, pow_difficulty, pow_nonce_space, pow_hash, signature, "
         "created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  s.bind(1, r.block_height)
      .bind(2, r.content_id)
      .bind(3, r.kind)
      .bind(4, r.space_id)
      .bind(5, r.parent_id)
      .bind(6, r.author_hex)
      .bind(7, r.title)
      .bind(8, r.body)
      .bind_u64(9, r.timestamp)
      .bind_u64(10, r.pow_nonce)
      .bind(11, std::int64_t{r.pow_difficulty})
      .bind(12, r.pow_nonce_space)
      .bind(13, r.pow_hash)
      .bind(14, r.signature)
      .bind(15, r.created_at);
  s.step();
  tx.commit();
  return InsertOutcome::kInserted;
}

std::optional<ContentRecord> ChainStore::find_content(const std::string& content_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         (std::string("SELECT ") + kContentCols + " FROM content WHERE content_id = ?1").c_str());
  s.bind(1, content_id);
  if (s.step()) return read_content(s);
  return std::nullopt;
}

// An early check only. The answer can be out of date once the lock is released, so
// insert_content() and insert_claim() repeat the test inside their transactions.
bool ChainStore::pow_hash_used(const std::string& pow_hash_hex) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "SELECT 1 FROM content WHERE pow_hash = ?1 UNION ALL "
         "SELECT 1 FROM sponsorship_claims WHERE pow_hash = ?1");
  s.bind(1, pow_hash_hex);
  return s.step();
}

std::vector<ContentRecord> ChainStore::space_posts(const std::string& space_id, int limit,
                                                   int offset, bool newest_first) {
  std::lock_guard lock(mutex_);
  // A sort direction cannot be a bound parameter, so one of two fixed words is spliced in, while
  // the caller's values are bound. SQLite treats a negative LIMIT as no limit.
  std::string sql = std::string("SELECT ") + kContentCols +
                    " FROM content WHERE space_id = ?1 AND kind = 'post' ORDER BY block_height " +
                    (newest_first ? "DESC" : "ASC") + " LIMIT ?2 OFFSET ?3";
  Stmt s(db_, sql.c_str());
  s.bind(1, space_id).bind(2, std::int64_t{limit}).bind(3, std::int64_t{offset});
  std::vector<ContentRecord> out;
  while (s.step()) out.push_back(read_content(s));
  return out;
}

// Pages are counted from the newest reply, but each page is returned oldest first. With replies at
// heights 5, 8, 9 and 12 and a limit of 2, offset 0 gives 9, 12 and offset 2 gives 5, 8.
std::vector<ContentRecord> ChainStore::replies(const std::string& content_id, int limit, int offset,
                                               int depth_limit) {
  std::lock_guard lock(mutex_);
  // Zero and negative limits land here too, so direct replies are returned even then.
  if (depth_limit <= 1) {
    // Direct replies only: one range of the (parent_id, block_height) index.
    std::string sql = std::string("SELECT ") + kContentCols +
                      ", 1 FROM content WHERE parent_id = ?1 ORDER BY block_height DESC"
                      " LIMIT ?3 OFFSET ?4";
    Stmt s(db_, sql.c_str());
    // ?2 does not occur in this query; the numbers 3 and 4 match the recursive one below.
    s.bind(1, content_id).bind(3, std::int64_t{limit}).bind(4, std::int64_t{offset});
    std::vector<ContentRecord> out;
    while (s.step()) {
      out.push_back(read_content(s));
      out.back().depth = 1;
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
  // Starts from the direct replies at depth 1 and adds the children of each row found. Rows at
  // depth_limit are not expanded: with a limit of 3, depth 2 still yields depth 3, and there it
  // stops. Paging is by height over the whole tree, so a page may hold a nested reply without its
  // parent.
  std::string sql =
      std::string(
          "WITH RECURSIVE tree(cid, depth) AS ("
          " SELECT content_id, 1 FROM content WHERE parent_id = ?1"
          " UNION ALL"
          " SELECT c.content_id, t.depth + 1 FROM content c JOIN tree t ON c.parent_id = t.cid"
          " WHERE t.depth < ?2) SELECT ") +
      kContentCols +
      ", tree.depth FROM content JOIN tree ON content.content_id = tree.cid"
      " ORDER BY block_height DESC LIMIT ?3 OFFSET ?4";
  Stmt s(db_, sql.c_str());
  s.bind(1, content_id)
      .bind(2, std::int64_t{depth_limit})
      .bind(3, std::int64_t{limit})
      .bind(4, std::int64_t{offset});
  std::vector<ContentRecord> out;
  while (s.step()) {
    out.push_back(read_content(s));
    // Column 15 is tree.depth, right after the fifteen columns that read_content() uses.
    out.back().depth = static_cast<int>(s.i64(15));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::int64_t ChainStore::count_content(const std::string& kind) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT COUNT(*) FROM content WHERE kind = ?1");
  s.bind(1, kind);
  s.step();
  return s.i64(0);
}

// offer_id breaks ties in created_at to keep the order stable. Offers with no slots left are
// listed as well.
std::vector<OfferRecord> ChainStore::offers() {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "SELECT offer_id, sponsor_pubkey, slots_remaining, auto_approve, space_scope, "
         "min_pow_difficulty, created_at FROM offers ORDER BY created_at, offer_id");
  std::vector<OfferRecord> out;
  while (s.step()) out.push_back(read_offer(s));
  return out;
}

std::optional<OfferRecord> ChainStore::find_offer(const std::string& offer_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "SELECT offer_id, sponsor_pubkey, slots_remaining, auto_approve, space_scope, "
         "min_pow_difficulty, created_at FROM offers WHERE offer_id = ?1");
  s.bind(1, offer_id);
  if (s.step()) return read_offer(s);
  return std::nullopt;
}

std::optional<SponsorshipRecord> ChainStore::sponsorship(const std::string& identity) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "SELECT identity, sponsor_pubkey, offer_id, space_scope, claim_id, approved_at "
         "FROM sponsorships WHERE identity = ?1");
  s.bind(1, identity);
  if (!s.step()) return std::nullopt;
  SponsorshipRecord r;
  r.identity = s.text(0);
  r.sponsor_pubkey = s.text(1);
  r.offer_id = s.opt_text(2);
  r.space_scope = s.opt_text(3);
  r.claim_id = s.opt_text(4);
  r.approved_at = s.i64(5);
  return r;
}

// One row is enough, because insert_claim() refuses a claimant who already has a pending claim.
std::optional<ClaimRecord> ChainStore::pending_claim(const std::string& identity) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, (std::string("SELECT ") + kClaimCols +
               " FROM sponsorship_claims WHERE claimant_pubkey = ?1 AND status = 'pending'")
                  .c_str());
  s.bind(1, identity);
  if (s.step()) return read_claim(s);
  return std::nullopt;
}

std::int64_t ChainStore::count_sponsorships() {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT COUNT(*) FROM sponsorships");
  s.step();
  return s.i64(0);
}

// Reserves an offer slot and stores the claim together. The first failing check decides the
// result, and returning early rolls everything back.
ChainStore::ClaimInsert ChainStore::insert_claim(const ClaimRecord& c) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  {
    Stmt s(db_, "SELECT 1 FROM sponsorships WHERE identity = ?1");
    s.bind(1, c.claimant_pubkey);
    if (s.step()) return ClaimInsert::kAlreadySponsored;
  }
  {
    Stmt s(db_,
           "SELECT 1 FROM sponsorship_claims WHERE claimant_pubkey = ?1 AND status = 'pending'");
    s.bind(1, c.claimant_pubkey);
    if (s.step()) return ClaimInsert::kAlreadyPending;
  }
  {
    Stmt s(db_,
           "SELECT 1 FROM content WHERE pow_hash = ?1 UNION ALL "
           "SELECT 1 FROM sponsorship_claims WHERE pow_hash = ?1");
    s.bind(1, c.pow_hash);
    if (s.step()) return ClaimInsert::kDuplicatePow;
  }
  {
    // The slot is taken when the claim is made, not when it is approved. The condition keeps the
    // count from going below zero: with one slot left, the first claim brings it to 0 and the next
    // matches no row. If the insert below fails, the rollback returns the slot.
    Stmt s(db_,
           "UPDATE offers SET slots_remaining = slots_remaining - 1 "
           "WHERE offer_id = ?1 AND slots_remaining > 0");
    s.bind(1, c.offer_id);
    s.step();
    // An unknown offer and a used-up one both change no row, so both give kNoSlots. The count
    // belongs to the latest write on this connection, so read it before running another.
    if (sqlite3_changes(db_) != 1) return ClaimInsert::kNoSlots;
  }
  Stmt s(db_, (std::string("INSERT INTO sponsorship_claims(") + kClaimCols +
               ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)")
                  .c_str());
  s.bind(1, c.claim_id)
      .bind(2, c.offer_id)
      .bind(3, c.claimant_pubkey)
      .bind_u64(4, c.timestamp)
      .bind_u64(5, c.pow_nonce)
      .bind(6, std::int64_t{c.pow_difficulty})
      .bind(7, c.pow_nonce_space)
      .bind(8, c.pow_hash)
      .bind(9, c.signature)
      .bind(10, c.application_text)
      .bind(11, c.status)
      .bind(12, c.created_at)
      .bind(13, c.approve_after);
  s.step();
  tx.commit();
  return ClaimInsert::kInserted;
}

// Lists pending claims whose time has come, earliest first. An approve_after of 0 never comes due;
// one of 8000 is due at 8000 but not at 7999. The list is a snapshot, so approve_claim() checks
// the status again.
std::vector<ClaimRecord> ChainStore::due_claims(std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, (std::string("SELECT ") + kClaimCols +
               " FROM sponsorship_claims WHERE status = 'pending' AND approve_after > 0"
               " AND approve_after <= ?1 ORDER BY approve_after, claim_id")
                  .c_str());
  s.bind(1, now_ms);
  std::vector<ClaimRecord> out;
  while (s.step()) out.push_back(read_claim(s));
  return out;
}

// Marks the claim approved and records the sponsorship in one transaction. The sponsor and scope
// are stored as passed in, not looked up from the offer.
bool ChainStore::approve_claim(const ClaimRecord& c, const std::string& sponsor_pubkey,
                               const std::optional<std::string>& space_scope, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  {
    Stmt s(db_,
           "UPDATE sponsorship_claims SET status = 'approved' "
           "WHERE claim_id = ?1 AND status = 'pending'");
    s.bind(1, c.claim_id);
    s.step();
    // No row changes if the claim is unknown or no longer pending, so a repeated approval returns
    // false and cannot add a second sponsorship.
    if (sqlite3_changes(db_) != 1) return false;
  }
  // An identity that is already sponsored keeps its existing row; the claim is still marked
  // approved and the result is true.
  Stmt s(db_,
         "INSERT OR IGNORE INTO sponsorships(identity, sponsor_pubkey, offer_id, space_scope, "
         "claim_id, approved_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  s.bind(1, c.claimant_pubkey)
      .bind(2, sponsor_pubkey)
      .bind(3, c.offer_id)
      .bind(4, space_scope)
      .bind(5, c.claim_id)
      .bind(6, now_ms);
  s.step();
  tx.commit();
  return true;
}

// Returns true only when a new row is added. Repeating the call returns false and keeps the first
// requested_at. A single statement is atomic by itself, so no transaction is opened.
bool ChainStore::keep_content(const std::string& content_id, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "INSERT OR IGNORE INTO kept_content(content_id, requested_at) VALUES(?1, ?2)");
  s.bind(1, content_id).bind(2, now_ms);
  s.step();
  return sqlite3_changes(db_) == 1;
}

}  // namespace nl
