#pragma once

// Per-user protection of the key password file. With a reachable Secret Service keyring the
// password is sealed with a key kept in the user's keyring; without one the file holds the
// plain text, readable by its owner only. Either way the file is mode 0600.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace skarrow::platform {

// Creates or replaces `file` with `secret` in the protected form. The error is the operating
// system's description.
Status write_protected_file(const std::filesystem::path& file, std::string_view secret);

// The file's secret: unsealed when it is protected, or its bytes when they are UTF-8 text.
// Nothing when it is missing, unreadable, or protected with a key we cannot reach.
std::optional<std::string> read_protected_file(const std::filesystem::path& file);

}  // namespace skarrow::platform
