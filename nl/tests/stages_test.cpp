/*
 * Drives StartedStages through starts and stops that succeed, throw or are missing, and compares
 * the exact order of what ran. Constructing it runs the starts; stop() or the destructor runs the
 * stops in reverse. The stages write into a vector owned by each test, which therefore has to
 * outlive them.
 */
#include "node/stages.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nl::Stage;
using nl::StartedStages;

// Stages named a, b, c, d that write what they do; the one named `failing` throws from its start
// (none: every start succeeds), and `failing_stop` from its stop.
std::vector<Stage> recorded(std::vector<std::string>& events, const std::string& failing = {},
                            const std::string& failing_stop = {}) {
  std::vector<Stage> out;
  for (const std::string name : {"a", "b", "c", "d"}) {
    // The names are captured by value because they are gone once this function returns; only
    // events is shared by reference.
    out.push_back({name,
                   [&events, name, failing] {
                     // Thrown before the event is written, so a failed start leaves no trace in
                     // the list.
                     if (name == failing) throw std::runtime_error(name + " cannot start");
                     events.push_back("start " + name);
                   },
                   [&events, name, failing_stop] {
                     // Written before the throw, so a stop that fails still shows that it was
                     // called.
                     events.push_back("stop " + name);
                     if (name == failing_stop) throw std::runtime_error(name + " cannot stop");
                   }});
  }
  return out;
}

TEST(StartedStages, StopInTheReverseOfTheirStartOnceOnly) {
  std::vector<std::string> events;
  {
    // The inner scope ends before the comparison, so the destructor's work is in the list too.
    StartedStages started(recorded(events));
    started.stop();
    started.stop();
  }  // and the destructor stops nothing again
  EXPECT_EQ(events, (std::vector<std::string>{"start a", "start b", "start c", "start d", "stop d",
                                              "stop c", "stop b", "stop a"}));
}

TEST(StartedStages, AFailedStartStopsOnlyThoseStartedBeforeItAndPassesTheFailureOn) {
  const struct {
    std::string failing;
    std::vector<std::string> events;
  } cases[] = {
      {"a", {}},
      {"b", {"start a", "stop a"}},
      {"d", {"start a", "start b", "start c", "stop c", "stop b", "stop a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> events;
    try {
      StartedStages started(recorded(events, c.failing));
      ADD_FAILURE() << c.failing << " failed, and yet the stages started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.failing + " cannot start");
    }
    // The stops have already run by the time the exception leaves the constructor. With "d"
    // failing, a, b and c are stopped and d is not.
    EXPECT_EQ(events, c.events) << c.failing;
  }
}

TEST(StartedStages, AStopThatThrowsLeavesTheOthersToStop) {
  std::vector<std::string> events;
  // A temporary: its destructor also runs before the comparison, and still each stop appears once.
  StartedStages(recorded(events, {}, "c")).stop();
  EXPECT_EQ(events, (std::vector<std::string>{"start a", "start b", "start c", "start d", "stop d",
                                              "stop c", "stop b", "stop a"}));
}

TEST(StartedStages, AStageWithoutAStopIsPassedOver) {
  std::vector<std::string> events;
  std::vector<Stage> stages = recorded(events);
  // Stage b keeps its start, so "start b" is expected without a "stop b".
  stages[1].stop = {};
  StartedStages(std::move(stages)).stop();
  EXPECT_EQ(events, (std::vector<std::string>{"start a", "start b", "start c", "start d", "stop d",
                                              "stop c", "stop a"}));
}

}  // namespace
