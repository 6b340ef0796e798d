#include <gtest/gtest.h>
#include <signal.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "node_manager/identity.h"
#include "node_manager/log_reader.h"
#include "node_manager/node_program.h"
#include "node_manager/supervisor.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "test_support.h"

namespace skarrow {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A loopback where `taken` ports are in use; it records every port the probe asks about.
struct FakeLoopback {
  std::set<std::uint16_t> taken;
  std::vector<std::uint16_t> asked;
  CanListen can_listen() {
    return [this](std::uint16_t port) {
      asked.push_back(port);
      return !taken.contains(port);
    };
  }
};

TEST(PortProbe, TriesUpToSixtyFourPairsStepTwoThenFallsBackToTheBase) {
  ASSERT_EQ(kPortProbePairs, 64);
  // Offsets from the base of the ports taken, and of the port the probe must choose.
  auto first_pairs = [](int pairs, int port_of_pair) {
    std::set<int> out;
    for (int i = 0; i < pairs; ++i) out.insert(2 * i + port_of_pair);
    return out;
  };
  std::set<int> alternating;  // one port of each of the first 63 pairs, first or second in turn
  for (int i = 0; i < kPortProbePairs - 1; ++i) alternating.insert(2 * i + (i % 2));
  std::set<int> all = alternating;
  all.insert(2 * (kPortProbePairs - 1));
  const struct {
    const char* name;
    std::set<int> taken;
    int chosen;
  } cases[] = {
      {"all free", {}, 0},
      {"second port of the first pair taken", {1}, 2},
      {"first port of the first pair taken", {0}, 2},
      {"a free pair across two pairs is not a pair", {0, 3}, 4},
      {"first ports of the first 10 pairs taken", first_pairs(10, 0), 20},
      {"one port of each of the first 63 pairs taken", alternating, 2 * (kPortProbePairs - 1)},
      {"one port of each of the 64 pairs taken", all, 0},
      {"every second port of 64 pairs taken", first_pairs(kPortProbePairs, 1), 0},
  };
  for (const std::uint16_t base : {std::uint16_t{9735}, std::uint16_t{29735}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(base));
      FakeLoopback loopback;
      for (int offset : c.taken) loopback.taken.insert(static_cast<std::uint16_t>(base + offset));
      EXPECT_EQ(probe_listen_port(base, loopback.can_listen()), base + c.chosen);
      // Never more than 128 attempts, and never a port past the 64th pair.
      EXPECT_LE(loopback.asked.size(), 2u * kPortProbePairs);
      for (std::uint16_t port : loopback.asked) {
        EXPECT_GE(port, base);
        EXPECT_LT(port, base + 2 * kPortProbePairs);
      }
      // A pair found is the last one tried, both its ports asked about.
      if (c.chosen != 0 || c.taken.empty()) {
        EXPECT_EQ(loopback.asked.back(), base + c.chosen + 1);
      }
    }
  }
}

// The kernel's range of ports for outgoing connections, whose connections and TIME_WAIT
// sockets come and go; a fixed test port must lie outside it.
std::pair<int, int> ephemeral_port_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  in >> low >> high;
  return {low, high};
}

TEST(PortProbe, SeesAPortHeldOnTheRealLoopback) {
  const auto [low, high] = ephemeral_port_range();
  // Above the range if there is room, otherwise below it (and above the privileged ports).
  constexpr int kSpan = 4, kRoom = 512;
  int first = 0;
  if (65535 - high >= kRoom)
    first = high + 1;
  else if (low - 1024 >= kRoom)
    first = low - kRoom;
  else
    GTEST_SKIP() << "the ephemeral range " << low << "-" << high << " leaves no room";
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  std::uint16_t base = 0;
  for (int attempt = 0; attempt < 50 && base == 0; ++attempt) {
    const auto candidate = static_cast<std::uint16_t>(first + 2 * (rng() % (kRoom / 2 - kSpan)));
    bool free = true;
    for (int i = 0; i < kSpan && free; ++i)
      free = platform::can_listen_on_loopback(static_cast<std::uint16_t>(candidate + i));
    if (free) base = candidate;
  }
  ASSERT_NE(base, 0) << "no four free ports from " << first;

  // Held as the node holds its listener: with SO_REUSEADDR, which still excludes a second
  // listener on the port.
  asio::io_context io;
  asio::ip::tcp::acceptor held(io);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                                         static_cast<std::uint16_t>(base + 1));
  held.open(endpoint.protocol());
  held.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  held.bind(endpoint);
  held.listen();
  EXPECT_FALSE(platform::can_listen_on_loopback(static_cast<std::uint16_t>(base + 1)));
  EXPECT_EQ(probe_listen_port(base, platform::can_listen_on_loopback), base + 2);
  held.close();
  EXPECT_TRUE(platform::can_listen_on_loopback(static_cast<std::uint16_t>(base + 1)));
}

TEST(ChildProcess, GivesNoPidOnceItsExitIsSeen) {
  Runtime runtime;
  auto spawned =
      platform::ChildProcess::spawn(runtime.executor(), {"/bin/sh", {"-c", "exit 3"}, {}});
  ASSERT_TRUE(spawned) << spawned.error();
  auto& child = *spawned.value();
  EXPECT_TRUE(child.pid().has_value());
  std::optional<int> code;
  // Polls for up to about two seconds. An empty value means the child is still running, which is
  // different from a failed call.
  for (int i = 0; i < 100 && !code; ++i) {
    auto waited = child.try_wait();
    ASSERT_TRUE(waited);
    code = waited.value();
    if (!code) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(code, 3);
  // Once the exit has been collected the system may give the number to another process, so keeping
  // it would risk signalling a stranger.
  EXPECT_EQ(child.pid(), std::nullopt);
}

TEST(StderrTail, KeepsTheLast16KiBOnACharacterBoundary) {
  std::string tail;
  append_stderr_tail(tail, std::string(kStderrTailLimit - 1, 'a'));
  EXPECT_EQ(tail.size(), kStderrTailLimit);  // line + line feed fits exactly
  // "é" is two bytes; with one byte too many, the cut would land inside the first "é".
  std::string accents;
  for (int i = 0; i < 10; ++i) accents += "\xc3\xa9";
  std::string big(kStderrTailLimit - 20, 'b');
  tail.clear();
  append_stderr_tail(tail, accents);                        // 21 bytes
  append_stderr_tail(tail, big.substr(0, big.size() - 1));  // 16364 bytes -> 16385 total
  EXPECT_LE(tail.size(), kStderrTailLimit);
  // The total is one byte over the limit, so the cut falls after the first byte of the first
  // accent. Its second byte is dropped as well, which leaves 16383 bytes and a whole character in
  // front.
  EXPECT_EQ(tail.size(), kStderrTailLimit - 1);
  EXPECT_EQ(tail.substr(0, 2), "\xc3\xa9");
  EXPECT_TRUE(tail.ends_with("b\n"));
  // A four-byte character is skipped whole.
  tail.assign("\xf0\x9f\x90\x99");
  // Four bytes plus 16382 and a line feed make 16387, three too many. Cutting three would leave
  // the last byte of the character, so that goes too.
  append_stderr_tail(tail, std::string(kStderrTailLimit - 2, 'c'));
  EXPECT_EQ(tail.size(), kStderrTailLimit - 1);
  EXPECT_EQ(tail.front(), 'c');
}

// The error text is looked at before the exit code: the second row has code 5, yet reports a
// running node and not a wrong password. Codes are printed as signed numbers, so 0xC0000005
// appears as 3221225477 - 4294967296 = -1073741819.
TEST(EarlyExit, ClassificationFirstMatchWins) {
  const struct {
    int code;
    const char* stderr_text;
    const char* message;
  } cases[] = {
      {1, "x\nError: could not acquire lock on data dir\n",
       "The Skarrow's node is already running (another window or an orphaned process). Close "
       "it and retry."},
      {5, "Resource temporarily unavailable (os error 11)\n",
       "The Skarrow's node is already running (another window or an orphaned process). Close "
       "it and retry."},
      {3, "", "Could not load your identity — the identity file is missing or unreadable."},
      {5, "", "Incorrect password. Please try again."},
      {5, "wrong password\n", "Incorrect password. Please try again."},
      {1, "", "Node failed to start (exit code: 1). This may indicate a configuration issue."},
      {137, "", "Node failed to start (exit code: 137). This may indicate a configuration issue."},
      {static_cast<int>(0xC0000005u), "",
       "Node failed to start (exit code: -1073741819). This may indicate a configuration "
       "issue."},
  };
  for (const auto& c : cases) EXPECT_EQ(early_exit_message(c.code, c.stderr_text), c.message);
}

TEST(KeyPassword, Is32LowerHexDigitsAndFresh) {
  const std::string a = new_key_password(), b = new_key_password();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls in a row must differ, which rules out a fixed value or a generator seeded the same
  // way each time.
  EXPECT_NE(a, b);
}

class Supervisor : public ::testing::Test {
 protected:
  // The data folder normally exists by the time the node starts (identity creation made it).
  void make(std::string network, const std::string& fake_body, bool make_data_dir = true) {
    layout_ = std::make_unique<Layout>(dir_.path(), network);
    write_fake_node(dir_.path() / "res", fake_body);
    if (make_data_dir) std::filesystem::create_directories(layout_->settings.data_dir);
    // The test and the manager share this string, so it can be read after the child has gone. A
    // second make() replaces it together with the manager.
    tail_ = make_shared_locked(runtime_.executor(), std::string());
    manager_ = std::make_unique<NodeManager>(runtime_.executor(), layout_->settings.program,
                                             layout_->settings.base_dir, layout_->settings.data_dir,
                                             network, tail_, layout_->settings.default_rpc_port);
  }
  // Blocks through the startup wait, so on success the node has already outlived the window in
  // which an exit counts as early.
  Status start(std::string password = "pw") { return runtime_.run(manager_->start(password)); }
  std::string tail() {
    return runtime_.run([this]() -> Task<std::string> { co_return *co_await tail_->lock(); }());
  }
  std::string log() { return read_file(layout_->settings.data_dir / "node.log"); }
  std::string record() { return (dir_.path() / "record").string(); }

  TempDir dir_;
  Runtime runtime_;
  std::unique_ptr<Layout> layout_;
  Shared<std::string> tail_;
  // Declared last and so destroyed first, while the runtime and the tail it works with still
  // exist.
  std::unique_ptr<NodeManager> manager_;
};

TEST_F(Supervisor, StartsTheNodeWithItsCommandLineEnvironmentAndLog) {
  make("regtest", "printf '%s\\n' \"$@\" > " + record() +
                      ".args\n"
                      "printf '%s' \"$NAUTILINE_PASSWORD\" > " +
                      record() +
                      ".password\n"
                      "printf 'hello\\r\\nworld\\n' \n"
                      "printf 'careful\\n' >&2\n"
                      "exec sleep 30");
  ASSERT_TRUE(start("0123456789abcdef0123456789abcdef"));
  ASSERT_NE(manager_->child, nullptr);
  const auto port = manager_->rpc_port - 1;
  EXPECT_GE(port, 29735);
  EXPECT_EQ(read_file(record() + ".args"),
            "--regtest\nnode\nstart\n--data-dir\n" + layout_->settings.base_dir.string() +
                "\n--listen\n0.0.0.0:" + std::to_string(port) + "\n");
  EXPECT_EQ(read_file(record() + ".password"), "0123456789abcdef0123456789abcdef");
  const std::string log_text = log();
  // The two readers write to the log as their lines come, so the streams interleave; each
  // stream's lines keep their order.
  const auto lines_of = [&log_text](std::string_view prefix) {
    std::string out;
    std::istringstream in(log_text);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) out += line + "\n";
    return out;
  };
  EXPECT_EQ(lines_of("[NODE] "), "[NODE] hello\n[NODE] world\n") << log_text;
  EXPECT_EQ(lines_of("[NODE ERROR] "), "[NODE ERROR] careful\n") << log_text;
  EXPECT_EQ(tail(), "careful\n");
  // The shell never hands the password to anyone else.
  EXPECT_EQ(log_text.find("0123456789abcdef0123456789abcdef"), std::string::npos);

  // A second start while a child is held launches nothing.
  const auto pid = manager_->child->pid();
  ASSERT_TRUE(start());
  EXPECT_EQ(manager_->child->pid(), pid);

  runtime_.run(manager_->stop());
  EXPECT_EQ(manager_->child, nullptr);
  EXPECT_FALSE(testing::process_alive(*pid));
}

TEST_F(Supervisor, EarlyExitsBecomeOneMessage) {
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {"echo 'could not acquire lock' >&2; exit 0",
       "The Skarrow's node is already running (another window or an orphaned process). Close "
       "it and retry."},
      {"exit 3", "Could not load your identity — the identity file is missing or unreadable."},
      {"exit 5", "Incorrect password. Please try again."},
      {"exit 42", "Node failed to start (exit code: 42). This may indicate a configuration issue."},
      {"kill -9 $$",
       "Node failed to start (exit code: 137). This may indicate a configuration issue."},
  };
  for (const auto& c : cases) {
    // A fresh tail each time: the tail outlives a child by design.
    make("mainnet", c.body);
    const Status started = start();
    ASSERT_FALSE(started) << c.body;
    EXPECT_EQ(started.error(), c.message);
    EXPECT_EQ(manager_->child, nullptr);
  }
}

#ifdef SKARROW_NODE_PATH
// The real node refuses a solo chain it cannot read well inside the first half second, and the
// player is told the configuration message with its exit code; the file keeps every byte.
TEST_F(Supervisor, TheRealNodeRefusingAnUnreadableChainIsAnEarlyExit) {
  make("regtest", std::string("exec '") + SKARROW_NODE_PATH + "' \"$@\"");
  const std::string password = "0123456789abcdef0123456789abcdef";
  auto created = platform::ChildProcess::spawn(
      runtime_.executor(),
      node_request(layout_->settings.program,
                   node_arguments("regtest", {"identity", "create"}, layout_->settings.base_dir),
                   password));
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(runtime_.run(created.value()->wait()).value(), 0);
  const std::filesystem::path chain = layout_->settings.data_dir / "chain.sqlite";
  std::string garbage(64 * 1024, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 + 7);
  write_file(chain, garbage);

  const Status started = start(password);
  ASSERT_FALSE(started) << "the node was still running after half a second";
  EXPECT_EQ(started.error(),
            "Node failed to start (exit code: 6). This may indicate a configuration issue.");
  EXPECT_EQ(manager_->child, nullptr);
  EXPECT_NE(tail().find("the chain file " + chain.string() + " cannot be read as a chain"),
            std::string::npos)
      << tail();
  EXPECT_EQ(read_file(chain), garbage);
}
#endif

TEST_F(Supervisor, MissingProgramFailsWithTheSystemsDescription) {
  make("mainnet", "exit 0");
  std::filesystem::remove(layout_->settings.program);
  const Status started = start();
  ASSERT_FALSE(started);
  // A program that cannot be executed fails the start itself with the system's text, and not
  // through the messages for early exits.
  EXPECT_EQ(started.error(), "No such file or directory");
  EXPECT_TRUE(std::filesystem::is_directory(layout_->settings.base_dir));
}

TEST_F(Supervisor, ANodeThatDiesLaterIsStillHeld) {
  make("mainnet", "sleep 0.8; exit 7");
  ASSERT_TRUE(start());
  // The node ends after 0.8 s, past the startup wait of 500 ms. Another 600 ms makes sure it is
  // dead by now, so stop() is tried on a child that has already exited.
  std::this_thread::sleep_for(600ms);
  ASSERT_NE(manager_->child, nullptr);
  runtime_.run(manager_->stop());
  EXPECT_EQ(manager_->child, nullptr);
}

TEST_F(Supervisor, StopForcesTheEndOfANodeThatIgnoresTermination) {
  make("mainnet", "trap '' TERM; while :; do sleep 0.1; done");
  ASSERT_TRUE(start());
  // Copied before stop() releases the child, so the process can still be checked afterwards.
  const pid_t pid = *manager_->child->pid();
  const auto begun = std::chrono::steady_clock::now();
  runtime_.run(manager_->stop());
  const auto took = std::chrono::steady_clock::now() - begun;
  // A forced termination: no polite request that could be ignored, so no 5 s wait.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(manager_->child, nullptr);
  EXPECT_FALSE(testing::process_alive(pid));
}

TEST_F(Supervisor, UnopenableLogLosesTheStreamButNotTheNode) {
  // The data folder is never created, so neither reader can open node.log; the early exit
  // is then judged by its code alone, and a chatty node is not killed by a closed pipe.
  make("regtest",
       "for i in $(seq 1 2000); do echo 'could not acquire lock'; echo x >&2; done; "
       "exec sleep 30",
       false);
  ASSERT_TRUE(start());
  std::this_thread::sleep_for(300ms);
  // The error stream did carry text, so an empty tail shows that a reader without a log file
  // passes nothing on.
  EXPECT_EQ(tail(), "");
  EXPECT_FALSE(std::filesystem::exists(layout_->settings.data_dir / "node.log"));
  ASSERT_NE(manager_->child, nullptr);
  auto still = manager_->child->try_wait();
  ASSERT_TRUE(still);
  // An empty value from try_wait means the node is still running in spite of its 4000 lines of
  // output.
  EXPECT_FALSE(still.value()) << "exit code " << *still.value();
}

TEST_F(Supervisor, InvalidUtf8EndsLoggingOfThatStream) {
  // The backslash is doubled so that the shell's printf receives \377 and writes the byte ff,
  // which is never valid in UTF-8.
  make("mainnet",
       "echo one; printf 'b\\377d\\n'; echo three; "
       "echo err >&2; exec sleep 30");
  ASSERT_TRUE(start());
  const std::string text = log();
  EXPECT_NE(text.find("[NODE] one\n"), std::string::npos);
  // The line after the bad one is not logged either, while the error stream has its own reader and
  // carries on.
  EXPECT_EQ(text.find("three"), std::string::npos);
  EXPECT_NE(text.find("[NODE ERROR] err\n"), std::string::npos);
}

TEST(LogReader, LogsALastLineWithoutLineFeedAndFeedsTheTail) {
  TempDir dir;
  Runtime runtime;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto tail = make_shared_locked(runtime.executor(), std::string("old\n"));
  const std::string text = "one\r\ntwo\r\r\n\nthree\r";
  // The text is short enough for the pipe's buffer, so writing it before there is a reader does
  // not block. Closing the write end then gives the reader its end of input; without that, run()
  // would not return.
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  runtime.run(log_reader(fds[0], dir.path() / "node.log", "[NODE ERROR] ", "unused: ", tail));
  // One carriage return is removed, and only directly before a line feed. So two keeps one of its
  // pair, and three, which ends without a line feed, keeps its own and gets a line feed added. The
  // empty line is logged with its prefix alone.
  EXPECT_EQ(read_file(dir.path() / "node.log"),
            "[NODE ERROR] one\n[NODE ERROR] two\r\n[NODE ERROR] \n[NODE ERROR] three\r\n");
  EXPECT_EQ(runtime.run([&]() -> Task<std::string> { co_return *co_await tail->lock(); }()),
            "old\none\ntwo\r\n\nthree\r\n");
}

TEST(StartupTask, NodeIsKilledWhenTheShellDies) {
  // The parent-death signal: a node whose shell is SIGKILLed goes with it.
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  // The child plays the shell. Its runtime is created after the fork, because threads of the
  // parent would not exist on this side.
  if (shell == 0) {
    Runtime runtime;
    write_fake_node(dir.path() / "res", "echo $$ > " + pid_file.string() + "; exec sleep 60");
    Layout layout(dir.path());
    NodeManager manager(runtime.executor(), layout.settings.program, layout.settings.base_dir,
                        layout.settings.data_dir, "mainnet",
                        make_shared_locked(runtime.executor(), std::string()), 9736);
    (void)runtime.run(manager.start("pw"));
    // Keeps the shell alive until it is killed. Should pause() return, _exit leaves without
    // running destructors or the test framework's exit handlers, so the shared temporary folder is
    // left to the parent.
    pause();
    _exit(0);
  }
  pid_t node = 0;
  for (int i = 0; i < 100 && node == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    // atoi gives 0 for an empty text, so the loop goes on until the script has written its pid,
    // for five seconds at most.
    node = std::atoi(read_file(pid_file).c_str());
  }
  ASSERT_GT(node, 0);
  // Waits past the startup phase and then checks that the node is alive, so that its end can be
  // put down to the kill that follows.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(testing::process_alive(node));
  kill(shell, SIGKILL);
  waitpid(shell, nullptr, 0);
  // The node's end follows the shell's with a short delay, so it is given up to two seconds.
  for (int i = 0; i < 40 && testing::process_alive(node); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(testing::process_alive(node));
}

}  // namespace
}  // namespace skarrow
