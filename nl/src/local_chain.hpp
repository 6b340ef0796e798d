#pragma once

#include <cstdint>
#include <filesystem>

#include "chain_params.hpp"
#include "chain_service.hpp"
#include "chain_store.hpp"

namespace nl {

// The chain kept in a data folder, opened the same way by every command that owns the folder:
// created with the deployment's genesis when new, accepted actions logged on standard output.
struct LocalChain {
  // A negative delay takes the network's default.
  LocalChain(const std::filesystem::path& data_dir, Network network, std::int64_t approve_delay_ms);

  ChainStore store;
  ChainService service;
};

}  // namespace nl
