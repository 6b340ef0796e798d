#pragma once

// The three commands the page can call through the bridge.

#include <nlohmann/json.hpp>
#include <string_view>

#include "node_manager/app_state.h"
#include "result.h"

namespace skarrow {

using Json = nlohmann::ordered_json;

Task<Result<Json>> get_rpc_config(AppState state);
Task<Json> node_status(AppState state);
Task<Result<Json>> restart_node(AppState state);

// Routes a command by name; anything the page sends along with it is ignored.
Task<Result<Json>> run_command(AppState state, std::string command);

}  // namespace skarrow
