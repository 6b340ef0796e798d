#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "chain_params.hpp"

namespace nl {

// The data folder of a base folder: the base folder itself on mainnet, its "-regtest"
// sibling on regtest.
std::filesystem::path resolve_data_dir(const std::filesystem::path& base, Network network);

// Creates the folder (and parents) readable by the owner only where it is new.
void ensure_dir(const std::filesystem::path& dir);

// Writes the whole file atomically (temporary file + rename) with mode 0600.
void write_private_file(const std::filesystem::path& file, std::string_view content);

// An exclusive advisory lock on the data folder, held for the life of the object.
class DataDirLock {
 public:
  // On failure returns nothing and sets *error to a line that names the conflict.
  // `held_elsewhere` tells a lock another process holds from a folder that cannot be locked
  // at all (a read-only file system, a folder in the lock file's place).
  static std::optional<DataDirLock> acquire(const std::filesystem::path& data_dir,
                                            std::string* error, bool* held_elsewhere = nullptr);
  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What every command that owns the data folder does first: create it, then take its lock. On
// failure the reason is logged and *exit_code says how the program should end.
std::optional<DataDirLock> open_data_dir(const std::filesystem::path& data_dir, int* exit_code);

}  // namespace nl
