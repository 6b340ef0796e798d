#pragma once

// The three commands the page can call through the bridge.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "node_manager/app_state.h"
#include "result.h"

namespace skarrow {

using Json = nlohmann::ordered_json;

// The page's RPC endpoint and credentials from the node's `.rpc_addr` and `.cookie` in
// `data_dir`; the reason when either is missing or not UTF-8.
Result<Json> read_rpc_config(const std::filesystem::path& data_dir);
Task<Result<Json>> get_rpc_config(AppState state);
Task<Json> node_status(AppState state);
Task<Result<Json>> restart_node(AppState state);

// Routes a command by name; anything the page sends along with it is ignored.
Task<Result<Json>> run_command(AppState state, std::string command);

}  // namespace skarrow
