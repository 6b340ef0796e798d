#pragma once

// The shell's fixed configuration and its set-up step: network, folders, shared state.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "node_manager.h"
#include "result.h"

namespace skarrow {

inline constexpr const char* kProductName = "The Skarrow";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kApplicationId = "io.github.theskarrow.TheSkarrow";
inline constexpr const char* kDescription =
    "The Skarrow - a node-homestead game on Nautiline. Your node is your lantern.";

struct WindowConfig {
  const char* label = "main";
  const char* title = kProductName;
  const char* page = "index.html";
  int width = 1280;
  int height = 840;
  int min_width = 900;
  int min_height = 600;
};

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

// Steps 1 to 5 of the set-up, from the platform's answers for the two folders.
Result<Settings> resolve_settings(const Result<std::filesystem::path>& resource_dir,
                                  const Result<std::filesystem::path>& config_dir,
                                  const char* network_value);

// Steps 6 and 7: the shared state, and the start-up task launched without waiting for it.
AppState create_state(Executor ex, const Settings& settings);
void launch_startup(Executor ex, const Settings& settings, const AppState& state);

}  // namespace skarrow
