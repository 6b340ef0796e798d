#pragma once

// The shell's asynchronous runtime: a pool of worker threads running C++20 coroutines, and
// first-come-first-served asynchronous mutexes built on Asio's concurrent channel (its waiting
// senders are served in arrival order, which is exactly the FIFO lock we need).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <utility>

namespace skarrow {

using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

// Waits without holding a thread.
inline Task<> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

class AsyncMutex {
 public:
  explicit AsyncMutex(Executor ex) : slot_(std::move(ex), 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Occupying the channel's single slot is holding the lock; later senders queue in order.
  Task<> lock() { co_await slot_.async_send(asio::error_code{}, 0, asio::use_awaitable); }
  void unlock() {
    slot_.try_receive([](asio::error_code, int) {});
  }

 private:
  // (A payload-free void(error_code) signature trips an ambiguity in Asio 1.22.)
  asio::experimental::concurrent_channel<void(asio::error_code, int)> slot_;
};

// A value reachable only while its asynchronous mutex is held.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    explicit Guard(Locked* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (owner_) std::exchange(owner_, nullptr)->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    Locked* owner_;
  };

  Locked(Executor ex, T value) : mutex_(std::move(ex)), value_(std::move(value)) {}

  Task<Guard> lock() {
    co_await mutex_.lock();
    co_return Guard(this);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

template <class T>
using Shared = std::shared_ptr<Locked<T>>;

template <class T>
Shared<T> make_shared_locked(Executor ex, T value) {
  return std::make_shared<Locked<T>>(std::move(ex), std::move(value));
}

// Starts a task on the runtime without waiting for it; an escaping exception ends the task only.
template <class T>
void spawn_detached(Executor ex, Task<T> task) {
  asio::co_spawn(std::move(ex), std::move(task), asio::detached);
}

}  // namespace skarrow
