#pragma once

// What the fuzz targets share: a temporary folder that lives as long as the process, and the
// start every program makes.

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

inline std::filesystem::path temp_folder(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::filesystem::path folder = pattern;
  // Removed at exit; a crash leaves it for the report.
  static std::filesystem::path* removed = new std::filesystem::path(folder);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(*removed, ignored);
  });
  return folder;
}

// What the programs' entry points do first: libsodium ready (its allocator aborts otherwise), and
// standard output quiet.
inline int init() {
  if (sodium_init() < 0) std::abort();
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  return 0;
}

}  // namespace fuzz
