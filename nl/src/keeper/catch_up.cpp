/*
 * Asks peers one after another for the blocks after the chain's head and applies them. Each round
 * fetches one batch from the current head, checks its heights, links and signatures, and then
 * applies the good blocks one by one. A peer's failure ends only the work with that peer, and the
 * next one continues from wherever the head then stands. A block too far in the future ends the
 * whole call.
 */
#include "keeper/catch_up.hpp"

#include <algorithm>

#include "net/peer_fetch.hpp"
#include "util/refusal.hpp"

namespace nl {

namespace {

using Clock = std::chrono::steady_clock;

// One blocks answer, however slowly it comes: 1.5 MiB at 2 Mbit/s takes 6 s.
constexpr auto kRequestDeadline = std::chrono::seconds(8);

}  // namespace

CatchUpResult catch_up_from_peers(ChainService& chain, const CatchUpSources& sources,
                                  std::int64_t to, Clock::time_point until) {
  CatchUpResult out;
  const genesis::Genesis& g = chain.genesis();
  const std::string genesis_hex = to_hex(chain.genesis_hash());
  const auto cancelled = [&] { return sources.cancel != nullptr && sources.cancel->load(); };
  for (const peer::Endpoint& source : sources.peers) {
    const auto failed = [&](const std::string& why) {
      if (sources.report) sources.report("catching up from " + source.text() + ": " + why);
    };
    while (chain.head().height < to && Clock::now() < until && !cancelled()) {
      const ChainHead head = chain.head();
      // The earlier of the two deadlines holds, so a slow peer cannot keep the call much past
      // `until`.
      const peer::Fetched reply =
          peer::fetch({.host = source.host,
                       .port = source.port,
                       .method = "GET",
                       .path = "/peer/v1/blocks?from=" + std::to_string(head.height + 1),
                       .headers = {{peer::kGenesisHeader, genesis_hex}},
                       .body = {},
                       .deadline = std::min(until, Clock::now() + kRequestDeadline),
                       .max_bytes = peer::kMaxReplyTextBytes,
                       .cancel = sources.cancel,
                       .source = sources.dial_from});
      if (reply.status != 200) {
        // Status 0 means that no HTTP answer came, and the reason is then in `error`.
        failed(reply.status != 0 ? "HTTP " + std::to_string(reply.status) : reply.error);
        break;
      }
      const std::optional<std::vector<std::string>> texts = peer::read_blocks(reply.body);
      if (!texts) {
        failed("its answer is not a list of blocks");
        break;
      }
      // Not reported as a failure: the peer may simply be no further along.
      if (texts->empty()) break;  // it holds nothing after this head
      // Headers first: the blocks that follow on from this head under a keeper's signature, up to
      // `to`. Their items are then checked on every core ahead of the one-by-one apply.
      std::vector<block::Block> fresh;
      Hash32 prev{};
      if (!head.hash.empty()) prev = fixed_from_hex<32>(head.hash).value_or(Hash32{});
      std::string bad;
      for (const std::string& text : *texts) {
        block::Block b;
        try {
          b = block::from_json(text);
        } catch (const std::exception& e) {
          bad = std::string("a malformed block: ") + e.what();
          break;
        }
        // With the head at 7 and two blocks already in `fresh`, the next must be 7 + 1 + 2 = 10.
        const std::int64_t expected = head.height + 1 + static_cast<std::int64_t>(fresh.size());
        // Block 1 is exempt from the link check, as it has no block before it.
        if (b.height != expected || (expected > 1 && b.prev != prev)) {
          bad = "block " + std::to_string(b.height) + " does not follow block " +
                std::to_string(expected - 1);
          break;
        }
        if (!g.is_keeper(b.keeper) || !block::signature_valid(b, g.network, chain.genesis_hash())) {
          bad = "block " + std::to_string(b.height) + " is not signed by a keeper";
          break;
        }
        if (b.height > to) break;
        prev = b.hash();
        fresh.push_back(std::move(b));
      }
      // A bad block only ends the batch: the good ones before it are still applied, and `bad` is
      // reported afterwards.
      chain.prefetch_checks(fresh, 0);
      for (const block::Block& b : fresh) {
        // The clock is read anew for each block. Blocks applied so far stay applied and counted,
        // and no other peer is asked.
        if (b.time_ms > chain.now_ms() + block::kMaxAheadMs) {
          out.wait = true;
          return out;
        }
        try {
          // Later blocks build on this one, so a refusal ends the batch. Exceptions other than
          // Refused go to the caller.
          chain.apply_block(b);
        } catch (const Refused& e) {
          bad = "block " + std::to_string(b.height) + " fails verification: " + e.what();
          break;
        }
        ++out.applied;
        if (sources.on_block) sources.on_block();
      }
      if (!bad.empty()) {
        failed(bad);
        break;
      }
      // Each further round must have moved the head, or the same height would be asked for again
      // and again.
      if (fresh.empty()) break;
    }
    if (chain.head().height >= to || Clock::now() >= until || cancelled()) break;
  }
  return out;
}

}  // namespace nl
