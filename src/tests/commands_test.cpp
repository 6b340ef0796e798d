/*
 * Runs the shell's commands against an AppState built in a temporary folder, with a shell script
 * in place of the node program. The fixture's make() has to come first, as it creates the layout,
 * the data folder and the state that the other helpers use. Tests then seed the password or last
 * error, start commands through the runtime, and compare the JSON result with the files and pids
 * the script left behind. A few plain tests cover the text helpers for trimming and UTF-8. Several
 * tests measure elapsed time, so their bounds depend on the retry and startup waits.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "commands.h"
#include "startup.h"
#include "test_support.h"
#include "text.h"

namespace skarrow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;

// A node stand-in that writes its client files like the real one, records its start, and
// keeps running until terminated.
std::string serving_node(const fs::path& data_dir, const fs::path& starts) {
  return "echo $$ >> " + starts.string() + "\n" +
         "printf '127.0.0.1:%s\\n' \"$(( ${6#0.0.0.0:} + 1 ))\" > " +
         (data_dir / ".rpc_addr").string() + "\nprintf 'cookie-%s\\n' $$ > " +
         (data_dir / ".cookie").string() + "\nexec sleep 60";
}

class Commands : public ::testing::Test {
 protected:
  // Everything else in the fixture depends on this call: until it runs, layout_ is null and state_
  // is not set up.
  void make(const std::string& network = "mainnet") {
    layout_ = std::make_unique<Layout>(dir_.path(), network);
    fs::create_directories(layout_->settings.data_dir);
    state_ = create_state(runtime_.executor(), layout_->settings);
  }
  void fake(const std::string& body) { write_fake_node(dir_.path() / "res", body); }
  const fs::path& data_dir() const { return layout_->settings.data_dir; }
  fs::path starts() const { return dir_.path() / "starts"; }
  void set_password(std::string pw) {
    // The coroutine reaches pw and this through the lambda object. That temporary lives until the
    // end of the full expression, and run() returns after the coroutine is done, so the captures
    // stay valid.
    runtime_.run([&]() -> Task<> { *co_await state_.password->lock() = pw; }());
  }
  void set_last_error(std::string text) {
    runtime_.run([&]() -> Task<> { *co_await state_.last_error->lock() = text; }());
  }
  std::string status() { return runtime_.run(node_status(state_)).dump(); }
  Result<Json> command(const char* name) { return runtime_.run(run_command(state_, name)); }
  void stop() {
    runtime_.run([&]() -> Task<> {
      // The guard is held while the node stops, so a command waiting for the manager sees it after
      // the stop and not halfway through.
      auto manager = co_await state_.manager->lock();
      co_await manager->stop();
    }());
  }
  // Pids come back in start order, because each script appends one line when it begins.
  std::vector<pid_t> started_pids() {
    std::vector<pid_t> pids;
    std::istringstream in(read_file(starts()));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // Members are destroyed in reverse order: the state goes before the runtime it was created on,
  // and the folder goes last.
  TempDir dir_;
  Runtime runtime_;
  std::unique_ptr<Layout> layout_;
  AppState state_;
};

// One literal is split after \xa0 because a hex escape takes in every hex digit that follows and
// would swallow the start of c00k1e. White space inside the text is kept, and text made up of
// nothing else becomes empty.
TEST(Text, TrimsEveryUnicodeWhiteSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {" \t\r\n\v\f127.0.0.1:9736\n", "127.0.0.1:9736"},
      {"\xc2\x85\xc2\xa0"
       "c00k1e\xe3\x80\x80\xe2\x80\xa8",
       "c00k1e"},  // NEL NBSP | ideographic, LS
      {"a b", "a b"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // a zero-width space is not white space
      {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, NulIsValidUtf8) {
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal. A plain character pointer would end at the NUL,
  // and the bytes after it would go untested.
  EXPECT_TRUE(is_utf8("a\0b\xc3\xa9"s));
  EXPECT_FALSE(is_utf8("a\0b\xff"s));
  EXPECT_EQ(utf8_lossy("a\0b\xff"s), "a\0b\xef\xbf\xbd"s);
}

// Bytes that could begin a valid character are replaced together, and the first byte that breaks
// the sequence starts a new one. So f0 9f 8f gives one replacement, while f0 80 gives two.
TEST(Text, LossyTextReplacesEachIllFormedSequenceOnce) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xef\xbf\xbd";
  const struct {
    std::string in, out;
  } cases[] = {
      {"caf\xc3\xa9 \xf0\x9f\x8f\xae", "caf\xc3\xa9 \xf0\x9f\x8f\xae"},
      {"a\xe2\x82z", "a" + r + "z"},  // truncated: one replacement
      {"\xf0\x9f\x8f", r},            // truncated at the end
      {"\xf0\x80", r + r},            // 80 cannot follow F0
      {"\xed\xa0\x80", r + r + r},    // a surrogate is three subparts
      {"\xc0\xaf\xff", r + r + r},    // never-valid bytes, each on its own
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST_F(Commands, RpcConfigTrimsAndEncodesInMemberOrder) {
  make();
  // The padding differs between the two files, so spaces, a tab, CR and LF all have to go before
  // the values are joined. A stray line feed left in the cookie would change the base64 text.
  write_file(data_dir() / ".rpc_addr", "  127.0.0.1:9736\r\n");
  write_file(data_dir() / ".cookie", "\tc00k1e\n");
  auto config = command("get_rpc_config");
  ASSERT_TRUE(config) << config.error();
  // base64("__cookie__:c00k1e")
  EXPECT_EQ(config.value().dump(),
            R"({"endpoint":"http://127.0.0.1:9736","auth":"Basic X19jb29raWVfXzpjMDBrMWU="})");
}

TEST_F(Commands, RpcConfigWaitsForFilesThatAppearLater) {
  make();
  auto writer = std::async(std::launch::async, [&] {
    // Attempts are half a second apart, so 2.8 s falls between the sixth at 2.5 s and the seventh
    // at 3.0 s. Moving this delay past 3 s would shift the expected attempt and the bounds below.
    std::this_thread::sleep_for(2800ms);
    write_file(data_dir() / ".rpc_addr", "127.0.0.1:29736\n");
    write_file(data_dir() / ".cookie", "late\n");
  });
  const auto begun = Clock::now();
  auto config = command("get_rpc_config");
  const auto took = Clock::now() - begun;
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config.value()["endpoint"], "http://127.0.0.1:29736");
  // The seventh attempt, 3 s after the first.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);  // generous: the machine may be busy
}

TEST_F(Commands, RpcConfigGivesUpAfterTwentyRetries) {
  make();
  TempDir other;
  Layout cookie_less(other.path());
  fs::create_directories(cookie_less.settings.data_dir);
  write_file(cookie_less.settings.data_dir / ".rpc_addr", "127.0.0.1:9736");
  const AppState second = create_state(runtime_.executor(), cookie_less.settings);
  // Files that are not valid UTF-8 count as missing.
  TempDir garbled_addr_dir, garbled_cookie_dir;
  Layout garbled_addr(garbled_addr_dir.path()), garbled_cookie(garbled_cookie_dir.path());
  for (const Layout* layout : {&garbled_addr, &garbled_cookie})
    fs::create_directories(layout->settings.data_dir);
  // The literal is split so that the digits of 9736 are not read as part of the hex escape.
  write_file(garbled_addr.settings.data_dir / ".rpc_addr",
             "127.0.0.1:\xff"
             "9736");
  write_file(garbled_addr.settings.data_dir / ".cookie", "c00k1e");
  write_file(garbled_cookie.settings.data_dir / ".rpc_addr", "127.0.0.1:9736");
  // c3 opens a two-byte character that never gets its second byte, so the cookie is not valid
  // UTF-8.
  write_file(garbled_cookie.settings.data_dir / ".cookie", "c00k\xc3");
  const AppState third = create_state(runtime_.executor(), garbled_addr.settings);
  const AppState fourth = create_state(runtime_.executor(), garbled_cookie.settings);

  const auto begun = Clock::now();
  // The four waits run side by side. Twenty retries of 500 ms take 10 s, and one after another
  // they would take 40 s and break the upper bound.
  auto no_files = asio::co_spawn(runtime_.executor(), get_rpc_config(state_), asio::use_future);
  auto no_cookie = asio::co_spawn(runtime_.executor(), get_rpc_config(second), asio::use_future);
  auto bad_addr = asio::co_spawn(runtime_.executor(), get_rpc_config(third), asio::use_future);
  auto bad_cookie = asio::co_spawn(runtime_.executor(), get_rpc_config(fourth), asio::use_future);
  // All four results are collected before the first ASSERT. A failing ASSERT returns at once,
  // which would destroy the local states while a coroutine might still be using them.
  auto a = no_files.get();
  auto b = no_cookie.get();
  auto c = bad_addr.get();
  auto d = bad_cookie.get();
  const auto took = Clock::now() - begun;
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "node not running: .rpc_addr missing");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "node not running: .cookie missing");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "node not running: .rpc_addr missing");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "node not running: .cookie missing");
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 12500ms);
}

TEST_F(Commands, StatusBeforeAnyStart) {
  make("regtest");
  // Before any start the port is the network's default, and the pid is null and not zero.
  EXPECT_EQ(status(),
            R"({"running":false,"pid":null,"port":29736,"network":"regtest","error":null})");
  set_last_error("Failed to create identity: x y");
  EXPECT_EQ(
      status(),
      R"({"running":false,"pid":null,"port":29736,"network":"regtest","error":"Failed to create identity: x y"})");
}

TEST_F(Commands, RestartNeedsAKnownPassword) {
  make();
  set_last_error("bootstrap said no");
  auto restarted = command("restart_node");
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), "Node has not started successfully yet — nothing to restart");
  // The refusal goes to the caller but is not recorded: the earlier error is still what the status
  // shows.
  EXPECT_EQ(
      status(),
      R"({"running":false,"pid":null,"port":9736,"network":"mainnet","error":"bootstrap said no"})");
}

TEST_F(Commands, RestartReplacesTheNodeAndClearsTheError) {
  make();
  fake(serving_node(data_dir(), starts()));
  set_password("00112233445566778899aabbccddeeff");
  set_last_error("Incorrect password. Please try again.");  // e.g. an earlier failed start
  ASSERT_TRUE(command("restart_node"));
  const auto first = started_pids();
  ASSERT_EQ(first.size(), 1u);
  auto json = Json::parse(status());
  EXPECT_EQ(json["running"], true);
  EXPECT_EQ(json["pid"], first[0]);
  EXPECT_EQ(json["error"], nullptr);
  // Read from the status and not fixed at 9736, because the port probe moves on when another
  // program holds the usual pair.
  const int port = json["port"];

  auto config = command("get_rpc_config");
  ASSERT_TRUE(config);
  // The status takes its port from the manager and the endpoint comes from the file the script
  // wrote, so this checks that the two agree.
  EXPECT_EQ(config.value()["endpoint"], "http://127.0.0.1:" + std::to_string(port));

  auto again = command("restart_node");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), nullptr);
  const auto pids = started_pids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_FALSE(testing::process_alive(pids[0]));
  EXPECT_EQ(Json::parse(status())["pid"], pids[1]);
  // The cookie carries the second pid, so the files in place belong to the new node and are not
  // left over from the first.
  EXPECT_EQ(read_file(data_dir() / ".cookie"), "cookie-" + std::to_string(pids[1]) + "\n");
  stop();
  EXPECT_EQ(Json::parse(status())["running"], false);
}

TEST_F(Commands, FailedRestartRecordsTheMessageAndDeletesTheFiles) {
  make();
  fake("exit 5");
  set_password("00112233445566778899aabbccddeeff");
  // Planted leftovers: if they outlived the failed start, get_rpc_config would hand out the
  // address of a node that is not there.
  write_file(data_dir() / ".rpc_addr", "127.0.0.1:9736");
  write_file(data_dir() / ".cookie", "old");
  auto restarted = command("restart_node");
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), "Incorrect password. Please try again.");
  EXPECT_FALSE(fs::exists(data_dir() / ".rpc_addr"));
  EXPECT_FALSE(fs::exists(data_dir() / ".cookie"));
  auto json = Json::parse(status());
  EXPECT_EQ(json["running"], false);
  EXPECT_EQ(json["pid"], nullptr);
  EXPECT_EQ(json["error"], "Incorrect password. Please try again.");
  // A lower bound only, since the probe may have chosen a higher port.
  EXPECT_GE(json["port"], 9736);
}

TEST_F(Commands, UnknownCommand) {
  make();
  auto result = command("rm_rf");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Command rm_rf not found");
}

TEST_F(Commands, ConcurrentCommandsFollowTheLockOrder) {
  make();
  fake(serving_node(data_dir(), starts()));
  set_password("00112233445566778899aabbccddeeff");
  std::vector<std::future<Result<Json>>> calls;
  // Each round queues one restart, five status calls and one config call, 21 in all, without
  // waiting in between, so they compete for the same locks.
  for (int round = 0; round < 3; ++round) {
    calls.push_back(
        asio::co_spawn(runtime_.executor(), run_command(state_, "restart_node"), asio::use_future));
    for (int i = 0; i < 5; ++i)
      calls.push_back(asio::co_spawn(runtime_.executor(), run_command(state_, "node_status"),
                                     asio::use_future));
    calls.push_back(asio::co_spawn(runtime_.executor(), run_command(state_, "get_rpc_config"),
                                   asio::use_future));
  }
  for (auto& call : calls) {
    // Waiting with a limit turns a deadlock into a failure. The 20 s must stay above the 10 s for
    // which get_rpc_config may go on retrying.
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready) << "a command never finished";
    auto result = call.get();
    EXPECT_TRUE(result) << result.error();
  }
  // Restarts ran one after another: three nodes, only the last one alive.
  const auto pids = started_pids();
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_FALSE(testing::process_alive(pids[0]));
  EXPECT_FALSE(testing::process_alive(pids[1]));
  EXPECT_TRUE(testing::process_alive(pids[2]));
  stop();
}

TEST_F(Commands, StatusDuringARestartReportsTheStateAfterIt) {
  make();
  fake(serving_node(data_dir(), starts()));
  set_password("00112233445566778899aabbccddeeff");
  auto restart =
      asio::co_spawn(runtime_.executor(), run_command(state_, "restart_node"), asio::use_future);
  std::this_thread::sleep_for(100ms);  // the restart now holds `manager` for its 500 ms wait
  const auto begun = Clock::now();
  auto json = Json::parse(status());
  // About 400 ms of the restart's wait remain when the status is asked for. The bound of 300 ms
  // leaves some slack, yet still fails if the status answers without waiting for the manager.
  EXPECT_GE(Clock::now() - begun, 300ms);
  ASSERT_TRUE(restart.get());
  EXPECT_EQ(json["running"], true);
  EXPECT_EQ(json["pid"], started_pids().at(0));
  stop();
}

}  // namespace
}  // namespace skarrow
