#pragma once

// The identity bootstrap: the node's key password, made and stored on the first run together
// with a new identity, read back on every later one.

#include <filesystem>
#include <string>

#include "result.h"
#include "runtime.h"

namespace skarrow {

// Gives the node's key password, creating the identity first when there is none.
Task<Result<std::string>> bootstrap_identity(std::filesystem::path program,
                                             std::filesystem::path base_dir,
                                             std::filesystem::path data_dir, std::string network);

// A fresh password: 32 lower-case hex digits from the system's secure random source.
std::string new_key_password();

}  // namespace skarrow
