#include "platform/process.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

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

// GLib wraps the system's reason in a sentence of its own; callers want the reason alone.
std::string spawn_error_description(const GError* error) {
  if (error->domain != G_SPAWN_ERROR) return error->message;
  switch (error->code) {
    case G_SPAWN_ERROR_ACCES:
      return std::strerror(EACCES);
    case G_SPAWN_ERROR_PERM:
      return std::strerror(EPERM);
    case G_SPAWN_ERROR_TOO_BIG:
      return std::strerror(E2BIG);
    case G_SPAWN_ERROR_NOEXEC:
      return std::strerror(ENOEXEC);
    case G_SPAWN_ERROR_NAMETOOLONG:
      return std::strerror(ENAMETOOLONG);
    case G_SPAWN_ERROR_NOENT:
      return std::strerror(ENOENT);
    case G_SPAWN_ERROR_NOMEM:
      return std::strerror(ENOMEM);
    case G_SPAWN_ERROR_NOTDIR:
      return std::strerror(ENOTDIR);
    case G_SPAWN_ERROR_LOOP:
      return std::strerror(ELOOP);
    case G_SPAWN_ERROR_TXTBUSY:
      return std::strerror(ETXTBSY);
    case G_SPAWN_ERROR_IO:
      return std::strerror(EIO);
    case G_SPAWN_ERROR_NFILE:
      return std::strerror(ENFILE);
    case G_SPAWN_ERROR_MFILE:
      return std::strerror(EMFILE);
    case G_SPAWN_ERROR_INVAL:
      return std::strerror(EINVAL);
    case G_SPAWN_ERROR_ISDIR:
      return std::strerror(EISDIR);
    case G_SPAWN_ERROR_LIBBAD:
      return std::strerror(ELIBBAD);
    default:
      return error->message;
  }
}

}  // namespace

int exit_code_from_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {

// Runs `work` where no other thread of this process can fork meanwhile from GLib's main
// context: on the main thread while its loop runs (WebKit launches its helper processes from
// there), or here when no loop runs. GLib's fork reports through a pipe that it reads to its
// end; a helper forked by another thread at that moment inherits the pipe and holds it open for
// its whole life, and the spawn would then never return.
template <typename T>
struct MainContextJob {
  std::function<T()> work;
  std::atomic<bool> claimed{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<T> result;

  // Runs the work unless it has run or is running elsewhere.
  void run_once() {
    if (claimed.exchange(true)) return;
    T value = work();
    std::lock_guard lock(mutex);
    result.emplace(std::move(value));
    finished.notify_all();
  }
};

template <typename T>
T on_main_context(std::function<T()> work) {
  using Job = MainContextJob<T>;
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  GMainContext* context = g_main_context_default();
  g_main_context_invoke_full(
      context, G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<Job>*>(data))->run_once();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Job>(job),
      [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  std::unique_lock lock(job->mutex);
  while (!job->result) {
    job->finished.wait_for(lock, std::chrono::milliseconds(50));
    if (job->result) break;
    // No loop iterates the context (a test, or the shell closing): run it here instead.
    lock.unlock();
    if (g_main_context_acquire(context)) {
      job->run_once();
      g_main_context_release(context);
    }
    lock.lock();
  }
  return std::move(*job->result);
}

Result<std::unique_ptr<ChildProcess>> spawn_here(Executor ex, const SpawnRequest& request);

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(Executor ex,
                                                          const SpawnRequest& request) {
  return on_main_context<Result<std::unique_ptr<ChildProcess>>>(
      [&] { return spawn_here(ex, request); });
}

namespace {

Result<std::unique_ptr<ChildProcess>> spawn_here(Executor ex, const SpawnRequest& request) {
  std::vector<std::string> argv_storage;
  argv_storage.push_back(request.program.string());
  argv_storage.insert(argv_storage.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  gchar** envp = g_get_environ();
  for (const auto& [name, value] : request.extra_env)
    envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);

  // Our own close-on-exec pipes: any program another thread launches meanwhile (WebKit starts
  // its helpers from the main thread) must not inherit a write end, or our reads never see
  // the end of the stream.
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    g_strfreev(envp);
    return Error{std::strerror(errno)};
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int saved = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    g_strfreev(envp);
    return Error{std::strerror(saved)};
  }

  ChildSetup setup{getpid()};
  GPid pid = 0;
  GError* error = nullptr;
  const gboolean spawned = g_spawn_async_with_pipes_and_fds(
      nullptr, argv.data(), envp,
      GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN), child_setup, &setup,
      -1, out_pipe[1], err_pipe[1], nullptr, nullptr, 0, &pid, nullptr, nullptr, nullptr, &error);
  g_strfreev(envp);
  close(out_pipe[1]);
  close(err_pipe[1]);
  const int out = out_pipe[0], err = err_pipe[0];
  if (!spawned) {
    close(out);
    close(err);
    Error failure{spawn_error_description(error)};
    g_error_free(error);
    return failure;
  }
  return ChildProcess::adopt(std::move(ex), pid, out, err);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::adopt(Executor ex, pid_t pid, int out, int err) {
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(ex), pid, out, err));
}

ChildProcess::ChildProcess(Executor ex, pid_t pid, int out, int err)
    : executor_(std::move(ex)), pid_(pid), stdout_fd_(out), stderr_fd_(err) {}

ChildProcess::~ChildProcess() {
  if (!exit_code_) {
    kill();
    reap_blocking();
  }
  for (int fd : {stdout_fd_, stderr_fd_})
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
  // A short poll of the non-blocking check. (Racing an exit watch against a timer with Asio
  // 1.22's parallel operators can lose a completion on a multi-threaded pool and hang.)
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto state = try_wait();
    if (!state.ok() || state.value().has_value()) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    co_await sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                                     deadline - now));
  }
}

Task<Result<int>> ChildProcess::wait() {
  for (;;) {
    auto state = try_wait();
    if (!state.ok()) co_return Error{state.error()};
    if (state.value().has_value()) co_return *state.value();
    co_await sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace skarrow::platform
