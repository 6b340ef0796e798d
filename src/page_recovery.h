#pragma once

// What the shell does when the page's process ends under it (a crash, or the memory limit):
// reload the page, reload it with hardware acceleration off, or stop and say so. Kept apart
// from the window so that the decision can be tried against any sequence of ends and times.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>

#include "platform/window.h"
#include "result.h"

namespace skarrow {

using platform::PageEnd;
enum class PageRecovery { reload, reload_without_acceleration, give_up };

class PageRecoveryPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  // Ends this close together count as one run of trouble rather than bad luck.
  static constexpr std::chrono::seconds kRecentEnds{60};
  // The end within that minute at which the page is no longer reloaded.
  static constexpr std::size_t kEndsBeforeGivingUp = 3;

  explicit PageRecoveryPolicy(bool acceleration_on) : acceleration_on_(acceleration_on) {}

  // Called once per end of the page's process, with the time it was seen.
  PageRecovery on_page_ended(Clock::time_point now);
  bool acceleration_on() const { return acceleration_on_; }

 private:
  bool acceleration_on_;
  std::deque<Clock::time_point> recent_;
};

// The one diagnostic line for standard error, without its line break.
std::string page_ended_line(PageEnd end, PageRecovery recovery);

// What the window shows once the page is no longer reloaded: plain text, nothing to run.
extern const char* const kPageStoppedHtml;

// Whether an earlier run found that this machine's page needs hardware acceleration off; the
// choice is a file in the shell's own folder.
bool acceleration_declined(const std::filesystem::path& shell_dir);
Status remember_acceleration_declined(const std::filesystem::path& shell_dir);

}  // namespace skarrow
