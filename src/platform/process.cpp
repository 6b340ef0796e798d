#include "platform/process.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>

namespace skarrow::platform {
namespace {

struct ChildSetup {
  pid_t parent;
};

// Runs in the child between fork and exec: only async-signal-safe calls.
void child_setup(gpointer data) {
  const auto* setup = static_cast<const ChildSetup*>(data);
  // The runtime's workers block every signal; the node must receive SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // No orphaned node: it dies with the shell, even when the shell is killed outright.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != setup->parent) _exit(127);
}

}  // namespace

int exit_code_from_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(Executor ex,
                                                          const SpawnRequest& request) {
  std::vector<std::string> argv_storage;
  argv_storage.push_back(request.program.string());
  argv_storage.insert(argv_storage.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  gchar** envp = g_get_environ();
  for (const auto& [name, value] : request.extra_env)
    envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);

  ChildSetup setup{getpid()};
  GPid pid = 0;
  int out = -1, err = -1;
  GError* error = nullptr;
  const gboolean spawned = g_spawn_async_with_pipes_and_fds(
      nullptr, argv.data(), envp,
      GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN), child_setup, &setup,
      -1, -1, -1, nullptr, nullptr, 0, &pid, nullptr, &out, &err, &error);
  g_strfreev(envp);
  if (!spawned) {
    Error failure{error->message};
    g_error_free(error);
    return failure;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int saved = errno;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out);
    close(err);
    return Error{std::strerror(saved)};
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(ex), pid, pidfd, out, err));
}

ChildProcess::ChildProcess(Executor ex, pid_t pid, int pidfd, int out, int err)
    : executor_(std::move(ex)), pid_(pid), pidfd_(pidfd), stdout_fd_(out), stderr_fd_(err) {}

ChildProcess::~ChildProcess() {
  if (!exit_code_) {
    kill();
    reap_blocking();
  }
  for (int fd : {pidfd_, stdout_fd_, stderr_fd_})
    if (fd >= 0) close(fd);
}

std::optional<pid_t> ChildProcess::pid() const {
  if (exit_code_) return std::nullopt;
  return pid_;
}

void ChildProcess::reap_blocking() {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  exit_code_ = r == pid_ ? exit_code_from_status(status) : -1;
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (exit_code_) return std::optional<int>(*exit_code_);
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r < 0) return Error{std::strerror(errno)};
  if (r == 0) return std::optional<int>();
  exit_code_ = exit_code_from_status(status);
  return std::optional<int>(*exit_code_);
}

void ChildProcess::terminate() {
  if (!exit_code_) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
  if (!exit_code_) ::kill(pid_, SIGKILL);
}

Task<bool> ChildProcess::wait_for(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto before = try_wait();
  if (!before.ok() || before.value().has_value()) co_return true;
  // The pidfd turns readable when the process exits; a duplicate keeps our own descriptor
  // untouched when the stream object closes its copy.
  asio::posix::stream_descriptor exited(executor_, dup(pidfd_));
  asio::steady_timer timer(executor_, limit);
  co_await (exited.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
            timer.async_wait(asio::use_awaitable));
  auto after = try_wait();
  const bool observed = !after.ok() || after.value().has_value();
  co_return observed;
}

Task<int> ChildProcess::wait() {
  for (;;) {
    const bool exited = co_await wait_for(std::chrono::hours(24));
    if (exited) break;
  }
  co_return exit_code_.value_or(-1);
}

}  // namespace skarrow::platform
