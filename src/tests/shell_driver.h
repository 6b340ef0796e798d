#pragma once

// Drives the real shell in process tests: processes, an X server of the test's own, the
// game's environment in a fresh home, and a WebKitWebDriver session on the shell's window.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace skarrow::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::read_file;

inline std::string proc_cmdline(pid_t pid) {
  std::string raw;
  try {
    raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  } catch (const std::ios_base::failure&) {
    return {};  // the process ended while it was read (the read fails with ESRCH)
  }
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

// Live processes whose command line mentions `needle`.
inline std::vector<pid_t> processes_mentioning(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid != getpid() && proc_cmdline(pid).find(needle) != std::string::npos &&
        testing::process_alive(pid))
      found.push_back(pid);
  }
  return found;
}

inline pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int ppid = 0;
  char state = 0;
  std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid);
  return ppid;
}

// Every process below `ancestor`, however deep (the page's process sits inside the sandbox's
// launchers).
inline std::vector<pid_t> descendants_of(pid_t ancestor) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      for (pid_t p = std::stoi(name); p > 1; p = parent_of(p))
        if (parent_of(p) == ancestor) {
          found.push_back(std::stoi(name));
          break;
        }
    } catch (const std::ios_base::failure&) {
      // it ended while it was read
    }
  }
  return found;
}

// The processes below `ancestor` that run the program `name` (as the kernel shortens it, to
// 15 bytes).
inline std::vector<pid_t> descendants_running(pid_t ancestor, const std::string& name) {
  std::vector<pid_t> found;
  for (pid_t pid : descendants_of(ancestor)) {
    try {
      if (read_file("/proc/" + std::to_string(pid) + "/comm") == name.substr(0, 15) + "\n")
        found.push_back(pid);
    } catch (const std::ios_base::failure&) {
    }
  }
  return found;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// A port for the driver to listen on, below the kernel's ephemeral range (32768 and up), where
// another test's outgoing connection could take a port found free before the driver binds it.
inline std::uint16_t free_port() {
  static std::mt19937 rng(
      static_cast<unsigned>(getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int i = 0; i < 200; ++i) {
    const auto port = static_cast<std::uint16_t>(30000 + rng() % 2700);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

// A child process started with its own environment, in its own process group; the group is
// killed at the end of the test, so that nothing it started (a browser a driver launched, the
// node a shell started) outlives the test and holds the test runner's output open.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::vector<std::string>& env, int keep_fd = -1) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      if (keep_fd >= 0) dup2(keep_fd, 3);
      std::vector<char*> args, envp;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      std::vector<std::string> env_copy = env;
      for (auto& e : env_copy) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  ~Process() { stop(); }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 50 && !ended; ++i) {
      ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(100ms);
    }
    kill(-pid_, SIGKILL);  // whatever of its group is left
    if (!ended) waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  // Exit status once the process has ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    std::optional<int> status;
    eventually(
        [&] {
          int s = 0;
          if (pid_ > 0 && waitpid(pid_, &s, WNOHANG) == pid_) {
            status = s;
            pid_ = 0;
          }
          return status.has_value();
        },
        limit);
    return status;
  }

 private:
  pid_t pid_ = 0;
};

class XServer {
 public:
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1400x1000x24",
                                 "-nolisten", "tcp"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Process> server_;
  std::string display_;
};

// The game's environment: a fresh configuration home, regtest, no keyring.
inline std::vector<std::string> game_env(const fs::path& home, const std::string& display) {
  std::vector<std::string> env = {
      "DISPLAY=" + display,
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
      "SKARROW_NETWORK=regtest",
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "LANG=C.UTF-8",
  };
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all);
  return env;
}

// The driver's error, as "WebDriver: <error> — <message>", when `value` is one (an object with
// exactly the error, message and stacktrace members).
inline std::optional<std::string> webdriver_error(const Json& value) {
  if (!value.is_object() || value.size() != 3 || !value.contains("stacktrace") ||
      !value.contains("error") || !value["error"].is_string() || !value.contains("message") ||
      !value["message"].is_string())
    return std::nullopt;
  std::string text = "WebDriver: " + value["error"].get<std::string>();
  if (const auto message = value["message"].get<std::string>(); !message.empty())
    text += " \u2014 " + message;
  return text;
}

// Text the page gave, or the driver's error as an exception rather than a JSON type error.
inline std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (const auto failure = webdriver_error(value)) throw std::runtime_error(*failure);
  throw std::runtime_error("not text: " + value.dump());
}

// The automation address ("host:port") WebKitWebDriver gave the shell it started.
inline std::string automation_address(pid_t shell) {
  const std::string environment = read_file("/proc/" + std::to_string(shell) + "/environ");
  const std::string name = "WEBKIT_INSPECTOR_SERVER=";
  for (std::size_t at = 0; at < environment.size();) {
    const std::size_t end = std::min(environment.find('\0', at), environment.size());
    if (environment.compare(at, name.size(), name) == 0)
      return environment.substr(at + name.size(), end - at - name.size());
    at = end + 1;
  }
  return {};
}

class WebDriverSession {
 public:
  WebDriverSession(const fs::path& home, const std::string& display,
                   const std::string& binary = SKARROW_SHELL_PATH)
      : WebDriverSession(home, display,
                         Json{{"binary", binary}, {"args", Json::array({"--automation"})}}) {}
  // A session on a shell that is running already, through the automation address the shell
  // was started with ("host:port").
  static std::unique_ptr<WebDriverSession> attach(const fs::path& home, const std::string& display,
                                                  const std::string& address) {
    return std::unique_ptr<WebDriverSession>(
        new WebDriverSession(home, display, Json{{"targetAddress", address}}));
  }
  ~WebDriverSession() {
    if (!session_.empty()) close();
  }
  bool ok() const { return !session_.empty(); }
  const std::string& id() const { return session_; }
  // The driver's process: the shell it started is its child.
  pid_t driver_pid() const { return driver_ ? driver_->pid() : 0; }

  Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    httplib::Result r = method == "GET" ? http_->Get(path.c_str())
                        : method == "DELETE"
                            ? http_->Delete(path.c_str())
                            : http_->Post(path.c_str(), body.dump(), "application/json");
    if (!r) return Json{{"value", {{"error", "no answer from the driver"}}}};
    return Json::parse(r->body, nullptr, false);
  }
  // The script's value. A session the driver has deleted (the page's process ended, or hung)
  // answers nothing again, so that ends the test with the driver's own words.
  Json script(const std::string& source, Json args = Json::array()) {
    Json value = call("POST", "/session/" + session_ + "/execute/sync",
                      {{"script", source}, {"args", args}})["value"];
    if (const auto failure = webdriver_error(value);
        failure && value["error"] == "invalid session id") {
      // Only the first answer after the deletion gives the reason.
      if (gone_.empty()) gone_ = *failure;
      throw std::runtime_error(gone_);
    }
    return value;
  }
  // The bridge as the page sees it: {"ok": value} or {"err": message}.
  Json invoke(const std::string& command) {
    return call(
        "POST", "/session/" + session_ + "/execute/async",
        {{"script",
          "const done = arguments[arguments.length - 1];"
          "window.__SKARROW__.invoke(arguments[0]).then("
          "  (v) => done({ ok: v, text: JSON.stringify(v) }), (e) => done({ err: String(e) }));"},
         {"args", {command}}})["value"];
  }
  // The shell's node status once its start has failed (an "ok" value whose error is set), or
  // the last answer when that takes longer than `limit`.
  Json failed_node_status(std::chrono::milliseconds limit) {
    Json status;
    eventually(
        [&] {
          status = invoke("node_status");
          return status.contains("ok") && status["ok"]["error"].is_string();
        },
        limit);
    return status;
  }
  Json get(const std::string& what) {
    return call("GET", "/session/" + session_ + "/" + what)["value"];
  }
  void close() {
    call("DELETE", "/session/" + session_);
    session_.clear();
  }

 private:
  WebDriverSession(const fs::path& home, const std::string& display, const Json& browser) {
    // The driver hands the shell an automation port it found free in the ephemeral range, and
    // the shell binds it only once it is up; meanwhile another test's outgoing connection may
    // take it, and the driver then waits on a shell it can never reach. Such a session is
    // started once more, on fresh ports.
    const Json caps = {
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", browser}}}}}};
    for (int attempt = 1; attempt <= 2 && session_.empty(); ++attempt) {
      port_ = free_port();
      driver_.emplace(
          std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)},
          game_env(home, display));
      http_.emplace("127.0.0.1", port_);
      http_->set_read_timeout(attempt == 1 ? 90 : 120, 0);
      eventually([&] { return static_cast<bool>(http_->Get("/status")); }, 10s);
      const Json created = call("POST", "/session", caps);
      session_ = created["value"].value("sessionId", "");
      if (session_.empty() && attempt == 1) {
        std::fprintf(stderr, "WebDriver made no session (%s); starting it again\n",
                     created.dump().substr(0, 300).c_str());
        driver_.reset();
      }
    }
  }

  std::uint16_t port_ = 0;
  std::optional<Process> driver_;
  std::optional<httplib::Client> http_;
  std::string session_;
  std::string gone_;
};

}  // namespace skarrow::e2e
