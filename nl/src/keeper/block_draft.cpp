#include "keeper/block_draft.hpp"

#include <algorithm>
#include <map>

#include "util/log.hpp"
#include "util/refusal.hpp"

namespace nl {

namespace {

std::uint64_t authored_s(const block::Item& item) {
  if (const auto* a = std::get_if<verify::ActionSubmission>(&item)) return a->timestamp;
  return std::get<verify::ClaimSubmission>(item).timestamp;
}

}  // namespace

std::vector<const etcd::KeyValue*> in_turns(const std::vector<etcd::KeyValue>& queue,
                                            const std::string& prefix) {
  std::vector<std::string> authors;
  std::map<std::string, std::vector<const etcd::KeyValue*>> of;
  for (const etcd::KeyValue& kv : queue) {
    const std::size_t end = kv.key.find('/', prefix.size());
    const std::string author =
        kv.key.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size());
    auto& mine = of[author];
    if (mine.empty()) authors.push_back(author);
    mine.push_back(&kv);
  }
  std::vector<const etcd::KeyValue*> out;
  for (std::size_t turn = 0; out.size() < queue.size(); ++turn) {
    for (const std::string& a : authors) {
      if (turn < of[a].size()) out.push_back(of[a][turn]);
    }
  }
  return out;
}

BlockDraft draft_block(ChainService& chain, const std::vector<etcd::KeyValue>& claims,
                       const std::vector<etcd::KeyValue>& queue, const std::string& prefix,
                       std::int64_t height, const Hash32& prev, std::int64_t time,
                       std::mt19937_64& random,
                       const std::function<void(const std::string&)>& held_back) {
  BlockDraft out;
  std::size_t bytes = 0;
  // Claims first, in random order (a block takes only a few), then actions in turns across
  // authors.
  std::vector<const etcd::KeyValue*> order;
  for (const etcd::KeyValue& kv : claims) order.push_back(&kv);
  std::shuffle(order.begin(), order.end(), random);
  for (const etcd::KeyValue* next : in_turns(queue, prefix)) order.push_back(next);
  // Claims wait (rather than being refused by the block) beyond the block's share and beyond
  // what each offer's hourly bound still lets in.
  int claims_taken = 0;
  std::map<std::string, int> room;  // by offer
  const auto claim_fits = [&](const verify::ClaimSubmission& c) {
    if (claims_taken >= max_claims_per_block(chain.network())) return false;
    const std::string offer = to_hex(c.offer_id);
    auto [it, fresh] = room.try_emplace(offer, 0);
    if (fresh) it->second = chain.claim_room(offer, time);
    if (it->second <= 0) {
      out.full_offers.insert(offer);
      return false;
    }
    --it->second;
    ++claims_taken;
    return true;
  };
  for (const etcd::KeyValue* next : order) {
    const etcd::KeyValue& kv = *next;
    if (out.items.size() >= kMaxItemsPerBlock) break;
    try {
      block::Item item = block::item_from_json(kv.value);
      if (const auto* c = std::get_if<verify::ClaimSubmission>(&item); c && !claim_fits(*c))
        continue;
      const std::size_t size = block::item_json(item).size();
      if (size > block::kMaxItemBytes) {
        // No block could ever hold it: waiting for one would stop the world behind it.
        log::err("keeper sets aside queued item " + kv.key + ": " + std::to_string(size) +
                 " bytes, more than the " + std::to_string(block::kMaxItemBytes) +
                 " a block holds");
        out.dropped.push_back(kv.key);
        continue;
      }
      if (bytes + size > block::kMaxItemBytes) break;
      bytes += size;
      out.items.push_back(std::move(item));
      out.keys.push_back(kv.key);
    } catch (const std::exception& e) {
      log::err("keeper sets aside queued item " + kv.key + ": " + e.what());
      out.dropped.push_back(kv.key);
    }
  }
  // Items that no longer meet the rules (expired, spent, refused) leave the queue.
  for (std::size_t attempt = 0; attempt <= kMaxItemsPerBlock; ++attempt) {
    try {
      chain.apply_block(block::make(height, prev, time, out.items), true);
      break;
    } catch (const ItemRefused& e) {
      if (e.kind() == Refusal::kTimestampOutOfWindow &&
          authored_s(out.items[e.index()]) > static_cast<std::uint64_t>(time / 1000)) {
        // Authored ahead of this block's time (this clock is slow, or the author's fast): the
        // item becomes valid as time goes on, so it waits in the queue rather than being lost.
        held_back("keeper holds back a queued item authored ahead of its block's time: " +
                  e.reason());
      } else {
        log::err("keeper drops a queued item: " + std::string(e.reason()));
        out.dropped.push_back(out.keys[e.index()]);
      }
      out.items.erase(out.items.begin() + static_cast<std::ptrdiff_t>(e.index()));
      out.keys.erase(out.keys.begin() + static_cast<std::ptrdiff_t>(e.index()));
    }
  }
  return out;
}

}  // namespace nl
