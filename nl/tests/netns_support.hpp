#pragma once

// Hosts of their own for tests: one network namespace a host, each with a tap in a vde switch of
// its own, joined to one LAN switch through a wirefilter (which can delay that host's link), and
// nftables inside each namespace for loss and partitions. The addresses are 10.A.B.H/24, used by
// these hosts alone; no namespace has a default route, so nothing leaves. Every namespace, switch
// and filter carries the run's prefix and is removed with its owner, also on failure; those of
// runs that died are swept before a new run starts.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace nltest::netns {

namespace fs = std::filesystem;

// Why hosts cannot be made here (no CAP_NET_ADMIN, a tool missing), or nothing when they can.
std::optional<std::string> unavailable();

// The path of a program among the usual folders, or empty.
fs::path find_program(const std::string& name);
// The faketime preload library, or empty.
fs::path faketime_library();

// Runs `fn` on a thread of its own that has joined namespace `ns` (sockets it opens and
// processes it starts are that host's); rethrows what `fn` throws.
void run_in(const std::string& ns, const std::function<void()>& fn);
template <typename F>
auto in_namespace(const std::string& ns, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if constexpr (std::is_void_v<R>) {
    run_in(ns, fn);
  } else {
    std::optional<R> out;
    run_in(ns, [&] { out.emplace(fn()); });
    return std::move(*out);
  }
}

// Runs a program to completion inside `ns` (or here when empty); its exit code and output.
struct Ran {
  int exit_code = -1;
  std::string out;
};
Ran run_program(const std::string& ns, const std::vector<std::string>& argv, const fs::path& dir);

// Milliseconds a TCP connect from inside `ns` to host:port took, or nothing when it was not
// answered within `limit` (refused or dropped).
std::optional<double> connect_ms(const std::string& ns, const std::string& host, std::uint16_t port,
                                 std::chrono::milliseconds limit);

class Hosts {
 public:
  // Sweeps what dead runs left, then makes the LAN switch. Folders and sockets go under `root`.
  explicit Hosts(fs::path root);
  ~Hosts();
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  // A new host on the LAN; its namespace's name.
  std::string add(const std::string& name);
  std::string ns(const std::string& name) const;
  std::string address(const std::string& name) const;

  // Extra delay on packets the host sends, as wirefilter takes it ("200+50"); "0" to clear.
  void delay(const std::string& name, const std::string& value);
  // Loads nftables rules (the body of `table inet fault { … }`) into the host, replacing any
  // before; throws with nft's message when it refuses them.
  void firewall(const std::string& name, const std::string& rules);
  void clear_firewall(const std::string& name);
  // Packets the host's counted rules have matched.
  std::int64_t dropped(const std::string& name);

 private:
  struct Host {
    std::string name, ns, address;
    pid_t switch_pid = -1, filter_pid = -1;
    fs::path filter_mgmt;
  };
  const Host& host(const std::string& name) const;
  pid_t daemon(const std::string& ns, std::vector<std::string> argv, const fs::path& pidfile);
  void wirefilter_command(const Host& h, const std::string& command);

  fs::path root_;
  std::string prefix_;
  std::string subnet_;  // "10.A.B."
  std::string lan_ns_;
  pid_t lan_pid_ = -1;
  std::vector<Host> hosts_;
};

}  // namespace nltest::netns
