// Start-up and memory of the game window next to a bare WebKitGTK window loading the same page.
//   shell_bench [runs]
// For each program: time from launch to the page's first bridge call, and the RSS and PSS of
// the program with its web and network processes once the page has loaded (the node program
// the shell supervises is left out). Medians over the runs, after one warm-up run each.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Launches two programs in turn on a private X server, times each to a line it prints on stderr,
// then sums the memory of its process tree from /proc. The launch time is taken here and the
// arrival time by the launched program, both on the monotonic clock, so their difference is valid
// across processes. main collects one sample per program and round, reduces them to medians and
// prints them side by side with a ratio.
long long monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Gives an empty string when the file cannot be opened, which is how the callers notice a process
// that ended in the meantime.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Proc {
  pid_t pid;
  pid_t ppid;
  std::string comm;
};

std::vector<Proc> all_processes() {
  std::vector<Proc> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    // The name in parentheses may itself hold spaces and parentheses, so it runs from the first
    // opening to the last closing one: "42 (a) b) S 7" gives the name "a) b", and the parent 7 is
    // read after it.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p{std::stoi(name), 0, stat.substr(open + 1, close - open - 1)};
    char state;
    std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &p.ppid);
    out.push_back(p);
  }
  return out;
}

struct Memory {
  long rss_kb = 0;
  long pss_kb = 0;
  int processes = 0;
};

// The program and its descendants, without the supervised node.
Memory tree_memory(pid_t root) {
  const auto procs = all_processes();
  std::vector<pid_t> tree{root};
  // The list grows while it is walked, so children, grandchildren and so on are found from one
  // snapshot. The index stays valid when push_back moves the storage. A process named nl is not
  // added, and so its own children are not reached either.
  for (size_t i = 0; i < tree.size(); ++i)
    for (const auto& p : procs)
      if (p.ppid == tree[i] && p.comm != "nl") tree.push_back(p.pid);
  Memory m;
  for (pid_t pid : tree) {
    std::istringstream rollup(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string key;
    long value;
    std::string unit;
    bool counted = false;
    // Reads word by word and picks out two totals. Rss counts a shared page in full for each
    // process that maps it, while Pss divides it among them, so the summed Pss is the fairer
    // figure for a tree.
    while (rollup >> key) {
      if (key == "Rss:" && rollup >> value >> unit) {
        m.rss_kb += value;
        counted = true;
      } else if (key == "Pss:" && rollup >> value >> unit) {
        m.pss_kb += value;
      }
    }
    // Adds 1 only if an Rss line was read, so a process that has gone or cannot be read is not
    // counted.
    m.processes += counted;
  }
  return m;
}

struct Sample {
  double first_call_ms;
  Memory memory;
};

// Starts the program with its stderr on a pipe, waits up to 60 s for its first-command line,
// measures memory and stops it. Returns nothing if the pipe cannot be made or the line does not
// come in time.
std::optional<Sample> run_once(const std::string& program, const fs::path& home,
                               const std::string& display) {
  int err[2];
  if (pipe(err) != 0) return std::nullopt;
  // Taken before fork, so that process creation and program loading count as start-up.
  const long long launched = monotonic_ns();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    setenv("DISPLAY", display.c_str(), 1);
    // The program's own home and XDG folders keep the user's settings and caches out of the
    // measurement; they last from one run to the next.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("SKARROW_NETWORK", "regtest", 1);
    setenv("SKARROW_REPORT_FIRST_COMMAND", "1", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the exit handlers and buffers copied from the
    // parent.
    _exit(127);
  }
  close(err[1]);
  std::optional<Sample> sample;
  std::string buffer;
  char chunk[4096];
  // Without this a silent program would block read, and the deadline would not be checked.
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!sample && std::chrono::steady_clock::now() < give_up) {
    const ssize_t n = read(err[0], chunk, sizeof chunk);
    if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
    const auto at = buffer.find("first-command ");
    // The line may arrive in pieces, so the number is parsed only once its newline is there.
    if (at != std::string::npos && buffer.find('\n', at) != std::string::npos) {
      // 14 is the length of "first-command " with its space. The time comes from the program, so
      // the 5 ms polling step here does not blur it.
      const long long seen = std::atoll(buffer.c_str() + at + 14);
      sample = Sample{(seen - launched) / 1e6, {}};
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (sample) {
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the page settles
    sample->memory = tree_memory(pid);
  }
  kill(pid, SIGTERM);
  // 150 checks 100 ms apart give the program about 15 s to leave after SIGTERM.
  for (int i = 0; i < 150 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(err[0]);
  return sample;
}

// Needs at least one value. For an even count it takes the upper of the middle two: index 2 of 4.
template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and is raised to 1, so at least one measured run follows
  // the warm-up.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Our own X server, numbered by Xvfb itself.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t xvfb = fork();
  if (xvfb == 0) {
    dup2(fds[1], 3);
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten",
          "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy of the write end closed, the read below ends if Xvfb exits early, and
  // number stays empty.
  close(fds[1]);
  std::string number;
  for (char c; read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
  close(fds[0]);
  if (number.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const std::string display = ":" + number;

  const std::map<std::string, std::string> programs = {{"the-skarrow", SKARROW_SHELL_PATH},
                                                       {"minimal", SKARROW_MINIMAL_PATH}};
  std::map<std::string, std::vector<Sample>> samples;
  // A writable array, because mkdtemp replaces the X characters in place.
  char home_pattern[] = "/tmp/skarrow-shell-bench-XXXXXX";
  const fs::path root = mkdtemp(home_pattern);
  for (int run = -1; run < runs; ++run) {
    // Both programs run in each round, so a slow change in the machine's load touches both alike.
    for (const auto& [name, path] : programs) {
      auto sample = run_once(path, root / name, display);
      if (!sample) {
        std::fprintf(stderr, "%s: no bridge call within 60 s\n", name.c_str());
        continue;
      }
      if (run >= 0) samples[name].push_back(*sample);  // run -1 warms the caches
    }
  }
  fs::remove_all(root);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);

  struct Row {
    double first_ms, rss_mb, pss_mb;
    int procs;
  };
  std::map<std::string, Row> rows;
  // A program gets an entry here with its first measured sample, so the lists passed to median are
  // not empty.
  for (const auto& [name, list] : samples) {
    std::vector<double> t, rss, pss;
    for (const auto& s : list) {
      t.push_back(s.first_call_ms);
      rss.push_back(s.memory.rss_kb / 1024.0);
      pss.push_back(s.memory.pss_kb / 1024.0);
    }
    rows[name] = {median(t), median(rss), median(pss), list.back().memory.processes};
  }
  std::printf("%d runs, medians              %14s %14s %8s\n", runs, "the-skarrow", "minimal",
              "ratio");
  // If either program has no sample there is nothing to compare, and the lookups below would
  // insert rows of zeros.
  if (rows.size() != 2) return 1;
  const Row& s = rows["the-skarrow"];
  const Row& m = rows["minimal"];
  // The ratio is the shell over the bare window, so 1.50 means the shell takes half as much again.
  std::printf("launch -> first bridge call ms %14.0f %14.0f %8.2f\n", s.first_ms, m.first_ms,
              s.first_ms / m.first_ms);
  std::printf("RSS MB (with web + network)    %14.0f %14.0f %8.2f\n", s.rss_mb, m.rss_mb,
              s.rss_mb / m.rss_mb);
  std::printf("PSS MB (with web + network)    %14.0f %14.0f %8.2f\n", s.pss_mb, m.pss_mb,
              s.pss_mb / m.pss_mb);
  std::printf("processes measured             %14d %14d\n", s.procs, m.procs);
  return 0;
}
