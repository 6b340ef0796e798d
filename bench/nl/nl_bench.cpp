// Runs the real nl binary (regtest and mainnet) in temporary folders and measures it
// over loopback HTTP. Proofs of work are mined before timing starts: what is timed is
// the node's side, whose cost per accepted reply is one Argon2id verification.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "chain/chain_params.hpp"
#include "chain/formats.hpp"
#include "chain/miner.hpp"
#include "client_support.hpp"
#include "crypto/crypto.hpp"

namespace {

using namespace nltest;

// Measures a node process through its RPC from a client in this process, with the bare Argon2id
// cost timed beside it for comparison. Two worlds, one per network, are built on first use; each
// owns a node, a sponsored key and one claim to reply to. The benchmark functions run one after
// another, and posts and replies left by one stay in the shared regtest world for the next. Each
// function prepares its data ahead of its timed loop, because the clock starts when that loop
// begins.
const std::string kSpace = SKARROW_SPACE;
const std::string kSponsor = GAME_SPONSOR;

struct World {
  bool regtest;
  Profile profile;
  // Regtest uses 4 for both kinds of action; mainnet uses 8 for a reply and 10 for a post. The
  // work mined here has to be made for the same network as the node that receives it.
  int reply_difficulty;
  int post_difficulty;
  fs::path root;
  std::unique_ptr<NodeProcess> node;
  ClientKey key = ClientKey::generate();
  std::string claim_id;

  // The steps build on each other: the identity has to exist before the node starts on its folder,
  // and the key is sponsored before it submits the claim that later replies hang from. A failed
  // identity or start throws, so no benchmark runs against a half-built world.
  explicit World(bool regtest_)
      : regtest(regtest_),
        profile(regtest_ ? kRegtestProfile : kMainnetProfile),
        reply_difficulty(regtest_ ? 4 : 8),
        post_difficulty(regtest_ ? 4 : 10) {
    root = make_temp_dir();
    const std::string password = "bench-password";
    std::vector<std::string> args;
    if (regtest) args.push_back("--regtest");
    for (const char* a : {"identity", "create", "--data-dir"}) args.emplace_back(a);
    args.push_back((root / "node").string());
    if (run_nl(args, password).exit_code != 0) throw std::runtime_error("identity create");
    // The approval delay of 0 ms keeps the sponsorship wait below short.
    node =
        std::make_unique<NodeProcess>(root / "node", password, regtest,
                                      std::vector<std::string>{"--sponsor-approve-delay-ms", "0"});
    if (!node->ready()) throw std::runtime_error("node start: " + node->stderr_text());
    Json offers = node->result("list_sponsorship_offers");
    for (const Json& o : offers["offers"]) {
      if (o["sponsor_pubkey"] != kSponsor) continue;
      node->result("claim_sponsorship_offer",
                   claim_params(key, o["offer_id"], o["requirements"]["min_pow_difficulty"]));
    }
    // Claiming an offer does not by itself show that the sponsorship is in force, so the status is
    // polled every 20 ms until the node reports it.
    while (node->result("get_sponsorship_status",
                        {{"identity", key.pk_hex()}})["has_sponsorship"] != true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    claim_id = node->result(
        "submit_post", post_params(key, kSpace, "Bench", claim_body("Bench", 0, 0), post_difficulty,
                                   std::nullopt, profile))["content_id"];
  }
  ~World() {
    // The node goes first, so that its folder is not removed while the NodeProcess still exists.
    node.reset();
    // NL_BENCH_KEEP=1 keeps the folders (and the node's request log) for a look afterwards.
    if (!std::getenv("NL_BENCH_KEEP")) fs::remove_all(root);
  }

  // Mines count replies to this world's claim, with distinct texts. The serial restarts at 0 on
  // each call, so the time in milliseconds tells one batch from another: two replies mined in the
  // same millisecond T end in T.0~ and T.1~. The counter is atomic so that the lambda can run on
  // several mining threads.
  std::vector<Json> replies(std::size_t count) {
    std::atomic<int> serial{0};
    return mine_many(count, [&] {
      return reply_params(
          key, claim_id,
          "heartbeat #" + std::to_string(now_millis()) + "." + std::to_string(serial++) + "~",
          reply_difficulty, std::nullopt, profile);
    });
  }
};

// A function-local static is built on the first call and destroyed at exit, so a filtered run that
// needs one network starts no node for the other.
World& regtest_world() {
  static World world(true);
  return world;
}
World& mainnet_world() {
  static World world(false);
  return world;
}

void submit_replies(benchmark::State& state, World& world) {
  // One reply is mined per iteration, so batch[i++] stays in range and no reply is sent twice. The
  // fixed iteration counts at the registrations keep this to 200 and 6 proofs.
  std::vector<Json> batch = world.replies(static_cast<std::size_t>(state.max_iterations));
  std::size_t i = 0;
  for (auto _ : state) {
    Json reply = world.node->call("submit_reply", batch[i++]);
    // A refused reply fails the run, so that refusals are not reported as throughput.
    if (!reply.contains("result")) state.SkipWithError(reply.dump().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SubmitReply_Regtest(benchmark::State& state) {
  submit_replies(state, regtest_world());
}
void BM_SubmitReply_Mainnet(benchmark::State& state) {
  submit_replies(state, mainnet_world());
}

// A claim with 1,000 direct replies, read the way the game reads it.
void BM_GetReplies1000(benchmark::State& state) {
  World& world = regtest_world();
  // No iteration count is fixed for this benchmark, so the framework may call the function several
  // times while it looks for one. The static claim keeps the 1,000 replies from being mined and
  // submitted again.
  static std::string claim;
  if (claim.empty()) {
    claim = world.node->result("submit_post", post_params(world.key, kSpace, "Deep",
                                                          claim_body("Deep", 8, 8)))["content_id"];
    std::atomic<int> serial{0};
    auto batch = mine_many(1000, [&] {
      return reply_params(world.key, claim, "harvest #" + std::to_string(serial++) + "~");
    });
    for (const Json& p : batch) world.node->result("submit_reply", p);
  }
  const Json params = {{"content_id", claim}, {"limit", 1000}, {"depth_limit", 1}};
  for (auto _ : state) {
    Json r = world.node->result("get_replies", params);
    // A short answer would make the read look cheaper than it is, so the size is checked on each
    // pass.
    if (r["replies"].size() != 1000) state.SkipWithError("expected 1000 replies");
  }
  state.SetItemsProcessed(state.iterations());
}

// A space holding 500 posts, listed the way the map reads it.
void BM_ListSpacePosts500(benchmark::State& state) {
  World& world = regtest_world();
  static bool filled = false;
  if (!filled) {
    // Earlier benchmarks may have posted to this space already, so only the shortfall is mined:
    // with 2 posts present, 498 are added. The test for 500 or more also keeps the unsigned
    // subtraction from wrapping around.
    Json existing = world.node->result("list_space_posts", {{"space_id", kSpace}, {"limit", 1000}});
    std::size_t have = existing["items"].size();
    std::atomic<int> serial{0};
    auto batch = mine_many(have >= 500 ? 0 : 500 - have, [&] {
      int n = serial++;
      std::string name = "Claim " + std::to_string(n);
      // Lays the claims out on a grid 40 wide with a step of 3, so no two share a position: n = 41
      // gives (3, 3) and n = 499 gives (57, 36).
      return post_params(world.key, kSpace, name, claim_body(name, 3 * (n % 40), 3 * (n / 40)));
    });
    for (const Json& p : batch) world.node->result("submit_post", p);
    filled = true;
  }
  const Json params = {{"space_id", kSpace}, {"limit", 500}, {"offset", 0}, {"sort", "recent"}};
  for (auto _ : state) {
    Json r = world.node->result("list_space_posts", params);
    if (r["items"].size() != 500) state.SkipWithError("expected 500 posts");
  }
  state.SetItemsProcessed(state.iterations());
}

// A valid get_info while 500 idle and 20 slow clients hold connections (the slow ones sent
// their headers and a part of the body). Reports the median and 99th percentile in ms.
void BM_GetInfoUnderIdleAndSlowClients(benchmark::State& state) {
  World& world = regtest_world();
  const std::uint16_t port = world.node->rpc_port();
  std::vector<int> held;
  for (int i = 0; i < 500; ++i) held.push_back(connect_loopback(port));
  // The headers announce 100 body bytes but just one follows, which leaves the request incomplete
  // while the connection is held.
  const std::string partial = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
  for (int i = 0; i < 20; ++i) {
    const int fd = connect_loopback(port);
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::vector<double> ms;
  for (auto _ : state) {
    // Each call is timed by hand because the framework's own figure is an average, which would
    // hide the slow tail.
    const auto begun = std::chrono::steady_clock::now();
    Json r = world.node->result("get_info");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
                     .count());
    if (r["network"] != "regtest") state.SkipWithError("no answer");
  }
  for (int fd : held)
    if (fd >= 0) ::close(fd);
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    // With the 500 fixed iterations these are the sorted samples at index 250 and index 495.
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}

// The node's cost per accepted action, alone: one Argon2id evaluation of the profile.
void BM_Argon2id(benchmark::State& state, Profile profile) {
  std::array<std::uint8_t, 90> input{};
  std::array<std::uint8_t, 8> salt{};
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    argon2id_hash_raw(profile.iterations, profile.memory_kib, profile.lanes, input.data(),
                      input.size(), salt.data(), salt.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
// What one claim of the genesis offer costs whoever makes it on mainnet, on one core: a fresh
// identity, the claim's SHA-256 proof of work at the offer's difficulty found by the node's own
// miner (the client's search), and the claim's signature. The counters scale it to draining 1%
// of the offer (10,000 slots): core-seconds of work, and the hours the claim bounds make it take
// at the least, however many cores pay for it.
void BM_MainnetClaimCost(benchmark::State& state) {
  constexpr double kDrain = 10'000;
  nl::crypto::init();
  const int difficulty = nl::genesis_claim_difficulty(nl::Network::kMainnet);
  const nl::Bytes offer_id(16, 0x5a);
  std::uint64_t hashes = 0;
  for (auto _ : state) {
    const nl::crypto::KeyPair key = nl::crypto::KeyPair::generate();
    const nl::miner::ClaimSolution s = nl::miner::mine_claim(difficulty);
    hashes += s.nonce + 1;
    const auto message = nl::formats::claim_message(offer_id, key.public_key(), 1, s.hash);
    benchmark::DoNotOptimize(key.sign(message));
  }
  state.counters["sha256_per_claim"] =
      benchmark::Counter(static_cast<double>(hashes), benchmark::Counter::kAvgIterations);
  state.counters["core_s_per_10000_claims"] = benchmark::Counter(
      1.0 / kDrain, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["least_hours_for_10000"] = kDrain / nl::max_claims_per_hour(nl::Network::kMainnet);
}
BENCHMARK(BM_MainnetClaimCost)->Iterations(400)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Argon2id, regtest, kRegtestProfile)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Argon2id, mainnet, kMainnetProfile)->Unit(benchmark::kMillisecond);

// Real time is used because the node works in another process, whose CPU time this process's clock
// would not count.
BENCHMARK(BM_SubmitReply_Regtest)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SubmitReply_Mainnet)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetReplies1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListSpacePosts500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetInfoUnderIdleAndSlowClients)
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
