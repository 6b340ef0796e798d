#include "local_chain.hpp"

#include <sqlite3.h>

#include <chrono>

#include "log.hpp"

namespace nl {

namespace fs = std::filesystem;

namespace {

ChainService::Options options_for(Network network, std::int64_t approve_delay_ms) {
  ChainService::Options options;
  options.network = network;
  options.approve_delay_ms =
      approve_delay_ms >= 0 ? approve_delay_ms : default_approve_delay_ms(network);
  options.log = [](const std::string& line) { log::out(line); };
  return options;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The genesis hash a chain file records; empty when it records none (an older format).
std::string recorded_genesis(const fs::path& file) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = 'genesis_hash'", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace

fs::path set_aside_foreign_chain(const fs::path& chain_file, const std::string& genesis_hash_hex,
                                 std::int64_t now_ms) {
  std::error_code ec;
  if (!fs::exists(chain_file, ec) || fs::file_size(chain_file, ec) == 0) return {};
  const std::string recorded = recorded_genesis(chain_file);
  if (recorded == genesis_hash_hex) return {};
  const std::string tag = recorded.empty() ? "older-format" : recorded.substr(0, 16);
  fs::path aside = chain_file;
  aside.replace_filename(chain_file.stem().string() + "-" + tag + "-" + std::to_string(now_ms) +
                         ".set-aside" + chain_file.extension().string());
  // The journal files follow the main file's name, so SQLite still opens them together.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path journal = chain_file.string() + suffix;
    if (fs::exists(journal, ec)) fs::rename(journal, aside.string() + suffix);
  }
  fs::rename(chain_file, aside);
  return aside;
}

LocalChain::LocalChain(const fs::path& data_dir, Network network, std::int64_t approve_delay_ms,
                       std::vector<crypto::PublicKey> keepers)
    : genesis(genesis::make(
          network, genesis::space(), genesis::sponsor(), std::move(keepers),
          approve_delay_ms >= 0 ? approve_delay_ms : default_approve_delay_ms(network))),
      store([&] {
        const fs::path file = data_dir / "chain.sqlite";
        const fs::path aside = set_aside_foreign_chain(file, to_hex(genesis.hash()), wall_ms());
        if (!aside.empty()) {
          log::err("the chain in " + file.string() +
                   " was made under another genesis; it is kept as " + aside.string() +
                   " and a new chain begins");
        }
        return file;
      }()),
      service(store, options_for(network, approve_delay_ms)) {
  // In a shared world a player is answered only once etcd has committed the block, and every
  // block can be synced again: waiting for the disk at each block only slows catching up.
  if (genesis.networked()) store.commit_without_waiting_for_disk();
  service.ensure_genesis(genesis);
}

}  // namespace nl
