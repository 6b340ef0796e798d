/*
 * Turns each keeper's newly written clock reading into a window for the difference between the two
 * clocks, and returns log lines when a keeper starts or stops disagreeing. State carries over
 * between calls, so observe() must be called once a round, in order.
 */
#include "keeper/clock_watch.hpp"

#include <charconv>

namespace nl {

namespace {

std::string seconds(std::int64_t ms) {
  // Rounds to the nearest second for values that are not negative: 5499 gives "5 s", 5500 gives "6
  // s".
  return std::to_string((ms + 500) / 1000) + " s";
}

}  // namespace

std::vector<ClockWatch::Line> ClockWatch::observe(const std::vector<ClockReading>& readings,
                                                  std::int64_t now_ms) {
  std::vector<Line> lines;
  for (const ClockReading& r : readings) {
    if (r.keeper == me_) continue;
    Seen& seen = seen_[r.keeper];
    if (r.mod_revision == seen.revision) continue;
    // Only a reading that replaced one seen in the round before has a known age.
    const bool timed = seen.revision != 0 && last_read_ms_.has_value();
    seen.revision = r.mod_revision;
    std::int64_t theirs = 0;
    const auto [end, ec] = std::from_chars(r.value.data(), r.value.data() + r.value.size(), theirs);
    if (!timed || ec != std::errc() || end != r.value.data() + r.value.size()) continue;
    // This clock minus theirs, at the moment they wrote: within [lower, upper].
    const std::int64_t upper = now_ms - theirs;
    // With rounds at 99000 and 100000 and a reading of 92000, the window is [7000, 8000]: wholly
    // above 5000, so a strike.
    const std::int64_t lower = upper - (now_ms - *last_read_ms_);
    const std::string who = "keeper " + r.keeper + "'s clock";
    const bool off = lower > kClockDisagreesByMs || upper < -kClockDisagreesByMs;
    seen.strikes = off ? seen.strikes + 1 : 0;
    if (off && seen.strikes >= kClockStrikes) {
      if (!seen.differs) {
        lines.push_back(
            {true, "KEEPER CLOCK DIFFERS: " + who + " is at least " +
                       (lower > 0 ? seconds(lower) + " behind" : seconds(-upper) + " ahead of") +
                       " this keeper's; the one that is wrong should be set right"});
      }
      seen.differs = true;
    } else if (seen.differs && lower >= -kClockDisagreesByMs && upper <= kClockDisagreesByMs) {
      // A window that straddles the limit clears the strikes but leaves `differs` set, which
      // avoids flapping lines.
      lines.push_back({false, who + " agrees with this keeper's again"});
      seen.differs = false;
    }
  }
  last_read_ms_ = now_ms;
  return lines;
}

}  // namespace nl
