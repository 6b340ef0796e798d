/*
 * Settles what happens to the chain file in a data folder before the store opens it.
 * inspect_chain_file classifies the file over a read-only connection, chain_file_action maps that
 * kind to open, set aside or refuse, and make_way_for_chain carries the decision out by renaming
 * or throwing. The LocalChain constructor runs these steps inside the initialiser of store, so
 * that the store is given the path only afterwards. The members must stay declared as genesis,
 * store, service: the store's initialiser needs the genesis hash, and the service needs the store.
 */
#include "chain/local_chain.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace nl {

namespace fs = std::filesystem;

namespace {

ChainService::Options options_for(Network network, std::int64_t approve_delay_ms,
                                  std::function<std::int64_t()> now_ms) {
  ChainService::Options options;
  options.network = network;
  options.now_ms = std::move(now_ms);
  // Falls back as the genesis initialiser in LocalChain does, so the service and the genesis work
  // with one delay. 0 is a real value, no delay; only a negative one selects the default.
  options.approve_delay_ms =
      approve_delay_ms >= 0 ? approve_delay_ms : default_approve_delay_ms(network);
  options.log = [](const std::string& line) { log::out(line); };
  options.alarm = [](const std::string& line) { log::err(line); };
  return options;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Closes the connection whatever happens; a read-only connection never writes to the file.
struct ReadOnlyDb {
  sqlite3* db = nullptr;
  // sqlite3_open_v2 usually hands back a connection even when it fails, and that one needs closing
  // too; closing a null pointer does nothing.
  ~ReadOnlyDb() { sqlite3_close(db); }
};

// The rows of one query's first column, or nullopt with SQLite's reason in `error`.
std::optional<std::vector<std::string>> column_of(sqlite3* db, const char* sql,
                                                  std::string& error) {
  sqlite3_stmt* stmt = nullptr;
  std::vector<std::string> out;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  // A failed prepare skips the loop and leaves stmt null, which sqlite3_finalize accepts.
  // Otherwise rows are collected until a step returns something else, and only SQLITE_DONE counts
  // as success: rows read before an error are dropped.
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) break;
    const auto* text = sqlite3_column_text(stmt, 0);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  // Taken before sqlite3_finalize, since a later SQLite call may replace the message.
  if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return std::nullopt;
  return out;
}

// For chain.sqlite, the tag "unreadable" and the time 1700000000000, the new name is
// chain-unreadable-1700000000000.set-aside.sqlite in the same folder. The time keeps files set
// aside at different moments apart. A rename that fails throws, so the caller does not go on with
// the old file still in place.
fs::path set_aside(const fs::path& chain_file, const std::string& tag, std::int64_t now_ms) {
  fs::path aside = chain_file;
  aside.replace_filename(chain_file.stem().string() + "-" + tag + "-" + std::to_string(now_ms) +
                         ".set-aside" + chain_file.extension().string());
  // The journal files follow the main file's name, so SQLite still opens them together.
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path journal = chain_file.string() + suffix;
    if (fs::exists(journal, ec)) fs::rename(journal, aside.string() + suffix);
  }
  fs::rename(chain_file, aside);
  return aside;
}

}  // namespace

ChainFileCheck inspect_chain_file(const fs::path& chain_file, const std::string& genesis_hash_hex) {
  std::error_code ec;
  if (!fs::exists(chain_file, ec) || fs::file_size(chain_file, ec) == 0) return {};
  const auto unreadable = [](std::string reason) {
    return ChainFileCheck{ChainFileKind::kUnreadable, "", std::move(reason)};
  };
  ReadOnlyDb handle;
  if (sqlite3_open_v2(chain_file.c_str(), &handle.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return unreadable(handle.db ? sqlite3_errmsg(handle.db) : "out of memory");
  }
  std::string error;
  // The quick check reads every page of every table and index, without matching indexes
  // against their tables' rows.
  const auto problems = column_of(handle.db, "PRAGMA quick_check", error);
  if (!problems) return unreadable(error);
  // A sound database answers quick_check with the single row "ok"; otherwise the rows describe
  // problems, and the first becomes the reason.
  if (problems->empty() || problems->front() != "ok") {
    return unreadable(problems->empty() ? "no answer to its integrity check" : problems->front());
  }
  const auto tables =
      column_of(handle.db, "SELECT name FROM sqlite_master WHERE type = 'table'", error);
  if (!tables) return unreadable(error);
  // No table at all means nothing to lose, so the file may be opened in place; tables without meta
  // among them make it unreadable instead.
  if (tables->empty()) return {};
  if (std::find(tables->begin(), tables->end(), "meta") == tables->end()) {
    return unreadable("a database without this node's tables");
  }
  const auto recorded =
      column_of(handle.db, "SELECT value FROM meta WHERE key = 'genesis_hash'", error);
  if (!recorded) return unreadable(error);
  ChainFileCheck check;
  // Without a row the recorded hash is empty. It then differs from the expected one, which gives
  // kOtherGenesis, and make_way_for_chain tags the file "older-format".
  check.recorded_genesis = recorded->empty() ? "" : recorded->front();
  check.kind = check.recorded_genesis == genesis_hash_hex ? ChainFileKind::kThisGenesis
                                                          : ChainFileKind::kOtherGenesis;
  return check;
}

ChainFileAction chain_file_action(ChainFileKind kind, bool networked) {
  switch (kind) {
    case ChainFileKind::kNone:
    case ChainFileKind::kThisGenesis:
      return ChainFileAction::kOpen;
    case ChainFileKind::kOtherGenesis:
      return ChainFileAction::kSetAside;
    case ChainFileKind::kUnreadable:
      return networked ? ChainFileAction::kSetAside : ChainFileAction::kRefuse;
  }
  // Reached only by a value outside the enumeration; refusing leaves the file where it is.
  return ChainFileAction::kRefuse;
}

fs::path make_way_for_chain(const fs::path& chain_file, const ChainFileCheck& check, bool networked,
                            std::int64_t now_ms) {
  switch (chain_file_action(check.kind, networked)) {
    case ChainFileAction::kOpen:
      return {};
    case ChainFileAction::kRefuse:
      throw UnreadableChain("the chain file " + chain_file.string() +
                            " cannot be read as a chain (" + check.reason +
                            "); it is the only copy of this world, so it is left as it is and "
                            "the node does not start: restore it from a backup, or move it away "
                            "to begin a new chain");
    case ChainFileAction::kSetAside:
      break;
  }
  // The tag tells why the file was moved; another genesis shows as the first 16 characters of its
  // recorded hash.
  const std::string tag = check.kind == ChainFileKind::kUnreadable ? "unreadable"
                          : check.recorded_genesis.empty()         ? "older-format"
                                                           : check.recorded_genesis.substr(0, 16);
  return set_aside(chain_file, tag, now_ms);
}

LocalChain::LocalChain(const fs::path& data_dir, Network network, std::int64_t approve_delay_ms,
                       std::vector<crypto::PublicKey> keepers, std::function<std::int64_t()> now_ms)
    : genesis(genesis::make(
          network, genesis::space(), genesis::sponsor(), std::move(keepers),
          approve_delay_ms >= 0 ? approve_delay_ms : default_approve_delay_ms(network))),
      store([&] {
        const fs::path file = data_dir / kChainFileName;
        const ChainFileCheck check = inspect_chain_file(file, to_hex(genesis.hash()));
        // Uses wall_ms() rather than now_ms, which may be empty or simulated; the time only goes
        // into the new file name.
        const fs::path aside = make_way_for_chain(file, check, genesis.networked(), wall_ms());
        if (aside.empty()) return file;
        if (check.kind == ChainFileKind::kUnreadable) {
          log::err("the chain file " + file.string() + " cannot be read as a chain (" +
                   check.reason + "); it is only a copy of this shared world: it is kept as " +
                   aside.string() + " and the world is synced afresh");
        } else {
          log::err("the chain in " + file.string() +
                   " was made under another genesis; it is kept as " + aside.string() +
                   " and a new chain begins");
        }
        return file;
      }()),
      service(store, options_for(network, approve_delay_ms, std::move(now_ms))) {
  // In a shared world a player is answered only once etcd has committed the block, and every
  // block can be synced again: waiting for the disk at each block only slows catching up.
  if (genesis.networked()) store.commit_without_waiting_for_disk();
  service.ensure_genesis(genesis);
}

}  // namespace nl
