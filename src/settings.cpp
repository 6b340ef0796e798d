/*
 * Derives the node's program path, folders, network and port from the platform's folder answers
 * and the network variable. resolve_settings settles the network before the rest, because the data
 * folder and the port both follow from it. Paths are only composed, not looked up on disk.
 */
#include "settings.h"

#include "platform/folders.h"
#include "text.h"

namespace skarrow {

namespace fs = std::filesystem;

std::string network_from(const char* value) {
  if (value) {
    const std::string_view v(value);
    // The match is exact: "Regtest" or an empty string falls through to mainnet.
    if (v == "mainnet" || v == "regtest") return std::string(v);
  }
  return "mainnet";
}

fs::path node_data_dir(const fs::path& base_dir, std::string_view network) {
  // On regtest /c/node becomes its sibling /c/node-regtest; mainnet keeps the base folder itself.
  if (network != "regtest") return base_dir;
  if (base_dir.relative_path().empty()) return base_dir;  // no parent
  std::string name = base_dir.filename().native();
  // A name that is not UTF-8 is replaced whole, giving node-regtest.
  if (!is_utf8(name)) name = "node";
  return base_dir.parent_path() / (name + "-regtest");
}

std::uint16_t default_rpc_port(std::string_view network) {
  return network == "regtest" ? 29736 : 9736;
}

Result<Settings> resolve_settings(const Result<fs::path>& resource_dir,
                                  const Result<fs::path>& config_dir, const char* network_value) {
  if (!resource_dir)
    return Error{"Failed to get resource directory: " + resource_dir.error() +
                 ". Please reinstall the application."};
  Settings settings;
  settings.program = resource_dir.value() / "binaries" / platform::kNodeProgramName;
  settings.network = network_from(network_value);
  if (!config_dir)
    return Error{
        "Failed to get config directory. Please ensure your system has a valid config "
        "directory."};
  settings.base_dir = config_dir.value() / "the-skarrow" / "node";
  settings.data_dir = node_data_dir(settings.base_dir, settings.network);
  settings.default_rpc_port = default_rpc_port(settings.network);
  return settings;
}

}  // namespace skarrow
