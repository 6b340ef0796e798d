// A shared world on this machine, measured end to end: three etcd members, two keepers and
// player nodes as real processes on loopback. Work is mined before timing starts.
//
//   world_bench [--actions N]   (N actions for the throughput and catch-up runs; default 2000)
//   world_bench --idle-players N [--window S] [--shared-address] [--serving P]
//                               an idle world of N players (each dialling from an address of its
//                               own, in a /24 of its own, unless --shared-address; P percent of
//                               them serving peers on that address): keeper and player CPU,
//                               requests a second at each keeper, sockets on its port, the same
//                               under a stream of submissions, then propagation, projected to
//                               10,000 players
//   world_bench --grown N [--claims C] [--players P] [--history R] [--stages S] [--minutes M]
//               [--hold FILE]
//                               a world of N items (C claims, the first with R replies, P players
//                               making moves), then a fresh node's catch-up on two cores; with
//                               --hold, the world is kept running (its addresses in FILE) until
//                               FILE is removed
//   world_bench --catch-up FILE  a fresh node's catch-up of the world held in FILE, again
//
// Prints one table: submit on A to visible on C (p50, p95), actions per second through the
// network, a fresh node catching up with and without a keeper's checkpoint, on one core and on
// all, against what Argon2id itself gains from a second core on this machine; and the catch-up
// of 100,000 regtest and 10,000 mainnet actions projected from the measured rates (mining that
// many actions for the benchmark alone would take hours).
#include <httplib.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include "crypto/crypto.hpp"
#include "world_support.hpp"

namespace {

using namespace nltest;
using Clock = std::chrono::steady_clock;

const std::string kSpace = SKARROW_SPACE;
const std::string kPassword = "bench-password";

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void sponsor(NodeProcess& n, const ClientKey& key) {
  const Json offers = n.result("list_sponsorship_offers");
  for (const Json& o : offers["offers"]) {
    if (o["sponsor_pubkey"] != GAME_SPONSOR) continue;
    n.result("claim_sponsorship_offer",
             claim_params(key, o["offer_id"], o["requirements"]["min_pow_difficulty"]));
  }
  if (!eventually([&] {
        return n.result("get_sponsorship_status",
                        {{"identity", key.pk_hex()}})["has_sponsorship"] == true;
      })) {
    throw std::runtime_error("sponsorship never approved");
  }
}

struct Row {
  std::string figure, ours, reference, ratio, goal;
};

// Argon2id evaluations per second, `threads` evaluating at once, each on its own: what
// verifying proofs of work can reach at best on this machine.
double argon2_rate(const nl::crypto::Argon2Profile& profile, unsigned threads) {
  constexpr auto kFor = std::chrono::seconds(3);
  std::atomic<long> done{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::array<std::uint8_t, 40> password{};
      password[0] = static_cast<std::uint8_t>(t);
      const std::array<std::uint8_t, 16> salt{};
      for (std::uint32_t n = 0; Clock::now() - start < kFor; ++n) {
        std::memcpy(password.data() + 32, &n, sizeof n);
        nl::crypto::argon2id(password, salt, profile);
        ++done;
      }
    });
  }
  for (auto& t : pool) t.join();
  return static_cast<double>(done.load()) / (ms_since(start) / 1000.0);
}

std::string format(const char* pattern, double a, double b = 0) {
  char buf[96];
  std::snprintf(buf, sizeof buf, pattern, a, b);
  return buf;
}

// CPU seconds a process has used (user and system), from /proc; 0 once it is gone.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process's proportional set size (its own pages, and its share of those it shares) in KiB.
std::int64_t proportional_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::stoll(line.substr(4));
  }
  return 0;
}

// The machine's load (one-minute average) and the cores this bench and what it starts may run on.
std::string machine_line() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  return format("load %.1f, %.0f cores allowed", load, CPU_COUNT(&allowed)) + " of " +
         std::to_string(::sysconf(_SC_NPROCESSORS_ONLN));
}

// Every player's height, asked by kPollers threads at once, each over one kept-alive RPC
// connection per player: a look at a thousand players then takes tens of milliseconds, where
// asking each in turn on a connection of its own took a third of a second and more, which hid a
// propagation's own time under the bench's.
class HeightPoller {
 public:
  static constexpr std::size_t kPollers = 8;

  explicit HeightPoller(std::vector<NodeProcess*> nodes) : nodes_(std::move(nodes)) {
    for (NodeProcess* n : nodes_) {
      auto c = std::make_unique<httplib::Client>("127.0.0.1", n->rpc_port());
      c->set_keep_alive(true);
      // The request's head and body go in two writes: without this, the second waits for the
      // node's delayed acknowledgement (40 ms) on every look but a connection's first few.
      c->set_tcp_nodelay(true);
      c->set_basic_auth("__cookie__", n->cookie().c_str());
      c->set_connection_timeout(std::chrono::seconds(5));
      c->set_read_timeout(std::chrono::seconds(5));
      clients_.push_back(std::move(c));
    }
  }

  // For each player, the milliseconds from `from` until it was first seen above `height`
  // (negative: not within `limit`), and the longest look at all of them.
  struct Seen {
    std::vector<double> ms;
    double longest_look_ms = 0;
  };
  Seen until_above(std::int64_t height, Clock::time_point from, std::chrono::milliseconds limit) {
    Seen out;
    out.ms.assign(nodes_.size(), -1);
    std::vector<double> longest(kPollers, 0);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < kPollers; ++t) {
      pool.emplace_back([&, t] {
        std::size_t mine = 0;
        for (std::size_t i = t; i < nodes_.size(); i += kPollers) ++mine;
        while (mine > 0 && Clock::now() - from < limit) {
          const auto look = Clock::now();
          for (std::size_t i = t; i < nodes_.size(); i += kPollers) {
            if (out.ms[i] >= 0 || height_of(i) <= height) continue;
            out.ms[i] = ms_since(from);
            --mine;
          }
          longest[t] = std::max(longest[t], ms_since(look));
        }
      });
    }
    for (auto& t : pool) t.join();
    out.longest_look_ms = *std::max_element(longest.begin(), longest.end());
    return out;
  }

 private:
  // -1 when the player did not answer (asked again on a new connection once).
  std::int64_t height_of(std::size_t i) {
    static const std::string kAsk = R"({"jsonrpc":"2.0","method":"get_info","params":{},"id":1})";
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto res = clients_[i]->Post("/", kAsk, "application/json");
      if (res && res->status == 200) {
        const Json j = Json::parse(res->body, nullptr, false);
        if (j.contains("result")) return j["result"]["height"].get<std::int64_t>();
      }
      clients_[i]->stop();
    }
    return -1;
  }

  std::vector<NodeProcess*> nodes_;
  std::vector<std::unique_ptr<httplib::Client>> clients_;
};

// A world left idle with `players` player nodes, each dialling from an address of its own
// (127.0.x.y) unless `shared_address`: each keeper's CPU, the requests it answers a second and the
// sockets on its port, every player's CPU and memory, then how fast a block reaches all of them.
void idle_world(std::size_t players, bool shared_address, std::chrono::seconds window,
                int serving_percent) {
  const fs::path root = make_temp_dir();
  std::printf("machine at the start: %s\n", machine_line().c_str());
  const auto started = Clock::now();
  {
    EtcdCluster etcd(root);
    if (!etcd.healthy()) throw std::runtime_error("etcd did not come up");
    World world(root, kPassword, 0);
    world.set_keepers({world.make_keeper_key("k1"), world.make_keeper_key("k2")});
    for (const char* k : {"k1", "k2"}) {
      world.make_identity(k);
      if (!world.start_keeper(k, etcd.endpoints())) throw std::runtime_error(world.error);
    }
    std::vector<std::string> names;
    std::vector<bool> serves_peers;  // beside each name
    // Serving players first, spread evenly over the numbering, so that the keepers have checked
    // and list them when the others come.
    const auto serves = [&](std::size_t i) {
      return (i * serving_percent) / 100 != ((i + 1) * serving_percent) / 100;
    };
    std::size_t serving = 0;
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < players; ++i) {
        if (serves(i) != (pass == 0)) continue;
        const std::string name = "p" + std::to_string(i);
        world.make_identity(name);
        std::vector<std::string> extra;
        std::string host = "127.0.0.1";
        if (!shared_address) {
          host = "127." + std::to_string(1 + i / 40000) + "." + std::to_string(10 + i % 200) + "." +
                 std::to_string(1 + (i / 200) % 200);
          extra = {"--dial-from", host};
        }
        if (serves(i)) {
          extra.push_back("--serve-peers");
          ++serving;
        }
        if (!world.start_node(name, extra, 0, {}, host)) throw std::runtime_error(world.error);
        names.push_back(name);
        serves_peers.push_back(serves(i));
      }
      if (pass == 0 && serving > 0) std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    NodeProcess& first = world.node(names.front());
    ClientKey key = ClientKey::generate();
    sponsor(first, key);
    std::vector<NodeProcess*> player_nodes;
    for (const std::string& n : names) player_nodes.push_back(&world.node(n));
    HeightPoller poller(player_nodes);
    const std::int64_t height = first.result("get_info")["height"].get<std::int64_t>();
    const HeightPoller::Seen caught =
        poller.until_above(height - 1, Clock::now(), std::chrono::seconds(60));
    if (std::count(caught.ms.begin(), caught.ms.end(), -1.0) > 0)
      throw std::runtime_error("the players did not all reach the keepers' height");
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::printf("%zu players started and in step in %.0f s; machine: %s\n", players,
                ms_since(started) / 1000.0, machine_line().c_str());

    // Idle.
    std::map<std::string, double> cpu_before;
    std::map<std::string, std::uint64_t> asked_before;
    for (auto& [name, k] : world.keepers()) {
      cpu_before[name] = cpu_seconds(k->pid());
      asked_before[name] = k->result("get_info").value("peer_requests", std::uint64_t{0});
    }
    std::vector<double> player_before;
    for (const std::string& n : names) player_before.push_back(cpu_seconds(world.node(n).pid()));
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    double seconds = ms_since(t0) / 1000.0;
    std::printf("\n%zu idle players (%zu serving peers) over %.0f s (%s)\n", players, serving,
                seconds,
                shared_address ? "all dialling from 127.0.0.1" : "each from its own address");
    double keeper_cpu = 0;
    double keeper_asked = 0;
    const auto keeper_lines = [&](const char* when) {
      keeper_cpu = keeper_asked = 0;
      for (auto& [name, k] : world.keepers()) {
        const double cpu = (cpu_seconds(k->pid()) - cpu_before[name]) / seconds * 100;
        const std::uint64_t asked =
            k->result("get_info").value("peer_requests", std::uint64_t{0}) - asked_before[name];
        const std::uint16_t port = world.keeper_port(name);
        std::printf(
            "  keeper %s %s: CPU %.2f%% of a core, %.1f peer requests/s, sockets on its port: "
            "%d open, %d in TIME_WAIT\n",
            name.c_str(), when, cpu, static_cast<double>(asked) / seconds, sockets_on_port(port, 0),
            sockets_on_port(port, 6));
        keeper_cpu = std::max(keeper_cpu, cpu);
        keeper_asked = std::max(keeper_asked, static_cast<double>(asked) / seconds);
      }
    };
    keeper_lines("idle");
    const double idle_keeper_cpu = keeper_cpu;
    const double idle_keeper_asked = keeper_asked;
    std::vector<double> player_cpu, player_mib;
    // A process's CPU is read in clock ticks (10 ms: 0.05% of a core over 20 s), so the means over
    // many players say more than any one player's figure.
    double desktop_cpu = 0, serving_cpu = 0, proportional_mib = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const NodeProcess& n = world.node(names[i]);
      player_cpu.push_back((cpu_seconds(n.pid()) - player_before[i]) / seconds * 100);
      player_mib.push_back(static_cast<double>(resident_kib(n.pid())) / 1024.0);
      (serves_peers[i] ? serving_cpu : desktop_cpu) += player_cpu.back();
      proportional_mib += static_cast<double>(proportional_kib(n.pid())) / 1024.0;
    }
    const double desktops = static_cast<double>(names.size() - serving);
    std::printf(
        "  players: CPU p50 %.3f%% / max %.3f%% of a core (all: %.1f%%; mean of a desktop "
        "%.3f%%, of a serving player %.3f%%); resident p50 %.1f / max %.1f MiB, all players' "
        "proportional share %.0f MiB\n",
        percentile(player_cpu, 0.5), percentile(player_cpu, 1.0),
        std::accumulate(player_cpu.begin(), player_cpu.end(), 0.0),
        desktops > 0 ? desktop_cpu / desktops : 0,
        serving > 0 ? serving_cpu / static_cast<double>(serving) : 0, percentile(player_mib, 0.5),
        percentile(player_mib, 1.0), proportional_mib);
    const double player_cpu_p50 = percentile(player_cpu, 0.5);
    // What the players had used when the stream began.
    double idle_cpu_seconds = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      idle_cpu_seconds += cpu_seconds(world.node(names[i]).pid()) - player_before[i];
    }

    // A stream of submissions: a sponsorship claim every half second from one player.
    {
      for (auto& [name, k] : world.keepers()) {
        cpu_before[name] = cpu_seconds(k->pid());
        asked_before[name] = k->result("get_info").value("peer_requests", std::uint64_t{0});
      }
      const Json offer = [&] {
        const Json offers = first.result("list_sponsorship_offers");
        for (const Json& o : offers["offers"]) {
          if (o["sponsor_pubkey"] == GAME_SPONSOR) return o;
        }
        throw std::runtime_error("no offer of the game sponsor");
      }();
      // At most 20 s of it: an offer takes 60 claims an hour on regtest, and the blocks below
      // need a few more.
      const auto stream = std::min<std::chrono::seconds>(window, std::chrono::seconds(20));
      const auto s0 = Clock::now();
      int sent = 0;
      while (Clock::now() - s0 < stream) {
        const ClientKey k = ClientKey::generate();
        first.call("claim_sponsorship_offer",
                   claim_params(k, offer["offer_id"], offer["requirements"]["min_pow_difficulty"]));
        ++sent;
        std::this_thread::sleep_until(s0 + sent * std::chrono::milliseconds(500));
      }
      seconds = ms_since(s0) / 1000.0;
      keeper_lines("under 2 claims/s");
      double stream_cpu = 0;
      for (std::size_t i = 0; i < names.size(); ++i)
        stream_cpu += cpu_seconds(world.node(names[i]).pid()) - player_before[i];
      std::printf("  players under the stream: %.2f cores in all\n",
                  (stream_cpu - idle_cpu_seconds) / seconds);
      // The stream's last blocks are still passing through a large world when it ends:
      // propagation is measured in a world at rest again.
      const std::int64_t head = world.keeper("k1").result("get_info")["height"];
      poller.until_above(head - 1, Clock::now(), std::chrono::seconds(60));
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }

    // Propagation: a block made from one player's claim, until every player has it.
    std::vector<double> reached;
    std::size_t missed = 0;
    double longest_look = 0;
    constexpr int kBlocks = 5;
    for (int b = 0; b < kBlocks; ++b) {
      ClientKey other = ClientKey::generate();
      const Json offer = [&] {
        const Json offers = first.result("list_sponsorship_offers");
        for (const Json& o : offers["offers"]) {
          if (o["sponsor_pubkey"] == GAME_SPONSOR) return o;
        }
        throw std::runtime_error("no offer of the game sponsor");
      }();
      const Json claim =
          claim_params(other, offer["offer_id"], offer["requirements"]["min_pow_difficulty"]);
      const std::int64_t before = world.keeper("k1").result("get_info")["height"];
      first.result("claim_sponsorship_offer", claim);
      // From the moment a keeper has the block, looked for every few milliseconds.
      constexpr auto kKeeperLook = std::chrono::milliseconds(2);
      const auto asked = Clock::now();
      while (world.keeper("k1").result("get_info")["height"] <= before &&
             Clock::now() - asked < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(kKeeperLook);
      }
      const HeightPoller::Seen seen =
          poller.until_above(before, Clock::now(), std::chrono::seconds(20));
      for (const double ms : seen.ms) {
        if (ms < 0) ++missed;
        reached.push_back(ms < 0 ? 20000 : ms);
      }
      longest_look = std::max(longest_look, seen.longest_look_ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::printf("  machine: %s\n", machine_line().c_str());
    std::printf(
        "  propagation from a keeper to every player (%d blocks): p50 %.0f / p95 %.0f / "
        "max %.0f ms, %zu not within 20 s (a look at every player took at most %.0f ms)\n",
        kBlocks, percentile(reached, 0.5), percentile(reached, 0.95), percentile(reached, 1.0),
        missed, longest_look);
    // Linear in the players, as measured: a keeper's load grows with those that hold requests
    // there, the world's with every player.
    constexpr double kTarget = 10000;
    const double scale = kTarget / static_cast<double>(players);
    std::printf(
        "  projected to %.0f players (%.0f serving): keeper idle CPU %.1f%% of a core, %.0f peer "
        "requests/s (on this network's idle beat); all players' idle CPU %.1f cores, their "
        "proportional memory %.1f GiB\n",
        kTarget, static_cast<double>(serving) * scale, idle_keeper_cpu * scale,
        idle_keeper_asked * scale, player_cpu_p50 * kTarget / 100, proportional_mib * scale / 1024);
  }
  fs::remove_all(root);
}

// What a world grown for a year holds, made quickly: `claims` homesteaders (each a sponsorship
// claim and a claim post, every 40th on ground one unit from an earlier claim, so that the map's
// spacing rule refuses it), the first claim with `history` replies (a farm built first), and the
// first `players` homesteaders making moves until the chain holds `actions` items. Submitted
// straight to the keepers' RPC from `kSubmitters` threads, each mining its own next action.
// Then a fresh node catches the world up on two cores with the keepers' checkpoint.
// With `minutes`, the moves stop after that much wall time, however few; with `stages` above 1,
// they pause at each of that many equal parts of the moves (or of the time) while fresh nodes
// catch the world up as it stands, so that the catch-up's trend with the chain's size shows.
struct GrownWorld {
  std::size_t claims = 1000, players = 1000, history = 0, actions = 200000;
  std::size_t stages = 1;
  double minutes = 0;
  std::string hold_file;
};

// Catch-ups of each stage of a grown world: the spread of a few runs says more than one.
constexpr int kStageCatchUps = 3;

constexpr int kSubmitters = 192;
constexpr int kClaimGridColumns = 100;
constexpr int kClaimSpacing = 3;
constexpr int kCrowdedEvery = 40;

// The chain's files in a data folder (the database and its write-ahead log).
std::uintmax_t chain_bytes(const fs::path& data_dir) {
  std::uintmax_t total = 0;
  for (const char* f : {"chain.sqlite", "chain.sqlite-wal", "chain.sqlite-shm"}) {
    std::error_code ec;
    const auto size = fs::file_size(data_dir / f, ec);
    if (!ec) total += size;
  }
  return total;
}

// Has a node's own identity claim the game sponsor's offer, signed by the node itself (as the
// game does it), and waits until the node's chain holds the approval.
void sponsor_node(NodeProcess& n, const std::string& offer_id, int difficulty) {
  const std::string pk = n.result("get_identity_info")["public_key"].get<std::string>();
  std::array<std::uint8_t, 40> input{};
  randombytes_buf(input.data(), 32);
  std::array<std::uint8_t, 32> hash{};
  std::uint64_t nonce = 0;
  for (;; ++nonce) {
    for (int i = 0; i < 8; ++i) input[32 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    crypto_hash_sha256(hash.data(), input.data(), input.size());
    if (zero_bits(hash.data(), 32) >= difficulty) break;
  }
  const auto ts = static_cast<std::uint64_t>(now_seconds());
  std::vector<std::uint8_t> message = unhex(offer_id);
  const std::vector<std::uint8_t> key = unhex(pk);
  message.insert(message.end(), key.begin(), key.end());
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<std::uint8_t>(ts >> (56 - 8 * i)));
  message.insert(message.end(), hash.begin(), hash.end());
  const Json signature = n.result("sign_message", {{"message", hex(message)}})["signature"];
  n.result("claim_sponsorship_offer", {{"offer_id", offer_id},
                                       {"claimant_pubkey", pk},
                                       {"application_text", nullptr},
                                       {"pow_nonce", nonce},
                                       {"pow_difficulty", difficulty},
                                       {"pow_nonce_space", hex(input.data(), 32)},
                                       {"pow_hash", hex(hash)},
                                       {"signature", signature},
                                       {"timestamp", ts}});
  if (!eventually([&] {
        return n.result("get_sponsorship_status", {{"identity", pk}})["is_sponsored"] == true;
      })) {
    throw std::runtime_error("the newcomer's sponsorship was never approved");
  }
}

// The machine's load over the last minute.
double load_now() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// A fresh node catching the world up to `height` (the chain then holding `items` items) from
// `peers` and the world's keepers, on cores 0 and 1; its figures go to `rows`.
void fresh_catch_up(World& world, const std::vector<std::string>& peers, std::int64_t height,
                    double items, std::vector<Row>& rows) {
  // A new name each time: a node of a name used before would start from that one's chain.
  static int made = 0;
  const std::string name = "fresh" + std::to_string(++made);
  world.make_identity(name);
  {
    // Started from a thread held to cores 0 and 1, so that the node and every thread it
    // makes inherit them from the first instruction.
    cpu_set_t all, two;
    sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    if (sched_setaffinity(0, sizeof two, &two) != 0) throw std::runtime_error("affinity refused");
    const bool started = world.start_node(name, {}, 0, peers);
    sched_setaffinity(0, sizeof all, &all);
    if (!started) throw std::runtime_error(world.error);
  }
  NodeProcess& fresh = world.node(name);
  const double load_before = load_now();
  const auto start = Clock::now();
  const std::int64_t from = fresh.result("get_info")["height"].get<std::int64_t>();
  if (!eventually([&] { return fresh.result("get_info")["height"].get<std::int64_t>() >= height; },
                  std::chrono::minutes(60))) {
    throw std::runtime_error("the fresh node did not catch up within an hour");
  }
  const double s = ms_since(start) / 1000.0;
  const double load_after = load_now();
  const double caught = items * static_cast<double>(height - from) / static_cast<double>(height);
  std::fprintf(stderr, "fresh caught up blocks %lld..%lld in %.1f s\n",
               static_cast<long long>(from), static_cast<long long>(height), s);
  rows.push_back({"catch-up, two cores (taskset -c 0,1), keepers' checkpoint (load start -> end)",
                  format("%.1f s (%.0f items/s", s, caught / s) +
                      format("; load %.1f -> %.1f)", load_before, load_after),
                  "", "", ""});
  constexpr double kYear = 2'000'000;
  constexpr double kGoalSeconds = 300;
  const double projected = kYear / (caught / s);
  rows.push_back({"2,000,000 actions at that rate (projected)", format("%.0f s", projected),
                  "300 s", format("%.2f", projected / kGoalSeconds), "<= 5 min"});
  // Measured once the node has stopped: its last connection's close checkpoints the log.
  const fs::path data_dir = fresh.data_dir();
  fresh.terminate(SIGTERM);
  world.nodes().erase(name);
  const double bytes = static_cast<double>(chain_bytes(data_dir));
  rows.push_back({"the chain on disk after catching up and a stop (chain.sqlite, its log)",
                  format("%.0f MB (%.0f bytes an item)", bytes / 1e6, bytes / caught), "", "", ""});
  rows.push_back({"2,000,000 actions on disk (projected)",
                  format("%.1f GB", bytes / caught * kYear / 1e9), "", "", ""});
  fs::remove_all(world.base(name));
}

void print_rows(const std::vector<Row>& rows) {
  std::printf("\n| figure | ours | reference | ratio | goal |\n|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.ours.c_str(),
                r.reference.c_str(), r.ratio.c_str(), r.goal.c_str());
  }
}

// A fresh node catching up a world held by `world_bench --grown N --hold FILE`, again: the same
// world measured before and after a change to the node.
void catch_up_held(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("no held world at " + file);
  const Json where = Json::parse(in);
  std::ifstream keepers_in(where["keepers_file"].get<std::string>());
  const Json keepers = Json::parse(keepers_in);
  const fs::path root = make_temp_dir();
  std::vector<Row> rows;
  {
    World world(root, kPassword, where["approve_delay_ms"].get<std::int64_t>());
    world.set_keepers(keepers["keepers"].get<std::vector<std::string>>());
    fresh_catch_up(world, {where["peer"].get<std::string>()}, where["height"].get<std::int64_t>(),
                   where["items"].get<double>(), rows);
    world.stop_all();
  }
  print_rows(rows);
  if (!std::getenv("NL_BENCH_KEEP")) fs::remove_all(root);
}

void grown_world(const GrownWorld& g) {
  const fs::path root = make_temp_dir();
  std::vector<Row> rows;
  {
    EtcdCluster etcd(root);
    if (!etcd.healthy()) throw std::runtime_error("etcd did not come up");
    World world(root, kPassword, 0);
    world.set_keepers({world.make_keeper_key("k1"), world.make_keeper_key("k2")});
    for (const char* k : {"k1", "k2"}) {
      world.make_identity(k);
      if (!world.start_keeper(k, etcd.endpoints())) throw std::runtime_error(world.error);
    }
    world.make_identity("p");
    if (!world.start_node("p")) throw std::runtime_error(world.error);
    NodeProcess& player = world.node("p");
    std::string offer_id;
    int claim_difficulty = 0;
    eventually([&] {
      const Json listed = world.keeper("k1").result("list_sponsorship_offers");
      for (const Json& o : listed["offers"]) {
        if (o["sponsor_pubkey"] != GAME_SPONSOR) continue;
        offer_id = o["offer_id"].get<std::string>();
        claim_difficulty = o["requirements"]["min_pow_difficulty"].get<int>();
      }
      return !offer_id.empty();
    });
    if (offer_id.empty()) throw std::runtime_error("the game sponsor's offer is not listed");
    // A player sponsored while the world is young, who comes back to it when it is grown.
    world.make_identity("newcomer");
    if (!world.start_node("newcomer")) throw std::runtime_error(world.error);
    sponsor_node(world.node("newcomer"), offer_id, claim_difficulty);
    world.nodes().erase("newcomer");

    std::vector<ClientKey> keys(g.claims);
    for (ClientKey& k : keys) k = ClientKey::generate();
    std::vector<std::string> claim_ids(g.claims);
    std::atomic<long> accepted{0}, refused{0}, busy{0};
    std::atomic<std::int64_t> last_stamp{0};
    // Authoring times in ms, distinct across the world: no two moves of an author share a text.
    const auto stamp = [&] {
      std::int64_t next = now_millis();
      std::int64_t seen = last_stamp.load();
      while (!last_stamp.compare_exchange_weak(seen, std::max(next, seen + 1))) {
      }
      return std::max(next, seen + 1);
    };
    // Submits one action, again while its author's sponsorship is still to be approved or the
    // block that holds it is late; gives the result or null.
    const auto submit = [&](const char* method, const Json& params) -> Json {
      for (int attempt = 0; attempt < 100; ++attempt) {
        NodeProcess& k = world.keeper(attempt % 2 ? "k1" : "k2");
        Json r;
        try {
          r = k.call(method, params);
        } catch (const std::exception& e) {
          // A keeper's gate turns a crowd of one address's calls away now and then: asked again.
          if (busy++ < 5) std::fprintf(stderr, "%s: %s; asking again\n", method, e.what());
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        if (r.contains("result")) {
          ++accepted;
          return r["result"];
        }
        const int code = r["error"].value("code", 0);
        if (code != -32004 && code != -32009) {
          if (refused++ < 5) std::fprintf(stderr, "%s refused: %s\n", method, r.dump().c_str());
          return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ++refused;
      return nullptr;
    };
    const auto parallel = [&](std::size_t count, const std::function<void(std::size_t)>& task) {
      std::atomic<std::size_t> next{0};
      std::vector<std::thread> pool;
      for (int t = 0; t < kSubmitters; ++t) {
        pool.emplace_back([&] {
          for (std::size_t i = next++; i < count; i = next++) task(i);
        });
      }
      for (auto& t : pool) t.join();
    };
    const auto progress = [&](const char* phase, Clock::time_point since) {
      std::fprintf(stderr, "%s: %ld accepted, %ld refused, %.0f s\n", phase, accepted.load(),
                   refused.load(), ms_since(since) / 1000.0);
    };
    const auto built_at = Clock::now();
    parallel(g.claims, [&](std::size_t i) {
      submit("claim_sponsorship_offer", claim_params(keys[i], offer_id, claim_difficulty));
    });
    progress("sponsorship claims", built_at);
    parallel(g.claims, [&](std::size_t i) {
      int x = kClaimSpacing * static_cast<int>(i % kClaimGridColumns);
      int y = kClaimSpacing * static_cast<int>(i / kClaimGridColumns);
      if (i > 0 && i % kCrowdedEvery == 0) x -= kClaimSpacing - 1;  // next to claim i - 1
      const std::string name = "Year " + std::to_string(i);
      const Json r =
          submit("submit_post", post_params(keys[i], kSpace, name, claim_body(name, x, y)));
      if (!r.is_null()) claim_ids[i] = r["content_id"].get<std::string>();
    });
    progress("claim posts", built_at);
    if (claim_ids[0].empty()) throw std::runtime_error("the first claim was refused");
    if (g.history > 0) {
      submit("submit_reply",
             reply_params(keys[0], claim_ids[0], "build farm #" + std::to_string(stamp()) + "~"));
    }
    // Moves in rounds across the players, the history's heartbeats spread among them.
    const std::size_t movers = std::min(g.players, g.claims);
    const std::size_t base = 2 * g.claims + (g.history > 0 ? 1 : 0);
    const std::size_t history_left = g.history > 0 ? g.history - 1 : 0;
    const std::size_t moves = g.actions > base + history_left ? g.actions - base - history_left : 0;
    const std::size_t total = moves + history_left;
    static const char* const kMoves[] = {"heartbeat",  "heartbeat", "harvest", "heartbeat",
                                         "build farm", "heartbeat", "tend 0",  "build storehouse"};
    std::atomic<std::size_t> history_done{0}, move_done{0};
    // Moves taken after the stage's end are left for the next stage, from the first of them on:
    // each thread takes its moves in increasing order, so all those after it are left too.
    Clock::time_point stage_end = Clock::time_point::max();
    std::atomic<std::size_t> resume_from{total};
    const auto move = [&](std::size_t i) {
      if (Clock::now() >= stage_end) {
        std::size_t seen = resume_from.load();
        while (i < seen && !resume_from.compare_exchange_weak(seen, i)) {
        }
        return;
      }
      const bool history =
          total > 0 && (i * history_left) / total != ((i + 1) * history_left) / total;
      if (history) {
        ++history_done;
        submit("submit_reply",
               reply_params(keys[0], claim_ids[0], "heartbeat #" + std::to_string(stamp()) + "~"));
        return;
      }
      const std::size_t m = move_done++;
      const std::size_t who = 1 + m % std::max<std::size_t>(1, movers - 1);
      if (claim_ids[who].empty()) return;
      const std::string text = kMoves[(m / movers) % std::size(kMoves)];
      submit("submit_reply",
             reply_params(keys[who], claim_ids[who], text + " #" + std::to_string(stamp()) + "~"));
      if ((m + 1) % 20000 == 0) progress("moves", built_at);
    };
    const auto moves_at = Clock::now();
    const std::size_t stages = std::max<std::size_t>(1, g.stages);
    // The world's height once the player node holds every block the keepers have made.
    const auto settled_height = [&] {
      const std::int64_t h = world.keeper("k1").result("get_info")["height"].get<std::int64_t>();
      if (!eventually([&] { return player.result("get_info")["height"].get<std::int64_t>() >= h; },
                      std::chrono::minutes(5))) {
        throw std::runtime_error("the player node did not reach the head");
      }
      return h;
    };
    std::size_t from = 0;
    for (std::size_t stage = 1; stage <= stages; ++stage) {
      const std::size_t until = total * stage / stages;
      stage_end = g.minutes > 0 ? moves_at + std::chrono::milliseconds(static_cast<std::int64_t>(
                                                 g.minutes * 60'000 * stage / stages))
                                : Clock::time_point::max();
      resume_from = until;
      std::atomic<std::size_t> next{from};
      std::vector<std::thread> pool;
      for (int t = 0; t < kSubmitters; ++t) {
        pool.emplace_back([&] {
          for (std::size_t i = next++; i < until; i = next++) move(i);
        });
      }
      for (auto& t : pool) t.join();
      from = resume_from.load();
      if (stage == stages) break;
      progress("stage built", built_at);
      const std::int64_t h = settled_height();
      const std::string label = "stage " + std::to_string(stage) + " of " + std::to_string(stages) +
                                ": " + format("%.0f items", static_cast<double>(accepted.load())) +
                                " in " + std::to_string(h) + " blocks";
      rows.push_back({label, format("built in %.0f s", ms_since(built_at) / 1000.0), "", "", ""});
      for (int run = 0; run < kStageCatchUps; ++run) {
        fresh_catch_up(world, {}, h, static_cast<double>(accepted.load()), rows);
      }
    }
    progress("world built", built_at);
    const double build_s = ms_since(built_at) / 1000.0;
    const std::int64_t height = settled_height();
    rows.push_back({"world built: items accepted (refused) in blocks",
                    format("%.0f (%.0f)", static_cast<double>(accepted.load()),
                           static_cast<double>(refused.load())) +
                        " in " + std::to_string(height) + " blocks",
                    "", "", ""});
    rows.push_back({"building it through the keepers",
                    format("%.0f s (%.0f items/s)", build_s, accepted.load() / build_s), "", "",
                    ""});

    for (int run = 0; run < (stages > 1 ? kStageCatchUps : 1); ++run) {
      fresh_catch_up(world, {}, height, static_cast<double>(accepted.load()), rows);
    }

    if (!g.hold_file.empty()) {
      const Json where = {
          {"peer", "127.0.0.1:" + std::to_string(world.keeper_port("k1"))},
          {"rpc", "http://127.0.0.1:" + std::to_string(player.rpc_port())},
          {"cookie", player.cookie()},
          {"history_claim", claim_ids[0]},
          {"keepers_file", world.keepers_file().string()},
          {"approve_delay_ms", 0},
          {"height", height},
          {"items", accepted.load()},
          {"newcomer", {{"base", world.base("newcomer").string()}, {"password", kPassword}}}};
      std::ofstream(g.hold_file + ".tmp") << where.dump();
      fs::rename(g.hold_file + ".tmp", g.hold_file);
      std::fprintf(stderr, "holding the world until %s is removed\n", g.hold_file.c_str());
      constexpr auto kMostHeld = std::chrono::hours(2);
      const auto held = Clock::now();
      while (fs::exists(g.hold_file) && Clock::now() - held < kMostHeld) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
    world.stop_all();
  }
  print_rows(rows);
  if (!std::getenv("NL_BENCH_KEEP")) fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t actions = 2000;
  std::size_t idle_players = 0;
  bool shared_address = false;
  long window = 20;
  int serving_percent = 0;
  GrownWorld grown;
  bool grow = false;
  std::string held_file;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--shared-address") == 0) shared_address = true;
    if (i + 1 >= argc) continue;
    if (std::strcmp(argv[i], "--actions") == 0) actions = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle-players") == 0) idle_players = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--window") == 0) window = std::stol(argv[i + 1]);
    if (std::strcmp(argv[i], "--grown") == 0) {
      grow = true;
      grown.actions = std::stoul(argv[i + 1]);
    }
    if (std::strcmp(argv[i], "--claims") == 0) grown.claims = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--players") == 0) grown.players = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--history") == 0) grown.history = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--stages") == 0) grown.stages = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--minutes") == 0) grown.minutes = std::stod(argv[i + 1]);
    if (std::strcmp(argv[i], "--hold") == 0) grown.hold_file = argv[i + 1];
    if (std::strcmp(argv[i], "--catch-up") == 0) held_file = argv[i + 1];
    if (std::strcmp(argv[i], "--serving") == 0) serving_percent = std::stoi(argv[i + 1]);
  }
  if (sodium_init() < 0) return 1;
  // Every process started inherits the limit: a keeper of a thousand players holds more
  // connections than the usual 1,024 descriptors.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (idle_players > 0) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    idle_world(idle_players, shared_address, std::chrono::seconds(window), serving_percent);
    return 0;
  }
  if (!held_file.empty()) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    catch_up_held(held_file);
    return 0;
  }
  if (grow) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    grown_world(grown);
    return 0;
  }
  const fs::path root = make_temp_dir();
  std::vector<Row> rows;
  {
    EtcdCluster etcd(root);
    if (!etcd.healthy()) throw std::runtime_error("etcd did not come up");
    World world(root, kPassword, 0);
    world.set_keepers({world.make_keeper_key("k1"), world.make_keeper_key("k2")});
    for (const char* k : {"k1", "k2"}) {
      world.make_identity(k);
      if (!world.start_keeper(k, etcd.endpoints())) throw std::runtime_error(world.error);
    }
    for (const char* n : {"a", "b", "c"}) {
      world.make_identity(n);
      if (!world.start_node(n, std::string(n) == "c" ? std::vector<std::string>{"--serve-peers"}
                                                     : std::vector<std::string>{})) {
        throw std::runtime_error(world.error);
      }
    }
    NodeProcess& a = world.node("a");
    NodeProcess& c = world.node("c");

    // One author per thread: the keepers queue at most 16 items of one author.
    constexpr int kAuthors = 8;
    std::vector<ClientKey> keys;
    std::vector<std::string> claims;
    for (int i = 0; i < kAuthors; ++i) {
      keys.push_back(ClientKey::generate());
      sponsor(a, keys.back());
      claims.push_back(
          a.result("submit_post", post_params(keys.back(), kSpace, "Bench " + std::to_string(i),
                                              claim_body("Bench", 3 * i, 0)))["content_id"]);
    }

    // Submit on A, visible on C.
    std::atomic<int> serial{0};
    const std::vector<Json> probes = mine_many(60, [&] {
      return reply_params(
          keys[0], claims[0],
          "heartbeat #" + std::to_string(now_millis()) + "." + std::to_string(serial++) + "~");
    });
    std::vector<double> answered, visible;
    for (const Json& p : probes) {
      const auto t0 = Clock::now();
      const Json r = a.call("submit_reply", p);
      if (!r.contains("result")) continue;
      answered.push_back(ms_since(t0));
      const Json id = {{"content_id", r["result"]["content_id"]}};
      eventually([&] { return c.call("get_content", id).contains("result"); },
                 std::chrono::seconds(10));
      visible.push_back(ms_since(t0));
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f / %.0f ms", percentile(answered, 0.5),
                  percentile(answered, 0.95));
    rows.push_back({"submit on A answered (p50 / p95)", buf, "", "", ""});
    std::snprintf(buf, sizeof buf, "%.0f / %.0f ms", percentile(visible, 0.5),
                  percentile(visible, 0.95));
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", percentile(visible, 0.95) / 2000.0);
    rows.push_back(
        {"submit on A to visible on C (p50 / p95)", buf, "2000 ms", ratio, "p95 <= 2 s"});

    // Throughput: every author submits its share from its own thread, on A and B in turn.
    std::vector<std::vector<Json>> work(kAuthors);
    for (int i = 0; i < kAuthors; ++i) {
      work[i] = mine_many(actions / kAuthors, [&, i] {
        return reply_params(
            keys[i], claims[i],
            "harvest #" + std::to_string(now_millis()) + "." + std::to_string(serial++) + "~");
      });
    }
    std::atomic<int> ok{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kAuthors; ++i) {
      threads.emplace_back([&, i] {
        // Straight to the keepers' own RPC: a player node's relays share one address on
        // loopback, and the keepers hear 20 items a second from an address.
        NodeProcess& n = world.keeper(i % 2 ? "k1" : "k2");
        for (const Json& p : work[i]) {
          if (n.call("submit_reply", p).contains("result")) ++ok;
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = ms_since(t0) / 1000.0;
    std::snprintf(buf, sizeof buf, "%.0f /s (%d in %.1f s)", ok / seconds, ok.load(), seconds);
    rows.push_back({"actions through the network (8 authors on the 2 keepers)", buf, "", "", ""});

    // A fresh node catches up from a keeper: all cores or one, with or without skipping proofs
    // of work deep below the head.
    const std::int64_t height = a.result("get_info")["height"].get<std::int64_t>();
    std::fprintf(stderr, "throughput: %d accepted in %.1f s; chain at height %lld\n", ok.load(),
                 seconds, static_cast<long long>(height));
    double full_two = 0, full_one = 0, vouched_rate = 0, full_rate = 0;
    struct Run {
      const char* name;
      bool one_core;
      bool verify_all;
    };
    for (const Run run : {Run{"d1", false, true}, Run{"d2", true, true}, Run{"d3", false, false}}) {
      world.make_identity(run.name);
      std::vector<std::string> extra;
      if (run.verify_all) extra.push_back("--verify-all-work");
      if (!world.start_node(run.name, extra)) throw std::runtime_error(world.error);
      NodeProcess& d = world.node(run.name);
      if (run.one_core) {
        // Pinned after start: the catch-up has barely begun when the node's port is up.
        const std::string pin = "taskset -a -p -c 0 " + std::to_string(d.pid()) + " > /dev/null";
        if (std::system(pin.c_str()) != 0) throw std::runtime_error("taskset failed");
      }
      // Timed from here, the blocks still to come: the node's start (unlocking its identity) is
      // not catching up.
      const auto start = Clock::now();
      const std::int64_t from = d.result("get_info")["height"].get<std::int64_t>();
      eventually([&] { return d.result("get_info")["height"].get<std::int64_t>() >= height; },
                 std::chrono::minutes(30));
      const double s = ms_since(start) / 1000.0;
      std::fprintf(stderr, "%s caught up blocks %lld..%lld in %.2f s\n", run.name,
                   static_cast<long long>(from), static_cast<long long>(height), s);
      const double share = static_cast<double>(height - from) / static_cast<double>(height);
      const double rate = static_cast<double>(ok.load() + 60) * share / s;
      if (run.verify_all && !run.one_core) {
        full_two = s;
        full_rate = rate;
      }
      if (run.verify_all && run.one_core) full_one = s;
      if (!run.verify_all) vouched_rate = rate;
      std::snprintf(buf, sizeof buf, "%.1f s (%.0f actions/s)", s, rate);
      rows.push_back({std::string("catch-up of ") + std::to_string(height) + " blocks, " +
                          (run.one_core ? "one core" : "two cores") +
                          (run.verify_all ? ", every proof of work"
                                          : ", work vouched for by a keeper's checkpoint"),
                      buf, "", "", ""});
      world.nodes().erase(run.name);
    }
    world.stop_all();

    // What a second core gives Argon2id alone: the ceiling of any verification speed-up here.
    const nl::crypto::Argon2Profile regtest{1024, 1, 1}, mainnet{8192, 1, 2};
    const double reg1 = argon2_rate(regtest, 1), reg2 = argon2_rate(regtest, 2);
    const double main1 = argon2_rate(mainnet, 1), main2 = argon2_rate(mainnet, 2);
    const double speedup = full_one / full_two;
    rows.push_back({"catch-up speed-up, two cores over one (every proof of work)",
                    format("%.2fx", speedup), format("%.2fx Argon2id alone", reg2 / reg1),
                    format("%.2f", speedup / (reg2 / reg1)), ">= 1.8x"});
    rows.push_back({"Argon2id, regtest profile: one at a time / two at once",
                    format("%.0f / %.0f /s", reg1, reg2), "", "", ""});
    rows.push_back({"Argon2id, mainnet profile (2 lanes): one at a time / two at once",
                    format("%.0f / %.0f /s", main1, main2), "", "", ""});
    // Projections: the measured per-action rates, and for mainnet the Argon2id rate on top of
    // the cost of an action without its work.
    rows.push_back({"100,000 regtest actions, every proof / checkpoint (projected)",
                    format("%.0f s / %.0f s", 100000 / full_rate, 100000 / vouched_rate), "", "",
                    ""});
    const double main_full = 10000 / main2 + 10000 / vouched_rate;
    rows.push_back({"10,000 mainnet actions, every proof / checkpoint (projected)",
                    format("%.0f s / %.0f s", main_full, 10000 / vouched_rate), "", "", ""});
  }
  std::printf("\n| figure | ours | reference | ratio | goal |\n|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.ours.c_str(),
                r.reference.c_str(), r.ratio.c_str(), r.goal.c_str());
  }
  if (!std::getenv("NL_BENCH_KEEP")) fs::remove_all(root);
  return 0;
}
