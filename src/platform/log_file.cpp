/*
 * Appends bytes to a file through a raw descriptor that the LogFile owns from open() until its
 * destructor.
 */
#include "platform/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace skarrow::platform {

Result<std::unique_ptr<LogFile>> LogFile::open(const std::filesystem::path& file) {
  // O_APPEND moves to the end at each write, so other writers' lines aren't overwritten.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error{std::strerror(errno)};
  return std::unique_ptr<LogFile>(new LogFile(fd));
}

LogFile::~LogFile() {
  ::close(fd_);
}

void LogFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace skarrow::platform
