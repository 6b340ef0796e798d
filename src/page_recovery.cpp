/*
 * Decides how to recover when the page's process ends, words the diagnostic line, and keeps the
 * choice of software rendering in a file. The policy turns acceleration off in memory; the caller
 * must store that choice for later runs to read it back.
 */
#include "page_recovery.h"

#include "platform/files.h"

namespace skarrow {

namespace {

constexpr const char* kRenderingFile = "page-rendering.txt";
constexpr const char* kSoftwareRendering = "software\n";

}  // namespace

// Ends at 0, 10 and 20 seconds give a reload, a reload without acceleration, then giving up. With
// acceleration already off, the second is a plain reload. An end exactly 60 seconds old no longer
// counts.
PageRecovery PageRecoveryPolicy::on_page_ended(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kRecentEnds) recent_.pop_front();
  recent_.push_back(now);
  if (recent_.size() >= kEndsBeforeGivingUp) return PageRecovery::give_up;
  if (recent_.size() >= 2 && acceleration_on_) {
    acceleration_on_ = false;
    return PageRecovery::reload_without_acceleration;
  }
  return PageRecovery::reload;
}

std::string page_ended_line(PageEnd end, PageRecovery recovery) {
  std::string line = end == PageEnd::out_of_memory
                         ? "The Skarrow: the page process ran out of memory"
                         : "The Skarrow: the page process crashed";
  switch (recovery) {
    case PageRecovery::reload:
      return line + "; reloading";
    case PageRecovery::reload_without_acceleration:
      return line + " again; reloading with hardware acceleration off";
    case PageRecovery::give_up:
      return line + " too often; not reloading";
  }
  return line;
}

const char* const kPageStoppedHtml =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>The Skarrow</title>"
    "<style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:"
    "center;background:#050b14;color:#d8e6f0;font:18px/1.5 sans-serif}p{max-width:32em;"
    "padding:0 2em;text-align:center}</style></head><body><p>The Skarrow's page stopped "
    "unexpectedly. Close the window and start the game again.</p></body></html>";

bool acceleration_declined(const std::filesystem::path& shell_dir) {
  const auto text = platform::read_whole_file(shell_dir / kRenderingFile);
  // The match is exact, line feed included; a file that is unreadable or holds anything else
  // leaves acceleration on.
  return text && *text == kSoftwareRendering;
}

Status remember_acceleration_declined(const std::filesystem::path& shell_dir) {
  // The folder has to exist before the file can be written in it, so a failure here is returned
  // without trying the write.
  if (auto made = platform::create_private_folders(shell_dir); !made) return made;
  return platform::write_whole_file(shell_dir / kRenderingFile, kSoftwareRendering);
}

}  // namespace skarrow
