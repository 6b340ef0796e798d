/*
 * Limits log lines with a token bucket that starts full, counting those it drops until the next
 * one is admitted.
 */
#include "net/line_budget.hpp"

#include <algorithm>

namespace nl {

LineBudget::LineBudget(double lines_per_second, double burst)
    : per_second_(lines_per_second), burst_(burst), tokens_(burst) {}

std::optional<std::string> LineBudget::admit(const std::string& line,
                                             std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (at_ != std::chrono::steady_clock::time_point{}) {
    const double seconds = std::chrono::duration<double>(now - at_).count();
    tokens_ = std::min(burst_, tokens_ + std::max(0.0, seconds) * per_second_);
  }
  at_ = now;
  if (tokens_ < 1) {
    ++left_out_;
    return std::nullopt;
  }
  tokens_ -= 1;
  if (left_out_ == 0) return line;
  // With a burst of 2, three lines at once give two written and one counted; the next admitted
  // line starts with "(1 similar line left out) ".
  const std::string note = "(" + std::to_string(left_out_) + " similar line" +
                           (left_out_ == 1 ? "" : "s") + " left out) ";
  left_out_ = 0;
  return note + line;
}

}  // namespace nl
