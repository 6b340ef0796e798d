#include "log.hpp"

#include <cstdio>
#include <mutex>

namespace nl::log {

namespace {
std::mutex g_mutex;

void write(std::FILE* f, const std::string& line) {
  std::lock_guard lock(g_mutex);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}
}  // namespace

void out(const std::string& line) {
  write(stdout, line);
}
void err(const std::string& line) {
  write(stderr, line);
}

}  // namespace nl::log
