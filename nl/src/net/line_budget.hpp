#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

// A budget of log lines: what many peers can make a node write (one line for each of thousands
// of addresses) is cut to a steady trickle, and the next line written says how many were left
// out.
namespace nl {

class LineBudget {
 public:
  LineBudget(double lines_per_second, double burst);
  // The line to write (with a note of those left out before it), or nothing when it is over the
  // budget.
  std::optional<std::string> admit(
      const std::string& line,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::mutex mutex_;
  double per_second_;
  double burst_;
  double tokens_;
  std::chrono::steady_clock::time_point at_{};
  unsigned long left_out_ = 0;
};

}  // namespace nl
