#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "chain/chain_params.hpp"

namespace nl {

// `nl sponsor open-offer`: the game sponsor's node opens a further sponsorship offer. The post
// that opens it is made and signed here with the data folder's identity (which must be the game
// sponsor's) and submitted to the node running on that folder, which orders it like any post.
struct OpenOfferOptions {
  Network network = Network::kMainnet;
  std::filesystem::path base_dir;
  std::string password;
  std::int64_t slots = 0;
  std::string space_scope;      // empty: every space
  int min_pow_difficulty = -1;  // -1: the genesis offer's
};

int run_open_offer(const OpenOfferOptions& options);

}  // namespace nl
