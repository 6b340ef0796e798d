#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "chain_params.hpp"

namespace nl {

struct NodeStartOptions {
  Network network = Network::kMainnet;
  std::filesystem::path base_dir;
  std::string listen;  // host:port; the RPC port is port + 1 on 127.0.0.1
  std::string password;
  std::int64_t approve_delay_ms = -1;  // -1: the network's default
};

struct IdentityCreateOptions {
  Network network = Network::kMainnet;
  std::filesystem::path base_dir;
  std::string password;
};

int run_identity_create(const IdentityCreateOptions& options);
int run_node_start(const NodeStartOptions& options);

// Port of "host:port" (host may be empty or bracketed IPv6); 0 when malformed.
std::uint16_t parse_listen_port(const std::string& listen);

}  // namespace nl
