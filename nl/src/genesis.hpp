#pragma once

#include <string>

// The deployment's build-time settings that a new chain starts from.
namespace nl::genesis {

std::string space();
std::string sponsor();

}  // namespace nl::genesis
