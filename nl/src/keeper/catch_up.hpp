#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chain/chain_service.hpp"
#include "net/peer_messages.hpp"

// The blocks a keeper no longer finds in etcd (pruned below the height a majority of keepers has
// mirrored, while it was down), fetched from other nodes' peer ports. Nothing a peer says is
// trusted: each block is checked as a player node checks a block it has never seen, its keeper's
// signature and its link to the block before first, then every item in full (its signature, its
// proof of work and the chain's rules) before it is applied.
namespace nl {

struct CatchUpSources {
  std::vector<peer::Endpoint> peers;  // asked in turn; the next when one fails or lies
  std::string dial_from;              // the local address they are dialled from (empty: any)
  const std::atomic<bool>* cancel = nullptr;
  std::function<void()> on_block;                  // after each block applied
  std::function<void(const std::string&)> report;  // what a peer did wrong, once a failure
};

struct CatchUpResult {
  std::int64_t applied = 0;
  bool wait = false;  // a block too far ahead of this clock: try again later
};

// Applies blocks after the chain's head, up to height `to` at most, until the head reaches it,
// every peer has been tried, or `until` passes.
CatchUpResult catch_up_from_peers(ChainService& chain, const CatchUpSources& sources,
                                  std::int64_t to, std::chrono::steady_clock::time_point until);

}  // namespace nl
