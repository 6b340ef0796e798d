/*
 * Builds a node from its options and runs it as an ordered list of stages. The constructor settles
 * the keeper set first, because that decides whether a peer network, a keeper and a peer port
 * exist at all, then opens the chain and wires the parts together through callbacks that capture
 * this. run() starts the stages and blocks in the RPC server on the calling thread, while peers,
 * approvals and stop signals each have a thread of their own. The signal thread ends the RPC loop,
 * and serving_done_ tells that thread when the loop is over.
 */
#include "node/node_context.hpp"

#include <arpa/inet.h>

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "chain/genesis.hpp"
#include "net/line_budget.hpp"
#include "node/command_error.hpp"
#include "node/identity_store.hpp"
#include "util/host_port.hpp"
#include "util/log.hpp"

namespace nl {

namespace fs = std::filesystem;

namespace {

// How often the approval thread looks for sponsorships whose delay is over.
constexpr auto kApprovalInterval = std::chrono::milliseconds(200);
// How often a stop signal asks the RPC server to stop until its accept loop has ended.
constexpr auto kStopRetry = std::chrono::milliseconds(20);

// Drawn anew for each NodeContext, so a cookie read during an earlier run does not open this one.
std::string fresh_cookie() {
  std::array<std::uint8_t, 32> raw{};
  crypto::random_bytes(raw);
  return to_hex(raw);
}

// Only a wrong password keeps an exit code of its own; every other kind of LoadError comes out as
// kIdentityMissing, with the loader's message.
crypto::KeyPair load_identity(const fs::path& data_dir, const std::string& password) {
  try {
    return identity::load(data_dir / identity::kFileName, password);
  } catch (const identity::LoadError& e) {
    throw CommandError(e.kind() == identity::LoadFailure::kWrongPassword
                           ? exit_code::kWrongPassword
                           : exit_code::kIdentityMissing,
                       e.what());
  }
}

// The port of --listen, once --listen and --dial-from are checked.
std::uint16_t checked_listen_port(const NodeStartOptions& o) {
  // Port 0 is also what a malformed text gives. 65535 is refused because the RPC port is the next
  // one up, and 65535 + 1 wraps to 0 in 16 bits; 65534 is the highest that passes, with RPC on
  // 65535.
  const std::uint16_t port = parse_listen_port(o.listen);
  if (port == 0 || port == 65535) {
    throw CommandError(exit_code::kUsage, "invalid --listen '" + o.listen +
                                              "' (expected host:port with a port below 65535)");
  }
  in_addr dial_from{};
  // inet_pton returns 1 only for a valid dotted IPv4 address. The parsed value is dropped, since
  // the peer network is given the text; an empty text means any local address and skips the check.
  if (!o.dial_from.empty() && inet_pton(AF_INET, o.dial_from.c_str(), &dial_from) != 1) {
    throw CommandError(exit_code::kUsage,
                       "invalid --dial-from '" + o.dial_from + "' (expected an IPv4 address)");
  }
  return port;
}

}  // namespace

// Members are initialised in the order the header declares them, and this list depends on it:
// listen_port_ must be set before rpc_port_ adds 1, and data_dir_ before the folder is opened and
// locked. A bad --listen or --dial-from therefore throws before the folder is touched.
NodeContext::NodeContext(const NodeStartOptions& o)
    : listen_(o.listen),
      chain_network_(o.network),
      data_dir_(resolve_data_dir(o.base_dir, o.network)),
      listen_port_(checked_listen_port(o)),
      rpc_port_(static_cast<std::uint16_t>(listen_port_ + 1)),
      lock_(open_data_dir(data_dir_)) {
  crypto::init();
  // Files left by a node that was killed belong to no one now.
  cookie_file_ = data_dir_ / ".cookie";
  addr_file_ = data_dir_ / ".rpc_addr";
  {
    // The folder's lock is already held at this point, which is why the removal comes after it.
    // With an error_code, a missing file or a failed removal does not stop the start.
    std::error_code ec;
    fs::remove(addr_file_, ec);
    fs::remove(cookie_file_, ec);
  }

  key_.emplace(load_identity(data_dir_, o.password));

  // SIGINT/SIGTERM are taken by one waiting thread; every other thread has them blocked.
  sigemptyset(&stop_signals_);
  sigaddset(&stop_signals_, SIGINT);
  sigaddset(&stop_signals_, SIGTERM);
  // A new thread inherits its creator's mask, so this has to come before any thread that must not
  // take the signals. sigwait needs them blocked too: otherwise their default action would end the
  // process.
  pthread_sigmask(SIG_BLOCK, &stop_signals_, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (!o.keepers_file.empty()) {
    try {
      keepers_ = genesis::read_keepers_file(o.keepers_file);
    } catch (const std::exception& e) {
      throw CommandError(exit_code::kUsage, e.what());
    }
  }
  std::vector<std::string> connect = o.connect;
  // The deployment's seeds are dialled only together with the deployment's own keepers. With
  // --keepers given, only the --connect peers are dialled; on another network without --keepers
  // the set stays empty.
  if (keepers_.empty() && o.network == Network::kMainnet) {
    keepers_ = genesis::deployment_keepers();
    if (!keepers_.empty()) {
      const std::vector<std::string> seeds = genesis::deployment_seeds();
      connect.insert(connect.end(), seeds.begin(), seeds.end());
    }
  }
  // A non-empty keeper set is what makes a node networked. Without one, network_, keeper_ and
  // peer_server_ stay empty, and stages() leaves their parts out.
  const bool networked = !keepers_.empty();
  if (networked && o.network == Network::kMainnet && o.approve_delay_ms >= 0) {
    throw CommandError(exit_code::kUsage,
                       "--sponsor-approve-delay-ms is part of the world's genesis: only regtest "
                       "takes it");
  }
  if (!networked && (!connect.empty() || o.serve_peers || o.keeper)) {
    throw CommandError(exit_code::kUsage,
                       "peers share a world only under a keeper set: give --keepers FILE");
  }
  if (o.keeper) {
    try {
      // Opened with the same password as the identity, but every LoadError ends in kFailure here,
      // a wrong password included.
      block_key_.emplace(identity::load(data_dir_ / kBlockKeyFile, o.password));
    } catch (const identity::LoadError& e) {
      throw CommandError(exit_code::kFailure, std::string("cannot open the block key (make one "
                                                          "with `keeper key`): ") +
                                                  e.what());
    }
  }
  for (const std::string& text : connect) {
    auto e = peer::parse_endpoint(text);
    if (!e) throw CommandError(exit_code::kUsage, "invalid --connect '" + text + "'");
    peers_.push_back(*e);
  }

  try {
    // Opened only after the options have been checked, so a usage error never gets as far as the
    // chain. The UnreadableChain handler stands first because the first match wins, and the
    // general one would hide its exit code.
    local_.emplace(data_dir_, o.network, o.approve_delay_ms, keepers_);
  } catch (const UnreadableChain& e) {
    throw CommandError(exit_code::kChainUnreadable, e.what());
  } catch (const std::exception& e) {
    throw CommandError(exit_code::kFailure, std::string("cannot open the chain: ") + e.what());
  }
  ChainService& chain = local_->service;
  // This has to wait for the chain to be open, as the genesis that lists the keepers comes with
  // it.
  if (block_key_ && !local_->genesis.is_keeper(block_key_->public_key())) {
    throw CommandError(exit_code::kFailure, "block key " + to_hex(block_key_->public_key()) +
                                                " is not one of the genesis's keepers: this node "
                                                "cannot keep this world");
  }

  if (networked) {
    if (o.keeper) {
      Keeper::Options k;
      k.etcd_endpoints = o.etcd;
      k.etcd_tls = {o.etcd_ca, o.etcd_cert, o.etcd_key};
      k.etcd_login = {o.etcd_user, o.etcd_password};
      // The keeper gets a pointer into this object. block_key_ is declared before keeper_, so it
      // is destroyed after it.
      k.block_key = &*block_key_;
      // network_ is still empty here and is looked up only when the callback runs. The keeper's
      // stage comes after the peer network's, so by the time it starts the network exists.
      k.on_block = [this] { network_->blocks_changed(); };
      // _Exit runs no destructors and no stop steps, so the cookie and address files stay behind;
      // the next start on this folder removes them.
      k.fatal = [](const std::string& why) {
        log::err("keeper stops: " + why);
        std::_Exit(exit_code::kFailure);
      };
      keeper_.emplace(chain, k);
    }
    // Built after the keeper because it takes a pointer to it, null on a node that is no keeper. A
    // keeper does not sync from peers.
    network_.emplace(chain, peer::PeerNetwork::Options{
                                .connect = peers_,
                                .data_dir = data_dir_,
                                .keeper = keeper_ ? &*keeper_ : nullptr,
                                .block_key = block_key_ ? &*block_key_ : nullptr,
                                .sync_from_peers = !o.keeper,
                                .assume_valid = !o.verify_all_work,
                                .dial_from = o.dial_from,
                            });
    chain.set_orderer(&*network_);
    log::out("world " + to_hex(chain.genesis_hash()) + " of " + std::to_string(keepers_.size()) +
             " keeper(s); " + std::to_string(peers_.size()) + " peer(s) to dial");
  }

  rpc_.emplace(rpc::Context{chain, *key_});
  if (network_) {
    rpc_->connections = [this] { return network_->connections(); };
    rpc_->sync = [this] { return std::optional<peer::SyncStatus>(network_->sync_status()); };
  }
  cookie_ = fresh_cookie();
  server_.emplace(
      *rpc_, cookie_, [](const std::string& l) { log::out(l); },
      [](const std::string& l) { log::err(l); });
  if (networked && (o.keeper || o.serve_peers)) {
    // What the peer port refuses is written within a budget: any machine can make it refuse.
    auto refusals = std::make_shared<LineBudget>(peer::kPeerLinesPerSecond, peer::kPeerLineBurst);
    // The second callback drops its lines on purpose. The budget is held by shared_ptr, so that
    // copies of the refusal callback draw on one allowance instead of each having its own.
    peer_server_.emplace([this](const PeerRequest& r) { return network_->handle(r); },
                         [](const std::string&) {},
                         [refusals](const std::string& l) {
                           if (const auto line = refusals->admit(l)) log::err(*line);
                         },
                         [this](const std::string& a) { return network_->valued(a); });
    rpc_->peer_requests = [this] { return peer_server_->requests(); };
  }
}

// Joins nothing itself: the stop steps must have joined the threads by now, since destroying a
// std::thread that is still joinable ends the process.
NodeContext::~NodeContext() = default;

// Each entry is a name, a start step and a stop step, which is empty for the RPC port. The order
// carries meaning: the RPC port is bound before the files that announce it are written, and the
// signal thread, started last, is the first to be stopped.
std::vector<Stage> NodeContext::stages() {
  std::vector<Stage> out;
  out.push_back({"the RPC port", [this] { server_->bind(rpc_port_); }, {}});
  if (peer_server_) {
    out.push_back({"the peer port",
                   [this] {
                     const std::string host = parse_host_port(listen_)->host;
                     try {
                       peer_server_->bind(host.empty() ? "0.0.0.0" : host, listen_port_);
                     } catch (const std::exception& e) {
                       throw CommandError(exit_code::kFailure, e.what());
                     }
                     network_->on_new_blocks([this] { peer_server_->wake(); });
                     peer_thread_ = std::thread([this] { peer_server_->run(); });
                     log::out("serving peers on " + listen_);
                   },
                   [this] {
                     peer_server_->stop();
                     if (peer_thread_.joinable()) peer_thread_.join();
                     network_->on_new_blocks({});
                   }});
  }
  if (network_) {
    out.push_back(
        {"the peer network", [this] { network_->start(); }, [this] { network_->stop(); }});
  }
  if (keeper_) {
    out.push_back({"the keeper", [this] { keeper_->start(); }, [this] { keeper_->stop(); }});
  }
  out.push_back({"approvals",
                 [this] {
                   approver_ = std::thread([this] {
                     std::unique_lock lk(approver_mutex_);
                     while (!approver_stopping_) {
                       // Waits without a predicate: a spurious wake-up only makes the next look at
                       // due approvals come early.
                       approver_wake_.wait_for(lk, kApprovalInterval);
                       if (approver_stopping_) break;
                       // Unlocked while approving, so that the stop step can set its flag
                       // meanwhile; the loop condition sees it after relocking. An exception is
                       // logged and the next round tries again, as one leaving the thread would
                       // end the process.
                       lk.unlock();
                       try {
                         local_->service.approve_due();
                       } catch (const std::exception& e) {
                         log::err(std::string("approval failed: ") + e.what());
                       }
                       lk.lock();
                     }
                   });
                 },
                 [this] {
                   {
                     std::lock_guard lk(approver_mutex_);
                     // Set under the mutex so that it cannot fall between the loop's check and its
                     // wait, where the notification would be missed.
                     approver_stopping_ = true;
                   }
                   approver_wake_.notify_all();
                   approver_.join();
                 }});
  // Clients find the port and its cookie in the data folder: written once the node serves, gone
  // once it does not.
  out.push_back({"the RPC files",
                 [this] {
                   // The cookie goes first: a client that finds the address file, as
                   // run_open_offer does, then finds the cookie too.
                   write_private_file(cookie_file_, cookie_);
                   write_private_file(addr_file_, "127.0.0.1:" + std::to_string(rpc_port_));
                   log::out("nl node (" + std::string(network_name(chain_network_)) +
                            ") identity " + to_hex(key_->public_key()) +
                            " serving JSON-RPC on 127.0.0.1:" + std::to_string(rpc_port_) +
                            ", data " + data_dir_.string());
                 },
                 [this] {
                   std::error_code ec;
                   fs::remove(cookie_file_, ec);
                   fs::remove(addr_file_, ec);
                 }});
  out.push_back({"the stop signals",
                 [this] {
                   signal_thread_ = std::thread([this] {
                     int sig = 0;
                     sigwait(&stop_signals_, &sig);
                     // Already set means the SIGTERM came from the stop step below and not from
                     // outside, so there is nothing left to stop.
                     if (serving_done_) return;
                     log::out(std::string("received ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                              ", stopping after requests in flight");
                     // stop() is a no-op until the accept loop runs; keep asking until it has
                     // ended.
                     while (!serving_done_) {
                       server_->stop();
                       std::this_thread::sleep_for(kStopRetry);
                     }
                   });
                 },
                 [this] {
                   // Must be set before the signal is sent, or the woken thread would report a
                   // SIGTERM that nobody sent and start asking the server to stop.
                   serving_done_ = true;
                   // Wakes the signal thread if the server ended on its own.
                   pthread_kill(signal_thread_.native_handle(), SIGTERM);
                   signal_thread_.join();
                 }});
  return out;
}

int NodeContext::run() {
  StartedStages started(stages());
  server_->run();
  // Stopped explicitly, so that the last log line is written after the parts have gone down.
  started.stop();
  log::out("nl node stopped");
  return exit_code::kOk;
}

}  // namespace nl
