#pragma once

// A log file that lines are appended to, shared with other writers of the same file.

#include <filesystem>
#include <memory>
#include <string_view>

#include "result.h"

namespace skarrow::platform {

class LogFile {
 public:
  // Opens `file` for appending, creating it (mode 0644) when missing. The error is the
  // operating system's description.
  static Result<std::unique_ptr<LogFile>> open(const std::filesystem::path& file);

  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Writes all of `bytes` at the end of the file in as few writes as the system allows; a
  // failed write is dropped, never reported: losing a log line must not stop the program.
  void append(std::string_view bytes);

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace skarrow::platform
