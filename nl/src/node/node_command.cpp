/*
 * Carries out the commands that make a key file or print a world's etcd prefix, and hands a
 * starting node to NodeContext. Both key commands resolve the data folder, make sure it exists and
 * let identity::create write a key there under the given password. A std::exception thrown inside
 * one of the try blocks is logged and becomes the command's exit code.
 */
#include "node/node_command.hpp"

#include <cstdio>

#include "chain/genesis.hpp"
#include "crypto/crypto.hpp"
#include "node/command_error.hpp"
#include "node/data_dir.hpp"
#include "node/identity_store.hpp"
#include "node/node_context.hpp"
#include "util/host_port.hpp"
#include "util/log.hpp"

namespace nl {

namespace fs = std::filesystem;

// Zero doubles as the failure value: a text that parses with port 0 looks the same as one that
// does not parse, and checked_listen_port refuses both.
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
  // A negative delay means the network's default, so on mainnet any explicit delay is refused, 0
  // included.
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
    // The prefix comes from the genesis hash, and both the keeper set and the delay go into that
    // genesis. Given other values than the keepers run with, this prints the prefix of a different
    // world.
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

int run_node_start(const NodeStartOptions& o) {
  // The context is built inside the callable, so a CommandError from its constructor passes
  // through run_command just like one from run().
  return run_command([&] { return NodeContext(o).run(); });
}

}  // namespace nl
