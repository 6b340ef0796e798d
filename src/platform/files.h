#pragma once

// Whole-file reads and folder creation, with the operating system's reasons for failures.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace skarrow::platform {

// The file's bytes; nothing when it is missing or unreadable (a folder in its place counts as
// unreadable, where a plain stream would read it as empty).
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

// Replaces the file's contents as a whole (a reader sees the old or the new bytes, never a mix).
// The error is the operating system's description.
Status write_whole_file(const std::filesystem::path& file, std::string_view bytes);

// Makes `folder` and any missing parents, each new one readable by its owner only (0700). The
// error is the operating system's description.
Status create_private_folders(const std::filesystem::path& folder);

}  // namespace skarrow::platform
