/*
 * Builds the argument list and spawn request for the node program, so that the identity bootstrap
 * and the supervisor pass the network flag, data folder and password alike.
 */
#include "node_manager/node_program.h"

#include <utility>

#include "text.h"

namespace skarrow {

std::vector<std::string> network_args(std::string_view network) {
  // Any other network name, known or not, adds no flag.
  if (network == "regtest") return {"--regtest"};
  return {};
}

std::uint16_t base_listen_port(std::string_view network) {
  return network == "regtest" ? 29735 : 9735;
}

// For "regtest" and {"node", "start"} this gives `--regtest node start --data-dir <base_dir>`; the
// supervisor appends its `--listen` option after that.
std::vector<std::string> node_arguments(std::string_view network,
                                        std::initializer_list<const char*> command,
                                        const std::filesystem::path& base_dir) {
  std::vector<std::string> args = network_args(network);
  args.insert(args.end(), command.begin(), command.end());
  args.emplace_back("--data-dir");
  args.push_back(utf8_lossy(base_dir.native()));
  return args;
}

platform::SpawnRequest node_request(const std::filesystem::path& program,
                                    std::vector<std::string> args, std::string password) {
  return {program, std::move(args), {{"NAUTILINE_PASSWORD", std::move(password)}}};
}

}  // namespace skarrow
