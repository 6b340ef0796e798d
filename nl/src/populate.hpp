#pragma once

#include <cstdint>
#include <filesystem>

#include "network.hpp"

namespace nl {

struct PopulateOptions {
  Network network = Network::kMainnet;
  std::filesystem::path base_dir;
  int claims = 8;
  int moves = 3;
  std::int64_t approve_delay_ms = -1;
};

// Simulated homesteaders, each with its own key, submitted through the same checks as
// any RPC caller. Takes the data folder's lock, so it refuses while a node runs there.
int run_dev_populate(const PopulateOptions& options);

}  // namespace nl
