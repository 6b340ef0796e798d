/*
 * Picks a network's data folder, creates it, locks it and replaces whole files in it.
 * open_data_dir must create the folder first, because DataDirLock opens its lock file inside it.
 * System errors carry errno's text, and open_data_dir turns a failed creation into a CommandError.
 */
#include "node/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "node/command_error.hpp"

namespace nl {

namespace fs = std::filesystem;

fs::path resolve_data_dir(const fs::path& base, Network network) {
  fs::path b = fs::absolute(base).lexically_normal();
  if (b.has_relative_path() && !b.has_filename()) b = b.parent_path();  // drop a trailing '/'
  if (network == Network::kMainnet) return b;
  // The root has no sibling, so regtest gets it back unchanged; otherwise /srv/nl/ gives
  // /srv/nl-regtest.
  if (b == b.root_path() || !b.has_parent_path()) return b;
  std::string name = b.filename().string();
  if (name.empty()) name = "node";
  return b.parent_path() / (name + "-regtest");
}

void ensure_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  // Parents get default permissions; only the last folder is made with 0700. An error here goes
  // unread because mkdir then fails and reports it.
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
}

std::runtime_error write_error(const fs::path& file, int err) {
  return std::runtime_error("cannot write " + file.string() + ": " + std::strerror(err));
}

void write_private_file(const fs::path& file, std::string_view content) {
  fs::path tmp = file;
  tmp += ".tmp";
  // The mode given to open applies only to a new file, so fchmod also covers a leftover .tmp.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw write_error(file, errno);
  }
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  // write may take only part of the content, so the loop goes on from done.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close and unlink, which may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw write_error(file, err);
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw write_error(file, err);
  }
}

DataDirLock::DataDirLock(const fs::path& data_dir) {
  fs::path lock_file = data_dir / ".lock";
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw CommandError(exit_code::kFailure, "cannot open the lock file " + lock_file.string() +
                                                ": " + std::strerror(errno));
  }
  // LOCK_NB fails at once instead of waiting for the holder.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd_);
    // Only another node's lock means "already running"; anything else is the system's reason.
    const bool contended = err == EWOULDBLOCK;
    throw CommandError(contended ? exit_code::kLockHeld : exit_code::kFailure,
                       "could not acquire lock on " + data_dir.string() + ": " +
                           std::strerror(err) +
                           (contended ? " (is another nl process using this folder?)" : ""));
  }
}

// Closing the descriptor releases the lock; the .lock file itself stays.
DataDirLock::~DataDirLock() {
  ::close(fd_);
}

DataDirLock open_data_dir(const fs::path& data_dir) {
  try {
    ensure_dir(data_dir);
  } catch (const std::exception& e) {
    throw CommandError(exit_code::kFailure, e.what());
  }
  return DataDirLock(data_dir);
}

}  // namespace nl
