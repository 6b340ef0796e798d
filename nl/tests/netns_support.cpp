// Hosts in network namespaces, linked through vde switches and wirefilters.
#include "netns_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client_support.hpp"

namespace nltest::netns {

namespace {

using Clock = std::chrono::steady_clock;

// Every namespace of a run is named "skmh<pid>-<host>": a run whose pid is gone left it.
constexpr const char* kPrefix = "skmh";
constexpr const char* kNetnsDir = "/run/netns";
// Bit positions in the CapEff mask that unavailable() tests: bit 12 is 0x1000 and bit 21 is
// 0x200000, so a mask of 0x201000 holds just these two.
constexpr int kCapNetAdmin = 12;
constexpr int kCapSysAdmin = 21;
constexpr auto kDaemonStart = std::chrono::seconds(5);
constexpr auto kGone = std::chrono::seconds(3);
constexpr auto kMgmtAnswer = std::chrono::seconds(3);

// A file that is missing or cannot be opened reads as an empty string; alive() and daemon() rely
// on that instead of handling an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A daemon's parent is init, which may reap it late: a zombie counts as gone.
bool alive(pid_t pid) {
  if (pid <= 0) return false;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the program name in parentheses and may itself hold spaces or ')', so the
  // last ')' is the one to look for. In "42 (a) b) S 1" the state is two characters after it, 'S'.
  // An empty text, from a pid that does not exist, fails the length check below.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// Kills a process that is not this one's child (a daemon) and waits until it is gone.
void kill_daemon(pid_t pid) {
  // Hosts keeps -1 for a process it has not started, and kill() would take zero or a negative pid
  // as a group of processes.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  // waitpid() works on children alone, so the end is seen by polling /proc every 10 ms. After
  // kGone the function returns without an error even if the process is still there.
  const auto until = Clock::now() + kGone;
  while (alive(pid) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The kernel writes the mask in hexadecimal after a tab, which stoull skips. Without a CapEff line
// the result is 0, which unavailable() reports as missing rights.
std::uint64_t effective_capabilities() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("CapEff:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

fs::path ip_program() {
  return find_program("ip");
}

// Kills every process inside a namespace, then removes it.
void remove_namespace(const std::string& ns, const fs::path& dir) {
  // The listing gives one pid a line, read until something is not a number. If the listing fails,
  // the loop has nothing to kill and the deletion is still tried.
  const Ran pids = run_program("", {ip_program().string(), "netns", "pids", ns}, dir);
  std::istringstream in(pids.out);
  for (pid_t pid = 0; in >> pid;) kill_daemon(pid);
  run_program("", {ip_program().string(), "netns", "del", ns}, dir);
}

// Removes the namespaces and folders of runs whose process is gone.
void sweep(const fs::path& parent, const std::string& own) {
  // Group 1 is the pid of the run that made the name: "skmh4711-alice" gives 4711. The name counts
  // as stale when that pid is no longer alive and the name does not start with this run's own
  // prefix.
  const std::regex name(std::string(kPrefix) + "([0-9]+)-.*");
  const auto dead = [&](const std::string& n) {
    std::smatch m;
    if (!std::regex_match(n, m, name) || n.rfind(own, 0) == 0) return false;
    return !alive(static_cast<pid_t>(std::stol(m[1].str())));
  };
  std::error_code ec;
  // Names are gathered first and removed afterwards, so that the folder does not change while it
  // is being listed. If it cannot be listed, ec takes the error and the loop is empty.
  std::vector<std::string> stale;
  for (const auto& e : fs::directory_iterator(kNetnsDir, ec)) {
    if (dead(e.path().filename().string())) stale.push_back(e.path().filename().string());
  }
  // run_program needs a folder for its output files, and the constructor sweeps before it creates
  // root_.
  const fs::path scratch = make_temp_dir();
  for (const std::string& ns : stale) remove_namespace(ns, scratch);
  fs::remove_all(scratch, ec);
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    // A run's folder has no host part, so a '-' is added to make it fit the same pattern:
    // "skmh4711" is tested as "skmh4711-". Folders with other names do not match and stay.
    if (dead(e.path().filename().string() + "-")) fs::remove_all(e.path(), ec);
  }
}

}  // namespace

// Fixed folders are searched instead of PATH, which often lacks the sbin folders for ordinary
// users. The first executable match wins, and an empty path means there was none.
fs::path find_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

fs::path faketime_library() {
  for (const char* dir :
       {"/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/aarch64-linux-gnu/faketime",
        "/usr/lib/faketime", "/usr/local/lib/faketime"}) {
    const fs::path p = fs::path(dir) / "libfaketime.so.1";
    if (fs::exists(p)) return p;
  }
  return {};
}

// The cheap checks come first, and the last one really makes and deletes a namespace, because a
// container can show the capabilities and still refuse the mount or the unshare. The text returned
// is the reason to skip.
std::optional<std::string> unavailable() {
  const std::uint64_t caps = effective_capabilities();
  if ((caps >> kCapNetAdmin & 1) == 0 || (caps >> kCapSysAdmin & 1) == 0) {
    return "making network namespaces needs CAP_NET_ADMIN and CAP_SYS_ADMIN (run as root)";
  }
  for (const char* tool : {"ip", "vde_switch", "wirefilter", "nft", "etcd"}) {
    if (find_program(tool).empty()) {
      return std::string("no ") + tool + " (scripts/setup installs iproute2, vde2, nftables, etcd)";
    }
  }
  if (faketime_library().empty()) return "no libfaketime (scripts/setup installs faketime)";
  const fs::path scratch = make_temp_dir();
  // The probe carries the usual prefix and pid, so if this process dies between add and del, the
  // sweep of a later run removes it.
  const std::string probe = std::string(kPrefix) + std::to_string(::getpid()) + "-probe";
  const Ran made = run_program("", {ip_program().string(), "netns", "add", probe}, scratch);
  // Deleted whether or not the add worked; the result is ignored because made.exit_code alone
  // decides the answer.
  run_program("", {ip_program().string(), "netns", "del", probe}, scratch);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (made.exit_code != 0) return "ip netns add failed: " + made.out;
  return std::nullopt;
}

// setns() moves only the calling thread, so the join happens on a thread that ends with fn and the
// caller's thread stays in its own namespace. The call blocks until fn is done, which lets fn use
// the caller's locals by reference.
void run_in(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr failure;
  // An exception that left the thread function would end the process, so it is caught here, kept
  // in failure and thrown again on the caller's thread after join().
  std::thread t([&] {
    try {
      const std::string path = std::string(kNetnsDir) + "/" + ns;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("no namespace " + ns);
      const int rc = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (rc != 0) throw std::runtime_error("could not join " + ns + ": " + std::strerror(errno));
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

Ran run_program(const std::string& ns, const std::vector<std::string>& argv, const fs::path& dir) {
  static std::atomic<int> counter{0};
  // The number keeps the output files of successive calls in one folder apart.
  const fs::path out = dir / ("run-" + std::to_string(++counter) + ".out");
  const fs::path err = dir / ("run-" + std::to_string(counter) + ".err");
  Ran r;
  // A child process inherits the network namespace of the thread that starts it, so this lambda
  // has to run inside run_in for the program to belong to ns.
  const auto run = [&] { r.exit_code = wait_exit(spawn_program(argv, out, err)); };
  if (ns.empty()) {
    run();
  } else {
    run_in(ns, run);
  }
  // Standard output comes first and errors follow it, so readers of pids or JSON find their data
  // at the start and failure messages still include the error text.
  r.out = slurp(out) + slurp(err);
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(err, ec);
  return r;
}

std::optional<double> connect_ms(const std::string& ns, const std::string& host, std::uint16_t port,
                                 std::chrono::milliseconds limit) {
  // The socket is made inside the lambda because a socket belongs to the namespace of the thread
  // that creates it.
  return in_namespace(ns, [&]() -> std::optional<double> {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    const auto started = Clock::now();
    std::optional<double> took;
    // On a non-blocking socket EINPROGRESS is the normal answer: the handshake goes on while
    // poll() waits for the socket to become writable, at most limit.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof error;
      // Writable does not yet mean connected: a refused connection also wakes poll(), and SO_ERROR
      // then holds the reason. A timeout, a refusal or a failed query leaves took empty.
      if (::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
        took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      }
    }
    ::close(fd);
    return took;
  });
}

// Names and addresses derive from the pid, so that runs side by side keep apart: pid 12345 gives
// the prefix "skmh12345-" and the subnet "10.145.123.". The sweep comes before anything is made.
// The LAN namespace holds the central switch and later the wirefilters.
Hosts::Hosts(fs::path root) : root_(std::move(root)) {
  const pid_t me = ::getpid();
  prefix_ = std::string(kPrefix) + std::to_string(me) + "-";
  sweep(root_.parent_path(), prefix_);
  fs::create_directories(root_);
  // Any private /24 will do: nothing outside these namespaces is on it.
  subnet_ = "10." + std::to_string(100 + me % 100) + "." + std::to_string(me / 100 % 250) + ".";
  lan_ns_ = prefix_ + "lan";
  if (run_program("", {ip_program().string(), "netns", "add", lan_ns_}, root_).exit_code != 0) {
    throw std::runtime_error("could not make namespace " + lan_ns_);
  }
  lan_pid_ = daemon(lan_ns_, {find_program("vde_switch").string(), "-s", (root_ / "lan").string()},
                    root_ / "lan.pid");
}

// Processes go before namespaces: first each host's filter and switch, then the LAN switch they
// were joined to. Entries whose pid is still -1, from an add() that failed halfway, are passed
// over by kill_daemon. root_ itself is left in place.
Hosts::~Hosts() {
  for (const Host& h : hosts_) {
    kill_daemon(h.filter_pid);
    kill_daemon(h.switch_pid);
  }
  kill_daemon(lan_pid_);
  for (const Host& h : hosts_) remove_namespace(h.ns, root_);
  remove_namespace(lan_ns_, root_);
}

pid_t Hosts::daemon(const std::string& ns, std::vector<std::string> argv, const fs::path& pidfile) {
  // The two programs spell the same options differently, so the program's path decides which pair
  // is appended.
  const bool wirefilter = argv.front().find("wirefilter") != std::string::npos;
  argv.push_back(wirefilter ? "--daemon" : "-d");
  argv.push_back(wirefilter ? "--pidfile" : "-p");
  argv.push_back(pidfile.string());
  const Ran r = run_program(ns, argv, root_);
  if (r.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + r.out);
  // The program started here puts itself in the background, so its exit code says nothing about
  // the daemon's pid. That is read from the pid file, which may be absent or empty for a moment;
  // both cases read as no number and are tried again.
  const auto until = Clock::now() + kDaemonStart;
  while (Clock::now() < until) {
    std::istringstream in(slurp(pidfile));
    if (pid_t pid = 0; in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error(argv.front() + " wrote no pid file");
}

// The order matters: the namespace first, then the switch whose tap becomes eth0 in it, then the
// wire to the LAN, and last the address, since eth0 does not exist before the switch runs.
std::string Hosts::add(const std::string& name) {
  Host h;
  h.name = name;
  h.ns = prefix_ + name;
  // Counted before the host is stored, so the first host gets .1 and the second .2.
  h.address = subnet_ + std::to_string(hosts_.size() + 1);
  const std::string ip = ip_program().string();
  // A name used twice fails here, because the namespace exists already, and so does "lan", which
  // the constructor has taken.
  if (run_program("", {ip, "netns", "add", h.ns}, root_).exit_code != 0) {
    throw std::runtime_error("could not make namespace " + h.ns);
  }
  hosts_.push_back(h);  // removed with the others from here on
  // The pids are written through this reference, into the stored entry, so that the destructor
  // finds them even when a later step throws.
  Host& added = hosts_.back();
  const fs::path sock = root_ / ("sw-" + name);
  added.switch_pid =
      daemon(added.ns, {find_program("vde_switch").string(), "-s", sock.string(), "-t", "eth0"},
             root_ / ("sw-" + name + ".pid"));
  added.filter_mgmt = root_ / ("wf-" + name + ".mgmt");
  // The host is the wire's left end: "LR" is what it sends.
  added.filter_pid =
      daemon(lan_ns_,
             {find_program("wirefilter").string(), "-v",
              sock.string() + ":" + (root_ / "lan").string(), "-M", added.filter_mgmt.string()},
             root_ / ("wf-" + name + ".pid"));
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{ip, "-n", added.ns, "link", "set", "lo", "up"},
        {ip, "-n", added.ns, "addr", "add", added.address + "/24", "dev", "eth0"},
        {ip, "-n", added.ns, "link", "set", "eth0", "up"}}) {
    const Ran r = run_program("", step, root_);
    if (r.exit_code != 0) throw std::runtime_error("setting up " + name + " failed: " + r.out);
  }
  return added.ns;
}

const Hosts::Host& Hosts::host(const std::string& name) const {
  for (const Host& h : hosts_) {
    if (h.name == name) return h;
  }
  throw std::runtime_error("no host " + name);
}

std::string Hosts::ns(const std::string& name) const {
  return host(name).ns;
}
std::string Hosts::address(const std::string& name) const {
  return host(name).address;
}

void Hosts::wirefilter_command(const Host& h, const std::string& command) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // One byte is held back and the structure starts as zeros, so the path stays terminated. A path
  // too long for sun_path is cut, and the connect then fails.
  std::strncpy(to.sun_path, h.filter_mgmt.c_str(), sizeof to.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    throw std::runtime_error("no wirefilter of " + h.name + " at " + h.filter_mgmt.string());
  }
  const std::string line = command + "\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  // Each command is answered by a numbered line: 1000 for success, another code for a refusal.
  std::string got;
  const std::regex answer("(?:^|\\s)(1[0-9]{3}) (\\S[^\\n]*)");
  std::smatch m;
  const auto until = Clock::now() + kMgmtAnswer;
  while (!std::regex_search(got, m, answer) && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in steps of 100 ms brings the loop back to its deadline check when the filter stays
    // silent.
    if (::poll(&p, 1, 100) != 1) continue;
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Searched once more because the loop can also end on the deadline or a closed socket, with no
  // match in m. Any code but 1000 throws with the text received so far.
  if (!std::regex_search(got, m, answer) || m[1] != "1000") {
    throw std::runtime_error("wirefilter of " + h.name + " refused '" + command + "': " + got);
  }
}

void Hosts::delay(const std::string& name, const std::string& value) {
  // "200+50" becomes "delay LR200+50", for the host's outgoing direction alone, while "0" is sent
  // without a direction.
  wirefilter_command(host(name), value == "0" ? "delay 0" : "delay LR" + value);
}

void Hosts::firewall(const std::string& name, const std::string& rules) {
  const Host& h = host(name);
  const fs::path file = root_ / ("fw-" + name + ".nft");
  // Made empty first, so that the delete never fails and the load replaces any earlier rules.
  std::ofstream(file) << "table inet fault {}\ndelete table inet fault\ntable inet fault {\n"
                      << rules << "\n}\n";
  // nft applies a file as one transaction, so when it refuses the new rules the table from before
  // stays in force.
  const Ran r = run_program(h.ns, {find_program("nft").string(), "-f", file.string()}, root_);
  if (r.exit_code != 0) throw std::runtime_error("nft refused the rules of " + name + ": " + r.out);
}

void Hosts::clear_firewall(const std::string& name) {
  const Host& h = host(name);
  // Flushes every table in the host's namespace, not just "fault"; other namespaces keep their
  // rules.
  const Ran r = run_program(h.ns, {find_program("nft").string(), "flush", "ruleset"}, root_);
  if (r.exit_code != 0) throw std::runtime_error("nft could not clear " + name + ": " + r.out);
}

// Sums the packets of the counter expressions in table "fault"; rules without a counter add
// nothing. The counters live in the table, so firewall() starts them at zero again, and after
// clear_firewall() the listing fails and the result is 0.
std::int64_t Hosts::dropped(const std::string& name) {
  const Host& h = host(name);
  const Ran r = run_program(
      h.ns, {find_program("nft").string(), "-j", "list", "table", "inet", "fault"}, root_);
  if (r.exit_code != 0) return 0;
  std::int64_t packets = 0;
  const nlohmann::json listing = nlohmann::json::parse(r.out, nullptr, false);
  if (listing.is_discarded()) return 0;
  for (const auto& entry : listing.value("nftables", nlohmann::json::array())) {
    if (!entry.contains("rule")) continue;
    for (const auto& expr : entry["rule"].value("expr", nlohmann::json::array())) {
      if (expr.contains("counter")) packets += expr["counter"].value("packets", 0);
    }
  }
  return packets;
}

}  // namespace nltest::netns
