#pragma once

#include <filesystem>

#include "result.h"

namespace skarrow::platform {

// The folder that holds the shell's resources: the executable's own folder (in the build tree
// and in the installed layout alike); `binaries/nl` lives below it.
Result<std::filesystem::path> resource_dir();

// The roaming application-data folder: $XDG_CONFIG_HOME when it is an absolute path, else
// the home folder's ".config".
Result<std::filesystem::path> config_dir();

// The node program's file name on this platform.
inline constexpr const char* kNodeProgramName = "nl";

}  // namespace skarrow::platform
