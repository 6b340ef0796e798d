#pragma once

#include <functional>
#include <string>
#include <vector>

// A program's parts brought up in a declared order and taken down in the reverse one: a part is
// stopped only if it started, and when a start fails part-way the parts already up are stopped
// (newest first) before the failure passes on. No part is left running, whichever way a command
// ends.
namespace nl {

struct Stage {
  std::string name;
  std::function<void()> start;
  std::function<void()> stop;  // must not throw; one that does is logged and the rest still stop
};

class StartedStages {
 public:
  // Starts each stage in order. Throws what a start threw, once the stages before it are stopped.
  explicit StartedStages(std::vector<Stage> stages);
  ~StartedStages();
  StartedStages(const StartedStages&) = delete;
  StartedStages& operator=(const StartedStages&) = delete;

  // Stops the started stages, the last started first; later calls do nothing.
  void stop();

 private:
  std::vector<Stage> started_;
};

}  // namespace nl
