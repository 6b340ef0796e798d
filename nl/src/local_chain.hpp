#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "chain_params.hpp"
#include "chain_service.hpp"
#include "chain_store.hpp"
#include "genesis.hpp"

namespace nl {

// The chain kept in a data folder, opened the same way by every command that owns the folder:
// created with the deployment's genesis when new, accepted actions logged on standard output.
// A chain of another genesis (another keeper set, network or format) is never overwritten: it
// is renamed aside and a new chain begins.
struct LocalChain {
  // A negative delay takes the network's default. No keepers: a solo chain.
  LocalChain(const std::filesystem::path& data_dir, Network network, std::int64_t approve_delay_ms,
             std::vector<crypto::PublicKey> keepers = {});

  genesis::Genesis genesis;
  ChainStore store;
  ChainService service;
};

// Renames `chain_file` (and its journal files) aside when it holds a chain of another genesis;
// returns the new name, or an empty path when the file is absent or of this genesis.
std::filesystem::path set_aside_foreign_chain(const std::filesystem::path& chain_file,
                                              const std::string& genesis_hash_hex,
                                              std::int64_t now_ms);

}  // namespace nl
