#pragma once

#include <string>

namespace nl::log {

// Whole lines, flushed at once, safe from several threads.
void out(const std::string& line);
void err(const std::string& line);

}  // namespace nl::log
