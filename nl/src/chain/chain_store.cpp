/*
 * Keeps a chain's blocks, content, offers, claims and sponsorships in one SQLite database, reached
 * through a single connection under the store's mutex. A query borrows a prepared statement from
 * the cache, binds its values, steps through the rows and hands the statement back when its scope
 * ends. Column tuples tie record members to table columns, so that reading and writing a whole row
 * share one order. Writes of several steps run in savepoints, which nest inside a caller's
 * atomically() and inside a transaction kept open between hold_commits() and release_commits(). A
 * refused insert comes back as an outcome or false, while an SQLite error is thrown as a
 * runtime_error.
 */
#include "chain/chain_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace nl {

namespace {}  // namespace

// Statements prepared once and used again: preparing one costs more than running most of them,
// and a block's apply runs a dozen. Used only under the store's mutex. A statement in use is
// taken out of the cache, so that a query may run while another of the same text is open.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  // Only idle statements are finalized here, so each Stmt must have given its statement back
  // before the cache goes.
  ~StatementCache() {
    for (auto& [sql, stmts] : idle_) {
      for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
    }
  }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  sqlite3* db() const { return db_; }
  // Hands out an idle statement prepared from exactly this text, or prepares another. The text is
  // the key, so values belong in bound parameters: a value spliced into the SQL would add a new
  // cache entry for each value.
  sqlite3_stmt* take(const std::string& sql) {
    auto it = idle_.find(sql);
    if (it != idle_.end() && !it->second.empty()) {
      sqlite3_stmt* s = it->second.back();
      it->second.pop_back();
      return s;
    }
    // The persistent flag tells SQLite that the statement will be kept for long, so that it does
    // not draw on the small memory pool meant for short-lived ones.
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
    }
    return s;
  }
  // The reset ends a SELECT left before its last row, which would otherwise hold its read open. A
  // reset keeps the bound values, so they are cleared apart: a parameter the next user leaves
  // unbound then reads as NULL and not as an old value.
  void give_back(const std::string& sql, sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    idle_[sql].push_back(s);
  }

 private:
  sqlite3* db_;
  // SQL text to the statements not in use. A text has several once queries of that text have been
  // open at the same time.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle_;
};

namespace {

// A borrowed statement for the length of a scope: taken from the cache on construction, given back
// on destruction, also when an exception passes. Parameters count from 1 and result columns from
// 0.
class Stmt {
 public:
  Stmt(StatementCache& cache, std::string sql)
      : cache_(cache), db_(cache.db()), sql_(std::move(sql)), stmt_(cache.take(sql_)) {}
  ~Stmt() { cache_.give_back(sql_, stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary string may be bound.
    // The length is passed along, so the text need not end at a zero byte.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // An absent value is stored as NULL, an empty string as an empty string; the matching read()
  // keeps the two apart.
  Stmt& bind(int i, const std::optional<std::string>& v) {
    if (v) return bind(i, *v);
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // SQLite keeps 64-bit signed integers; unsigned values are stored with the same bits.
  Stmt& bind(int i, std::uint64_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, int v) { return bind(i, std::int64_t{v}); }
  Stmt& bind(int i, bool v) { return bind(i, std::int64_t{v ? 1 : 0}); }
  Stmt& bind(int i, const char* v) = delete;  // would bind as a bool

  // True while a row is available.
  bool step() {
    // An INSERT or UPDATE does its work in this call and returns false. Anything but a row or the
    // end is thrown, a broken UNIQUE constraint included, which lets an enclosing Transaction roll
    // back.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(db_));
  }
  // NULL reads as an empty string; use read() with an optional where the difference matters. The
  // text is fetched before its byte count, so that the count is that of the text form.
  std::string text(int col) const {
    auto p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::int64_t i64(int col) const { return sqlite3_column_int64(stmt_, col); }

  void read(int col, std::string& out) const { out = text(col); }
  void read(int col, std::optional<std::string>& out) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL)
      out.reset();
    else
      out = text(col);
  }
  void read(int col, std::int64_t& out) const { out = i64(col); }
  // Undoes the cast made in bind(): 2^64 - 1 is stored as -1 and read back as 2^64 - 1. SQL
  // comparisons see the signed value, so equality holds for such numbers but order does not.
  void read(int col, std::uint64_t& out) const { out = static_cast<std::uint64_t>(i64(col)); }
  void read(int col, int& out) const { out = static_cast<int>(i64(col)); }
  void read(int col, bool& out) const { out = i64(col) != 0; }

 private:
  StatementCache& cache_;
  sqlite3* db_;
  // Must stay declared before stmt_: members are initialised in this order, and take() reads sql_.
  // It is kept so that the destructor gives the statement back under the same key.
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
};

// 64 * 1024 = 65536 KiB, which is 64 MiB; the constructor passes it to SQLite as -65536.
constexpr int kPageCacheKiB = 64 * 1024;

// Run at each open; IF NOT EXISTS leaves existing tables as they are, so a column added here does
// not reach a database already made. content.created_at is the integer primary key: no two content
// rows may share a value, and reading on after a given created_at neither skips nor repeats a row.
// pow_hash is unique within each table only; pow_spent() looks across both.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS spaces(space_id TEXT PRIMARY KEY, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS blocks(
  height INTEGER PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  time_ms INTEGER NOT NULL,
  last_created_at INTEGER NOT NULL,
  block TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS content(
  created_at INTEGER PRIMARY KEY,
  block_height INTEGER NOT NULL,
  content_id TEXT NOT NULL UNIQUE,
  content_hash TEXT NOT NULL,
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
  UNIQUE(author, content_hash, timestamp));
CREATE INDEX IF NOT EXISTS content_by_space ON content(space_id, kind, created_at);
CREATE INDEX IF NOT EXISTS content_by_parent ON content(parent_id, created_at);
CREATE INDEX IF NOT EXISTS content_by_height ON content(block_height);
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
-- Every block asks which pending claims fall due; without this it read every claim ever made.
CREATE INDEX IF NOT EXISTS claims_due ON sponsorship_claims(status, approve_after);
CREATE INDEX IF NOT EXISTS claims_by_offer ON sponsorship_claims(offer_id, created_at);
CREATE INDEX IF NOT EXISTS content_by_author ON content(author, created_at);
CREATE TABLE IF NOT EXISTS sponsorships(
  identity TEXT PRIMARY KEY,
  sponsor_pubkey TEXT NOT NULL,
  offer_id TEXT,
  space_scope TEXT,
  claim_id TEXT,
  approved_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS kept_content(content_id TEXT PRIMARY KEY, requested_at INTEGER NOT NULL);
)SQL";

// A record's member and the column that keeps it.
template <typename Record, typename Value>
struct Column {
  const char* name;
  // Which member of a record the column fills; read_row and bind_row apply it to the record at
  // hand.
  Value Record::*member;
};

// Deduces the record and value types, so that the lists below give only a name and a member.
template <typename Record, typename Value>
constexpr Column<Record, Value> column(const char* name, Value Record::*member) {
  return {name, member};
}

// Each table's columns in one order, used for every SELECT and INSERT of its rows. Actions and
// claims keep their work in the same columns.
constexpr auto kWorkColumns = std::make_tuple(
    column("timestamp", &StoredWork::timestamp), column("pow_nonce", &StoredWork::pow_nonce),
    column("pow_difficulty", &StoredWork::pow_difficulty),
    column("pow_nonce_space", &StoredWork::pow_nonce_space),
    column("pow_hash", &StoredWork::pow_hash), column("signature", &StoredWork::signature));

// Sixteen columns: 8 here, the 6 of the work, then 2. The work columns point into StoredWork,
// which fits a ContentRecord only while it derives from StoredWork. A record's depth is not
// stored; replies() and replies_after() fill it in.
constexpr auto kContentColumns = std::tuple_cat(
    std::make_tuple(column("content_id", &ContentRecord::content_id),
                    column("kind", &ContentRecord::kind),
                    column("space_id", &ContentRecord::space_id),
                    column("parent_id", &ContentRecord::parent_id),
                    column("author", &ContentRecord::author_hex),
                    column("content_hash", &ContentRecord::content_hash),
                    column("title", &ContentRecord::title), column("body", &ContentRecord::body)),
    kWorkColumns,
    std::make_tuple(column("created_at", &ContentRecord::created_at),
                    column("block_height", &ContentRecord::block_height)));

// The work columns are shared with content, so ClaimRecord too must derive from StoredWork.
constexpr auto kClaimColumns =
    std::tuple_cat(std::make_tuple(column("claim_id", &ClaimRecord::claim_id),
                                   column("offer_id", &ClaimRecord::offer_id),
                                   column("claimant_pubkey", &ClaimRecord::claimant_pubkey)),
                   kWorkColumns,
                   std::make_tuple(column("application_text", &ClaimRecord::application_text),
                                   column("status", &ClaimRecord::status),
                                   column("created_at", &ClaimRecord::created_at),
                                   column("approve_after", &ClaimRecord::approve_after)));

constexpr auto kOfferColumns =
    std::make_tuple(column("offer_id", &OfferRecord::offer_id),
                    column("sponsor_pubkey", &OfferRecord::sponsor_pubkey),
                    column("slots_remaining", &OfferRecord::slots_remaining),
                    column("auto_approve", &OfferRecord::auto_approve),
                    column("space_scope", &OfferRecord::space_scope),
                    column("min_pow_difficulty", &OfferRecord::min_pow_difficulty),
                    column("created_at", &OfferRecord::created_at));

constexpr auto kSponsorshipColumns =
    std::make_tuple(column("identity", &SponsorshipRecord::identity),
                    column("sponsor_pubkey", &SponsorshipRecord::sponsor_pubkey),
                    column("offer_id", &SponsorshipRecord::offer_id),
                    column("space_scope", &SponsorshipRecord::space_scope),
                    column("claim_id", &SponsorshipRecord::claim_id),
                    column("approved_at", &SponsorshipRecord::approved_at));

// "a, b, c" for a SELECT or an INSERT's column list.
template <typename Columns>
std::string names(const Columns& columns) {
  std::string out;
  // The comma fold runs from left to right, so the names come out in tuple order, the order
  // read_row counts on.
  std::apply(
      [&](const auto&... c) { ((out += (out.empty() ? "" : ", ") + std::string(c.name)), ...); },
      columns);
  return out;
}

// "INSERT INTO table(a, b, c) VALUES(?1, ?2, ?3)", with `verb` in place of INSERT.
template <typename Columns>
std::string insert_sql(const char* verb, const char* table, const Columns& columns) {
  std::string values;
  // Placeholders are numbered from 1 in tuple order, as bind_row binds them; three columns give
  // "?1, ?2, ?3".
  for (std::size_t i = 1; i <= std::tuple_size_v<Columns>; ++i) {
    values += (i > 1 ? ", ?" : "?") + std::to_string(i);
  }
  return std::string(verb) + " INTO " + table + "(" + names(columns) + ") VALUES(" + values + ")";
}

// The record in the first columns of the current row.
template <typename Record, typename Columns>
Record read_row(const Stmt& s, const Columns& columns) {
  Record r;
  int col = 0;
  // The fold's order makes col++ walk the columns from 0. Columns selected after the listed ones
  // are left alone, which lets replies() append a depth to the same list.
  std::apply([&](const auto&... c) { (s.read(col++, r.*(c.member)), ...); }, columns);
  return r;
}

// Binds the record's members to ?1, ?2, ... in column order.
template <typename Record, typename Columns>
void bind_row(Stmt& s, const Record& r, const Columns& columns) {
  int i = 1;
  // The overload of bind() is picked by each member's type, so an empty optional becomes NULL and
  // a bool 0 or 1.
  std::apply([&](const auto&... c) { (s.bind(i++, r.*(c.member)), ...); }, columns);
}

// The column lists, and the statements that write whole rows.
const std::string kContentList = names(kContentColumns);
const std::string kClaimList = names(kClaimColumns);
const std::string kOfferList = names(kOfferColumns);
const std::string kSponsorshipList = names(kSponsorshipColumns);
// A plain INSERT: a clash with a unique key makes step() throw. The methods that report duplicates
// as an outcome therefore look for them first.
const std::string kInsertContent = insert_sql("INSERT", "content", kContentColumns);
const std::string kInsertClaim = insert_sql("INSERT", "sponsorship_claims", kClaimColumns);
const std::string kInsertOffer = insert_sql("INSERT", "offers", kOfferColumns);
const std::string kInsertSponsorship = insert_sql("INSERT", "sponsorships", kSponsorshipColumns);
// An identity sponsored already keeps its first sponsorship.
const std::string kInsertSponsorshipOnce =
    insert_sql("INSERT OR IGNORE", "sponsorships", kSponsorshipColumns);

// Expects a statement with its values bound. Rows after the first are not read, and the statement
// is reset when its Stmt ends.
template <typename Record, typename Columns>
std::optional<Record> first_row(Stmt& s, const Columns& columns) {
  if (!s.step()) return std::nullopt;
  return read_row<Record>(s, columns);
}

// Reads to the end of the result and holds it all in memory, so a bound on its size has to be a
// LIMIT in the SQL.
template <typename Record, typename Columns>
std::vector<Record> all_rows(Stmt& s, const Columns& columns) {
  std::vector<Record> out;
  while (s.step()) out.push_back(read_row<Record>(s, columns));
  return out;
}

// The SQL must have been made by insert_sql from the same columns, or values would land in the
// wrong places.
template <typename Record, typename Columns>
void insert_row(StatementCache& db, const std::string& sql, const Record& r,
                const Columns& columns) {
  Stmt s(db, sql);
  bind_row(s, r, columns);
  s.step();
}

// Work is spent once, whether it paid for an action or for a sponsorship claim.
constexpr const char* kPowSpentSql =
    "SELECT 1 FROM content WHERE pow_hash = ?1 UNION ALL "
    "SELECT 1 FROM sponsorship_claims WHERE pow_hash = ?1";

// The one bound ?1 serves both halves of the UNION ALL, and a first row from either table is
// enough. The caller holds the store's mutex.
bool pow_spent(StatementCache& db, const std::string& pow_hash_hex) {
  Stmt s(db, kPowSpentSql);
  s.bind(1, pow_hash_hex);
  return s.step();
}

// Runs SQL that returns no rows; a failure names `what` after "sqlite".
void exec_sql(sqlite3* db, const char* sql, const std::string& what) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // SQLite allocated the message, so it is copied before it is freed, and freed before the
    // throw.
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    // With an empty `what` the text starts "sqlite: "; with " RELEASE tx" it starts "sqlite
    // RELEASE tx: ".
    throw std::runtime_error("sqlite" + what + ": " + msg);
  }
}

// Rolls back unless committed. A savepoint, so that a block's writes nest inside its own
// transaction and the whole block is kept or dropped as one.
class Transaction {
 public:
  // Nested savepoints may share the name: SQLite takes "tx" to mean the innermost one. With no
  // transaction open, SAVEPOINT starts one, and releasing it commits to the database.
  explicit Transaction(sqlite3* db) : db_(db) { run("SAVEPOINT tx"); }
  ~Transaction() {
    if (done_) return;
    // ROLLBACK TO undoes the writes but leaves the savepoint itself open, so a RELEASE has to
    // follow. Errors are ignored, as this may run while an exception is passing.
    sqlite3_exec(db_, "ROLLBACK TO tx", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "RELEASE tx", nullptr, nullptr, nullptr);
  }
  void commit() {
    run("RELEASE tx");
    // Set only after the release went through; if that throws, the destructor still rolls back.
    done_ = true;
  }

 private:
  void run(const char* sql) { exec_sql(db_, sql, std::string(" ") + sql); }
  sqlite3* db_;
  bool done_ = false;
};

}  // namespace

// Runs `work` with the mutex held throughout, so other threads see either none or all of its
// writes. An exception from `work` skips the commit and undoes everything, including inner
// savepoints already released. An inner insert that is merely refused rolls back its own part, and
// `work` decides whether to go on.
void ChainStore::atomically(const std::function<void()>& work) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  work();
  tx.commit();
}

void ChainStore::hold_commits() {
  std::lock_guard lock(mutex_);
  // Only the first holder opens a transaction, and only if none is open. With two holders the
  // count goes 0, 1, 2 and BEGIN runs once.
  if (commit_holders_++ == 0 && sqlite3_get_autocommit(db_)) exec("BEGIN");
}

// Commits what has gathered so far and goes on holding; without a holder there is nothing to do,
// since writes then commit by themselves.
void ChainStore::commit_held() {
  std::lock_guard lock(mutex_);
  if (commit_holders_ > 0) commit_open();
}

void ChainStore::release_commits() {
  std::lock_guard lock(mutex_);
  if (commit_holders_ == 0) return;
  // Lowered before commit_open(), which reads the count to decide whether to begin again. From 2
  // to 1 it commits and reopens; from 1 to 0 it commits and leaves no transaction open. An extra
  // release returns above, so the count stays at zero or more.
  --commit_holders_;
  commit_open();
}

// The caller holds the mutex and must not be inside atomically(): COMMIT ends every open
// savepoint, and the Transaction's own RELEASE would then find none.
void ChainStore::commit_open() {
  // SQLite ends a transaction itself on some errors (a full disk): nothing is open then.
  if (!sqlite3_get_autocommit(db_)) exec("COMMIT");
  if (commit_holders_ > 0) exec("BEGIN");
}

// In WAL mode NORMAL no longer syncs the log at each commit: a power cut may lose the latest
// commits but leaves the database consistent. SQLite refuses this change inside a transaction, so
// call it while no commits are held.
void ChainStore::commit_without_waiting_for_disk() {
  std::lock_guard lock(mutex_);
  exec("PRAGMA synchronous=NORMAL");
}

ChainStore::ChainStore(const std::filesystem::path& file) {
  if (sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails, and the message is read from it. It
    // must be closed here, since the destructor does not run for a constructor that throws.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open chain database " + file.string() + ": " + msg);
  }
  statements_ = std::make_unique<StatementCache>(db_);
  // Waits up to 5 seconds for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  // Each commit waits until the log is on disk, unless commit_without_waiting_for_disk() lowers
  // this later.
  exec("PRAGMA synchronous=FULL");
  exec("PRAGMA foreign_keys=ON");
  // The indexes every block's checks look up stay in memory as the chain grows (the default
  // cache is 2 MiB, a small part of a year-old world's indexes). Negative: KiB.
  exec(("PRAGMA cache_size=-" + std::to_string(kPageCacheKiB)).c_str());
  // A block's savepoint inside a run of blocks under one commit keeps its undo pages in a
  // sub-journal: in memory, not in a temporary file written for every insert.
  exec("PRAGMA temp_store=MEMORY");
  exec(kSchema);
}

ChainStore::~ChainStore() {
  // The statements go first: sqlite3_close refuses to close a connection that still has
  // unfinalized ones.
  statements_.reset();
  if (db_) sqlite3_close(db_);
}

// Takes no lock itself: the constructor has the object to itself, and the other callers already
// hold the mutex.
void ChainStore::exec(const char* sql) {
  exec_sql(db_, sql, "");
}

std::optional<std::string> ChainStore::meta(const std::string& key) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_, "SELECT value FROM meta WHERE key = ?1");
  s.bind(1, key);
  if (s.step()) return s.text(0);
  return std::nullopt;
}

// The key is written in one transaction with the space, the first offer and the root sponsorship,
// so finding it means that all of them were written.
bool ChainStore::has_genesis() {
  return meta("genesis").has_value();
}

// All or nothing, and once only: a second call breaks the primary key of `meta`, throws, and
// leaves the database unchanged.
void ChainStore::write_genesis(const std::string& network, const std::string& genesis_hash,
                               const std::string& genesis_text, const std::string& space_id,
                               const OfferRecord& offer, const SponsorshipRecord& root) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  {
    Stmt s(*statements_,
           "INSERT INTO meta(key, value) VALUES('network', ?1), ('genesis', ?2), "
           "('genesis_hash', ?3)");
    s.bind(1, network).bind(2, genesis_text).bind(3, genesis_hash);
    s.step();
  }
  {
    Stmt s(*statements_, "INSERT OR IGNORE INTO spaces(space_id, created_at) VALUES(?1, 0)");
    s.bind(1, space_id);
    s.step();
  }
  insert_row(*statements_, kInsertOffer, offer, kOfferColumns);
  insert_row(*statements_, kInsertSponsorship, root, kSponsorshipColumns);
  tx.commit();
}

std::int64_t ChainStore::height() {
  return head().height;
}

ChainHead ChainStore::head() {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_,
         "SELECT height, hash, time_ms, last_created_at FROM blocks ORDER BY height DESC LIMIT 1");
  ChainHead out;
  // With no blocks yet the caller gets a default ChainHead, not an error.
  if (!s.step()) return out;
  out.height = s.i64(0);
  out.hash = s.text(1);
  out.time_ms = s.i64(2);
  out.last_created_at = s.i64(3);
  return out;
}

// Does not check that the block follows the head; that is up to the caller. A height or hash
// already stored makes step() throw. The text is kept as given, and blocks_from() returns it
// unchanged.
void ChainStore::insert_block(const BlockRow& b) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_,
         "INSERT INTO blocks(height, hash, time_ms, last_created_at, block) "
         "VALUES(?1, ?2, ?3, ?4, ?5)");
  s.bind(1, b.height).bind(2, b.hash).bind(3, b.time_ms).bind(4, b.last_created_at).bind(5, b.json);
  s.step();
}

std::optional<std::string> ChainStore::block_hash(std::int64_t height) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_, "SELECT hash FROM blocks WHERE height = ?1");
  s.bind(1, height);
  if (s.step()) return s.text(0);
  return std::nullopt;
}

std::vector<std::string> ChainStore::blocks_from(std::int64_t height, int max_count,
                                                 std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_, "SELECT block FROM blocks WHERE height >= ?1 ORDER BY height LIMIT ?2");
  s.bind(1, height).bind(2, max_count);
  std::vector<std::string> out;
  std::size_t bytes = 0;
  while (s.step()) {
    std::string text = s.text(0);
    bytes += text.size();
    // The first block is returned whatever its size, so a reader can always move on. With
    // max_bytes 100, blocks of 60 and 50 bytes give only the first (110 > 100), while a first
    // block of 150 is returned alone.
    if (!out.empty() && bytes > max_bytes) break;
    out.push_back(std::move(text));
  }
  return out;
}

// The table's UNIQUE(author, content_hash, timestamp) means at most one row matches, and its index
// answers the lookup.
std::optional<ContentRecord> ChainStore::find_signed_action(const std::string& author_hex,
                                                            const std::string& content_hash_hex,
                                                            std::uint64_t timestamp) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_,
         "SELECT " + kContentList +
             " FROM content WHERE author = ?1 AND content_hash = ?2 AND timestamp = ?3");
  s.bind(1, author_hex).bind(2, content_hash_hex).bind(3, timestamp);
  return first_row<ContentRecord>(s, kContentColumns);
}

bool ChainStore::space_exists(const std::string& space_id) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_, "SELECT 1 FROM spaces WHERE space_id = ?1");
  s.bind(1, space_id);
  return s.step();
}

// The order of the checks decides which outcome is reported: the same item sent again also repeats
// its work, and is named kDuplicateContent because the identifier is looked at first. Each early
// return leaves the savepoint to roll back with nothing written. A created_at already in use is
// not among the outcomes and throws.
InsertOutcome ChainStore::insert_content(const ContentRecord& r) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  {
    Stmt s(*statements_, "SELECT 1 FROM content WHERE content_id = ?1");
    s.bind(1, r.content_id);
    if (s.step()) return InsertOutcome::kDuplicateContent;
  }
  // Also true when the work paid for a sponsorship claim, which the UNIQUE on content.pow_hash
  // could not notice.
  if (pow_spent(*statements_, r.pow_hash)) return InsertOutcome::kDuplicatePow;
  {
    Stmt s(*statements_,
           "SELECT 1 FROM content WHERE author = ?1 AND content_hash = ?2 AND timestamp = ?3");
    s.bind(1, r.author_hex).bind(2, r.content_hash).bind(3, r.timestamp);
    if (s.step()) return InsertOutcome::kDuplicateSigned;
  }
  insert_row(*statements_, kInsertContent, r, kContentColumns);
  tx.commit();
  return InsertOutcome::kInserted;
}

std::optional<ContentRecord> ChainStore::find_content(const std::string& content_id) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_, "SELECT " + kContentList + " FROM content WHERE content_id = ?1");
  s.bind(1, content_id);
  return first_row<ContentRecord>(s, kContentColumns);
}

std::optional<std::string> ChainStore::content_space(const std::string& content_id) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_, "SELECT space_id FROM content WHERE content_id = ?1");
  s.bind(1, content_id);
  if (s.step()) return s.text(0);
  return std::nullopt;
}

bool ChainStore::pow_hash_used(const std::string& pow_hash_hex) {
  std::lock_guard lock(mutex_);
  return pow_spent(*statements_, pow_hash_hex);
}

// Replies are left out. A sort direction cannot be a bound parameter, so it goes into the text,
// giving two cached statements. The offset counts from the end chosen by `newest_first`.
std::vector<ContentRecord> ChainStore::space_posts(const std::string& space_id, int limit,
                                                   int offset, bool newest_first) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_,
         "SELECT " + kContentList +
             " FROM content WHERE space_id = ?1 AND kind = 'post' ORDER BY created_at " +
             (newest_first ? "DESC" : "ASC") + " LIMIT ?2 OFFSET ?3");
  s.bind(1, space_id).bind(2, limit).bind(3, offset);
  return all_rows<ContentRecord>(s, kContentColumns);
}

// Picks the newest replies but returns them oldest first. With replies created at 10, 20 and 30
// and limit 2, offset 0 gives 20, 30 and offset 2 gives 10. Limit and offset count over the whole
// tree, not per level.
std::vector<ContentRecord> ChainStore::replies(const std::string& content_id, int limit, int offset,
                                               int depth_limit) {
  std::lock_guard lock(mutex_);
  // Direct replies only: one range of the (parent_id, created_at) index.
  const std::string direct = "SELECT " + kContentList +
                             ", 1 FROM content WHERE parent_id = ?1 ORDER BY created_at DESC"
                             " LIMIT ?3 OFFSET ?4";
  // Children are joined only to rows with depth below ?2, so a depth_limit of 3 reaches depths 1,
  // 2 and 3.
  const std::string tree =
      "WITH RECURSIVE tree(cid, depth) AS ("
      " SELECT content_id, 1 FROM content WHERE parent_id = ?1"
      " UNION ALL"
      " SELECT c.content_id, t.depth + 1 FROM content c JOIN tree t ON c.parent_id = t.cid"
      " WHERE t.depth < ?2) SELECT " +
      kContentList +
      ", tree.depth FROM content JOIN tree ON content.content_id = tree.cid"
      " ORDER BY created_at DESC LIMIT ?3 OFFSET ?4";
  Stmt s(*statements_, depth_limit <= 1 ? direct : tree);
  // Both texts use ?3 and ?4 for limit and offset, so these binds serve either; only the tree
  // query reads ?2.
  s.bind(1, content_id).bind(3, limit).bind(4, offset);
  if (depth_limit > 1) s.bind(2, depth_limit);
  // Columns count from 0, so the 16 listed ones are 0 to 15 and the depth, or the direct query's
  // literal 1, is column 16.
  constexpr int kDepthColumn = std::tuple_size_v<decltype(kContentColumns)>;
  std::vector<ContentRecord> out;
  while (s.step()) {
    out.push_back(read_row<ContentRecord>(s, kContentColumns));
    s.read(kDepthColumn, out.back().depth);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Strictly after the given time: from posts at 10, 20 and 30, after 20 gives 30. Unlike an offset,
// the position does not shift when posts are added.
std::vector<ContentRecord> ChainStore::space_posts_after(const std::string& space_id,
                                                         std::int64_t after_created_at, int limit) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_, "SELECT " + kContentList +
                           " FROM content WHERE space_id = ?1 AND kind = 'post' AND created_at > ?2"
                           " ORDER BY created_at LIMIT ?3");
  s.bind(1, space_id).bind(2, after_created_at).bind(3, limit);
  return all_rows<ContentRecord>(s, kContentColumns);
}

std::vector<ContentRecord> ChainStore::replies_after(const std::string& content_id,
                                                     std::int64_t after_created_at, int limit) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_, "SELECT " + kContentList +
                           " FROM content WHERE parent_id = ?1 AND created_at > ?2"
                           " ORDER BY created_at LIMIT ?3");
  s.bind(1, content_id).bind(2, after_created_at).bind(3, limit);
  std::vector<ContentRecord> out = all_rows<ContentRecord>(s, kContentColumns);
  // The column list has no depth, and each row found here is a direct reply.
  for (ContentRecord& r : out) r.depth = 1;
  return out;
}

std::int64_t ChainStore::count_content(const std::string& kind) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_, "SELECT COUNT(*) FROM content WHERE kind = ?1");
  s.bind(1, kind);
  // COUNT yields one row even when nothing matches, so the result of step() need not be tested.
  s.step();
  return s.i64(0);
}

std::vector<OfferRecord> ChainStore::offers() {
  std::lock_guard lock(mutex_);
  // offer_id settles ties between offers created at the same time, so the order is the same on
  // each call.
  Stmt s(*statements_, "SELECT " + kOfferList + " FROM offers ORDER BY created_at, offer_id");
  return all_rows<OfferRecord>(s, kOfferColumns);
}

std::optional<OfferRecord> ChainStore::find_offer(const std::string& offer_id) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_, "SELECT " + kOfferList + " FROM offers WHERE offer_id = ?1");
  s.bind(1, offer_id);
  return first_row<OfferRecord>(s, kOfferColumns);
}

std::optional<SponsorshipRecord> ChainStore::sponsorship(const std::string& identity) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_, "SELECT " + kSponsorshipList + " FROM sponsorships WHERE identity = ?1");
  s.bind(1, identity);
  return first_row<SponsorshipRecord>(s, kSponsorshipColumns);
}

// There is at most one, because insert_claim() refuses a claimant who already has a pending claim.
std::optional<ClaimRecord> ChainStore::pending_claim(const std::string& identity) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_,
         "SELECT " + kClaimList +
             " FROM sponsorship_claims WHERE claimant_pubkey = ?1 AND status = 'pending'");
  s.bind(1, identity);
  return first_row<ClaimRecord>(s, kClaimColumns);
}

std::optional<ClaimRecord> ChainStore::find_claim(const std::string& claim_id) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_, "SELECT " + kClaimList + " FROM sponsorship_claims WHERE claim_id = ?1");
  s.bind(1, claim_id);
  return first_row<ClaimRecord>(s, kClaimColumns);
}

// Returns false for a known identifier and leaves that offer as it is, its remaining slots
// included. The mutex covers both the lookup and the insert, so no other thread using this store
// can add the same offer in between.
bool ChainStore::insert_offer(const OfferRecord& offer) {
  std::lock_guard lock(mutex_);
  {
    Stmt s(*statements_, "SELECT 1 FROM offers WHERE offer_id = ?1");
    s.bind(1, offer.offer_id);
    if (s.step()) return false;
  }
  insert_row(*statements_, kInsertOffer, offer, kOfferColumns);
  return true;
}

// Counts claims of any status created strictly after `after_ms`: with 1000, a claim at 1000 is
// left out and one at 1001 counted.
std::int64_t ChainStore::claims_since(const std::string& offer_id, std::int64_t after_ms) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_,
         "SELECT COUNT(*) FROM sponsorship_claims WHERE offer_id = ?1 AND created_at > ?2");
  s.bind(1, offer_id).bind(2, after_ms);
  s.step();
  return s.i64(0);
}

AuthorShare ChainStore::author_since(const std::string& author_hex, std::int64_t after_ms) {
  std::lock_guard lock(mutex_);
  // LENGTH of a text counts characters; the cast to BLOB makes it count bytes, so "é" adds 2 in
  // UTF-8. SUM over no rows is NULL, which COALESCE turns into 0.
  Stmt s(*statements_,
         "SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(title AS BLOB)) + LENGTH(CAST(body AS BLOB))),"
         " 0) FROM content WHERE author = ?1 AND created_at > ?2");
  s.bind(1, author_hex).bind(2, after_ms);
  s.step();
  return {s.i64(0), s.i64(1)};
}

std::int64_t ChainStore::count_sponsorships() {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_, "SELECT COUNT(*) FROM sponsorships");
  s.step();
  return s.i64(0);
}

// Takes the offer's slot when the claim is made, not when it is approved. Slot and claim share one
// savepoint, so if the insert throws the slot is given back.
ChainStore::ClaimInsert ChainStore::insert_claim(const ClaimRecord& c) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  {
    Stmt s(*statements_, "SELECT 1 FROM sponsorships WHERE identity = ?1");
    s.bind(1, c.claimant_pubkey);
    if (s.step()) return ClaimInsert::kAlreadySponsored;
  }
  {
    Stmt s(*statements_,
           "SELECT 1 FROM sponsorship_claims WHERE claimant_pubkey = ?1 AND status = 'pending'");
    s.bind(1, c.claimant_pubkey);
    if (s.step()) return ClaimInsert::kAlreadyPending;
  }
  if (pow_spent(*statements_, c.pow_hash)) return ClaimInsert::kDuplicatePow;
  {
    Stmt s(*statements_,
           "UPDATE offers SET slots_remaining = slots_remaining - 1 "
           "WHERE offer_id = ?1 AND slots_remaining > 0");
    s.bind(1, c.offer_id);
    s.step();
    // Zero rows changed means an unknown offer or one with no slots left; both give kNoSlots. With
    // one slot left, the first claim brings it to 0 and the next is refused here. The count
    // belongs to the connection's latest write, so it must be read before another one runs.
    if (sqlite3_changes(db_) != 1) return ClaimInsert::kNoSlots;
  }
  insert_row(*statements_, kInsertClaim, c, kClaimColumns);
  tx.commit();
  return ClaimInsert::kInserted;
}

// A claim with approve_after 0 is never returned, so it stays pending as far as this query goes.
// claim_id settles ties, which gives claims due at the same time a fixed order.
std::vector<ClaimRecord> ChainStore::due_claims(std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_, "SELECT " + kClaimList +
                           " FROM sponsorship_claims WHERE status = 'pending' AND approve_after > 0"
                           " AND approve_after <= ?1 ORDER BY approve_after, claim_id");
  s.bind(1, now_ms);
  return all_rows<ClaimRecord>(s, kClaimColumns);
}

// Does not look at approve_after: the caller chooses claims that are due, for example from
// due_claims(). `now_ms` is only recorded as the approval time.
bool ChainStore::approve_claim(const ClaimRecord& c, const std::string& sponsor_pubkey,
                               const std::optional<std::string>& space_scope, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  {
    Stmt s(*statements_,
           "UPDATE sponsorship_claims SET status = 'approved' "
           "WHERE claim_id = ?1 AND status = 'pending'");
    s.bind(1, c.claim_id);
    s.step();
    // The update matches only a pending claim, so approving the same one twice returns false the
    // second time and writes nothing.
    if (sqlite3_changes(db_) != 1) return false;
  }
  SponsorshipRecord sponsorship;
  sponsorship.identity = c.claimant_pubkey;
  sponsorship.sponsor_pubkey = sponsor_pubkey;
  sponsorship.offer_id = c.offer_id;
  sponsorship.space_scope = space_scope;
  sponsorship.claim_id = c.claim_id;
  sponsorship.approved_at = now_ms;
  // If the identity already has a sponsorship, that one stays and this insert does nothing; the
  // claim still becomes approved and the method returns true.
  insert_row(*statements_, kInsertSponsorshipOnce, sponsorship, kSponsorshipColumns);
  tx.commit();
  return true;
}

// True only when the mark is new; a repeated request returns false and keeps the first time.
// Whether the content exists is not checked here.
bool ChainStore::keep_content(const std::string& content_id, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  Stmt s(*statements_,
         "INSERT OR IGNORE INTO kept_content(content_id, requested_at) VALUES(?1, ?2)");
  s.bind(1, content_id).bind(2, now_ms);
  s.step();
  return sqlite3_changes(db_) == 1;
}

}  // namespace nl
