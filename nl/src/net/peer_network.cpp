/*
 * Answers requests on the peer port and joins block syncing to item relaying through callbacks. A
 * request passes the ban list and the genesis check before its method and path choose a branch,
 * and bad arguments become error replies. Sync polls faster while the relay has callers waiting,
 * and a block that sync applies comes back through `blocks_changed`, which wakes sync, the relay
 * and the registered listener. The ban list is shared: request handling and sync both read it and
 * credit useful addresses in it.
 */
#include "net/peer_network.hpp"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "net/peer_exchange.hpp"
#include "util/bytes.hpp"
#include "util/refusal.hpp"

namespace nl::peer {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

PeerReply json_reply(unsigned status, const Json& body) {
  return {status, body.dump(), "application/json"};
}

// A `code` of 0 means none and is left out of the body, so a caller with a zero-based number has
// to shift it first.
PeerReply error_reply(unsigned status, const std::string& message, int code = 0) {
  Json body = {{"error", message}};
  if (code != 0) body["code"] = code;
  return json_reply(status, body);
}

bool crypto_refusal(Refusal kind) {
  return kind == Refusal::kInvalidPow || kind == Refusal::kInvalidSignature;
}

}  // namespace

// The hooks given to `sync_` use `relay_`, which is built after it. That works because `sync_`
// only stores them here and starts no thread before `start()`.
PeerNetwork::PeerNetwork(ChainService& chain, Options options)
    : chain_(chain),
      sync_(
          chain,
          {.connect = std::move(options.connect),
           .data_dir = options.data_dir,
           .block_key = options.block_key,
           .sync_from_peers = options.sync_from_peers,
           .assume_valid = options.assume_valid,
           .dial_from = options.dial_from,
           .listen_port = options.listen_port,
           .idle_beat = options.idle_beat},
          bans_,
          {.eager = [this] { return relay_.waiting(); }, .applied = [this] { blocks_changed(); }}),
      relay_(chain, {.keeper = options.keeper, .dial_from = options.dial_from},
             {.targets = [this] { return sync_.relay_targets(); },
              .halted = [this] { return sync_.halted(); },
              .waiting_began = [this] { sync_.wake(); }}) {}

// Sync's threads call into `relay_`, which is destroyed before `sync_`, so they must be joined
// while both still exist.
PeerNetwork::~PeerNetwork() {
  stop();
}

void PeerNetwork::start() {
  sync_.start();
}

void PeerNetwork::stop() {
  relay_.stop();
  sync_.stop();
}

// The listener runs under `listener_mutex_`, and under sync's apply lock too when a block was just
// accepted, so it must not call `on_new_blocks` or `accept_block`.
void PeerNetwork::blocks_changed() {
  sync_.wake();
  relay_.blocks_changed();
  std::lock_guard lock(listener_mutex_);
  if (new_blocks_) new_blocks_();
}

// Waits for a running listener to finish. After an empty function is set, the former listener is
// no longer called and its owner can go.
void PeerNetwork::on_new_blocks(std::function<void()> listener) {
  std::lock_guard lock(listener_mutex_);
  new_blocks_ = std::move(listener);
}

Ordered PeerNetwork::order(const block::Item& item, const std::string& id) {
  return relay_.order(item, id);
}

PeerReply PeerNetwork::handle(const PeerRequest& r) {
  if (bans_.banned(r.address)) return error_reply(403, "not heard for a while: sent invalid data");
  // The handshake: a caller that names no world, or another, is turned away before anything
  // else.
  if (r.genesis.empty())
    return error_reply(
        400, std::string("a peer request carries ") + kGenesisHeader + ": <genesis hash>");
  if (lower_ascii(r.genesis) != to_hex(chain_.genesis_hash())) {
    return error_reply(409, "this node follows genesis " + to_hex(chain_.genesis_hash()));
  }
  if (r.method == "GET" && r.path == "/peer/v1/hello") {
    std::optional<block::Challenge> challenge;
    if (r.query.count("challenge") > 0) {
      // A repeated or malformed challenge leaves `challenge` empty, so one check below refuses
      // both.
      if (r.query.count("challenge") == 1)
        challenge = fixed_from_hex<block::kChallengeBytes>(r.query.find("challenge")->second);
      if (!challenge) return error_reply(400, "'challenge' must be given once, 64 hex digits");
    }
    if (r.query.count("listen") > 0) {
      const std::optional<std::uint16_t> port = read_listen(r.query);
      if (!port) return error_reply(400, "'listen' must be given once, a port in digits");
      // Only the port is the caller's word; the address is the connection's. Sync says hello to it
      // before listing it to others.
      sync_.announced(r.address, *port);
    }
    return {200, sync_.hello(challenge), "application/json"};
  }
  if (r.method == "GET" && r.path == "/peer/v1/peers") {
    return {200, sync_.peers_answer(r.address), "application/json"};
  }
  if (r.method == "GET" && r.path == "/peer/v1/blocks") {
    const std::optional<std::int64_t> height = read_from(r.query);
    if (!height) return error_reply(400, "'from' must be given once, a height from 1 in digits");
    std::chrono::seconds wait{0};
    if (r.query.count("wait") > 0) {
      const std::string& w = r.query.find("wait")->second;
      // At most four digits keeps `std::stoi` in range: 9999 is the largest value, then cut to
      // `kMaxHold`.
      if (r.query.count("wait") > 1 || w.empty() || w.size() > 4 ||
          w.find_first_not_of("0123456789") != std::string::npos) {
        return error_reply(400, "'wait' must be given once, a number of seconds");
      }
      wait = std::min<std::chrono::seconds>(std::chrono::seconds(std::stoi(w)), kMaxHold);
    }
    PeerReply reply{200, sync_.blocks_answer(*height), "application/json"};
    if (reply.body != "[]" || wait.count() == 0 || sync_.halted()) return reply;
    // Nothing from that height yet: the answer waits for it, or for the deadline.
    reply.hold = std::make_shared<PeerHold>();
    reply.hold->until = Clock::now() + wait;
    // `from` is copied because the hold outlives this call. With the head at 41 and `from` 42 this
    // returns false until block 42 is applied; on the last call it answers regardless, with "[]"
    // if nothing came.
    reply.hold->ready = [this, from = *height](PeerReply& ready, bool last) {
      if (!last && chain_.head().height < from) return false;
      ready = {200, sync_.blocks_answer(from), "application/json"};
      return true;
    };
    return reply;
  }
  if (r.method == "POST" && r.path == "/peer/v1/items") {
    if (sync_.halted()) return error_reply(503, "this node stopped at a proof of equivocation");
    // The token is spent before the body is parsed, so malformed items count against the caller's
    // rate too.
    if (!bans_.take_token(r.address)) return error_reply(429, "too many items; slow down");
    block::Item item;
    try {
      item = block::item_from_json(r.body);
    } catch (const std::exception& e) {
      return error_reply(400, e.what());
    }
    const std::string id = block::item_id(item);
    try {
      chain_.check_item(item);
      // Answered before the caller's own send gives up on this node.
      relay_.relay(item, id, Clock::now() + kRelayDeadline - kFailOverAfter);
      // Reached only when neither the check nor the relay threw, so a refused item earns its
      // sender no credit.
      bans_.value(r.address);
    } catch (const Refused& e) {
      // Only a bad proof of work or signature bans the sender; other refusals just get the 400.
      if (crypto_refusal(e.kind())) bans_.ban(r.address, e.what());
      // Shifted by one so that a kind numbered 0 is sent as 1 rather than dropped by
      // `error_reply`.
      return error_reply(400, e.what(), static_cast<int>(e.kind()) + 1);
    } catch (const std::exception& e) {
      // Anything but a refusal is no verdict on the item, so the caller gets a 503 and no ban.
      return error_reply(503, e.what());
    }
    return json_reply(202, {{"id", id}});
  }
  return error_reply(404, "no such peer request");
}

}  // namespace nl::peer
