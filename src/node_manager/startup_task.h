#pragma once

// The shell's first node start, run once after set-up.

#include <filesystem>
#include <string>

#include "node_manager/app_state.h"
#include "runtime.h"

namespace skarrow {

// The identity bootstrap, then the first start. A failure of either is written to standard
// error and kept as the state's last error; the password is kept once known, so a restart
// can try again after a failed start.
Task<> startup_task(std::filesystem::path program, std::filesystem::path base_dir,
                    std::filesystem::path data_dir, std::string network, AppState state);

}  // namespace skarrow
