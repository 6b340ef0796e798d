/*
 * Carries an item towards a block and, for order(), waits until the chain holds it. relay() hands
 * the item either to the keeper's sink or to the peers named by the `targets` hook. order() calls
 * relay(), turns its failures into a Refused whose text says how far the item got, then sleeps on
 * `changed_` and checks the chain again. blocks_changed() and stop() wake those sleepers.
 */
#include "net/item_relay.hpp"

#include <optional>

#include "net/peer_fetch.hpp"
#include "util/bytes.hpp"
#include "util/log.hpp"
#include "util/refusal.hpp"

namespace nl::peer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxItemAnswerBytes = 64 * 1024;

std::string kind_name(const block::Item& item) {
  return std::holds_alternative<verify::ClaimSubmission>(item) ? "sponsorship claim" : "action";
}

}  // namespace

ItemRelay::ItemRelay(ChainService& chain, Options options, Hooks hooks)
    : chain_(chain), options_(std::move(options)), hooks_(std::move(hooks)) {}

void ItemRelay::stop() {
  // Set before the wake-up, so that a woken caller sees it and leaves its loop.
  stopping_ = true;
  changed_.notify_all();
  sends_.stop();
}

void ItemRelay::blocks_changed() {
  changed_.notify_all();
}

std::optional<Relayed> ItemRelay::relay(const block::Item& item, const std::string& id,
                                        Clock::time_point deadline) {
  // An empty result means the sink took the item; its exceptions pass through to the caller.
  if (options_.keeper != nullptr) {
    options_.keeper->add_pending(item, id);
    return std::nullopt;
  }
  const RelayTargets targets = hooks_.targets();
  const FetchRequest request{.host = {},
                             .port = 0,
                             .method = "POST",
                             .path = "/peer/v1/items",
                             .headers = {{kGenesisHeader, to_hex(chain_.genesis_hash())}},
                             .body = block::item_json(item),
                             .deadline = {},
                             .max_bytes = kMaxItemAnswerBytes,
                             .cancel = nullptr,
                             .source = options_.dial_from};
  try {
    return sends_.relay(targets.keepers, targets.others, request, deadline, kRelayDeadline,
                        kind_name(item) + " " + id);
  } catch (const RelayRefused& e) {
    // Turned into Refused so that order() passes the peer's reason on unchanged.
    throw Refused(Refusal::kNotInChain, e.what());
  }
}

Ordered ItemRelay::order(const block::Item& item, const std::string& id) {
  const std::string what = kind_name(item) + " " + id;
  if (hooks_.halted()) {
    throw Refused(Refusal::kNotInChain,
                  "this node stopped at a proof that a keeper signed two blocks at one height; " +
                      what + " was not sent");
  }
  // One deadline covers both sending and waiting: if the relay takes 3 s, about 7 s are left for a
  // block to appear.
  const auto deadline = Clock::now() + kInclusionWait;
  std::optional<Relayed> relayed;
  try {
    relayed = relay(item, id, deadline);
  } catch (const Refused&) {
    // Rethrown as it is, so the handlers below do not wrap a refusal in a message about
    // reachability.
    throw;
  } catch (const RelayFailed& e) {
    // Said only when true: a peer that gave no answer may hold the item and pass it on.
    if (e.unsent()) {
      throw Refused(Refusal::kNotInChain, "no keeper could be reached (" + std::string(e.what()) +
                                              "); " + what + " was not sent");
    }
    if (e.may_have_reached()) {
      throw Refused(Refusal::kNotInChain, "no peer said it took " + what + " (" +
                                              std::string(e.what()) +
                                              "); one may hold it, so it may still land");
    }
    throw Refused(Refusal::kNotInChain,
                  "no keeper took " + what + " (" + std::string(e.what()) + ")");
  } catch (const std::exception& e) {
    throw Refused(Refusal::kNotInChain,
                  "the keepers' queue did not take " + what + " (" + std::string(e.what()) + ")");
  }
  Ordered ordered;
  // Only a peer that is not a keeper is reported to the caller; an empty `relayed` means this
  // node's own sink took the item.
  if (relayed && !relayed->keeper) {
    ordered.relayed_through = relayed->by.text();
    log::out(what + " relayed through " + ordered.relayed_through);
  }
  // Raised before the hook runs, so that waiting() is already true for whatever the hook sets
  // going.
  ++waiting_;
  hooks_.waiting_began();
  bool held = false;
  {
    std::unique_lock lock(mutex_);
    // The chain is asked first, so an item already in a block succeeds without sleeping, even when
    // the deadline has passed.
    while (!(held = chain_.holds(item)) && Clock::now() < deadline && !stopping_) {
      // The notifiers do not take `mutex_`, so a wake-up can fall between the check and the sleep;
      // the 50 ms limit makes the loop look again regardless.
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  --waiting_;
  if (!held) {
    const std::string taker = !relayed          ? "the keepers' queue"
                              : relayed->keeper ? "keeper " + relayed->by.text()
                                                : "peer " + relayed->by.text();
    // The item has already been handed over and is not recalled, so the caller must not read this
    // as proof that it failed.
    throw Refused(Refusal::kNotInChain, what + " was taken by " + taker +
                                            ", but no committed block holds it after 10 s; it "
                                            "may still land");
  }
  return ordered;
}

}  // namespace nl::peer
