/*
 * Fills a local chain with generated claims and replies by calling ChainService directly.
 * run_dev_populate locks the data folder, opens the store, collects the positions of existing
 * claims, has fresh keys sponsored through one offer, then posts a claim and its planned replies
 * for each key. Spots picks positions, plan_moves decides texts and times, and action_members adds
 * proof of work and signature. The order matters: genesis precedes the offer lookup, and posting
 * waits until every key has a sponsorship.
 */
#include "populate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "chain_service.hpp"
#include "chain_store.hpp"
#include "crypto.hpp"
#include "data_dir.hpp"
#include "exit_codes.hpp"
#include "formats.hpp"
#include "genesis.hpp"
#include "log.hpp"
#include "miner.hpp"
#include "node_command.hpp"
#include "rpc_errors.hpp"

namespace nl {

namespace fs = std::filesystem;

namespace {

constexpr int kClaimSpacing = 2;  // least Chebyshev distance between claims
constexpr int kCellSize = 4;      // cells of 4 with a jitter of 1 keep neighbours >= 2 apart

const char* const kNames[] = {
    "Brine Hollow", "Vent Ridge",   "Kelp Shelf",   "Silt Garden", "Glass Trench", "Coral Lantern",
    "Saltmarrow",   "Drowned Bell", "Pale Reach",   "Blackwater",  "Ember Seep",   "Ostrakon",
    "Lumen Deep",   "Tidewrack",    "Cinder Floor", "Whalefall",   "Nacre Steps",  "Murk Haven",
    "Quiet Shoal",  "Abyssal Fen",  "Spindrift",    "Brackenhold", "Ironweed",     "Stillwater",
};

// Reads a claim's coordinates from the JSON after the first blank line, or from the whole body
// when there is none. Bad JSON, a missing member, another version or kind, or a fractional
// coordinate gives nothing, so ordinary posts in the space are skipped rather than stopping the
// run.
std::optional<std::pair<long long, long long>> header_position(const std::string& body) {
  auto split = body.find("\n\n");
  std::string text = split == std::string::npos ? body : body.substr(split + 2);
  try {
    Json h = Json::parse(text);
    if (!h.is_object() || h.value("v", Json()) != 1 || h.value("kind", Json()) != "skarrow-claim") {
      return std::nullopt;
    }
    const Json& x = h.at("x");
    const Json& y = h.at("y");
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
  void add(long long x, long long y) { taken_.emplace_back(x, y); }
  // Linear scan by the larger axis difference: with (0, 0) taken, (1, 1) is at distance 1 and
  // refused, while (2, 0) is at distance 2 and open.
  bool open(long long x, long long y) const {
    for (auto [tx, ty] : taken_) {
      if (std::max(std::llabs(tx - x), std::llabs(ty - y)) < kClaimSpacing) return false;
    }
    return true;
  }
  // The next open spot on rings of cells around the origin (the origin's cell stays free).
  std::pair<long long, long long> next(std::mt19937& rng) {
    std::uniform_int_distribution<int> jitter(-1, 1);
    // Each call rescans from ring 1 and skips cells already tried. Ring 1 has 8 cells, so in a
    // world without claims the first 8 calls fill it, starting near (-4, -4).
    for (int ring = 1;; ++ring) {
      for (int a = -ring; a <= ring; ++a) {
        for (int b = -ring; b <= ring; ++b) {
          if (std::max(std::abs(a), std::abs(b)) != ring) continue;
          if (used_cells_.count({a, b})) continue;
          long long x = static_cast<long long>(a) * kCellSize + jitter(rng);
          long long y = static_cast<long long>(b) * kCellSize + jitter(rng);
          // Marked before the check: a cell blocked by an earlier claim is given up for good
          // instead of being retried with another jitter.
          used_cells_.insert({a, b});
          if (!open(x, y)) continue;
          add(x, y);
          return {x, y};
        }
      }
    }
  }

 private:
  std::vector<std::pair<long long, long long>> taken_;
  std::set<std::pair<int, int>> used_cells_;
};

// Completes a post or reply with author, proof of work, signature and timestamp. One now_s goes
// into the challenge, the signed preimage and the params, so that all three agree; the title
// enters the hash for posts only.
Json action_members(Json params, const crypto::KeyPair& key, ActionType type,
                    const std::string& title, const std::string& body, Network network) {
  const auto now_s =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  formats::Challenge c{};
  c.action_type = type;
  c.content_hash = type == ActionType::kPost ? formats::content_hash_post(title, body)
                                             : formats::content_hash_reply(body);
  c.author = key.public_key();
  c.timestamp = now_s;
  c.difficulty = static_cast<std::uint8_t>(min_action_difficulty(network, type));
  crypto::random_bytes(c.nonce_space);
  miner::ActionSolution solution = miner::mine_action(c, action_pow_profile(network));
  params["author_id"] = to_hex(key.public_key());
  params["pow_nonce"] = solution.nonce;
  params["pow_difficulty"] = c.difficulty;
  params["pow_nonce_space"] = to_hex(c.nonce_space);
  params["pow_hash"] = to_hex(solution.hash);
  params["signature"] = to_hex(key.sign(formats::action_preimage(c.content_hash, now_s, false)));
  params["timestamp"] = now_s;
  return params;
}

}  // namespace

// No moves give an empty plan and one gives a lone heartbeat; from two on it runs farm,
// heartbeats, harvest, then any shortfall. The plan can be shorter than asked: it tops out at 1 +
// 12 + 1 + 6 = 20 entries.
std::vector<PlannedMove> plan_moves(int moves, std::int64_t now_ms) {
  constexpr std::int64_t kDay = 86'400'000;
  constexpr std::int64_t kHour = 3'600'000;
  constexpr int kHeartbeatsPerDay = 6;
  std::vector<PlannedMove> plan;
  if (moves <= 0) return plan;
  if (moves == 1) return {{now_ms, "heartbeat"}};

  // Authoring times count only within 48 hours of the chain's time; keep an hour's margin.
  const std::int64_t earliest = now_ms - 47 * kHour;
  // Midnight UTC at or before now_ms; adding kDay and taking the modulo again keeps the remainder
  // non-negative for times before 1970.
  const std::int64_t today = now_ms - (now_ms % kDay + kDay) % kDay;
  plan.push_back({earliest, "build farm"});

  // Heartbeats on the days before today, at most six a day, so that today's first move
  // banks a day whose seven-day window already holds them.
  std::vector<std::int64_t> beats;
  const int wanted = moves - 2;
  // Yesterday is filled first, then the day before. For 12 moves at noon, 10 heartbeats are
  // wanted: 6 go to yesterday and 4 to the day before, whose range starts at 13:00 because of the
  // 47-hour limit.
  for (std::int64_t day_start = today - kDay; day_start >= today - 2 * kDay; day_start -= kDay) {
    const std::int64_t from = std::max(day_start, earliest + 1);
    const std::int64_t to = day_start + kDay;  // exclusive
    // From 23:00 on, the 47-hour limit falls inside yesterday and leaves nothing of the day
    // before.
    if (from >= to) continue;
    const int room = static_cast<int>(std::min<std::int64_t>(kHeartbeatsPerDay, to - from));
    const int take = std::min(room, wanted - static_cast<int>(beats.size()));
    // Evenly spaced strictly inside the range: 5 over a full day land at 04:00, 08:00 and so on to
    // 20:00.
    for (int i = 0; i < take; ++i) beats.push_back(from + (to - from) * (i + 1) / (take + 1));
  }
  std::sort(beats.begin(), beats.end());
  for (std::int64_t t : beats) plan.push_back({t, "heartbeat"});

  plan.push_back({now_ms, "harvest"});
  // Makes up the count when the earlier days had no room, with at most six: 12 moves at 23:30 give
  // 1 + 6 + 1 = 8 entries, then 4 more here.
  for (int extra = 0; static_cast<int>(plan.size()) < moves && extra < kHeartbeatsPerDay; ++extra) {
    plan.push_back({now_ms, "heartbeat"});
  }
  return plan;
}

int run_dev_populate(const PopulateOptions& o) {
  crypto::init();
  const fs::path data_dir = resolve_data_dir(o.base_dir, o.network);
  int failure = 0;
  // Declared outside the try block, so the lock outlives the store and is released after it is
  // closed.
  auto lock = open_data_dir(data_dir, &failure);
  if (!lock) return failure;

  try {
    ChainStore store(data_dir / "chain.sqlite");
    ChainService::Options options;
    options.network = o.network;
    options.approve_delay_ms =
        o.approve_delay_ms >= 0 ? o.approve_delay_ms : default_approve_delay_ms(o.network);
    options.log = [](const std::string& line) { log::out(line); };
    ChainService chain(store, options);
    const std::string space = genesis::space();
    const std::string sponsor = genesis::sponsor();
    chain.ensure_genesis(space, sponsor);

    Spots spots;
    for (const ContentRecord& post : store.space_posts(space, 100000, 0, false)) {
      if (auto pos = header_position(post.body)) spots.add(pos->first, pos->second);
    }

    std::optional<OfferRecord> offer;
    // One offer must cover the whole run, so one with 7 slots left is passed over for 8 claims.
    for (const OfferRecord& candidate : store.offers()) {
      if (candidate.slots_remaining >= o.claims && candidate.auto_approve &&
          candidate.sponsor_pubkey == sponsor) {
        offer = candidate;
        break;
      }
    }
    if (!offer) {
      log::err("no auto-approve offer of the game sponsor with " + std::to_string(o.claims) +
               " free slots");
      return exit_code::kFailure;
    }

    std::vector<crypto::KeyPair> keys;
    for (int i = 0; i < o.claims; ++i) {
      keys.push_back(crypto::KeyPair::generate());
      const crypto::KeyPair& key = keys.back();
      // The proof is mined before the timestamp is read, so the mining time does not age the
      // claim; the signature needs the resulting hash anyway.
      miner::ClaimSolution s = miner::mine_claim(offer->min_pow_difficulty);
      auto now_s = static_cast<std::uint64_t>(chain.now_ms() / 1000);
      Bytes offer_bytes = *from_hex(offer->offer_id);
      Json p;
      p["offer_id"] = offer->offer_id;
      p["claimant_pubkey"] = to_hex(key.public_key());
      p["application_text"] = nullptr;
      p["pow_nonce"] = s.nonce;
      p["pow_difficulty"] = offer->min_pow_difficulty;
      p["pow_nonce_space"] = to_hex(s.nonce_space);
      p["pow_hash"] = to_hex(s.hash);
      p["signature"] =
          to_hex(key.sign(formats::claim_message(offer_bytes, key.public_key(), now_s, s.hash)));
      p["timestamp"] = now_s;
      chain.claim_offer(p);
    }

    // The sponsor approves on its own schedule; wait for it like any client would.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(options.approve_delay_ms + 10'000);
    for (;;) {
      // The loop itself calls approve_due on each pass, then checks the keys again; the deadline
      // leaves ten seconds beyond the approval delay.
      chain.approve_due();
      bool all = true;
      for (const auto& key : keys) {
        if (!store.sponsorship(to_hex(key.public_key()))) all = false;
      }
      if (all) break;
      if (std::chrono::steady_clock::now() > deadline) {
        log::err("sponsorship approvals did not arrive in time");
        return exit_code::kFailure;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < o.claims; ++i) {
      const crypto::KeyPair& key = keys[static_cast<std::size_t>(i)];
      // The 24 names repeat with a number: index 24 becomes "Brine Hollow 2", index 48 "Brine
      // Hollow 3".
      std::string name = kNames[static_cast<std::size_t>(i) % std::size(kNames)];
      if (static_cast<std::size_t>(i) >= std::size(kNames)) {
        name += " " + std::to_string(i / static_cast<int>(std::size(kNames)) + 1);
      }
      auto [x, y] = spots.next(rng);
      Json header;
      header["v"] = 1;
      header["kind"] = "skarrow-claim";
      header["name"] = name;
      header["x"] = x;
      header["y"] = y;
      // Name, blank line, JSON: the layout header_position reads back on a later run.
      const std::string body = name + "\n\n" + header.dump();
      Json post;
      post["space_id"] = space;
      post["title"] = name;
      post["body"] = body;
      Json accepted =
          chain.submit_post(action_members(post, key, ActionType::kPost, name, body, o.network));
      const std::string claim_id = accepted["content_id"];
      for (const PlannedMove& planned : plan_moves(o.moves, chain.now_ms())) {
        // The planned time travels only in the text, as in "heartbeat #1700000000000~"; the signed
        // timestamp is the current time taken in action_members.
        const std::string text = planned.text + " #" + std::to_string(planned.authored_ms) + "~";
        Json reply;
        reply["parent_id"] = claim_id;
        reply["body"] = text;
        chain.submit_reply(action_members(reply, key, ActionType::kReply, "", text, o.network));
      }
      log::out("homesteader " + std::to_string(i + 1) + "/" + std::to_string(o.claims) + ": '" +
               name + "' at (" + std::to_string(x) + ", " + std::to_string(y) + ")");
    }
    return exit_code::kOk;
  } catch (const RpcError& e) {
    log::err(std::string("populate refused: ") + e.what());
    return exit_code::kFailure;
  } catch (const std::exception& e) {
    log::err(std::string("populate failed: ") + e.what());
    return exit_code::kFailure;
  }
}

}  // namespace nl
