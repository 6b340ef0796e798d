#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "chain/chain_params.hpp"

namespace nl {

// A run's bounds: far beyond any world the tests and benchmarks build, well inside the genesis
// offer's slots.
inline constexpr int kMaxPopulateClaims = 100'000;
inline constexpr int kMaxPopulateHistory = 100'000;
inline constexpr int kMaxPopulateJunk = 100'000;
inline constexpr int kMaxPopulateHistoryDays = 3'650;

struct PopulateOptions {
  Network network = Network::kMainnet;
  std::filesystem::path base_dir;
  int claims = 8;
  int moves = 12;
  // Replies of the first homesteader's claim instead of `moves`: a long history (0: none).
  int history = 0;
  // Days the long history spans, on a simulated clock that populate advances as it writes (a
  // fresh solo chain only); 0: two days, on the system clock.
  int history_days = 0;
  // Posts in the space that are no claims, after the homesteaders (a flood to read through).
  int junk = 0;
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

// A claim's long history of `replies` replies from `from_ms` to `to_ms`: the farm built first,
// then heartbeats at distinct times (those above a day's count are still replies a reader must
// fold), and a harvest at the end.
std::vector<PlannedMove> plan_history(int replies, std::int64_t from_ms, std::int64_t to_ms);

// Simulated homesteaders, each with its own key, submitted through the same checks as
// any RPC caller. Takes the data folder's lock, so it refuses while a node runs there.
int run_dev_populate(const PopulateOptions& options);

}  // namespace nl
