#pragma once

// How the node program is called: its command lines and the environment that carries the key
// password (never an argument, which other users could read).

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace skarrow {

std::vector<std::string> network_args(std::string_view network);
// The node's peer port before probing; its RPC port is the next one.
std::uint16_t base_listen_port(std::string_view network);

// `[--regtest] <command...> --data-dir <base_dir>`: the node program's own choice of its data
// folder below `base_dir` follows the network flag.
std::vector<std::string> node_arguments(std::string_view network,
                                        std::initializer_list<const char*> command,
                                        const std::filesystem::path& base_dir);

platform::SpawnRequest node_request(const std::filesystem::path& program,
                                    std::vector<std::string> args, std::string password);

}  // namespace skarrow
