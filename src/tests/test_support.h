#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime.h"
#include "settings.h"

namespace skarrow::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "skarrow-shell-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A stand-in for the node program: a shell script with the given body.
inline fs::path write_fake_node(const fs::path& resource_dir, const std::string& body) {
  const fs::path program = resource_dir / "binaries" / "nl";
  write_file(program, "#!/bin/sh\n" + body + "\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// The runtime's worker pool, with a way to run one task to completion from a test.
class Runtime {
 public:
  Runtime() : pool_(4) {}
  ~Runtime() {
    pool_.stop();
    pool_.join();
  }
  Executor executor() { return pool_.get_executor(); }

  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(pool_, std::move(task), asio::use_future).get();
  }
  void run(Task<> task) { asio::co_spawn(pool_, std::move(task), asio::use_future).get(); }

 private:
  asio::thread_pool pool_;
};

// A shell folder layout in a temporary configuration folder, as set-up would make it.
struct Layout {
  explicit Layout(const fs::path& root, std::string network = "mainnet")
      : settings(resolve_settings(root / "res", root / "config", network.c_str()).value()) {}
  Settings settings;
  fs::path shell_dir() const { return settings.base_dir.parent_path(); }
};

inline bool process_alive(pid_t pid) {
  // A zombie counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (content.empty()) return false;
  const auto close = content.rfind(')');
  return close != std::string::npos && content.size() > close + 2 && content[close + 2] != 'Z';
}

}  // namespace skarrow::testing
