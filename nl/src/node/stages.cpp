/*
 * Runs start callbacks in order and unwinds those that succeeded, newest first.
 */
#include "node/stages.hpp"

#include <exception>
#include <utility>

#include "util/log.hpp"

namespace nl {

StartedStages::StartedStages(std::vector<Stage> stages) {
  started_.reserve(stages.size());
  for (Stage& stage : stages) {
    try {
      if (stage.start) stage.start();
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the unwinding has
      // to happen here, before the rethrow.
      stop();
      throw;
    }
    started_.push_back(std::move(stage));
  }
}

StartedStages::~StartedStages() {
  stop();
}

void StartedStages::stop() {
  while (!started_.empty()) {
    Stage stage = std::move(started_.back());
    started_.pop_back();
    if (!stage.stop) continue;
    try {
      stage.stop();
    } catch (const std::exception& e) {
      log::err("stopping " + stage.name + " failed: " + e.what());
    }
  }
}

}  // namespace nl
