#include "node/populate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/chain_service.hpp"
#include "chain/formats.hpp"
#include "chain/genesis.hpp"
#include "chain/local_chain.hpp"
#include "chain/miner.hpp"
#include "chain/verify.hpp"
#include "crypto/crypto.hpp"
#include "node/command_error.hpp"
#include "node/data_dir.hpp"
#include "util/log.hpp"
#include "util/refusal.hpp"

namespace nl {

namespace fs = std::filesystem;

namespace {

// Claim headers are game data, written in the order the game writes them.
using GameJson = nlohmann::ordered_json;

constexpr int kClaimSpacing = 2;  // least Chebyshev distance between claims
constexpr int kCellSize = 4;      // cells of 4 with a jitter of 1 keep neighbours >= 2 apart

const char* const kNames[] = {
    "Brine Hollow", "Vent Ridge",   "Kelp Shelf",   "Silt Garden", "Glass Trench", "Coral Lantern",
    "Saltmarrow",   "Drowned Bell", "Pale Reach",   "Blackwater",  "Ember Seep",   "Ostrakon",
    "Lumen Deep",   "Tidewrack",    "Cinder Floor", "Whalefall",   "Nacre Steps",  "Murk Haven",
    "Quiet Shoal",  "Abyssal Fen",  "Spindrift",    "Brackenhold", "Ironweed",     "Stillwater",
};

std::optional<std::pair<long long, long long>> header_position(const std::string& body) {
  auto split = body.find("\n\n");
  std::string text = split == std::string::npos ? body : body.substr(split + 2);
  try {
    GameJson h = GameJson::parse(text);
    if (!h.is_object() || h.value("v", GameJson()) != 1 ||
        h.value("kind", GameJson()) != "skarrow-claim") {
      return std::nullopt;
    }
    const GameJson& x = h.at("x");
    const GameJson& y = h.at("y");
    if (!x.is_number() || !y.is_number()) return std::nullopt;
    double fx = x.get<double>();
    double fy = y.get<double>();
    if (fx != static_cast<double>(static_cast<long long>(fx)) ||
        fy != static_cast<double>(static_cast<long long>(fy))) {
      return std::nullopt;
    }
    return std::make_pair(static_cast<long long>(fx), static_cast<long long>(fy));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class Spots {
 public:
  void add(long long x, long long y) { taken_.emplace(x, y); }
  // Only spots nearer than the spacing can be in the way: a look at the neighbourhood, not at
  // every claim, so that a run of many thousands stays quick.
  bool open(long long x, long long y) const {
    for (long long dx = 1 - kClaimSpacing; dx < kClaimSpacing; ++dx) {
      for (long long dy = 1 - kClaimSpacing; dy < kClaimSpacing; ++dy) {
        if (taken_.count({x + dx, y + dy})) return false;
      }
    }
    return true;
  }
  // The next open spot on rings of cells around the origin (the origin's cell stays free).
  // Every cell of the rings inside `ring_` has been tried already.
  std::pair<long long, long long> next(std::mt19937& rng) {
    std::uniform_int_distribution<int> jitter(-1, 1);
    for (;; ++ring_) {
      for (int a = -ring_; a <= ring_; ++a) {
        for (int b = -ring_; b <= ring_; ++b) {
          if (std::max(std::abs(a), std::abs(b)) != ring_) continue;
          if (used_cells_.count({a, b})) continue;
          long long x = static_cast<long long>(a) * kCellSize + jitter(rng);
          long long y = static_cast<long long>(b) * kCellSize + jitter(rng);
          used_cells_.insert({a, b});
          if (!open(x, y)) continue;
          add(x, y);
          return {x, y};
        }
      }
    }
  }

 private:
  std::set<std::pair<long long, long long>> taken_;
  std::set<std::pair<int, int>> used_cells_;
  int ring_ = 1;
};

verify::ClaimSubmission signed_claim(const crypto::KeyPair& key, const OfferRecord& offer,
                                     std::uint64_t now_s) {
  const miner::ClaimSolution solution = miner::mine_claim(offer.min_pow_difficulty);
  verify::ClaimSubmission c;
  c.offer_id = *from_hex(offer.offer_id);
  c.claimant = key.public_key();
  c.pow_nonce = solution.nonce;
  c.pow_difficulty = offer.min_pow_difficulty;
  c.nonce_space = solution.nonce_space;
  c.pow_hash = solution.hash;
  c.timestamp = now_s;
  c.signature = key.sign(formats::claim_message(c.offer_id, c.claimant, c.timestamp, c.pow_hash));
  return c;
}

}  // namespace

std::vector<PlannedMove> plan_moves(int moves, std::int64_t now_ms) {
  constexpr std::int64_t kDay = 86'400'000;
  constexpr std::int64_t kHour = 3'600'000;
  constexpr int kHeartbeatsPerDay = 6;
  std::vector<PlannedMove> plan;
  if (moves <= 0) return plan;
  if (moves == 1) return {{now_ms, "heartbeat"}};

  // Authoring times count only within 48 hours of the chain's time; keep an hour's margin.
  const std::int64_t earliest = now_ms - 47 * kHour;
  const std::int64_t today = now_ms - (now_ms % kDay + kDay) % kDay;
  plan.push_back({earliest, "build farm"});

  // Heartbeats on the days before today, at most six a day, so that today's first move
  // banks a day whose seven-day window already holds them.
  std::vector<std::int64_t> beats;
  const int wanted = moves - 2;
  for (std::int64_t day_start = today - kDay; day_start >= today - 2 * kDay; day_start -= kDay) {
    const std::int64_t from = std::max(day_start, earliest + 1);
    const std::int64_t to = day_start + kDay;  // exclusive
    if (from >= to) continue;
    const int room = static_cast<int>(std::min<std::int64_t>(kHeartbeatsPerDay, to - from));
    const int take = std::min(room, wanted - static_cast<int>(beats.size()));
    for (int i = 0; i < take; ++i) beats.push_back(from + (to - from) * (i + 1) / (take + 1));
  }
  std::sort(beats.begin(), beats.end());
  for (std::int64_t t : beats) plan.push_back({t, "heartbeat"});

  // Late in the day only yesterday lies inside the window; the moves still wanted become
  // today's heartbeats just before the harvest, each at its own millisecond so that no
  // two of an author's actions share their content.
  const int extras = std::clamp(moves - static_cast<int>(plan.size()) - 1, 0, kHeartbeatsPerDay);
  for (int i = extras; i > 0; --i) plan.push_back({now_ms - i, "heartbeat"});
  plan.push_back({now_ms, "harvest"});
  return plan;
}

std::vector<PlannedMove> plan_history(int replies, std::int64_t from_ms, std::int64_t to_ms) {
  if (replies < 3) return plan_moves(replies, to_ms);
  std::vector<PlannedMove> plan{{from_ms, "build farm"}};
  const std::int64_t beats = replies - 2;
  for (std::int64_t i = 1; i <= beats; ++i) {
    plan.push_back({from_ms + (to_ms - from_ms) * i / (beats + 1), "heartbeat"});
  }
  plan.push_back({to_ms, "harvest"});
  return plan;
}

namespace {

// The chain's clock while populate writes: the system's, or a simulated one it sets.
struct PopulateClock {
  std::optional<std::int64_t> simulated_ms;
  std::int64_t now_ms() const { return simulated_ms.value_or(wall_ms()); }
  static std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

void populate(const PopulateOptions& o, const fs::path& data_dir) {
  constexpr std::int64_t kDay = 86'400'000;
  constexpr std::int64_t kHour = 3'600'000;
  // Each simulated move reaches the chain a second after it was authored.
  constexpr std::int64_t kSimulatedLagMs = 1'000;
  PopulateClock clock;
  LocalChain local(data_dir, o.network, o.approve_delay_ms, {},
                   [&clock] { return clock.now_ms(); });
  ChainService& chain = local.service;
  const auto now_s = [&chain] { return static_cast<std::uint64_t>(chain.now_ms() / 1000); };
  const bool simulated = o.history > 0 && o.history_days > 0;
  // The history ends an hour ago on the system clock, so that what follows is later still.
  const std::int64_t history_end = PopulateClock::wall_ms() - kHour;
  const std::int64_t history_start =
      simulated ? history_end - std::int64_t{o.history_days} * kDay : history_end - 46 * kHour;
  if (simulated) {
    // Back-dated blocks fit only before every block already there: never on a kept chain.
    if (chain.head().height > 0) {
      throw CommandError(exit_code::kFailure,
                         "--history-days needs a fresh chain: this data folder already holds " +
                             std::to_string(chain.head().height) + " block(s)");
    }
    clock.simulated_ms = history_start - kHour;
  }
  const std::string space = genesis::space();
  const std::string sponsor = genesis::sponsor();

  Spots spots;
  for (const ContentRecord& post : chain.space_posts(space, -1, 0, false)) {
    if (auto pos = header_position(post.body)) spots.add(pos->first, pos->second);
  }

  std::optional<OfferRecord> offer;
  for (const OfferRecord& candidate : chain.offers()) {
    if (candidate.slots_remaining >= o.claims && candidate.auto_approve &&
        candidate.sponsor_pubkey == sponsor) {
      offer = candidate;
      break;
    }
  }
  if (!offer) {
    throw CommandError(exit_code::kFailure, "no auto-approve offer of the game sponsor with " +
                                                std::to_string(o.claims) + " free slots");
  }

  std::vector<crypto::KeyPair> keys;
  for (int i = 0; i < o.claims; ++i) {
    keys.push_back(crypto::KeyPair::generate());
    chain.claim_offer(signed_claim(keys.back(), *offer, now_s()));
  }
  if (clock.simulated_ms) *clock.simulated_ms += chain.approve_delay_ms() + 1;

  // The sponsor approves on its own schedule; wait for it like any client would.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(chain.approve_delay_ms() + 10'000);
  for (;;) {
    chain.approve_due();
    bool all = true;
    for (const auto& key : keys) {
      if (!chain.sponsorship_status(key.public_key()).sponsorship) all = false;
    }
    if (all) break;
    if (std::chrono::steady_clock::now() > deadline) {
      throw CommandError(exit_code::kFailure, "sponsorship approvals did not arrive in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::mt19937 rng(std::random_device{}());
  std::pair<long long, long long> first_spot;
  for (int i = 0; i < o.claims; ++i) {
    const crypto::KeyPair& key = keys[static_cast<std::size_t>(i)];
    std::string name = kNames[static_cast<std::size_t>(i) % std::size(kNames)];
    if (static_cast<std::size_t>(i) >= std::size(kNames)) {
      name += " " + std::to_string(i / static_cast<int>(std::size(kNames)) + 1);
    }
    auto [x, y] = spots.next(rng);
    if (i == 0) first_spot = {x, y};
    GameJson header;
    header["v"] = 1;
    header["kind"] = "skarrow-claim";
    header["name"] = name;
    header["x"] = x;
    header["y"] = y;
    verify::ActionSubmission post = miner::signed_action(
        key, ActionType::kPost, name, name + "\n\n" + header.dump(), o.network, now_s());
    post.space_id = space;
    const std::string claim_id = chain.submit_post(post).content_id;
    const bool long_history = i == 0 && o.history > 0;
    const auto plan = long_history ? plan_history(o.history, history_start,
                                                  simulated ? history_end : chain.now_ms())
                                   : plan_moves(o.moves, chain.now_ms());
    for (const PlannedMove& planned : plan) {
      if (long_history && simulated) clock.simulated_ms = planned.authored_ms + kSimulatedLagMs;
      const std::string text = planned.text + " #" + std::to_string(planned.authored_ms) + "~";
      verify::ActionSubmission reply =
          miner::signed_action(key, ActionType::kReply, "", text, o.network, now_s());
      reply.parent_id = claim_id;
      chain.submit_reply(reply);
    }
    clock.simulated_ms.reset();
    log::out("homesteader " + std::to_string(i + 1) + "/" + std::to_string(o.claims) + ": '" +
             name + "' at (" + std::to_string(x) + ", " + std::to_string(y) + ")");
  }

  // A flood of posts that are no claims, by the first homesteader: plain words, the claim
  // header's marker without a place, and whole headers on ground already taken.
  for (int i = 0; i < o.junk; ++i) {
    const std::string title = "Flotsam " + std::to_string(i + 1);
    std::string body;
    switch (i % 3) {
      case 0:
        body = "driftwood and old rope, number " + std::to_string(i + 1);
        break;
      case 1:
        body = title + "\n\n{\"v\":1,\"kind\":\"skarrow-claim\",\"name\":\"" + title + "\"}";
        break;
      default: {
        GameJson header;
        header["v"] = 1;
        header["kind"] = "skarrow-claim";
        header["name"] = title;
        header["x"] = first_spot.first;
        header["y"] = first_spot.second;
        body = title + "\n\n" + header.dump();
        break;
      }
    }
    verify::ActionSubmission post =
        miner::signed_action(keys.front(), ActionType::kPost, title, body, o.network, now_s());
    post.space_id = space;
    chain.submit_post(post);
  }
  if (o.junk > 0) log::out(std::to_string(o.junk) + " posts that are no claims");
}

}  // namespace

int run_dev_populate(const PopulateOptions& o) {
  return run_command([&] {
    crypto::init();
    const fs::path data_dir = resolve_data_dir(o.base_dir, o.network);
    const DataDirLock lock = open_data_dir(data_dir);
    try {
      populate(o, data_dir);
    } catch (const CommandError&) {
      throw;
    } catch (const UnreadableChain& e) {
      throw CommandError(exit_code::kChainUnreadable, e.what());
    } catch (const Refused& e) {
      throw CommandError(exit_code::kFailure, std::string("populate refused: ") + e.what());
    } catch (const std::exception& e) {
      throw CommandError(exit_code::kFailure, std::string("populate failed: ") + e.what());
    }
    return exit_code::kOk;
  });
}

}  // namespace nl
