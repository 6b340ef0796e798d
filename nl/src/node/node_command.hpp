#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "chain/chain_params.hpp"

namespace nl {

struct NodeStartOptions {
  Network network = Network::kMainnet;
  std::filesystem::path base_dir;
  std::string listen;  // host:port; the RPC port is port + 1 on 127.0.0.1
  std::string password;
  std::int64_t approve_delay_ms = -1;  // -1: the network's default
  std::vector<std::string> connect;    // peers to dial, HOST:PORT
  bool serve_peers = false;            // open the peer port (a keeper always does)
  std::filesystem::path keepers_file;  // empty: the deployment's keeper set (none yet)
  bool keeper = false;                 // `keeper start`: lead and mirror through etcd
  std::vector<std::string> etcd;       // etcd client URLs of a keeper
  std::string etcd_ca;                 // https:// members: the CA their certificates chain to
  std::string etcd_cert;               // the keeper's client certificate (its etcd user is the CN)
  std::string etcd_key;                // and its key
  std::string etcd_user;               // its etcd user, when the members run with authentication
  std::string etcd_password;           // that user's password
  std::int64_t etcd_keep_blocks = -1;  // blocks kept below the majority's mirror (-1: default)
  bool verify_all_work = false;        // re-run every proof of work while catching up
  std::string dial_from;               // the local IPv4 address peers are dialled from (or any)
};

struct KeeperKeyOptions {
  Network network = Network::kMainnet;
  std::filesystem::path base_dir;
  std::string password;
};

// A keeper's block key: its own file, sealed like the identity, used for nothing but blocks.
inline constexpr const char* kBlockKeyFile = "block_key.enc";

struct IdentityCreateOptions {
  Network network = Network::kMainnet;
  std::filesystem::path base_dir;
  std::string password;
};

// The etcd prefix a world's keepers write under, for an etcd role granting it alone.
struct WorldPrefixOptions {
  Network network = Network::kMainnet;
  std::filesystem::path keepers_file;  // empty: the deployment's keeper set
  std::int64_t approve_delay_ms = -1;
};

int run_identity_create(const IdentityCreateOptions& options);
int run_node_start(const NodeStartOptions& options);
int run_keeper_key(const KeeperKeyOptions& options);
int run_world_prefix(const WorldPrefixOptions& options);

// Port of "host:port" (host may be empty or bracketed IPv6); 0 when malformed.
std::uint16_t parse_listen_port(const std::string& listen);

}  // namespace nl
