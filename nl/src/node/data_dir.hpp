#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "chain/chain_params.hpp"

namespace nl {

// The data folder of a base folder: the base folder itself on mainnet, its "-regtest"
// sibling on regtest.
std::filesystem::path resolve_data_dir(const std::filesystem::path& base, Network network);

// Creates the folder (and parents) readable by the owner only where it is new.
void ensure_dir(const std::filesystem::path& dir);

// "cannot write <file>: <the system's reason for err>".
std::runtime_error write_error(const std::filesystem::path& file, int err);

// Writes the whole file atomically (temporary file + rename) with mode 0600.
void write_private_file(const std::filesystem::path& file, std::string_view content);

// An exclusive advisory lock on the data folder, held for the life of the object.
class DataDirLock {
 public:
  // Throws a CommandError: exit_code::kLockHeld when another process holds the lock,
  // exit_code::kFailure when the folder cannot be locked at all (a read-only file system, a
  // folder in the lock file's place).
  explicit DataDirLock(const std::filesystem::path& data_dir);
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  int fd_ = -1;
};

// What every command that owns the data folder does first: create it, then take its lock.
// Throws a CommandError.
DataDirLock open_data_dir(const std::filesystem::path& data_dir);

}  // namespace nl
