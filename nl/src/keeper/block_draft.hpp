#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chain/block.hpp"
#include "chain/chain_service.hpp"
#include "keeper/etcd_client.hpp"

// The leading keeper's next block, drafted from etcd's queues of pending claims and actions: which
// items it takes, in what order, and which leave the queues for good. Nothing here touches etcd.
namespace nl {

// Limits of what one block may hold.
inline constexpr std::size_t kMaxItemsPerBlock = 100;  // etcd allows 128 operations per txn

// The queue in turns across authors: each author's first item in arrival order, then each one's
// second, and so on, so that a few authors' floods do not hold back everyone else's items. (An
// author's own items keep their order; an item's parent and sponsorship were in the chain before
// it was queued, so no item depends on another author's queued one.) `prefix` is the queue's,
// each key under it "<author>/...".
std::vector<const etcd::KeyValue*> in_turns(const std::vector<etcd::KeyValue>& queue,
                                            const std::string& prefix);

struct BlockDraft {
  std::vector<block::Item> items;
  std::vector<std::string> keys;      // the items' queue keys, deleted with the block
  std::vector<std::string> dropped;   // queue keys no block will take: unreadable, too large,
                                      // or refused by the rules
  std::set<std::string> full_offers;  // offers whose claims wait for the hourly bound
};

// The items of block `height` after `prev` at `time` (ms): the claims first in an order `random`
// picks (a block takes only a few, and claims wait beyond the block's share and an offer's hourly
// bound), then the actions in turns, up to the block's bounds; then every item the rules refuse
// in a dry run of the block left out. One authored ahead of the block's time stays queued (it
// becomes valid as time goes on); `held_back` is told why. `prefix` is the actions queue's.
BlockDraft draft_block(ChainService& chain, const std::vector<etcd::KeyValue>& claims,
                       const std::vector<etcd::KeyValue>& queue, const std::string& prefix,
                       std::int64_t height, const Hash32& prev, std::int64_t time,
                       std::mt19937_64& random,
                       const std::function<void(const std::string&)>& held_back);

}  // namespace nl
