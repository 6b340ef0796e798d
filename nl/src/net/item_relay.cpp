#include "net/item_relay.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "net/peer_fetch.hpp"
#include "util/bytes.hpp"
#include "util/json_input.hpp"
#include "util/refusal.hpp"

namespace nl::peer {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A relayed item's answer is short; it only has to reach the peer.
constexpr auto kRelayDeadline = std::chrono::seconds(5);
constexpr std::size_t kMaxItemAnswerBytes = 64 * 1024;
constexpr auto kBusyRetry = std::chrono::milliseconds(200);

std::string kind_name(const block::Item& item) {
  return std::holds_alternative<verify::ClaimSubmission>(item) ? "sponsorship claim" : "action";
}

}  // namespace

ItemRelay::ItemRelay(ChainService& chain, Options options, Hooks hooks)
    : chain_(chain), options_(std::move(options)), hooks_(std::move(hooks)) {}

void ItemRelay::stop() {
  stopping_ = true;
  changed_.notify_all();
}

void ItemRelay::blocks_changed() {
  changed_.notify_all();
}

void ItemRelay::relay(const block::Item& item, const std::string& id) {
  if (options_.keeper != nullptr) {
    options_.keeper->add_pending(item, id);
    return;
  }
  const auto [keepers, others] = hooks_.targets();
  const std::string body = block::item_json(item);
  std::string last = "no peer to send it to";
  bool busy = false;
  // Sends the item to one peer: nothing when it took it (202), its reason when it refused the
  // item (400), an empty text when it was not reached or asked to wait.
  const auto send = [&](const Endpoint& e) -> std::optional<std::string> {
    const Fetched res = fetch({.host = e.host,
                               .port = e.port,
                               .method = "POST",
                               .path = "/peer/v1/items",
                               .headers = {{kGenesisHeader, to_hex(chain_.genesis_hash())}},
                               .body = body,
                               .deadline = Clock::now() + kRelayDeadline,
                               .max_bytes = kMaxItemAnswerBytes,
                               .cancel = &stopping_,
                               .source = options_.dial_from});
    if (res.status == 202) return std::nullopt;
    if (res.status == 400) {
      const Json j = json_input::parse<Json>(res.body);
      const std::string why = j.is_object() && j.contains("error") && j["error"].is_string()
                                  ? j["error"].get<std::string>()
                                  : res.body.substr(0, 200);
      return "a peer refused " + kind_name(item) + " " + id + ": " + why;
    }
    if (res.status == 429) busy = true;
    last = e.text() + ": " + (res.status != 0 ? "HTTP " + std::to_string(res.status) : res.error);
    return "";
  };
  // To every keeper that proved its key, so that no one peer decides where an item goes. A
  // proven keeper's refusal stands: the keepers share the rules.
  bool taken = false;
  for (const Endpoint& e : keepers) {
    const std::optional<std::string> refused = send(e);
    if (!refused) {
      taken = true;
    } else if (!refused->empty() && !taken) {
      throw Refused(Refusal::kNotInChain, *refused);
    }
  }
  if (taken) return;
  // Without a keeper, any other peer passes it on; one that refuses it is not believed while
  // another may take it.
  std::optional<std::string> refusal;
  for (const Endpoint& e : others) {
    const std::optional<std::string> refused = send(e);
    if (!refused) return;
    if (!refused->empty()) refusal = refused;
  }
  if (refusal) throw Refused(Refusal::kNotInChain, *refusal);
  if (busy) throw PeersBusy(last);
  throw std::runtime_error(last);
}

void ItemRelay::order(const block::Item& item, const std::string& id) {
  if (hooks_.halted()) {
    throw Refused(Refusal::kNotInChain,
                  "this node stopped at a proof that a keeper signed two blocks at one height; " +
                      kind_name(item) + " " + id + " was not sent");
  }
  const auto deadline = Clock::now() + kInclusionWait;
  for (;;) {
    try {
      relay(item, id);
      break;
    } catch (const Refused&) {
      throw;
    } catch (const PeersBusy& e) {
      if (Clock::now() + kBusyRetry >= deadline || stopping_) {
        throw Refused(Refusal::kNotInChain, "the keepers asked to slow down for 10 s (" +
                                                std::string(e.what()) + "); " + kind_name(item) +
                                                " " + id + " was not sent");
      }
      std::this_thread::sleep_for(kBusyRetry);
    } catch (const std::exception& e) {
      throw Refused(Refusal::kNotInChain, "no keeper could be reached (" + std::string(e.what()) +
                                              "); " + kind_name(item) + " " + id + " was not sent");
    }
  }
  ++waiting_;
  hooks_.waiting_began();
  bool held = false;
  {
    std::unique_lock lock(mutex_);
    while (!(held = chain_.holds(item)) && Clock::now() < deadline && !stopping_) {
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  --waiting_;
  if (!held) {
    throw Refused(Refusal::kNotInChain,
                  kind_name(item) + " " + id +
                      " was sent to the keepers, but no committed block holds it after 10 s; it "
                      "may still land");
  }
}

}  // namespace nl::peer
