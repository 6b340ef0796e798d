#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "chain/chain_params.hpp"

namespace nl {

struct PopulateOptions {
  Network network = Network::kMainnet;
  std::filesystem::path base_dir;
  int claims = 8;
  int moves = 12;
  std::int64_t approve_delay_ms = -1;
};

struct PlannedMove {
  std::int64_t authored_ms;  // the authoring-time suffix
  std::string text;
};

// The moves of one homesteader: a farm, heartbeats on the days before today (at most six a
// day, authored within the last 47 hours), then a harvest now that banks them, so with 10 or
// more moves a neighbour shows DIM. All are affordable for a fresh claim.
std::vector<PlannedMove> plan_moves(int moves, std::int64_t now_ms);

// Simulated homesteaders, each with its own key, submitted through the same checks as
// any RPC caller. Takes the data folder's lock, so it refuses while a node runs there.
int run_dev_populate(const PopulateOptions& options);

}  // namespace nl
