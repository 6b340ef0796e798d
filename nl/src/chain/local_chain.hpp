#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/chain_params.hpp"
#include "chain/chain_service.hpp"
#include "chain/chain_store.hpp"
#include "chain/genesis.hpp"

namespace nl {

inline constexpr const char* kChainFileName = "chain.sqlite";

// The chain kept in a data folder, opened the same way by every command that owns the folder:
// created with the deployment's genesis when new, accepted actions logged on standard output.
// A chain file is never overwritten: one of another genesis (another keeper set, network or
// format) is renamed aside and a new chain begins; one that cannot be read is renamed aside when
// the world is shared (peers hold it all), and refused with an UnreadableChain when it is solo.
struct LocalChain {
  // A negative delay takes the network's default. No keepers: a solo chain.
  // `now_ms` replaces the system clock (the development populate's simulated one).
  LocalChain(const std::filesystem::path& data_dir, Network network, std::int64_t approve_delay_ms,
             std::vector<crypto::PublicKey> keepers = {},
             std::function<std::int64_t()> now_ms = {});

  genesis::Genesis genesis;
  ChainStore store;
  ChainService service;
};

// What a data folder's chain file holds.
enum class ChainFileKind {
  kNone,          // absent, empty, or a database without a single table: nothing to keep
  kThisGenesis,   // a readable chain of this genesis
  kOtherGenesis,  // a readable chain of another genesis, or of an older format that records none
  kUnreadable,    // not a database of this node's tables, or its quick integrity check fails
};

struct ChainFileCheck {
  ChainFileKind kind = ChainFileKind::kNone;
  std::string recorded_genesis;  // the genesis hash the chain records; empty when none
  std::string reason;            // why an unreadable file cannot be read, in SQLite's words
};

// Looks at `chain_file` without writing to it (a refused file keeps every byte).
ChainFileCheck inspect_chain_file(const std::filesystem::path& chain_file,
                                  const std::string& genesis_hash_hex);

enum class ChainFileAction { kOpen, kSetAside, kRefuse };

// An unreadable solo chain is the only copy of its world, so it is refused rather than replaced;
// a shared world's copy can be synced again.
ChainFileAction chain_file_action(ChainFileKind kind, bool networked);

// Thrown for a chain file that must not be replaced; the message names the file.
class UnreadableChain : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes way for this genesis's chain at `chain_file` as chain_file_action decides: renames the
// file (and its journal files) aside and returns its new name, returns an empty path when the
// file is opened in place, or throws an UnreadableChain.
std::filesystem::path make_way_for_chain(const std::filesystem::path& chain_file,
                                         const ChainFileCheck& check, bool networked,
                                         std::int64_t now_ms);

}  // namespace nl
