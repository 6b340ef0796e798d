#include "net/relay_sends.hpp"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "util/json_input.hpp"
#include "util/refusal.hpp"

namespace nl::peer {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using Kind = SendResult::Kind;

// What a peer that refused an item said; its code is the refusal's kind + 1.
std::pair<std::string, int> refusal_of(const std::string& body) {
  const Json j = json_input::parse<Json>(body);
  if (!j.is_object()) return {body.substr(0, 200), 0};
  const auto error = j.find("error");
  const auto code = j.find("code");
  return {error != j.end() && error->is_string() ? error->get<std::string>() : body.substr(0, 200),
          code != j.end() && code->is_number_integer() ? code->get<int>() : 0};
}

std::string described(const SendResult& r) {
  switch (r.kind) {
    case Kind::kTaken:
      return "took it";
    case Kind::kRefused:
      return "refused it: " + r.detail;
    case Kind::kBehind:
      return "has not caught up with this node";
    case Kind::kBusy:
    case Kind::kUnsent:
    case Kind::kUnanswered:
      return r.detail;
  }
  return r.detail;
}

}  // namespace

SendResult read_send(const Fetched& f) {
  if (f.status == 202) return {Kind::kTaken, {}};
  if (f.status == 400) {
    const auto [why, code] = refusal_of(f.body);
    // This node checked the item before sending it: what the peer did not find (a parent, an
    // offer, the author's sponsorship) is here, so the peer lags behind this node.
    if (code == static_cast<int>(Refusal::kNotFound) + 1 ||
        code == static_cast<int>(Refusal::kNotSponsored) + 1) {
      return {Kind::kBehind, why};
    }
    return {Kind::kRefused, why};
  }
  if (f.status == 429) return {Kind::kBusy, "asked to slow down"};
  if (f.status == 503)
    return {Kind::kUnanswered, "could not queue it (" + refusal_of(f.body).first + ")"};
  if (f.status != 0) return {Kind::kUnanswered, "HTTP " + std::to_string(f.status)};
  if (f.unsent) return {Kind::kUnsent, "no connection (" + f.error + ")"};
  return {Kind::kUnanswered, f.error};
}

struct RelaySends::Round {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Target> targets;
  FetchRequest request;
  Clock::time_point deadline;
  Clock::duration per_send{};
  std::vector<bool> launched;
  std::vector<std::optional<SendResult>> last;  // each target's latest answer
  std::vector<bool> final;                      // no more asking again
  std::optional<std::size_t> taken;
  bool over = false;  // the caller has its answer
};

RelaySends::~RelaySends() {
  stop();
}

void RelaySends::stop() {
  stopping_ = true;
  notify_cancelled();
  std::unique_lock lock(mutex_);
  slot_freed_.notify_all();
  slot_freed_.wait(lock, [this] { return in_flight_ == 0; });
}

void RelaySends::launch(const std::shared_ptr<Round>& round, std::size_t index) {
  {
    std::unique_lock lock(mutex_);
    if (!slot_freed_.wait_until(lock, round->deadline,
                                [this] { return in_flight_ < kMaxSendsInFlight || stopping_; }) ||
        stopping_) {
      lock.unlock();
      std::lock_guard round_lock(round->mutex);
      round->last[index] = SendResult{Kind::kUnsent, "no connection free for it"};
      round->final[index] = true;
      round->changed.notify_all();
      return;
    }
    ++in_flight_;
  }
  // Detached, so that the caller is answered as soon as one peer takes the item while the others
  // still get it; stop() waits for every one.
  std::thread([this, round, index] {
    send_until_final(round, index);
    std::lock_guard lock(mutex_);
    --in_flight_;
    slot_freed_.notify_all();
  }).detach();
}

void RelaySends::send_until_final(const std::shared_ptr<Round>& round, std::size_t index) {
  for (;;) {
    FetchRequest r = round->request;
    r.host = round->targets[index].endpoint.host;
    r.port = round->targets[index].endpoint.port;
    r.deadline = std::min(round->deadline, Clock::now() + round->per_send);
    r.cancel = &stopping_;
    const SendResult result = read_send(fetch(r));
    std::unique_lock lock(round->mutex);
    round->last[index] = result;
    const auto done = [&] { return round->over || round->taken.has_value() || stopping_; };
    // A lagging or busy peer is asked again until another takes the item or time runs out.
    const bool again = (result.kind == Kind::kBehind || result.kind == Kind::kBusy) && !done() &&
                       Clock::now() + kAskAgainAfter < round->deadline;
    if (again) {
      round->changed.notify_all();
      round->changed.wait_for(lock, kAskAgainAfter, done);
      if (!done()) continue;
    }
    round->final[index] = true;
    if (result.kind == Kind::kTaken && !round->taken) round->taken = index;
    round->changed.notify_all();
    return;
  }
}

Relayed RelaySends::relay(const std::vector<Endpoint>& keeper_peers,
                          const std::vector<Endpoint>& other_peers, const FetchRequest& request,
                          Clock::time_point deadline, Clock::duration per_send,
                          const std::string& what) {
  std::vector<Target> targets;
  for (const Endpoint& e : keeper_peers) targets.push_back({e, true});
  for (const Endpoint& e : other_peers) targets.push_back({e, false});
  auto round = std::make_shared<Round>();
  round->targets = targets;
  round->request = request;
  round->deadline = deadline;
  round->per_send = per_send;
  round->launched.assign(targets.size(), false);
  round->last.assign(targets.size(), std::nullopt);
  round->final.assign(targets.size(), false);
  std::vector<std::size_t> keepers;
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < targets.size(); ++i)
    (targets[i].keeper ? keepers : others).push_back(i);

  const auto start = Clock::now();
  const auto send_to = [&](const std::vector<std::size_t>& which) {
    {
      std::lock_guard lock(round->mutex);
      for (std::size_t i : which) round->launched[i] = true;
    }
    for (std::size_t i : which) launch(round, i);
  };
  // Every proven keeper at once; the other peers once no keeper has taken it within a second, or
  // every keeper has failed (at once, without one).
  send_to(keepers);
  bool others_out = keepers.empty();
  if (others_out) send_to(others);
  std::unique_lock lock(round->mutex);
  const auto keeper_refused = [&]() -> std::optional<std::size_t> {
    for (std::size_t i : keepers) {
      if (round->final[i] && round->last[i]->kind == Kind::kRefused) return i;
    }
    return std::nullopt;
  };
  for (;;) {
    // The keepers share the rules: a proven keeper's refusal stands.
    if (round->taken || keeper_refused() || stopping_) break;
    bool all_final = true;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (round->launched[i] && !round->final[i]) all_final = false;
    }
    if (!others_out && (all_final || Clock::now() >= start + kFailOverAfter)) {
      others_out = true;
      if (!others.empty()) {
        lock.unlock();
        send_to(others);
        lock.lock();
        continue;
      }
    }
    if (all_final && others_out) break;
    if (Clock::now() >= deadline) break;
    round->changed.wait_until(lock,
                              others_out ? deadline : std::min(deadline, start + kFailOverAfter));
  }
  round->over = true;
  round->changed.notify_all();
  if (round->taken) return {targets[*round->taken].endpoint, targets[*round->taken].keeper};

  if (const auto k = keeper_refused()) {
    throw RelayRefused("keeper " + targets[*k].endpoint.text() + " refused " + what + ": " +
                       round->last[*k]->detail);
  }
  // Without a keeper's word, a peer's refusal is believed only when no other took the item.
  for (std::size_t i : others) {
    if (round->final[i] && round->last[i]->kind == Kind::kRefused) {
      throw RelayRefused("peer " + targets[i].endpoint.text() + " refused " + what + ": " +
                         round->last[i]->detail);
    }
  }
  std::string tried;
  bool unsent = true;
  bool may_have_reached = false;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!round->launched[i]) continue;
    const std::optional<SendResult>& r = round->last[i];
    if (!r || r->kind != Kind::kUnsent) unsent = false;
    if (!r || r->kind == Kind::kUnanswered) may_have_reached = true;
    tried += (tried.empty() ? "" : "; ") + targets[i].endpoint.text() +
             (targets[i].keeper ? " (keeper)" : "") + ": " + (r ? described(*r) : "no answer yet");
  }
  if (tried.empty()) tried = "no peer to send it to";
  throw RelayFailed(tried, unsent, may_have_reached);
}

}  // namespace nl::peer
