#pragma once

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chain/local_chain.hpp"
#include "crypto/crypto.hpp"
#include "http/http_server.hpp"
#include "keeper/keeper.hpp"
#include "net/peer_network.hpp"
#include "node/data_dir.hpp"
#include "node/node_command.hpp"
#include "node/stages.hpp"
#include "rpc/rpc_dispatch.hpp"

// A running node's parts, built once from `node start`'s (or `keeper start`'s) options: the data
// folder's lock, the identity, the chain, the peer network and a keeper, the two ports, the
// approval thread and the stop signals. Building checks every option and opens every file, so
// that a node that cannot run fails before anything starts; `run` then starts the parts in the
// order `stages` declares, serves JSON-RPC until a stop signal, and stops them in reverse.
namespace nl {

class NodeContext {
 public:
  // Throws a CommandError with the exit code of the first option or file that does not do.
  explicit NodeContext(const NodeStartOptions& options);
  ~NodeContext();
  NodeContext(const NodeContext&) = delete;
  NodeContext& operator=(const NodeContext&) = delete;

  // Serves until SIGINT or SIGTERM; the exit code.
  int run();

 private:
  // The parts in their starting order; each one present is stopped after those that follow it.
  std::vector<Stage> stages();

  std::string listen_;  // host:port of the peer port
  Network chain_network_;
  std::filesystem::path data_dir_;
  std::uint16_t listen_port_ = 0;
  std::uint16_t rpc_port_ = 0;
  DataDirLock lock_;
  std::filesystem::path cookie_file_;
  std::filesystem::path addr_file_;
  std::optional<crypto::KeyPair> key_;
  sigset_t stop_signals_{};
  std::vector<crypto::PublicKey> keepers_;
  std::optional<crypto::KeyPair> block_key_;
  std::vector<peer::Endpoint> peers_;
  std::optional<LocalChain> local_;
  std::optional<peer::PeerNetwork> network_;
  std::optional<Keeper> keeper_;
  std::optional<HttpPeerServer> peer_server_;
  std::thread peer_thread_;
  std::optional<rpc::Context> rpc_;
  std::string cookie_;
  std::optional<HttpRpcServer> server_;

  // The approval thread, woken to stop.
  std::thread approver_;
  std::mutex approver_mutex_;
  std::condition_variable approver_wake_;
  bool approver_stopping_ = false;

  // The thread that takes the stop signals.
  std::thread signal_thread_;
  std::atomic<bool> serving_done_{false};
};

}  // namespace nl
