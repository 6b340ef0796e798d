#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Keepers compare clocks through etcd. Each writes its clock's reading (ms since the epoch)
// under clock/<keeper> every kClockEvery, and reads the others' with every round. A reading
// first seen in a round was written after the round before saw the one it replaced, so its age
// is at most the time between the two rounds: the other's clock then lies in a window of that
// width (under a second while etcd answers), and a keeper whose window lies wholly more than
// kClockDisagreesByMs away in kClockStrikes readings in a row is logged loudly. (One alone may
// mislead: a member that lagged behind the others, as one cut off from them does, showed the
// round before a reading older than the one already written.) The lead does not depend on it:
// this is for the operators, who keep their keepers' clocks true.
namespace nl {

inline constexpr auto kClockEvery = std::chrono::seconds(5);
inline constexpr std::int64_t kClockDisagreesByMs = 5000;
inline constexpr int kClockStrikes = 2;

struct ClockReading {
  std::string keeper;  // as named in its key
  std::string value;   // its clock when it wrote, in ms
  std::int64_t mod_revision = 0;
};

class ClockWatch {
 public:
  explicit ClockWatch(std::string me) : me_(std::move(me)) {}

  struct Line {
    bool loud = false;
    std::string text;
  };
  // The readings of one round, read when this keeper's clock said `now_ms`; what to log about
  // them (a line only when a keeper's clock starts or stops disagreeing).
  std::vector<Line> observe(const std::vector<ClockReading>& readings, std::int64_t now_ms);

 private:
  struct Seen {
    std::int64_t revision = 0;
    int strikes = 0;  // readings in a row that were surely off
    bool differs = false;
  };
  std::string me_;
  std::map<std::string, Seen> seen_;
  std::optional<std::int64_t> last_read_ms_;
};

}  // namespace nl
