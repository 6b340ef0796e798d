#pragma once

// What the game calls itself, wherever it is named.

#include "version.h"

namespace skarrow {

inline constexpr const char* kProductName = "The Skarrow";
inline constexpr const char* kProgramName = "the-skarrow";
inline constexpr const char* kApplicationId = "io.github.theskarrow.TheSkarrow";
inline constexpr const char* kDescription =
    "The Skarrow - a node-homestead game on Nautiline. Your node is your lantern.";

}  // namespace skarrow
