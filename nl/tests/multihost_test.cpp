// One world on hosts of its own: three etcd members, two keepers and three players, each in a
// network namespace with its own address, linked through vde switches. Players post without
// pause while the test breaks one thing at a time (a partition, a slow link, lost packets, a
// skewed clock, a killed keeper), checks the break is real, heals it, and judges the world:
// nothing acknowledged lost, one block per height on every node, and how long players waited.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "chain/block.hpp"
#include "chain/genesis.hpp"
#include "client_support.hpp"
#include "crypto/crypto.hpp"
#include "netns_support.hpp"
#include "util/bytes.hpp"
#include "world_support.hpp"

namespace {

using namespace nltest;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using std::chrono::milliseconds;

const std::string kSpace = SKARROW_SPACE;
const std::string kPassword = "0123456789abcdef0123456789abcdef";
// Also passed to genesis::make in judge(), so the world, the key prefix asked of the keeper and
// the rebuilt genesis have to use this one value.
constexpr std::int64_t kApproveDelayMs = 200;
// Each host has its own ports: the same numbers everywhere.
constexpr std::uint16_t kPeerPort = 9100;  // JSON-RPC on the next port, on the host's loopback
constexpr std::uint16_t kEtcdClientPort = 2379;
constexpr std::uint16_t kEtcdPeerPort = 2380;
// How long each fault lasts unless NL_MULTIHOST_FAULT_SECONDS says otherwise (longer runs).
constexpr int kFaultSeconds = 15;
// How long a node may take to announce its JSON-RPC port.
constexpr auto kStart = std::chrono::seconds(10);
// How long run_fault() waits for all players to be answered again, and judge() for the nodes to
// agree on a height. The pass mark for recovery is the much lower kMaxRecoverySeconds, so a slow
// recovery is still measured and reported.
constexpr auto kRecoveryLimit = std::chrono::seconds(30);
constexpr auto kSettleLimit = std::chrono::seconds(30);
// A world is settled when every player had an acknowledgement this recently.
constexpr auto kSettled = std::chrono::seconds(3);
constexpr auto kRpcTimeout = std::chrono::seconds(10);
// Caps a player at about ten posts a second. sponsor_players() works out the number of keys from
// it.
constexpr auto kSubmitPause = milliseconds(100);
// Well below the 1,440 items a keeper takes from one author in a day.
constexpr int kPostsPerKey = 1000;
// A connect that takes longer counts as unreachable, so this has to stay well above the slowest
// delayed answer, about 250 ms.
constexpr auto kProbeLimit = milliseconds(1000);
// Delay is checked by connects to the slowed host: the answer leaves through its wire.
constexpr const char* kDelay = "200+50";
// Just under the 150 ms that 200 ± 50 ms gives at the least.
constexpr double kDelayedConnectMs = 140;
constexpr int kDelayProbes = 5;
constexpr int kLossPercent = 20;
constexpr int kLossProbes = 30;
// Shorter than TCP's usual first retransmission after a second, so a single dropped packet makes a
// probe fail instead of only slowing it.
constexpr auto kLossProbeLimit = milliseconds(300);
constexpr int kSkewMinutes = 5;
// Room for the time the get_info call takes and small differences between clocks, yet a tenth of
// the five-minute skew.
constexpr std::int64_t kSkewSlackMs = 30'000;
// A keeper that can lead takes a lead given up within this.
constexpr auto kTakeOver = std::chrono::seconds(10);
// What the world does today, with room: the goal is a gap of at most 5 s and a recovery of 2 s.
constexpr double kMaxGapSeconds = 12;
constexpr double kMaxRecoverySeconds = 6;

double seconds(Clock::duration d) {
  return Seconds(d).count();
}

// A process on one host, restartable with the same command line.
class HostProcess {
 public:
  // Only stores the command line; nothing runs until start().
  HostProcess(std::string ns, std::vector<std::string> argv, fs::path log)
      : ns_(std::move(ns)), argv_(std::move(argv)), log_(std::move(log)) {}
  // Kills whatever still runs, so a test that ends early leaves no process behind. Copying is
  // disabled because two owners of one process id would both signal and wait for it.
  ~HostProcess() { stop(SIGKILL); }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // `env` ("NAME=value") is set for this start only.
  void start(const std::vector<std::string>& env = {}) {
    // env sets the variables and then replaces itself with the program, so pid_ is the program's
    // own and signals reach it directly.
    std::vector<std::string> argv{"/usr/bin/env", "NAUTILINE_PASSWORD=" + kPassword};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), argv_.begin(), argv_.end());
    // Shared by all processes, so a restarted one writes to new log files and those of its earlier
    // run remain readable.
    static std::atomic<int> starts{0};
    const std::string log = log_.string() + "." + std::to_string(++starts);
    // Spawned from inside the namespace, because a child inherits the network namespace it is
    // started in.
    pid_ =
        netns::in_namespace(ns_, [&] { return spawn_program(argv, log + ".out", log + ".err"); });
  }
  // The exit code, or 128 + the signal.
  int stop(int signal_number) {
    // Stopping a process that is not running does nothing, so the destructor may follow an
    // explicit stop().
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal_number);
    const int code = wait_exit(pid_);
    // Forgotten once it has been waited for, since the system may give the same id to another
    // process.
    pid_ = -1;
    return code;
  }
  bool running() const { return pid_ > 0; }

 private:
  std::string ns_;
  std::vector<std::string> argv_;
  fs::path log_;
  pid_t pid_ = -1;
};

// An nl keeper or player node on its host, spoken to over JSON-RPC from inside the host.
class NlHost {
 public:
  // The parameters are moved into members of the same name first, so the process is built from
  // this->ns and this->name. That works because those members are declared before process_, and
  // members are initialized in declaration order.
  NlHost(std::string name, std::string ns, std::string address, const fs::path& base,
         std::vector<std::string> args)
      : name(std::move(name)),
        ns(std::move(ns)),
        address(std::move(address)),
        data_dir_(base.parent_path() / (base.filename().string() + "-regtest")),
        process_(this->ns, std::move(args), base.parent_path() / (this->name + "-nl")) {}

  // Starts and waits until the JSON-RPC port is announced; false when it is not in time.
  bool start(const std::vector<std::string>& env = {}) {
    std::error_code ec;
    // After a kill these files may remain from the previous run. Left in place, they would end the
    // wait below at once, with an old cookie.
    fs::remove(data_dir_ / ".rpc_addr", ec);
    fs::remove(data_dir_ / ".cookie", ec);
    process_.start(env);
    const bool up = eventually(
        [&] { return fs::exists(data_dir_ / ".rpc_addr") && fs::exists(data_dir_ / ".cookie"); },
        kStart);
    if (up) {
      std::ifstream in(data_dir_ / ".cookie");
      std::getline(in, cookie_);
    }
    return up;
  }
  int stop(int signal_number) { return process_.stop(signal_number); }

  // The reply envelope; an "error" member also when the node did not answer.
  Json call(const std::string& method, const Json& params = Json::object(),
            milliseconds timeout = kRpcTimeout) {
    const std::string cookie = cookie_;
    // The JSON-RPC port listens on the host's own loopback, so the connection has to be opened
    // inside that host's namespace.
    return netns::in_namespace(ns, [&] {
      httplib::Client client("127.0.0.1", kPeerPort + 1);
      client.set_basic_auth("__cookie__", cookie.c_str());
      client.set_connection_timeout(timeout);
      client.set_read_timeout(timeout);
      const Json request = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
      auto res = client.Post("/", request.dump(), "application/json");
      // A missing answer becomes an "error" member, so callers handle a refusal and a timeout in
      // the same way.
      if (!res) {
        return Json{{"error",
                     {{"message", "no answer within " + std::to_string(timeout.count() / 1000) +
                                      " s: " + httplib::to_string(res.error())}}}};
      }
      // Parsed without exceptions; a reply that is not JSON is reported by its HTTP status.
      Json reply = Json::parse(res->body, nullptr, false);
      if (reply.is_discarded()) {
        return Json{{"error", {{"message", "HTTP " + std::to_string(res->status)}}}};
      }
      return reply;
    });
  }
  Json result(const std::string& method, const Json& params = Json::object()) {
    Json reply = call(method, params);
    if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
    return reply["result"];
  }

  // Every block it serves to peers, from height 1.
  std::vector<std::string> blocks(const std::string& genesis) {
    // Reads page after page, asking for the height after the last block received: with 250 blocks
    // in hand it asks from 251. An empty page ends the loop, and the page limit ends it if a node
    // keeps sending blocks.
    return netns::in_namespace(ns, [&] {
      std::vector<std::string> out;
      constexpr int kMaxPages = 100000;
      for (int page = 0; page < kMaxPages; ++page) {
        httplib::Client c(address, kPeerPort);
        c.set_read_timeout(std::chrono::seconds(10));
        auto res = c.Get("/peer/v1/blocks?from=" + std::to_string(out.size() + 1),
                         {{"Nautiline-Genesis", genesis}});
        // Throws rather than returning what it has, since a shortened chain would make posts look
        // lost in judge().
        if (!res || res->status != 200) throw std::runtime_error(name + " served no blocks");
        const Json list = Json::parse(res->body);
        if (list.empty()) break;
        for (const Json& b : list) out.push_back(b.dump());
      }
      return out;
    });
  }

  const std::string name, ns, address;

 private:
  fs::path data_dir_;
  HostProcess process_;
  std::string cookie_;
};

// One acknowledged post, with the time just before the call and just after the reply. The stream's
// threads add these, and settled(), run_fault() and judge() work from them.
struct Ack {
  std::string player, content_id;
  Clock::time_point sent, acked;
};

// One row of the table.
struct Row {
  std::string fault;
  Clock::time_point start, heal;
  std::optional<double> recovery;  // nothing: not every player was answered in time
  std::string note;
  std::int64_t height = 0;  // the chain's height as the row began
  int acknowledged = 0, lost = 0, forks = 0;
  double slowest = 0;     // the longest a post waited for its acknowledgement
  double gap = 0;         // the longest without any player's post acknowledged
  double player_gap = 0;  // the longest one player waited
};

std::string base64_of(const std::string& text) {
  // The length libsodium gives includes the closing zero byte, which the resize below cuts off
  // again.
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
std::string text_of_base64(const std::string& b64) {
  // Decoded text is shorter than its base64 form, so a buffer of the input's size is enough; it is
  // then cut to the decoded size. Malformed input gives an empty string.
  std::string out(b64.size(), '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(),
                        b64.size(), nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(size);
  return out;
}

// The world under test: its hosts and processes, the stream of posts and the rows of the result
// table. One thread per player sends posts while the test's own thread breaks and heals things.
// The two sides share acks_ and refusals_ under mutex_, and the stopping_ flag.
class MultiHostWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown still runs after a skip, when root_ is empty and no hosts exist, which is why it
    // checks root_ before removing files.
    if (const auto why = netns::unavailable()) GTEST_SKIP() << "no hosts of its own: " << *why;
    ASSERT_GE(sodium_init(), 0);
    nl::crypto::init();
    if (const char* s = std::getenv("NL_MULTIHOST_FAULT_SECONDS")) fault_length_ = std::atoi(s);
    root_ = fs::temp_directory_path() / ("skmh" + std::to_string(::getpid()));
    hosts_.emplace(root_);
    world_.emplace(root_, kPassword, kApproveDelayMs);
  }
  void TearDown() override {
    // The order matters: the stream's threads call into the players, so they are joined before the
    // players are destroyed, and the processes are gone before the hosts they run on.
    stop_stream();
    players_.clear();
    keepers_.clear();
    members_.clear();
    hosts_.reset();
    // NL_MULTIHOST_KEEP=1 keeps the processes' logs to read after a failure.
    std::error_code ec;
    if (std::getenv("NL_MULTIHOST_KEEP") != nullptr) {
      std::printf("kept %s\n", root_.c_str());
    } else if (!root_.empty()) {
      fs::remove_all(root_, ec);
    }
  }

  void start_etcd() {
    std::string cluster;
    // All hosts are added before a member starts, because each member's command line lists the
    // peer addresses of the whole cluster.
    for (const char* m : {"e1", "e2", "e3"}) {
      hosts_->add(m);
      cluster += (cluster.empty() ? "" : ",") + std::string(m) + "=http://" + hosts_->address(m) +
                 ":" + std::to_string(kEtcdPeerPort);
      etcd_endpoints_ += (etcd_endpoints_.empty() ? "" : ",") + std::string("http://") +
                         hosts_->address(m) + ":" + std::to_string(kEtcdClientPort);
    }
    for (const char* m : {"e1", "e2", "e3"}) {
      const std::string a = hosts_->address(m);
      const std::string client = "http://" + a + ":" + std::to_string(kEtcdClientPort);
      const std::string peer = "http://" + a + ":" + std::to_string(kEtcdPeerPort);
      // The members' settings of the keeper package's unit: links on one continent.
      auto p = std::make_unique<HostProcess>(
          hosts_->ns(m),
          std::vector<std::string>{netns::find_program("etcd").string(),
                                   "--name",
                                   m,
                                   "--data-dir",
                                   (root_ / m).string(),
                                   "--listen-client-urls",
                                   client,
                                   "--advertise-client-urls",
                                   client,
                                   "--listen-peer-urls",
                                   peer,
                                   "--initial-advertise-peer-urls",
                                   peer,
                                   "--initial-cluster",
                                   cluster,
                                   "--initial-cluster-state",
                                   "new",
                                   "--pre-vote",
                                   "--heartbeat-interval",
                                   "150",
                                   "--election-timeout",
                                   "1500",
                                   "--auto-compaction-mode",
                                   "revision",
                                   "--auto-compaction-retention",
                                   "1000"},
          root_ / (std::string(m) + "-etcd"));
      // A single member cannot elect a leader, so the wait for one comes after all three have been
      // started.
      p->start();
      members_[m] = std::move(p);
    }
    ASSERT_TRUE(eventually([&] { return etcd_leader().has_value(); }, std::chrono::seconds(30)))
        << "etcd elected no leader";
  }

  void start_keepers() {
    // Both keepers' keys are made and written to the keepers file before either starts, since the
    // genesis is built from that file and the two have to agree on it.
    std::vector<std::string> keys;
    for (const char* k : {"k1", "k2"}) {
      const std::string key = world_->make_keeper_key(k);
      // The lead in etcd names its holder by this key, and leading_keeper() uses the map to get
      // back to the keeper's name.
      keeper_names_[key] = k;
      keys.push_back(key);
      world_->make_identity(k);
    }
    world_->set_keepers(keys);
    // The prefix is asked of the nl binary with the world's own settings, so the test watches the
    // same leader key as the keepers. The first line of the output is the prefix.
    const RunResult prefix =
        run_nl({"--regtest", "keeper", "prefix", "--keepers", world_->keepers_file().string(),
                "--sponsor-approve-delay-ms", std::to_string(kApproveDelayMs)},
               std::nullopt);
    ASSERT_EQ(prefix.exit_code, 0) << prefix.err;
    leader_key_ = prefix.out.substr(0, prefix.out.find('\n')) + "leader";
    for (const char* k : {"k1", "k2"}) {
      hosts_->add(k);
      std::vector<std::string> args{nl_binary().string(),
                                    "--regtest",
                                    "keeper",
                                    "start",
                                    "--data-dir",
                                    world_->base(k).string(),
                                    "--listen",
                                    hosts_->address(k) + ":" + std::to_string(kPeerPort),
                                    "--etcd",
                                    etcd_endpoints_};
      for (const std::string& a : world_->world_args()) args.push_back(a);
      keepers_[k] =
          std::make_unique<NlHost>(k, hosts_->ns(k), hosts_->address(k), world_->base(k), args);
      ASSERT_TRUE(keepers_[k]->start()) << k << " did not start";
    }
  }

  void start_players() {
    for (const char* p : {"p1", "p2", "p3"}) {
      hosts_->add(p);
      world_->make_identity(p);
      std::vector<std::string> args{nl_binary().string(),
                                    "--regtest",
                                    "node",
                                    "start",
                                    "--data-dir",
                                    world_->base(p).string(),
                                    "--listen",
                                    hosts_->address(p) + ":" + std::to_string(kPeerPort),
                                    "--serve-peers"};
      // Connected to both keepers, so a player still has one to turn to while the other is cut off
      // or stopped.
      for (const char* k : {"k1", "k2"}) {
        args.push_back("--connect");
        args.push_back(hosts_->address(k) + ":" + std::to_string(kPeerPort));
      }
      for (const std::string& a : world_->world_args()) args.push_back(a);
      players_[p] =
          std::make_unique<NlHost>(p, hosts_->ns(p), hosts_->address(p), world_->base(p), args);
      ASSERT_TRUE(players_[p]->start()) << p << " did not start";
    }
  }

  // Enough keys for each player that none reaches a keeper's daily quota of items, each with
  // the game sponsor's offer approved.
  void sponsor_players() {
    // The number of rows run_faults() produces, the undisturbed one included. A fault added there
    // has to be counted here, or the keys may run short.
    constexpr int kRows = 9;
    constexpr auto kRowOverhead = std::chrono::seconds(5);  // settling, probes, recovery
    // With 15-second faults this is 9 × 20 s at one post every 0.1 s, or 1,800 posts at most.
    // Divided by 1,000 posts a key, plus one, that makes two keys for each player.
    const double most_posts =
        kRows * seconds(std::chrono::seconds(fault_length_) + kRowOverhead) / seconds(kSubmitPause);
    const int per_player = 1 + static_cast<int>(most_posts / kPostsPerKey);
    std::vector<std::pair<NlHost*, ClientKey>> claimed;
    for (auto& [name, player] : players_) {
      Json offer;
      ASSERT_TRUE(eventually(
          [&] {
            // A call that fails has no offers, so the loop runs over nothing, the offer stays null
            // and the wait tries again.
            const Json offers = player->call("list_sponsorship_offers");
            for (const Json& o : offers.value("result", Json::object()).value("offers", Json())) {
              if (o["sponsor_pubkey"] == GAME_SPONSOR) offer = o;
            }
            return !offer.is_null();
          },
          kSettleLimit))
          << name << " never saw the sponsor's offer";
      // All claims are sent before any approval is awaited, so the approvals can overlap instead
      // of adding up key by key.
      for (int i = 0; i < per_player; ++i) {
        const ClientKey key = ClientKey::generate();
        const Json claim =
            player->call("claim_sponsorship_offer",
                         claim_params(key, offer["offer_id"].get<std::string>(),
                                      offer["requirements"]["min_pow_difficulty"].get<int>()));
        ASSERT_TRUE(claim.contains("result")) << name << ": " << claim.dump();
        claimed.emplace_back(player.get(), key);
      }
    }
    for (const auto& [player, key] : claimed) {
      ASSERT_TRUE(eventually(
          [&] {
            const Json s = player->call("get_sponsorship_status", {{"identity", key.pk_hex()}});
            return s.value("result", Json::object()).value("has_sponsorship", false);
          },
          kSettleLimit))
          << player->name << ": no block approved the claim";
      // Only keys whose sponsorship has been seen go into the stream, so its posts are not turned
      // away for want of one.
      keys_[player->name].push_back(key);
    }
  }

  // Every player posts, one post after another, until stopped.
  void start_stream() {
    // Each player has a thread of its own that sends a post only after the last was answered. A
    // player left waiting therefore shows up as a gap between acknowledgements, not as a pile of
    // open requests.
    for (auto& [name, player] : players_) {
      NlHost* p = player.get();
      const std::vector<ClientKey> keys = keys_.at(name);
      submitters_.emplace_back([this, p, keys] {
        for (std::size_t n = 0; !stopping_; ++n) {
          const std::string title = p->name + " post " + std::to_string(n);
          // Built before the clock is read, so preparing the post does not count as waiting. The
          // keys take turns: with two of them, even posts use the first and odd posts the second.
          const Json params =
              post_params(keys[n % keys.size()], kSpace, title, "a post of the stream");
          const auto sent = Clock::now();
          Json reply;
          try {
            reply = p->call("submit_post", params);
          } catch (const std::exception& e) {
            reply = {{"error", {{"message", e.what()}}}};
          }
          // Read before taking the lock, so waiting for another thread does not lengthen the
          // measured time.
          const auto answered = Clock::now();
          {
            std::lock_guard lock(mutex_);
            if (reply.contains("result")) {
              acks_.push_back({p->name, reply["result"]["content_id"], sent, answered});
            } else {
              // Refusals are expected during a fault. They are counted by message for the printout
              // and do not fail the test by themselves.
              ++refusals_[reply.value("error", Json::object()).value("message", "?")];
            }
          }
          std::this_thread::sleep_for(kSubmitPause);
        }
      });
    }
  }
  void stop_stream() {
    // The test calls this before judging and TearDown calls it again; with submitters_ cleared,
    // the second call has nothing to join. A thread in the middle of a call finishes it first.
    stopping_ = true;
    for (std::thread& t : submitters_) t.join();
    submitters_.clear();
  }
  std::vector<Ack> acks() {
    // Returns a copy, so the callers can go through the list without holding up the stream.
    std::lock_guard lock(mutex_);
    return acks_;
  }

  // The member that leads etcd now, asked of each member on its own host.
  std::optional<std::string> etcd_leader() {
    std::map<std::string, std::string> ids;
    // Members may disagree while an election runs or a member is cut off, so a leader is reported
    // only when all that answer name the same one. A member that does not answer or knows no
    // leader is passed over.
    std::set<std::string> leaders;
    for (const auto& [name, member] : members_) {
      const std::string address = hosts_->address(name);
      const std::optional<Json> status = netns::in_namespace(hosts_->ns(name), [&] {
        httplib::Client c(address, kEtcdClientPort);
        c.set_connection_timeout(milliseconds(500));
        c.set_read_timeout(milliseconds(1000));
        auto res = c.Post("/v3/maintenance/status", "{}", "application/json");
        return res && res->status == 200
                   ? std::optional<Json>(Json::parse(res->body, nullptr, false))
                   : std::nullopt;
      });
      if (!status || status->is_discarded() || !status->contains("leader")) continue;
      ids[name] = (*status)["header"].value("member_id", "");
      leaders.insert((*status).value("leader", ""));
    }
    if (leaders.size() != 1) return std::nullopt;
    // The leader is given by id, so it can be named only if that member answered as well.
    for (const auto& [name, id] : ids) {
      if (id == *leaders.begin()) return name;
    }
    return std::nullopt;
  }

  // The keeper that holds the lead in etcd now.
  std::optional<std::string> leading_keeper() {
    for (const auto& [name, member] : members_) {
      const std::string address = hosts_->address(name);
      // Three outcomes: nothing when this member did not answer, so the next is asked; an empty
      // string when it returned no key; otherwise the holder's public key in hex.
      const std::optional<std::string> holder =
          netns::in_namespace(hosts_->ns(name), [&]() -> std::optional<std::string> {
            httplib::Client c(address, kEtcdClientPort);
            c.set_connection_timeout(milliseconds(500));
            c.set_read_timeout(milliseconds(1500));
            // An etcd range read goes through a majority by default, so a member cut off from the
            // others fails to answer rather than giving an old holder.
            auto res = c.Post("/v3/kv/range", Json({{"key", base64_of(leader_key_)}}).dump(),
                              "application/json");
            if (!res || res->status != 200) return std::nullopt;
            const Json range = Json::parse(res->body, nullptr, false);
            if (range.is_discarded() || !range.contains("kvs")) return std::string();
            return text_of_base64(range["kvs"][0].value("value", ""));
          });
      if (!holder) continue;
      const auto it = keeper_names_.find(*holder);
      // The member's answer stands: an empty or unknown holder means that no keeper leads, and the
      // other members are not asked.
      if (it == keeper_names_.end()) return std::nullopt;
      return it->second;
    }
    return std::nullopt;
  }
  std::string wait_leading_keeper() {
    std::optional<std::string> k;
    eventually([&] { return (k = leading_keeper()).has_value(); }, kSettleLimit);
    if (!k) throw std::runtime_error("no keeper leads");
    return *k;
  }
  std::string wait_etcd_leader() {
    std::optional<std::string> e;
    eventually([&] { return (e = etcd_leader()).has_value(); }, kSettleLimit);
    if (!e) throw std::runtime_error("etcd has no leader");
    return *e;
  }

  // Waits until every player had an acknowledgement in the last kSettled.
  bool settled() {
    return eventually(
        [&] {
          const auto now = Clock::now();
          std::map<std::string, Clock::time_point> last;
          // The acknowledgement times are compared rather than the list's order relied on. A
          // player with none yet is not in the map, which keeps the world unsettled.
          for (const Ack& a : acks()) last[a.player] = std::max(last[a.player], a.acked);
          return std::all_of(players_.begin(), players_.end(), [&](const auto& p) {
            return last.count(p.first) > 0 && now - last[p.first] < kSettled;
          });
        },
        kSettleLimit);
  }

  // A fault: what starts it, what shows it is in effect ("" when it is; else why not), what
  // shows it bit once it is over, and what heals it.
  struct Fault {
    std::function<void()> inject;
    std::function<std::string()> in_effect;
    // May be empty when in_effect has already shown all there is to show.
    std::function<std::string()> bit;
    std::function<void()> heal;
  };

  // Runs one fault from a settled world to recovery and adds its row. A check that fails is
  // recorded without stopping the run, so one bad row does not hide the rows after it.
  void run_fault(const std::string& name, const std::function<Fault()>& make) {
    Row row;
    row.fault = name;
    if (!settled()) ADD_FAILURE() << "before '" << name << "': not every player was answered";
    Fault f;
    bool injected = false;
    try {
      // Looks up who leads now, because an earlier fault may have moved the lead. If this throws,
      // nothing has been broken yet, so there is no row and nothing to heal.
      f = make();
      row.height = players_.begin()
                       ->second->call("get_info")
                       .value("result", Json::object())
                       .value("height", std::int64_t{0});
      row.start = Clock::now();
      // Set before the injection, so a fault that throws halfway through is still healed.
      injected = true;
      f.inject();
      const std::string missing = f.in_effect();
      EXPECT_EQ(missing, "") << "'" << name << "' was not in effect";
      // Counted from the start of the injection, so injecting and probing are part of the fault's
      // length and do not extend it unless they take longer themselves.
      std::this_thread::sleep_until(row.start + std::chrono::seconds(fault_length_));
      if (f.bit) {
        // Asked before the heal, because clearing the firewall takes away the rules that counted
        // the dropped packets.
        EXPECT_EQ(f.bit(), "") << "'" << name << "' did not bite";
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "'" << name << "': " << e.what();
    }
    // Read before healing starts, so the time a keeper needs to restart is counted in the
    // recovery.
    row.heal = Clock::now();
    if (!injected) return;
    try {
      f.heal();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "healing '" << name << "': " << e.what();
    }
    // Recovered once every player has had a post acknowledged that it sent after the heal.
    eventually(
        [&] {
          std::map<std::string, Clock::time_point> first;
          for (const Ack& a : acks()) {
            // A post sent during the fault and answered after it does not show that the world
            // takes new posts again, so it is left out.
            if (a.sent < row.heal) continue;
            if (first.count(a.player) == 0 || a.acked < first[a.player]) first[a.player] = a.acked;
          }
          if (first.size() < players_.size()) return false;
          // Recovery is set by the slowest player: first answers 0.4, 0.9 and 2.1 s after the heal
          // give 2.1 s.
          Clock::time_point last = row.heal;
          for (const auto& [p, t] : first) last = std::max(last, t);
          row.recovery = seconds(last - row.heal);
          return true;
        },
        kRecoveryLimit);
    // Added even without a recovery, so the row is printed and the test then fails on the empty
    // value.
    rows_.push_back(row);
  }

  // Drops every packet in and out of a host's link, counting them.
  static std::string cut_rules() {
    // The rules name eth0 only, so loopback stays open and the test can still speak JSON-RPC to a
    // host that is cut off.
    return "chain in { type filter hook input priority 0; policy accept; iifname \"eth0\" counter "
           "drop; }\nchain out { type filter hook output priority 0; policy accept; oifname "
           "\"eth0\" counter drop; }";
  }
  std::string dropped_some(const std::string& host) {
    return hosts_->dropped(host) > 0 ? "" : "the firewall of " + host + " dropped nothing";
  }
  std::string delayed(const std::string& from, const std::string& host, std::uint16_t port) {
    std::ostringstream seen;
    bool slow = true;
    for (int i = 0; i < kDelayProbes; ++i) {
      const auto ms = netns::connect_ms(hosts_->ns(from), hosts_->address(host), port, kProbeLimit);
      seen << (ms ? std::to_string(static_cast<int>(*ms)) : "none") << " ";
      // All five probes have to be slow, and one that gets no answer within the limit fails the
      // check as well; the times seen go into the message.
      slow = slow && ms && *ms >= kDelayedConnectMs;
    }
    return slow ? "" : "connects from " + from + " to " + host + " took (ms) " + seen.str();
  }
  std::string unreachable(const std::string& from, const std::string& host, std::uint16_t port) {
    return netns::connect_ms(hosts_->ns(from), hosts_->address(host), port, kProbeLimit)
               ? from + " still reaches " + host + ":" + std::to_string(port)
               : "";
  }
  std::string other_keeper(const std::string& k) const { return k == "k1" ? "k2" : "k1"; }
  std::vector<std::string> keeper_args_env(int minutes) const {
    // With no offset nothing is preloaded, so a restart with 0 brings back the true clock.
    if (minutes == 0) return {};
    // The monotonic clock is left alone, so only the time of day is shifted while waits based on
    // the monotonic clock run at their real length.
    return {"LD_PRELOAD=" + netns::faketime_library().string(),
            "FAKETIME=" + std::string(minutes > 0 ? "+" : "") + std::to_string(minutes) + "m",
            "FAKETIME_DONT_FAKE_MONOTONIC=1"};
  }
  void restart_keeper(const std::string& k, int minutes) {
    // The environment is read when a program starts, so changing the clock takes a stop and a new
    // start.
    keepers_.at(k)->stop(SIGTERM);
    if (!keepers_.at(k)->start(keeper_args_env(minutes))) {
      throw std::runtime_error(k + " did not start again");
    }
  }

  // The faults, one at a time, in this order.
  void run_faults() {
    // The world undisturbed, to set the rows below against.
    run_fault("none", [] { return Fault{[] {}, [] { return std::string(); }, nullptr, [] {}}; });
    // The keeper's process keeps running but loses all traffic through its link, unlike the kill
    // further down.
    run_fault("leading keeper cut off", [&] {
      const std::string k = wait_leading_keeper();
      return Fault{[=, this] { hosts_->firewall(k, cut_rules()); },
                   [=, this] { return unreachable(k, "e1", kEtcdClientPort); },
                   [=, this] { return dropped_some(k); }, [=, this] { hosts_->clear_firewall(k); }};
    });
    // Drops only what passes between the leader and the other two members. The leader can no
    // longer reach a majority, yet clients can still connect to it, which is a different failure
    // from a host that is simply gone.
    run_fault("etcd leader cut from the members", [&] {
      const std::string e = wait_etcd_leader();
      std::vector<std::string> others;
      for (const auto& [m, p] : members_) {
        if (m != e) others.push_back(hosts_->address(m));
      }
      const std::string set = "{ " + others[0] + ", " + others[1] + " }";
      const std::string rules =
          "chain in { type filter hook input priority 0; policy accept; ip saddr " + set +
          " counter drop; }\nchain out { type filter hook output priority 0; policy accept; "
          "ip daddr " +
          set + " counter drop; }";
      // Turns the address back into a host name, which is what unreachable() takes.
      const std::string other = others[0] == hosts_->address("e1")   ? "e1"
                                : others[0] == hosts_->address("e2") ? "e2"
                                                                     : "e3";
      return Fault{[=, this] { hosts_->firewall(e, rules); },
                   [=, this] {
                     // Cut from the members, yet the keepers still reach it.
                     std::string why = unreachable(e, other, kEtcdPeerPort);
                     // Checks the other half of the fault: were k1 cut off too, this would be a
                     // plain isolated host.
                     if (why.empty() && !netns::connect_ms(hosts_->ns("k1"), hosts_->address(e),
                                                           kEtcdClientPort, kProbeLimit)) {
                       why = "k1 no longer reaches " + e;
                     }
                     return why;
                   },
                   [=, this] { return dropped_some(e); }, [=, this] { hosts_->clear_firewall(e); }};
    });
    // The connect is made from k1 to the slowed member, whose answer has to leave through the
    // delayed link. A delay of "0" heals it.
    run_fault("200 ± 50 ms on the etcd leader's link", [&] {
      const std::string e = wait_etcd_leader();
      return Fault{[=, this] { hosts_->delay(e, kDelay); },
                   [=, this] { return delayed("k1", e, kEtcdClientPort); }, nullptr,
                   [=, this] { hosts_->delay(e, "0"); }};
    });
    // Probed from an etcd member, since the delay lies on what the keeper sends.
    run_fault("200 ± 50 ms on the leading keeper's link", [&] {
      const std::string k = wait_leading_keeper();
      return Fault{[=, this] { hosts_->delay(k, kDelay); },
                   [=, this] { return delayed("e1", k, kPeerPort); }, nullptr,
                   [=, this] { hosts_->delay(k, "0"); }};
    });
    run_fault(std::to_string(kLossPercent) + "% loss each way on the leading keeper's link", [&] {
      const std::string k = wait_leading_keeper();
      // Drops 20 of 100 packets at random in each direction. A connect needs one packet out and
      // one back, so about 0.8 × 0.8 = 64% of the probes get through.
      const std::string drop =
          "numgen random mod 100 < " + std::to_string(kLossPercent) + " counter drop; }";
      const std::string rules =
          "chain in { type filter hook input priority 0; policy accept; iifname \"eth0\" " + drop +
          "\nchain out { type filter hook output priority 0; policy accept; oifname \"eth0\" " +
          drop;
      return Fault{[=, this] { hosts_->firewall(k, rules); },
                   [=, this] {
                     int lost = 0;
                     for (int i = 0; i < kLossProbes; ++i) {
                       if (!netns::connect_ms(hosts_->ns(k), hosts_->address("e1"), kEtcdClientPort,
                                              kLossProbeLimit)) {
                         ++lost;
                       }
                     }
                     // Losing no probe means the rules do nothing, and losing all of them means
                     // the host is cut off; either way the row would measure something else.
                     return lost > 0 && lost < kLossProbes
                                ? std::string()
                                : std::to_string(lost) + " of " + std::to_string(kLossProbes) +
                                      " probes from " + k + " were lost";
                   },
                   [=, this] { return dropped_some(k); }, [=, this] { hosts_->clear_firewall(k); }};
    });
    run_fault("kill -9 of the leading keeper", [&] {
      const std::string k = wait_leading_keeper();
      // The fault's functions each hold their own copy of what they capture, so the exit code is
      // passed from inject to in_effect through a shared pointer.
      auto code = std::make_shared<int>(0);
      return Fault{[=, this] { *code = keepers_.at(k)->stop(SIGKILL); },
                   [=, this] {
                     // The exit code has to show death by SIGKILL, 128 + 9 = 137. Any other value
                     // means the keeper had ended in another way.
                     if (*code != 128 + SIGKILL) return k + " ended with " + std::to_string(*code);
                     return unreachable("e1", k, kPeerPort);
                   },
                   nullptr,
                   [=, this] {
                     if (!keepers_.at(k)->start()) throw std::runtime_error(k + " did not restart");
                   }};
    });
    // A skewed keeper is made the leader: restarted with the offset while the other leads, then
    // the other hands over (a stop resigns the lead) and, once the skewed one leads, comes back
    // with a true clock.
    for (const int minutes : {-kSkewMinutes, kSkewMinutes}) {
      // The number brings its own minus sign, so only the plus has to be added: "-5 min" and "+5
      // min".
      const std::string name = "leading keeper's clock " + std::string(minutes < 0 ? "" : "+") +
                               std::to_string(minutes) + " min";
      rows_note_.clear();
      run_fault(name, [&, minutes] {
        // The keeper that does not lead gets the wrong clock, so its restart leaves the lead where
        // it is.
        const std::string honest = wait_leading_keeper();
        const std::string skewed = other_keeper(honest);
        return Fault{
            [=, this] {
              // Done while the honest keeper still leads, so the world keeps a working leader
              // during the restart.
              restart_keeper(skewed, minutes);
              // The row times a skewed keeper taking over, not its start: it is handed the lead
              // once it holds the chain the other leads.
              const auto height = [this](const std::string& k) {
                // A keeper that does not answer counts as height -1, so a skewed one that is not
                // up yet is waited for.
                return keepers_.at(k)
                    ->call("get_info")
                    .value("result", Json::object())
                    .value("height", std::int64_t{-1});
              };
              // The wait is bounded and its result is not checked: after ten seconds the lead is
              // handed over all the same.
              eventually([&] { return height(skewed) >= height(honest); }, kTakeOver);
              const auto stopped = Clock::now();
              keepers_.at(honest)->stop(SIGTERM);
              // Timed from just before the stop, so the figure includes the honest keeper's
              // shutdown.
              const bool led = eventually([&] { return leading_keeper() == skewed; }, kTakeOver);
              rows_note_ = led ? "it led " +
                                     std::to_string(seconds(Clock::now() - stopped)).substr(0, 3) +
                                     " s after the other was stopped"
                               : "it did not lead";
              // Started without an offset, so the world again has two keepers, with the skewed one
              // ahead in the lead.
              if (!keepers_.at(honest)->start())
                throw std::runtime_error(honest + " did not start");
            },
            [=, this] {
              const Json info = keepers_.at(skewed)->call("get_info");
              // Compared with the test's own clock. For +5 minutes the difference should be
              // 300,000 ms, give or take 30,000. A failed call reads as time 0, which is far
              // outside that range and so is reported.
              const std::int64_t off =
                  info.value("result", Json::object()).value("time_ms", 0LL) - now_millis();
              const std::int64_t want = std::int64_t{minutes} * 60'000;
              return std::llabs(off - want) > kSkewSlackMs
                         ? skewed + "'s clock is " + std::to_string(off) + " ms off"
                         : std::string();
            },
            nullptr, [=, this] { restart_keeper(skewed, 0); }};
      });
      rows_.back().note = rows_note_;
    }
  }

  // Every node's chain, compared height by height, and every acknowledged post looked for.
  void judge() {
    std::vector<NlHost*> nodes;
    for (auto& [n, k] : keepers_) nodes.push_back(k.get());
    for (auto& [n, p] : players_) nodes.push_back(p.get());
    std::int64_t top = 0;
    // The players may trail the keepers by some blocks, so the nodes get time to reach one height
    // before their chains are compared.
    const bool same = eventually(
        [&] {
          std::set<std::int64_t> heights;
          for (NlHost* n : nodes) {
            heights.insert(n->call("get_info").value("result", Json::object()).value("height", -1));
          }
          // The set is sorted, so its last element is the highest height seen, also when the nodes
          // never agreed.
          top = *heights.rbegin();
          return heights.size() == 1;
        },
        kRecoveryLimit);
    EXPECT_TRUE(same) << "the nodes did not reach one height";

    // Built here from the same settings as the world's, because the nodes' block requests carry
    // the genesis hash in a header.
    const std::string genesis = nl::to_hex(
        nl::genesis::make(nl::Network::kRegtest, kSpace, GAME_SPONSOR,
                          nl::genesis::read_keepers_file(world_->keepers_file()), kApproveDelayMs)
            .hash());
    std::map<std::int64_t, std::set<std::string>> hashes;
    std::map<std::string, std::set<std::string>> items;  // node → content ids
    for (NlHost* n : nodes) {
      const std::vector<std::string> texts = n->blocks(genesis);
      // The first block's previous hash is all zeros. From there each block has to name the hash
      // of the one before it, on every node separately.
      std::string prev(64, '0');
      for (const std::string& text : texts) {
        const nl::block::Block b = nl::block::from_json(text);
        EXPECT_EQ(nl::to_hex(b.prev), prev) << n->name << " at " << b.height << ": broken chain";
        prev = nl::to_hex(b.hash());
        // Nodes that hold the same block add the same hash, so a set with two entries means that
        // two different blocks exist at one height.
        hashes[b.height].insert(prev);
        for (const auto& item : b.items) items[n->name].insert(nl::block::item_id(item));
      }
    }
    for (const auto& [height, set] : hashes) {
      if (set.size() < 2) continue;
      ++forks_;
      Row* row = nullptr;
      for (Row& r : rows_) {
        // Rows are in order of time, so the last one that began below this height is charged. With
        // rows beginning at heights 10, 40 and 70, a fork at 55 belongs to the second. A fork
        // before the first row counts only in the total.
        if (height > r.height) row = &r;
      }
      if (row) ++row->forks;
    }
    // A row counts the posts acknowledged from its fault's start to the next fault's.
    std::vector<Ack> all = acks();
    for (const Ack& a : all) {
      Row* row = nullptr;
      for (Row& r : rows_) {
        // The last row that had begun by then gets the post, so answers that come during recovery
        // count for the fault just healed.
        if (a.acked >= r.start) row = &r;
      }
      // A post is kept only if every node has it; missing from a single player's chain, it counts
      // as lost.
      const bool kept = std::all_of(nodes.begin(), nodes.end(), [&](NlHost* n) {
        return items[n->name].count(a.content_id) > 0;
      });
      if (!kept) ++lost_;
      // Posts acknowledged before the first row still count in lost_, but belong to no row.
      if (!row) continue;
      ++row->acknowledged;
      row->slowest = std::max(row->slowest, seconds(a.acked - a.sent));
      if (!kept) ++row->lost;
    }
    // The longest time within the fault without an acknowledgement, edges included: for the
    // world (any player's) and for the player who waited longest.
    const auto longest_gap = [&](const Row& r, const std::string& player) {
      double gap = 0;
      // Starts at the fault's start and ends at the heal. In a 15 s fault with answers at 1, 4 and
      // 13 s the waits are 1, 3, 9 and 2 s, so the gap is 9; with no answer at all it is the full
      // 15.
      Clock::time_point last = r.start;
      for (const Ack& a : all) {
        if ((!player.empty() && a.player != player) || a.acked < r.start || a.acked > r.heal) {
          continue;
        }
        gap = std::max(gap, seconds(a.acked - last));
        last = std::max(last, a.acked);
      }
      return std::max(gap, seconds(r.heal - last));
    };
    // The threads add to the list independently, so it may be slightly out of order. The lambda
    // holds the list by reference and so sees it sorted, which its running difference needs.
    std::sort(all.begin(), all.end(), [](const Ack& a, const Ack& b) { return a.acked < b.acked; });
    for (Row& r : rows_) {
      r.gap = longest_gap(r, "");
      for (const auto& [name, p] : players_)
        r.player_gap = std::max(r.player_gap, longest_gap(r, name));
    }
    print(top, all.size());
  }

  void print(std::int64_t height, std::size_t acked) {
    std::printf("\n%-48s %6s %5s %6s %7s %7s %9s %8s  %s\n", "fault", "acked", "lost", "forks",
                "gap s", "player", "recovery", "slowest", "");
    for (const Row& r : rows_) {
      const std::string recovery =
          r.recovery ? std::to_string(*r.recovery).substr(0, 4) + " s" : "none";
      // Padded by characters, not bytes ("±" is two).
      const auto width =
          static_cast<int>(48 + std::count_if(r.fault.begin(), r.fault.end(), [](char c) {
                             // Bytes of the form 10xxxxxx continue a UTF-8 character and take no
                             // column of their own. A name with one "±" has one such byte, so its
                             // field is widened from 48 to 49.
                             return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
                           }));
      std::printf("%-*s %6d %5d %6d %7.1f %7.1f %9s %6.1f s  %s\n", width, r.fault.c_str(),
                  r.acknowledged, r.lost, r.forks, r.gap, r.player_gap, recovery.c_str(), r.slowest,
                  r.note.c_str());
    }
    std::printf("all: %zu acknowledged, %d lost, %d heights with two blocks, %lld heights\n", acked,
                lost_, forks_, static_cast<long long>(height));
    // refusals_ is shared with the stream's threads and is read under the lock like elsewhere.
    std::lock_guard lock(mutex_);
    for (const auto& [message, count] : refusals_) {
      std::printf("refused %d times: %s\n", count, message.c_str());
    }
    std::fflush(stdout);
  }

  fs::path root_;
  int fault_length_ = kFaultSeconds;
  std::optional<netns::Hosts> hosts_;
  std::optional<World> world_;
  std::string etcd_endpoints_;
  std::string leader_key_;
  std::map<std::string, std::string> keeper_names_;  // block key (hex) → keeper
  std::map<std::string, std::unique_ptr<HostProcess>> members_;
  std::map<std::string, std::unique_ptr<NlHost>> keepers_;
  std::map<std::string, std::unique_ptr<NlHost>> players_;
  std::map<std::string, std::vector<ClientKey>> keys_;
  std::vector<std::thread> submitters_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Ack> acks_;
  std::map<std::string, int> refusals_;
  std::vector<Row> rows_;
  std::string rows_note_;
  int lost_ = 0, forks_ = 0;
};

TEST_F(MultiHostWorld, KeepsEveryAcknowledgedPostAndOneBlockPerHeightThroughFaults) {
  // Each stage needs the one before: keepers store blocks in etcd, players connect to keepers, and
  // posting needs sponsored keys. An ASSERT inside a helper leaves only that helper, so the
  // wrapper is what stops the test here.
  ASSERT_NO_FATAL_FAILURE(start_etcd());
  ASSERT_NO_FATAL_FAILURE(start_keepers());
  ASSERT_NO_FATAL_FAILURE(start_players());
  ASSERT_NO_FATAL_FAILURE(sponsor_players());
  start_stream();
  run_faults();
  // Stopped before judging, so the list of acknowledgements is final and no new posts keep the
  // chains growing while they are compared.
  stop_stream();
  judge();
  EXPECT_EQ(lost_, 0) << "acknowledged posts missing from some node's chain";
  EXPECT_EQ(forks_, 0) << "heights with two blocks";
  for (const Row& r : rows_) {
    EXPECT_LE(r.gap, kMaxGapSeconds) << r.fault;
    // Has to be an ASSERT, because the next line reads the value.
    ASSERT_TRUE(r.recovery.has_value()) << r.fault << ": not every player was answered again";
    EXPECT_LE(*r.recovery, kMaxRecoverySeconds) << r.fault;
  }
}

}  // namespace
