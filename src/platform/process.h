#pragma once

// Child processes of the shell: added environment, piped standard output and error, a
// non-blocking exit check, an asynchronous bounded wait, and termination on release.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result.h"
#include "runtime.h"

namespace skarrow::platform {

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> extra_env;
};

class ChildProcess {
 public:
  // Launches `program` with standard output and error on new pipes. The child gets a
  // parent-death signal tied to the calling thread, so spawn only from threads that live as
  // long as the shell (the runtime's workers or the main thread).
  static Result<std::unique_ptr<ChildProcess>> spawn(Executor ex, const SpawnRequest& request);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Terminate-on-release: a child whose exit has not been observed is killed and reaped.
  ~ChildProcess();

  // The process identifier, until the exit has been observed.
  std::optional<pid_t> pid() const;
  std::optional<int> exit_code() const { return exit_code_; }

  // Read ends of the output pipes; each can be taken once (-1 afterwards).
  int take_stdout() { return std::exchange(stdout_fd_, -1); }
  int take_stderr() { return std::exchange(stderr_fd_, -1); }

  // Non-blocking: the exit code when the child has exited, nothing while it runs.
  Result<std::optional<int>> try_wait();

  // Asks the child to end (SIGTERM); kill() forces the end (SIGKILL).
  void terminate();
  void kill();

  // Waits for the exit without holding a thread; true when it was observed in time.
  Task<bool> wait_for(std::chrono::steady_clock::duration limit);
  // Waits for the exit, however long it takes; gives the exit code, or the system's reason
  // when the exit cannot be waited for.
  Task<Result<int>> wait();

  // Takes over a child already started, with the read ends of its output pipes.
  static std::unique_ptr<ChildProcess> adopt(Executor ex, pid_t pid, int out, int err);

 private:
  ChildProcess(Executor ex, pid_t pid, int out, int err);
  void reap_blocking();

  Executor executor_;
  pid_t pid_;
  int stdout_fd_;
  int stderr_fd_;
  std::optional<int> exit_code_;
};

// Exit status as one number: the exit code, or 128 + the signal for a killed process.
int exit_code_from_status(int status);

}  // namespace skarrow::platform
