// Process-level tests: the real shell with the real node program on regtest, under Xvfb,
// driven through WebKitWebDriver. Every test starts its own X server.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "product.h"
#include "shell_driver.h"
#include "test_support.h"

namespace skarrow {
namespace {

using namespace e2e;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::read_file;
using testing::TempDir;

class ShellProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(SKARROW_NODE_PATH)) << "the node program is not built";
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
  }
  fs::path data_dir() const { return home_.path() / "config/the-skarrow/node-regtest"; }
  std::vector<pid_t> nodes() { return processes_mentioning(home_.path().string() + "/config"); }

  // Waits until the start-up task has the node running.
  Json wait_running(WebDriverSession& s) {
    Json status;
    eventually(
        [&] {
          status = s.invoke("node_status");
          return status.contains("ok") && status["ok"]["running"] == true;
        },
        90s);
    return status;
  }

  TempDir home_;
  XServer x_;
};

TEST_F(ShellProcess, PlaysThroughTheBridgeAndLeavesNoNodeBehind) {
  WebDriverSession s(home_.path(), x_.display());
  ASSERT_TRUE(s.ok());

  // The page comes from the embedded table, under the policy.
  EXPECT_EQ(s.get("url"), "skarrow://localhost/index.html");
  EXPECT_EQ(s.get("title"), "The Skarrow · Nautiline");
  // Past "Play" the game kindles the lantern, which mines in a worker with WebAssembly
  // under the page policy, and reaches the seafloor.
  const auto shows = [&](const std::string& selector) {
    return s.script("return document.querySelector(arguments[0]) !== null",
                    Json::array({selector})) == true;
  };
  ASSERT_TRUE(eventually([&] { return shows(".landing .btn.primary"); }, 20s))
      << s.script("return document.body.innerText");
  s.script("document.querySelector('.landing .btn.primary').click()");
  EXPECT_TRUE(eventually([&] { return shows(".founding-panel"); }, 120s))
      << s.script("return document.body.innerText") << "\nnode.log:\n"
      << read_file(data_dir() / "node.log");
  const Json evaluated =
      s.script("try { return String(eval('6 * 7')); } catch (e) { return e.name; }");
  EXPECT_EQ(evaluated, "EvalError");
  // The game sizes its proof-of-work search by the processors it may really run on.
  cpu_set_t usable;
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  EXPECT_EQ(s.script("return navigator.hardwareConcurrency"), CPU_COUNT(&usable));

  const Json status = wait_running(s);
  ASSERT_TRUE(status.contains("ok") && status["ok"]["running"] == true)
      << status.dump() << "\nnode.log:\n"
      << read_file(data_dir() / "node.log");
  const Json& st = status["ok"];
  // Member order as the page receives it (the driver's own encoding does not keep it).
  const std::string text = status["text"];
  EXPECT_TRUE(text.starts_with(R"({"running":true,"pid":)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"network":"regtest","error":null})")) << text;
  EXPECT_EQ(st["network"], "regtest");
  EXPECT_EQ(st["error"], nullptr);
  const pid_t node = st["pid"].get<pid_t>();
  EXPECT_NE(proc_cmdline(node).find("--regtest node start --data-dir"), std::string::npos);
  const int port = st["port"];

  const Json config = s.invoke("get_rpc_config");
  ASSERT_TRUE(config.contains("ok")) << config.dump();
  EXPECT_EQ(config["ok"]["endpoint"], "http://127.0.0.1:" + std::to_string(port));
  const std::string auth = config["ok"]["auth"];
  ASSERT_TRUE(auth.starts_with("Basic "));

  // The page may reach the node on 127.0.0.1 and nowhere else: the same port under another
  // host name is refused by the page policy before any request leaves.
  const Json reach = s.call(
      "POST", "/session/" + s.id() + "/execute/async",
      {{"script",
        "const done = arguments[arguments.length - 1];"
        "const post = (host) => fetch('http://' + host + ':' + arguments[0] + '/', {method: 'POST',"
        "  headers: {Authorization: arguments[1], 'Content-Type': 'application/json'},"
        "  body: '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"get_info\",\"params\":{}}'})"
        "  .then((r) => String(r.status), () => 'refused');"
        "const blocked = [];"
        "document.addEventListener('securitypolicyviolation', (e) => "
        "blocked.push(e.violatedDirective));"
        "Promise.all([post('127.0.0.1'), post('localhost')])"
        "  .then((r) => setTimeout(() => done([...r, blocked.join(' ')]), 200));"},
       {"args", {port, config["ok"]["auth"]}}})["value"];
  EXPECT_EQ(reach, Json::array({"200", "refused", "connect-src"})) << reach.dump();

  // The authorisation works against the node itself.
  httplib::Client rpc("127.0.0.1", port);
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"get_info","params":{}})";
  auto refused = rpc.Post("/", request, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto answered = rpc.Post("/", {{"Authorization", auth}}, request, "application/json");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_NE(answered->body.find("\"result\""), std::string::npos) << answered->body;

  const std::string log = read_file(data_dir() / "node.log");
  EXPECT_NE(log.find("[NODE] "), std::string::npos) << log;

  // A restart replaces the node.
  const Json restarted = s.invoke("restart_node");
  EXPECT_TRUE(restarted.contains("ok") && restarted["ok"].is_null()) << restarted.dump();
  const Json after = s.invoke("node_status")["ok"];
  EXPECT_EQ(after["running"], true);
  EXPECT_NE(after["pid"], node);
  EXPECT_FALSE(testing::process_alive(node));
  const Json config_after = s.invoke("get_rpc_config");
  EXPECT_TRUE(config_after.contains("ok")) << config_after.dump();

  const pid_t shell = parent_of(after["pid"].get<pid_t>());
  EXPECT_NE(proc_cmdline(shell).find("the-skarrow"), std::string::npos);

  // Closing the session closes the window, which stops the node before the shell ends.
  s.close();
  EXPECT_TRUE(eventually([&] { return !testing::process_alive(shell); }, 15s));
  EXPECT_TRUE(nodes().empty());
}

TEST_F(ShellProcess, AKilledShellTakesItsNodeAlong) {
  WebDriverSession s(home_.path(), x_.display());
  ASSERT_TRUE(s.ok());
  const Json status = wait_running(s);
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  ASSERT_EQ(status["ok"]["running"], true) << status.dump();
  const pid_t node = status["ok"]["pid"].get<pid_t>();
  const pid_t shell = parent_of(node);
  ASSERT_NE(proc_cmdline(shell).find("the-skarrow"), std::string::npos);
  kill(shell, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !testing::process_alive(node); }, 5s));
  EXPECT_TRUE(nodes().empty());
}

TEST_F(ShellProcess, TerminationClosesTheWindowAndStopsTheNode) {
  Process shell({SKARROW_SHELL_PATH}, game_env(home_.path(), x_.display()));
  ASSERT_TRUE(eventually([&] { return fs::exists(data_dir() / ".rpc_addr"); }, 90s));
  ASSERT_TRUE(eventually([&] { return !nodes().empty(); }, 5s));
  kill(shell.pid(), SIGTERM);
  const auto status = shell.wait(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(nodes().empty());
  // The node was asked to stop, not torn down mid-write.
  EXPECT_NE(read_file(data_dir() / "node.log").find("[NODE] "), std::string::npos);
}

TEST_F(ShellProcess, ClosingWhileTheStartHoldsTheLockLeavesNoNode) {
  Process shell({SKARROW_SHELL_PATH}, game_env(home_.path(), x_.display()));
  // The start-up task holds the supervisor while the node comes up: end the shell then.
  ASSERT_TRUE(eventually([&] { return !nodes().empty(); }, 60s));
  kill(shell.pid(), SIGTERM);
  const auto status = shell.wait(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_TRUE(eventually([&] { return nodes().empty(); }, 10s));
}

TEST_F(ShellProcess, TheWindowOpensEvenWithoutTheNodeProgram) {
  // A copy of the shell whose resource folder has no binaries/nl.
  const fs::path lonely = home_.path() / "lonely" / "the-skarrow";
  fs::create_directories(lonely.parent_path());
  fs::copy_file(SKARROW_SHELL_PATH, lonely);
  WebDriverSession s(home_.path(), x_.display(), lonely.string());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.get("title"), "The Skarrow · Nautiline");
  const Json status = s.failed_node_status(20s);
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["running"], false);
  EXPECT_EQ(status["ok"]["port"], 29736);
  EXPECT_TRUE(
      status["ok"]["error"].get<std::string>().starts_with("Failed to run `nl identity create`: "))
      << status.dump();
  const Json restart = s.invoke("restart_node");
  EXPECT_EQ(restart.value("err", ""), "Node has not started successfully yet — nothing to restart");
  // The player is not left with a blank window: past "Play", the lantern search.
  s.script("document.querySelector('.landing .btn.primary').click()");
  EXPECT_TRUE(eventually(
      [&] {
        return s.script("return document.body.innerText.includes('Finding your lantern…')") == true;
      },
      20s));
}

TEST(ShellStart, WithoutADisplayItExitsWithStatusOne) {
  TempDir home;
  std::vector<std::string> env = game_env(home.path(), "");
  env.erase(env.begin());  // no DISPLAY at all
  Process shell({SKARROW_SHELL_PATH}, env);
  const auto status = shell.wait(20s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_FALSE(fs::exists(home.path() / "config" / "the-skarrow"));
}

// Help, the version and a usage error need no display, and never start the game.
TEST(ShellStart, ItsCommandLineIsAnsweredWithoutADisplay) {
  TempDir home;
  const std::string shell = "env -i HOME='" + home.path().string() + "' " + SKARROW_SHELL_PATH;
  struct Case {
    std::string arguments;
    int status;
    std::string out;
  };
  for (const Case& c : {Case{"--version", 0, std::string("the-skarrow ") + kVersion + "\n"},
                        Case{"--help", 0, "Usage: the-skarrow [OPTIONS]"},
                        Case{"--fullscreen 2>&1", 2, "not expected: --fullscreen"}}) {
    std::string out;
    FILE* pipe = ::popen((shell + " " + c.arguments).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, n);
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << c.arguments;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.arguments;
    EXPECT_NE(out.find(c.out), std::string::npos) << c.arguments << ": " << out;
  }
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
}

}  // namespace
}  // namespace skarrow
