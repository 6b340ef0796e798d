// The world harness of the tests and benchmarks.
#include "world_support.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace nltest {

using Clock = std::chrono::steady_clock;

// Polls `done` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The limit runs on the steady clock, so a change of the wall clock does not move it. It is
  // checked only between calls, so a slow `done` can overrun it.
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the deadline: it counts a condition that came true during the final sleep,
  // and a limit of zero still asks once.
  return done();
}

EtcdCluster::EtcdCluster(const fs::path& root, int members, const std::vector<std::string>& extra) {
  // Ports found free can be taken by another test's process before a member binds them. Such a
  // member exits at once, and as every member names every other's peer port, the whole cluster
  // starts again on fresh ports.
  constexpr int kTries = 4;
  for (int attempt = 1;; ++attempt) {
    start(root, members, extra);
    if (attempt == kTries || !lost_a_port(root)) return;
    for (std::size_t i = 0; i < members_.size(); ++i) kill(i);
    for (const auto& m : members_) fs::remove_all(root / m.name);
    members_.clear();
  }
}

void EtcdCluster::start(const fs::path& root, int members, const std::vector<std::string>& extra) {
  std::string initial;
  for (int i = 0; i < members; ++i) {
    members_.push_back({"m" + std::to_string(i), free_port(), free_port()});
    initial += (i ? "," : "") + members_[i].name +
               "=http://127.0.0.1:" + std::to_string(members_[i].peer_port);
  }
  for (auto& m : members_) {
    const std::string client = "http://127.0.0.1:" + std::to_string(m.client_port);
    const std::string peer = "http://127.0.0.1:" + std::to_string(m.peer_port);
    std::vector<std::string> argv = {"/usr/bin/etcd",
                                     "--name",
                                     m.name,
                                     "--data-dir",
                                     (root / m.name).string(),
                                     "--listen-client-urls",
                                     client,
                                     "--advertise-client-urls",
                                     client,
                                     "--listen-peer-urls",
                                     peer,
                                     "--initial-advertise-peer-urls",
                                     peer,
                                     "--initial-cluster",
                                     initial,
                                     "--initial-cluster-state",
                                     "new",
                                     "--pre-vote",
                                     "--heartbeat-interval",
                                     "50",
                                     "--election-timeout",
                                     "500",
                                     "--auto-compaction-mode",
                                     "revision",
                                     "--auto-compaction-retention",
                                     "1000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    m.pid = spawn_program(argv, root / (m.name + ".out"), root / (m.name + ".err"));
  }
}
EtcdCluster::~EtcdCluster() {
  for (std::size_t i = 0; i < members_.size(); ++i) kill(i);
}

bool EtcdCluster::lost_a_port(const fs::path& root) {
  bool lost = false;
  // Until every member answers or one has exited: one that lost a port says so and exits within
  // milliseconds, long before the others can elect a leader.
  eventually([&] {
    for (auto& m : members_) {
      if (m.pid <= 0 || ::waitpid(m.pid, nullptr, WNOHANG) != m.pid) continue;
      m.pid = -1;
      m.exited = true;
      std::ifstream err(root / (m.name + ".err"));
      const std::string text{std::istreambuf_iterator<char>(err), {}};
      lost = lost || text.find("address already in use") != std::string::npos;
      return true;
    }
    return healthy_now();
  });
  return lost;
}

bool EtcdCluster::healthy() {
  return eventually([&] { return healthy_now(); });
}

bool EtcdCluster::healthy_now() {
  for (const auto& m : members_) {
    if (m.exited) return false;
    if (m.pid <= 0) continue;
    httplib::Client c("127.0.0.1", m.client_port);
    c.set_connection_timeout(std::chrono::milliseconds(300));
    auto res = c.Get("/health");
    if (!res || res->body.find("true") == std::string::npos) return false;
  }
  return true;
}
std::vector<std::string> split_endpoints(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

std::string EtcdCluster::endpoints() const {
  std::string out;
  for (const auto& m : members_) {
    out +=
        (out.empty() ? "" : ",") + std::string("http://127.0.0.1:") + std::to_string(m.client_port);
  }
  return out;
}
std::vector<std::int64_t> EtcdCluster::compact_and_defragment() {
  // The gateway writes 64-bit integers as strings.
  const auto number = [](const nlohmann::json& j, const char* name) -> std::int64_t {
    if (!j.contains(name)) return 0;
    return j[name].is_string() ? std::stoll(j[name].get<std::string>())
                               : j[name].get<std::int64_t>();
  };
  const auto post = [](const Member& m, const std::string& path,
                       const std::string& body) -> std::optional<nlohmann::json> {
    httplib::Client c("127.0.0.1", m.client_port);
    c.set_read_timeout(std::chrono::seconds(30));
    auto res = c.Post(path, body, "application/json");
    if (!res || res->status != 200) return std::nullopt;
    return nlohmann::json::parse(res->body, nullptr, false);
  };
  std::vector<std::int64_t> sizes;
  const Member* live = nullptr;
  for (const Member& m : members_) {
    if (m.pid > 0) live = &m;
  }
  if (live == nullptr) return sizes;
  const auto status = post(*live, "/v3/maintenance/status", "{}");
  if (!status || !status->contains("header")) return sizes;
  const std::int64_t revision = number((*status)["header"], "revision");
  const std::string compaction =
      nlohmann::json({{"revision", std::to_string(revision)}, {"physical", true}}).dump();
  // Asked of every member: the first compacts, the others refuse it as done, but only once they
  // have applied it themselves. (Their answers do not matter.)
  for (const Member& m : members_) {
    if (m.pid > 0) post(m, "/v3/kv/compaction", compaction);
  }
  // The compacted space is dropped in the background: a member is defragmented until its size
  // holds still.
  constexpr int kMaxDefragments = 5;
  for (const Member& m : members_) {
    if (m.pid <= 0) continue;
    std::int64_t size = -1;
    for (int attempt = 0; attempt < kMaxDefragments; ++attempt) {
      if (!post(m, "/v3/maintenance/defragment", "{}")) return {};
      const auto after = post(m, "/v3/maintenance/status", "{}");
      if (!after) return {};
      const std::int64_t now = number(*after, "dbSize");
      if (now == size) break;
      size = now;
    }
    sizes.push_back(size);
  }
  return sizes;
}

void EtcdCluster::kill(std::size_t i) {
  if (members_[i].pid <= 0) return;
  ::kill(members_[i].pid, SIGKILL);
  wait_exit(members_[i].pid);
  members_[i].pid = -1;
}

void EtcdCluster::pause(std::size_t i) {
  if (members_[i].pid > 0) ::kill(members_[i].pid, SIGSTOP);
}
void EtcdCluster::resume(std::size_t i) {
  if (members_[i].pid > 0) ::kill(members_[i].pid, SIGCONT);
}

World::World(fs::path root, std::string password, std::int64_t approve_delay_ms)
    : root_(std::move(root)), password_(std::move(password)), approve_delay_ms_(approve_delay_ms) {}

std::string World::make_keeper_key(const std::string& name) {
  RunResult r =
      run_nl({"--regtest", "keeper", "key", "--data-dir", base(name).string()}, password_);
  if (r.exit_code != 0) throw std::runtime_error("keeper key failed: " + r.err);
  // Only the first line of the output is the key; without a newline the whole output is returned.
  return r.out.substr(0, r.out.find('\n'));
}

void World::make_identity(const std::string& name) {
  RunResult r =
      run_nl({"--regtest", "identity", "create", "--data-dir", base(name).string()}, password_);
  if (r.exit_code != 0) throw std::runtime_error("identity create failed: " + r.err);
}

void World::set_keepers(const std::vector<std::string>& keys) {
  keepers_file_ = root_ / "keepers.json";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // process started next reads it. Call this before starting keepers or nodes, since world_args()
  // passts the path on.
  std::ofstream(keepers_file_) << Json({{"keepers", keys}}).dump();
}

std::vector<std::string> World::world_args() const {
  return {"--keepers", keepers_file_.string(), "--sponsor-approve-delay-ms",
          std::to_string(approve_delay_ms_)};
}

bool World::start_keeper(const std::string& name, const std::string& etcd, std::uint16_t port,
                         const std::vector<std::string>& extra) {
  std::vector<std::string> args = world_args();
  args.push_back("--etcd");
  args.push_back(etcd);
  args.insert(args.end(), extra.begin(), extra.end());
  auto k =
      std::make_unique<NodeProcess>(base(name), password_, true, args, "keeper", "127.0.0.1", port);
  if (!k->ready()) {
    error = k->stderr_text();
    return false;
  }
  keeper_ports_[name] = k->listen_port();
  keepers_[name] = std::move(k);
  return true;
}

bool World::start_node(const std::string& name, std::vector<std::string> extra, std::uint16_t port,
                       const std::vector<std::string>& first, const std::string& host) {
  std::vector<std::string> args = world_args();
  for (const std::string& peer : first) {
    args.push_back("--connect");
    args.push_back(peer);
  }
  for (const auto& [k, p] : keeper_ports_) {
    args.push_back("--connect");
    args.push_back("127.0.0.1:" + std::to_string(p));
  }
  args.insert(args.end(), extra.begin(), extra.end());
  auto n = std::make_unique<NodeProcess>(base(name), password_, true, args, "node", host, port);
  if (!n->ready()) {
    error = n->stderr_text();
    return false;
  }
  nodes_[name] = std::move(n);
  return true;
}

void World::stop_all() {
  // Nodes end before the keepers they dial. The recorded ports and the keepers file stay.
  nodes_.clear();
  keepers_.clear();
}

HalfOpenCrowd::HalfOpenCrowd(std::uint16_t port, int addresses, int per_group, int per_address)
    : port_(port) {
  for (int a = 0; a < addresses; ++a) {
    const std::string source =
        "127.0." + std::to_string(1 + a / per_group) + "." + std::to_string(1 + a % per_group);
    for (int i = 0; i < per_address; ++i) sources_.push_back(source);
  }
  thread_ = std::thread([this] { run(); });
}

HalfOpenCrowd::~HalfOpenCrowd() {
  release();
}

void HalfOpenCrowd::release() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void HalfOpenCrowd::run() {
  // A request line and half a header: enough to pass any check on the first line.
  static constexpr std::string_view kHalf =
      "GET /peer/v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wait";
  constexpr auto kLimit = std::chrono::seconds(120);
  // Reopening is paced (after the first of each), so that it is no flood of its own.
  constexpr double kReopensPerSecond = 200;
  struct Slot {
    int fd = -1;
    bool sent = false;
  };
  std::vector<Slot> slots(sources_.size());
  const auto open = [&](std::size_t i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, sources_[i].c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return;
    }
    slots[i] = {fd, false};
  };
  const auto shut = [&](Slot& s) {
    if (s.fd < 0) return;
    if (s.sent) --holding_;
    ::close(s.fd);
    s = {};
  };
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + kLimit;
  std::vector<pollfd> polled;
  double opened = 0;
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    const double allowed =
        static_cast<double>(slots.size()) +
        kReopensPerSecond *
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (std::size_t i = 0; i < slots.size() && opened < allowed; ++i) {
      if (slots[i].fd < 0) {
        open(i);
        ++opened;
      }
    }
    polled.clear();
    for (const Slot& s : slots) {
      polled.push_back({s.fd, static_cast<short>(s.sent ? (POLLIN | POLLRDHUP) : POLLOUT), 0});
    }
    if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      const short ev = polled[i].revents;
      if (s.fd < 0 || ev == 0) continue;
      if (!s.sent && (ev & POLLOUT) != 0 && (ev & (POLLERR | POLLHUP)) == 0) {
        if (::send(s.fd, kHalf.data(), kHalf.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(kHalf.size())) {
          s.sent = true;
          ++holding_;
        } else {
          shut(s);
        }
        continue;
      }
      // Answered, closed or reset by the node: opened again.
      shut(s);
    }
  }
  for (Slot& s : slots) shut(s);
}

std::int64_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

namespace {

// One IPv4 TCP socket of this machine, as /proc/net/tcp lists it.
struct TcpSocket {
  std::uint32_t local_address;  // the 32-bit word as the kernel prints it (network order in memory)
  std::uint16_t local_port, remote_port;
  int state;
};

template <typename Counts>
int count_sockets(Counts counts) {
  int n = 0;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    fields >> slot >> local >> remote >> st;
    const auto lc = local.find(':');
    const auto rc = remote.find(':');
    if (lc == std::string::npos || rc == std::string::npos) continue;
    const TcpSocket socket{
        static_cast<std::uint32_t>(std::stoul(local.substr(0, lc), nullptr, 16)),
        static_cast<std::uint16_t>(std::stoul(local.substr(lc + 1), nullptr, 16)),
        static_cast<std::uint16_t>(std::stoul(remote.substr(rc + 1), nullptr, 16)),
        static_cast<int>(std::stoul(st, nullptr, 16))};
    if (counts(socket)) ++n;
  }
  return n;
}

}  // namespace

int sockets_on_port(std::uint16_t port, int state) {
  constexpr int kTimeWait = 6;  // no descriptor left, only the kernel's memory of the port
  constexpr int kListen = 10;
  return count_sockets([&](const TcpSocket& s) {
    if (s.local_port != port) return false;
    return state == 0 ? s.state != kListen && s.state != kTimeWait : s.state == state;
  });
}

int sockets_to_port(std::uint16_t port, int state) {
  return count_sockets(
      [&](const TcpSocket& s) { return s.remote_port == port && s.state == state; });
}

int sockets_from(const std::string& local_host, std::uint16_t remote_port) {
  constexpr int kEstablished = 1;
  in_addr want{};
  if (::inet_pton(AF_INET, local_host.c_str(), &want) != 1) return 0;
  return count_sockets([&](const TcpSocket& s) {
    return s.local_address == want.s_addr && (remote_port == 0 || s.remote_port == remote_port) &&
           s.state == kEstablished;
  });
}

FakePeer::FakePeer(Route hello, Route blocks, Route items) {
  server_.Get("/peer/v1/hello", hello);
  server_.Get("/peer/v1/blocks", blocks);
  if (items) server_.Post("/peer/v1/items", items);
  port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakePeer::FakePeer(const std::string& host, Route hello, Route blocks, Route peers) : host_(host) {
  server_.Get("/peer/v1/hello", hello);
  server_.Get("/peer/v1/blocks", blocks);
  server_.Get("/peer/v1/peers", peers);
  port_ = static_cast<std::uint16_t>(server_.bind_to_any_port(host_));
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakePeer::~FakePeer() {
  server_.stop();
  thread_.join();
}

std::vector<Json> served_blocks(std::uint16_t port, const std::string& genesis) {
  std::vector<Json> out;
  for (int round = 0; round < 100000; ++round) {
    httplib::Client c("127.0.0.1", port);
    auto res = c.Get("/peer/v1/blocks?from=" + std::to_string(out.size() + 1),
                     {{"Nautiline-Genesis", genesis}});
    if (!res || res->status != 200) break;
    Json list = Json::parse(res->body);
    if (list.empty()) break;
    for (auto& b : list) out.push_back(b);
  }
  return out;
}

}  // namespace nltest
