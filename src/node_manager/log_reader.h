#pragma once

// The node's two output streams, copied line by line into its log file, with the last part of
// standard error kept for the messages of an early exit.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime.h"

namespace skarrow {

inline constexpr std::size_t kStderrTailLimit = 16384;

// Adds `line` and a line feed, then keeps at most the last kStderrTailLimit bytes, starting on
// a character boundary.
void append_stderr_tail(std::string& tail, std::string_view line);

// Copies the stream read from `fd` into `log_file`, each line behind `prefix` and without its
// carriage return; with a `tail`, each line goes there too. When the file cannot be opened,
// `open_failure` and the system's reason go to standard error. The first line that is not
// UTF-8 ends the copying, but the stream is still read to its end.
Task<> log_reader(int fd, std::filesystem::path log_file, std::string prefix,
                  std::string open_failure, Shared<std::string> tail);

}  // namespace skarrow
