#pragma once

// A shared world on loopback for tests and benchmarks: etcd members, keepers and player nodes as
// real processes in one temporary folder, on ports picked free. Every process is stopped when its
// owner goes, also on failure.

#include <httplib.h>
#include <atomic>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_support.hpp"

namespace nltest {

// Polls `done` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// The URLs of a comma-separated list, as `--etcd` takes them.
std::vector<std::string> split_endpoints(const std::string& list);

// etcd members on 127.0.0.1, each with its own folder and ports.
class EtcdCluster {
 public:
  // `extra` flags go to every member (a quota, say).
  EtcdCluster(const fs::path& root, int members = 3, const std::vector<std::string>& extra = {});
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Every running member reports itself healthy within 20 s.
  bool healthy();
  // Client URLs, comma-separated.
  std::string endpoints() const;
  void kill(std::size_t member);
  // Freezes a member (SIGSTOP): its sockets still take connections and requests, and nothing
  // answers them until resume().
  void pause(std::size_t member);
  void resume(std::size_t member);
  // Compacts the history below the current revision, as the members' auto-compaction does, and
  // defragments each member in turn, as their timers do; then each member's database size in
  // bytes (etcd's status). Empty when a member did not answer.
  std::vector<std::int64_t> compact_and_defragment();

 private:
  void start(const fs::path& root, int members, const std::vector<std::string>& extra);
  // True when a member exited because another process held one of its ports.
  bool lost_a_port(const fs::path& root);
  bool healthy_now();
  struct Member {
    std::string name;
    std::uint16_t client_port = 0;
    std::uint16_t peer_port = 0;
    pid_t pid = -1;
    bool exited = false;  // on its own, not killed by the test
  };
  std::vector<Member> members_;
};

// Keepers and player nodes of one regtest world (one keeper set, one approval delay).
class World {
 public:
  World(fs::path root, std::string password, std::int64_t approve_delay_ms);

  fs::path base(const std::string& name) const { return root_ / name; }
  // A keeper's block key, made by `nl keeper key`; its public key as printed.
  std::string make_keeper_key(const std::string& name);
  void make_identity(const std::string& name);
  // Writes the keepers file this world's members are given.
  void set_keepers(const std::vector<std::string>& keys);
  const fs::path& keepers_file() const { return keepers_file_; }
  std::vector<std::string> world_args() const;

  // `keeper start` against etcd; false (with the reason in `error`) when it did not come up.
  bool start_keeper(const std::string& name, const std::string& etcd, std::uint16_t port = 0,
                    const std::vector<std::string>& extra = {});
  // `node start` dialling the peers `first`, every keeper started so far, and then `extra`;
  // listening on `host`.
  bool start_node(const std::string& name, std::vector<std::string> extra = {},
                  std::uint16_t port = 0, const std::vector<std::string>& first = {},
                  const std::string& host = "127.0.0.1");

  NodeProcess& keeper(const std::string& name) { return *keepers_.at(name); }
  NodeProcess& node(const std::string& name) { return *nodes_.at(name); }
  std::map<std::string, std::unique_ptr<NodeProcess>>& keepers() { return keepers_; }
  std::map<std::string, std::unique_ptr<NodeProcess>>& nodes() { return nodes_; }
  std::uint16_t keeper_port(const std::string& name) const { return keeper_ports_.at(name); }
  void stop_all();
  std::string error;

 private:
  fs::path root_;
  std::string password_;
  std::int64_t approve_delay_ms_;
  fs::path keepers_file_;
  std::map<std::string, std::unique_ptr<NodeProcess>> keepers_;
  std::map<std::string, std::uint16_t> keeper_ports_;
  std::map<std::string, std::unique_ptr<NodeProcess>> nodes_;
};

// Connections to a port from `addresses` loopback addresses 127.0.G.A (G from 1, A from 1 to
// `per_group`), `per_address` from each, that send a request line and half a header and then hold
// still. One the node closes is opened again, as an attacker would, until release().
class HalfOpenCrowd {
 public:
  HalfOpenCrowd(std::uint16_t port, int addresses, int per_group, int per_address);
  ~HalfOpenCrowd();
  HalfOpenCrowd(const HalfOpenCrowd&) = delete;
  HalfOpenCrowd& operator=(const HalfOpenCrowd&) = delete;
  // Connections open now, with their half request sent.
  int holding() const { return holding_; }
  // Closes every connection and stops opening new ones.
  void release();

 private:
  void run();
  std::uint16_t port_;
  std::vector<std::string> sources_;  // one per connection
  std::atomic<int> holding_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// TCP sockets on this machine whose local port is `port`, in the kernel's state `state` (as in
// /proc/net/tcp: 8 is CLOSE_WAIT); when `state` is 0, those still held open by either side (not
// LISTEN, not TIME_WAIT).
int sockets_on_port(std::uint16_t port, int state);
// TCP sockets on this machine whose far end is port `port`, in the kernel's state `state`: the
// callers' side of connections to a server on that port.
int sockets_to_port(std::uint16_t port, int state);
// Established TCP sockets on this machine whose local address is `local_host` and, unless
// `remote_port` is 0, whose far end is that port: a process dialling from its own address, seen
// from outside.
int sockets_from(const std::string& local_host, std::uint16_t remote_port = 0);

// A process's resident memory (VmRSS) in KiB; -1 when it is gone.
std::int64_t resident_kib(pid_t pid);

// A fake peer on 127.0.0.1: the test decides every answer.
class FakePeer {
 public:
  using Route = std::function<void(const httplib::Request&, httplib::Response&)>;
  FakePeer(Route hello, Route blocks, Route items = nullptr);
  // On `host` (a loopback address), answering GET /peer/v1/peers with `peers` too.
  FakePeer(const std::string& host, Route hello, Route blocks, Route peers);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;
  std::string address() const { return host_ + ":" + std::to_string(port_); }

 private:
  std::string host_ = "127.0.0.1";
  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Block texts a peer port of the world named by `genesis` (hex) serves from height 1 on.
std::vector<Json> served_blocks(std::uint16_t port, const std::string& genesis);

}  // namespace nltest
