#pragma once

// Where the shell finds its node program and keeps the node's folders, and which network it
// plays on: worked out once at start-up from the environment and the platform's folders.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace skarrow {

struct Settings {
  std::filesystem::path program;
  std::filesystem::path base_dir;
  std::filesystem::path data_dir;
  std::string network;
  std::uint16_t default_rpc_port = 0;
};

// "mainnet" or "regtest" taken byte for byte from the variable (null when unset).
std::string network_from(const char* value);
std::filesystem::path node_data_dir(const std::filesystem::path& base_dir,
                                    std::string_view network);
std::uint16_t default_rpc_port(std::string_view network);

// From the platform's answers for the resource and configuration folders and the network
// variable; fails on the first folder the platform could not give. Creates nothing.
Result<Settings> resolve_settings(const Result<std::filesystem::path>& resource_dir,
                                  const Result<std::filesystem::path>& config_dir,
                                  const char* network_value);

}  // namespace skarrow
