#include "node/node_command.hpp"

#include <arpa/inet.h>

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "chain/genesis.hpp"
#include "chain/local_chain.hpp"
#include "crypto/crypto.hpp"
#include "http/http_server.hpp"
#include "keeper/keeper.hpp"
#include "net/line_budget.hpp"
#include "net/peer_network.hpp"
#include "node/command_error.hpp"
#include "node/data_dir.hpp"
#include "node/identity_store.hpp"
#include "rpc/rpc_dispatch.hpp"
#include "util/host_port.hpp"
#include "util/log.hpp"

namespace nl {

namespace fs = std::filesystem;

std::uint16_t parse_listen_port(const std::string& listen) {
  const auto parsed = parse_host_port(listen);
  return parsed ? parsed->port : 0;
}

int run_identity_create(const IdentityCreateOptions& o) {
  crypto::init();
  const fs::path data_dir = resolve_data_dir(o.base_dir, o.network);
  try {
    ensure_dir(data_dir);
    crypto::KeyPair key = identity::create(data_dir / identity::kFileName, o.password);
    log::out("created identity " + to_hex(key.public_key()) + " (" +
             address_for(o.network, key.public_key()) + ") in " +
             (data_dir / identity::kFileName).string());
    return exit_code::kOk;
  } catch (const std::exception& e) {
    log::err(std::string("identity create failed: ") + e.what());
    return exit_code::kFailure;
  }
}

int run_keeper_key(const KeeperKeyOptions& o) {
  crypto::init();
  const fs::path data_dir = resolve_data_dir(o.base_dir, o.network);
  try {
    ensure_dir(data_dir);
    crypto::KeyPair key = identity::create(data_dir / kBlockKeyFile, o.password);
    // The public key alone on standard output, for a keepers file.
    std::printf("%s\n", to_hex(key.public_key()).c_str());
    std::fflush(stdout);
    return exit_code::kOk;
  } catch (const std::exception& e) {
    log::err(std::string("keeper key failed: ") + e.what());
    return exit_code::kFailure;
  }
}

int run_world_prefix(const WorldPrefixOptions& o) {
  if (o.network == Network::kMainnet && o.approve_delay_ms >= 0) {
    log::err("--sponsor-approve-delay-ms is part of the world's genesis: only regtest takes it");
    return exit_code::kUsage;
  }
  try {
    std::vector<crypto::PublicKey> keepers = o.keepers_file.empty()
                                                 ? genesis::deployment_keepers()
                                                 : genesis::read_keepers_file(o.keepers_file);
    if (keepers.empty()) {
      log::err("the deployment names no keepers: give --keepers FILE");
      return exit_code::kUsage;
    }
    const genesis::Genesis g = genesis::make(
        o.network, genesis::space(), genesis::sponsor(), std::move(keepers),
        o.approve_delay_ms >= 0 ? o.approve_delay_ms : default_approve_delay_ms(o.network));
    std::printf("%s\n", world_prefix(o.network, g.hash()).c_str());
    std::fflush(stdout);
    return exit_code::kOk;
  } catch (const std::exception& e) {
    log::err(std::string("keeper prefix failed: ") + e.what());
    return exit_code::kUsage;
  }
}

namespace {

std::string fresh_cookie() {
  std::array<std::uint8_t, 32> raw{};
  crypto::random_bytes(raw);
  return to_hex(raw);
}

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

int serve(const NodeStartOptions& o) {
  crypto::init();
  const fs::path data_dir = resolve_data_dir(o.base_dir, o.network);
  const std::uint16_t listen_port = parse_listen_port(o.listen);
  if (listen_port == 0 || listen_port == 65535) {
    throw CommandError(exit_code::kUsage, "invalid --listen '" + o.listen +
                                              "' (expected host:port with a port below 65535)");
  }
  const auto rpc_port = static_cast<std::uint16_t>(listen_port + 1);
  in_addr dial_from{};
  if (!o.dial_from.empty() && inet_pton(AF_INET, o.dial_from.c_str(), &dial_from) != 1) {
    throw CommandError(exit_code::kUsage,
                       "invalid --dial-from '" + o.dial_from + "' (expected an IPv4 address)");
  }

  const DataDirLock lock = open_data_dir(data_dir);

  // Files left by a node that was killed belong to no one now.
  const fs::path cookie_file = data_dir / ".cookie";
  const fs::path addr_file = data_dir / ".rpc_addr";
  {
    std::error_code ec;
    fs::remove(addr_file, ec);
    fs::remove(cookie_file, ec);
  }

  const crypto::KeyPair key = load_identity(data_dir, o.password);

  // SIGINT/SIGTERM are taken by one waiting thread; every other thread has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<crypto::PublicKey> keepers;
  if (!o.keepers_file.empty()) {
    try {
      keepers = genesis::read_keepers_file(o.keepers_file);
    } catch (const std::exception& e) {
      throw CommandError(exit_code::kUsage, e.what());
    }
  }
  std::vector<std::string> connect = o.connect;
  if (keepers.empty() && o.network == Network::kMainnet) {
    keepers = genesis::deployment_keepers();
    if (!keepers.empty()) {
      const std::vector<std::string> seeds = genesis::deployment_seeds();
      connect.insert(connect.end(), seeds.begin(), seeds.end());
    }
  }
  const bool networked = !keepers.empty();
  if (networked && o.network == Network::kMainnet && o.approve_delay_ms >= 0) {
    throw CommandError(exit_code::kUsage,
                       "--sponsor-approve-delay-ms is part of the world's genesis: only regtest "
                       "takes it");
  }
  if (!networked && (!connect.empty() || o.serve_peers || o.keeper)) {
    throw CommandError(exit_code::kUsage,
                       "peers share a world only under a keeper set: give --keepers FILE");
  }
  std::optional<crypto::KeyPair> block_key;
  if (o.keeper) {
    try {
      block_key.emplace(identity::load(data_dir / kBlockKeyFile, o.password));
    } catch (const identity::LoadError& e) {
      throw CommandError(exit_code::kFailure, std::string("cannot open the block key (make one "
                                                          "with `keeper key`): ") +
                                                  e.what());
    }
  }
  std::vector<peer::Endpoint> peers;
  for (const std::string& text : connect) {
    auto e = peer::parse_endpoint(text);
    if (!e) throw CommandError(exit_code::kUsage, "invalid --connect '" + text + "'");
    peers.push_back(*e);
  }

  std::optional<LocalChain> local;
  try {
    local.emplace(data_dir, o.network, o.approve_delay_ms, keepers);
  } catch (const UnreadableChain& e) {
    throw CommandError(exit_code::kChainUnreadable, e.what());
  } catch (const std::exception& e) {
    throw CommandError(exit_code::kFailure, std::string("cannot open the chain: ") + e.what());
  }
  ChainService& chain = local->service;
  if (block_key && !local->genesis.is_keeper(block_key->public_key())) {
    throw CommandError(exit_code::kFailure, "block key " + to_hex(block_key->public_key()) +
                                                " is not one of the genesis's keepers: this node "
                                                "cannot keep this world");
  }

  std::optional<peer::PeerNetwork> network;
  std::optional<Keeper> keeper;
  std::optional<HttpPeerServer> peer_server;
  std::thread peer_thread;
  if (networked) {
    peer::PeerNetwork::Options net;
    net.connect = peers;
    net.data_dir = data_dir;
    net.sync_from_peers = !o.keeper;
    net.assume_valid = !o.verify_all_work;
    net.dial_from = o.dial_from;
    if (o.keeper || o.serve_peers) net.listen_port = listen_port;
    net.idle_beat = o.network == Network::kRegtest ? peer::kRegtestIdleBeat : peer::kIdleBeat;
    if (block_key) net.block_key = &*block_key;
    if (o.keeper) {
      Keeper::Options k;
      k.etcd_endpoints = o.etcd;
      k.etcd_tls = {o.etcd_ca, o.etcd_cert, o.etcd_key};
      k.etcd_login = {o.etcd_user, o.etcd_password};
      k.block_key = &*block_key;
      if (o.etcd_keep_blocks > 0) k.keep_blocks = o.etcd_keep_blocks;
      // Other keepers catch up from this one's peer port, when it names an address they can dial.
      if (const auto at = parse_host_port(o.listen);
          at && !at->host.empty() && at->host != "0.0.0.0" && at->host != "[::]") {
        k.peer_address = o.listen;
      }
      k.peers = peers;
      k.dial_from = o.dial_from;
      k.on_block = [&network] { network->blocks_changed(); };
      k.fatal = [](const std::string& why) {
        log::err("keeper stops: " + why);
        std::_Exit(exit_code::kFailure);
      };
      keeper.emplace(chain, k);
    }
    network.emplace(chain, [&] {
      net.keeper = keeper ? &*keeper : nullptr;
      return net;
    }());
    chain.set_orderer(&*network);
    log::out("world " + to_hex(chain.genesis_hash()) + " of " + std::to_string(keepers.size()) +
             " keeper(s); " + std::to_string(peers.size()) + " peer(s) to dial");
  }

  rpc::Context ctx{chain, key};
  if (network) {
    ctx.connections = [&network] { return network->connections(); };
    ctx.sync = [&network] { return std::optional<peer::SyncStatus>(network->sync_status()); };
  }
  const std::string cookie = fresh_cookie();
  HttpRpcServer server(
      ctx, cookie, [](const std::string& l) { log::out(l); },
      [](const std::string& l) { log::err(l); });
  server.bind(rpc_port);
  if (networked && (o.keeper || o.serve_peers)) {
    const std::string host = parse_host_port(o.listen)->host;
    // What the peer port refuses is written within a budget: any machine can make it refuse.
    auto refusals = std::make_shared<LineBudget>(peer::kPeerLinesPerSecond, peer::kPeerLineBurst);
    peer_server.emplace([&network](const PeerRequest& r) { return network->handle(r); },
                        [](const std::string&) {},
                        [refusals](const std::string& l) {
                          if (const auto line = refusals->admit(l)) log::err(*line);
                        },
                        [&network](const std::string& a) { return network->valued(a); });
    network->on_new_blocks([&peer_server] { peer_server->wake(); });
    ctx.peer_requests = [&peer_server] { return peer_server->requests(); };
    try {
      peer_server->bind(host.empty() ? "0.0.0.0" : host, listen_port);
    } catch (const std::exception& e) {
      throw CommandError(exit_code::kFailure, e.what());
    }
    peer_thread = std::thread([&peer_server] { peer_server->run(); });
    log::out("serving peers on " + o.listen);
  }
  if (network) network->start();
  if (keeper) keeper->start();
  write_private_file(cookie_file, cookie);
  write_private_file(addr_file, "127.0.0.1:" + std::to_string(rpc_port));
  log::out("nl node (" + std::string(network_name(o.network)) + ") identity " +
           to_hex(key.public_key()) + " serving JSON-RPC on 127.0.0.1:" + std::to_string(rpc_port) +
           ", data " + data_dir.string());

  std::atomic<bool> serving_done{false};
  std::mutex wake_mutex;
  std::condition_variable wake;
  bool stopping = false;

  std::thread signal_thread([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (serving_done) return;
    log::out(std::string("received ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
             ", stopping after requests in flight");
    // stop() is a no-op until the accept loop runs; keep asking until it has ended.
    while (!serving_done) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::thread approver([&] {
    std::unique_lock lk(wake_mutex);
    while (!stopping) {
      wake.wait_for(lk, std::chrono::milliseconds(200));
      if (stopping) break;
      lk.unlock();
      try {
        chain.approve_due();
      } catch (const std::exception& e) {
        log::err(std::string("approval failed: ") + e.what());
      }
      lk.lock();
    }
  });

  server.run();
  serving_done = true;
  {
    std::lock_guard lk(wake_mutex);
    stopping = true;
  }
  wake.notify_all();
  approver.join();
  if (keeper) keeper->stop();
  if (network) network->stop();
  if (peer_server) {
    peer_server->stop();
    peer_thread.join();
    network->on_new_blocks({});
  }
  // Wake the signal thread if the server ended on its own.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();

  std::error_code ec;
  fs::remove(cookie_file, ec);
  fs::remove(addr_file, ec);
  log::out("nl node stopped");
  return exit_code::kOk;
}

}  // namespace

int run_node_start(const NodeStartOptions& o) {
  return run_command([&] { return serve(o); });
}

}  // namespace nl
