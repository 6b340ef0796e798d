/*
 * Obtains the node's key password along one of two paths: an existing identity file means the
 * stored password is read back, otherwise a fresh password is stored and the node program is run
 * once to create an identity with it. Storing comes before the run, so a stored password is
 * already in place when the identity appears. The child's output streams are drained together,
 * then its exit is awaited; the captured text serves only the error message.
 */
#include "node_manager/identity.h"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/readable_pipe.hpp>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "node_manager/node_program.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/secure_random.h"
#include "text.h"

namespace skarrow {

namespace fs = std::filesystem;

namespace {

// Takes over `fd`, which is closed with the stream when the task ends. End of file arrives as an
// error code, so any error ends the loop and what was read so far is the result.
Task<std::string> read_to_end(int fd) {
  asio::readable_pipe stream(co_await asio::this_coro::executor, fd);
  std::string all;
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                        asio::experimental::as_tuple(asio::use_awaitable));
    all.append(buffer.data(), n);
    if (ec) break;
  }
  co_return all;
}

// Both streams to their ends at once, so a talkative program never blocks on a full pipe:
// standard error on a task of its own that hands its text over through a channel.
Task<std::pair<std::string, std::string>> read_both(int out_fd, int err_fd) {
  const Executor executor = co_await asio::this_coro::executor;
  // Room for one message lets try_send succeed even when standard error ends first and nobody is
  // receiving yet. The handler's shared pointer keeps the channel alive independently of this
  // frame.
  auto err_text =
      std::make_shared<asio::experimental::concurrent_channel<void(asio::error_code, std::string)>>(
          executor, 1);
  asio::co_spawn(executor, read_to_end(err_fd), [err_text](std::exception_ptr, std::string text) {
    err_text->try_send(asio::error_code{}, std::move(text));
  });
  std::string out = co_await read_to_end(out_fd);
  std::string err = co_await err_text->async_receive(asio::use_awaitable);
  co_return std::pair<std::string, std::string>(std::move(out), std::move(err));
}

}  // namespace

// Each byte gives its high half, then its low half: 0xA7 becomes "a7", so 16 bytes make 32 digits.
std::string new_key_password() {
  std::uint8_t bytes[16];
  platform::secure_random_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Task<Result<std::string>> bootstrap_identity(fs::path program, fs::path base_dir, fs::path data_dir,
                                             std::string network) {
  // A root such as "/" has an empty relative path and no real parent, so there would be no folder
  // beside it for the password file.
  if (base_dir.relative_path().empty()) co_return Error{"Invalid data directory (no parent)"};
  const fs::path shell_dir = base_dir.parent_path();
  const fs::path password_file = shell_dir / (network == "regtest" ? "node-key-password-regtest.txt"
                                                                   : "node-key-password.txt");
  const fs::path identity = data_dir / "identity.enc";

  std::error_code ec;
  if (fs::exists(identity, ec)) {
    // A new password could not unlock an identity that already exists, so a missing one ends here
    // instead of falling through to creation.
    auto stored = platform::read_protected_file(password_file);
    if (!stored)
      co_return Error{"Your lantern's identity exists at " + identity.string() +
                      " but its stored key (" + password_file.string() +
                      ") is missing. It cannot be unlocked automatically."};
    co_return trim_unicode(*stored);
  }

  std::string password = new_key_password();
  if (auto made = platform::create_private_folders(shell_dir); !made)
    co_return Error{"Failed to create " + shell_dir.string() + ": " + made.error()};
  // If creation fails after this, the next run finds no identity and simply replaces this password
  // with a new one.
  if (auto written = platform::write_protected_file(password_file, password); !written)
    co_return Error{"Failed to write " + password_file.string() + ": " + written.error()};

  const Executor executor = co_await asio::this_coro::executor;
  auto spawned = platform::ChildProcess::spawn(
      executor,
      node_request(program, node_arguments(network, {"identity", "create"}, base_dir), password));
  if (!spawned) co_return Error{"Failed to run `nl identity create`: " + spawned.error()};
  auto& creator = *spawned.value();

  // Reading to both ends must come before the wait: a program stuck on a full pipe would never
  // exit.
  const std::pair<std::string, std::string> output =
      co_await read_both(creator.take_stdout(), creator.take_stderr());
  const Result<int> code = co_await creator.wait();
  if (!code) co_return Error{"Failed to run `nl identity create`: " + code.error()};
  if (code.value() != 0)
    co_return Error{"Failed to create identity: " + utf8_lossy(output.second) + " " +
                    utf8_lossy(output.first)};
  co_return password;
}

}  // namespace skarrow
