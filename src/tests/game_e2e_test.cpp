// The whole program as a player gets it: the real shell, its real web view and the real node
// on a populated regtest chain, under Xvfb, driven through WebKitWebDriver. Screenshots of
// each screen land in build/shell-screens/<scenario>/.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "product.h"
#include "shell_driver.h"
#include "test_support.h"

namespace skarrow {
namespace {

using namespace e2e;
using testing::TempDir;

// Collects six bits per character and emits a byte whenever eight or more are waiting. For TWFu, T
// is 19 and W is 22, which makes twelve bits; the upper eight are 77, an M, and four stay for the
// next round. Old bits shifted out at the top of value do no harm, because the mask keeps just the
// byte wanted.
std::string base64_decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    const auto at = alphabet.find(c);
    if (at == std::string::npos) continue;  // padding and line breaks
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// A player at the shell's window: waits on what the page shows, clicks, types, takes pictures.
class Player {
 public:
  Player(const fs::path& home, const std::string& display, std::string scenario,
         const std::string& binary = SKARROW_SHELL_PATH)
      : Player(std::make_unique<WebDriverSession>(home, display, binary), std::move(scenario)) {}
  Player(std::unique_ptr<WebDriverSession> session, std::string scenario)
      : session_ptr_(std::move(session)),
        session_(*session_ptr_),
        dir_(fs::path(SKARROW_SCREENS_DIR) / std::move(scenario)) {
    fs::create_directories(dir_);
  }
  WebDriverSession& session() { return session_; }
  bool ok() const { return session_.ok(); }

  Json js(const std::string& expression, Json args = Json::array()) {
    return session_.script("return (" + expression + ")", std::move(args));
  }
  bool wait(const std::string& expression, std::chrono::milliseconds limit = 120s) {
    return eventually([&] { return js(expression) == true; }, limit);
  }
  std::string text() { return text_of(js("document.body.innerText")); }

  // The card in the floating slot that reads `line`, with an enabled button when asked.
  static std::string card(const std::string& line, bool enabled_button = false) {
    // Dumping the line as JSON yields a quoted JavaScript string, so the apostrophe in "That's the
    // game" cannot end the literal early.
    return "[...document.querySelectorAll('.tut-float.open .tut-card')].some((c) => "
           "c.textContent.includes(" +
           Json(line).dump() + ")" +
           (enabled_button ? " && c.querySelector('button:not([disabled])') !== null" : "") + ")";
  }
  void click_button(const std::string& label) {
    // Clicks the first button in document order whose text contains the label. If there is none,
    // the click throws in the page and nothing is reported here, so callers first wait for the
    // screen that holds the button.
    js("[...document.querySelectorAll('button')].find((b) => "
       "b.textContent.includes(arguments[0])).click()",
       Json::array({label}));
  }
  void type(const std::string& selector, const std::string& keys) {
    Json found = session_.call("POST", "/session/" + session_.id() + "/element",
                               {{"using", "css selector"}, {"value", selector}})["value"];
    // A failed ASSERT leaves this helper only, and the test goes on; the following wait is then
    // what fails.
    ASSERT_TRUE(found.is_object() && !found.empty()) << found.dump();
    // WebDriver returns an element as an object whose one key is a fixed identifier and whose
    // value is the handle, so the first value is taken without naming the key.
    const std::string element = found.begin().value().get<std::string>();
    // Sent as key presses and not set as a value, so the page's own input handling runs as it does
    // for a player.
    session_.call("POST", "/session/" + session_.id() + "/element/" + element + "/value",
                  {{"text", keys}});
  }
  void shoot(const std::string& name) {
    Json png = session_.call("GET", "/session/" + session_.id() + "/screenshot")["value"];
    // Pictures are an aid: without one the test carries on and is not failed.
    if (!png.is_string()) return;
    std::ofstream(dir_ / (name + ".png"), std::ios::binary)
        << base64_decode(png.get<std::string>());
  }
  void close() { session_.close(); }

  // The landing screen's "Play", once it shows.
  bool press_play() {
    // Returns false without clicking if the button has not shown within 20 s, so callers assert on
    // the result.
    if (!wait("document.querySelector('.landing .btn.primary') !== null", 20s)) return false;
    click_button("Play");
    return true;
  }

  Json failed_node_status() { return session_.failed_node_status(30s); }

 private:
  std::unique_ptr<WebDriverSession> session_ptr_;
  WebDriverSession& session_;
  fs::path dir_;
};

class GameProcess : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing node program or
  // display gives one clear message.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(SKARROW_NODE_PATH)) << "the node program is not built";
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
  }
  fs::path shell_dir() const { return home_.path() / "config/the-skarrow"; }
  fs::path data_dir() const { return shell_dir() / "node-regtest"; }
  // Matched by this test's own config path, which keeps nodes started from other folders out of
  // the count.
  std::vector<pid_t> nodes() { return processes_mentioning(home_.path().string() + "/config"); }

  // Neighbours before the first start, as a player finds them on a lived-in chain.
  void populate(int claims) {
    // Has to run before a shell starts, as it writes into the folder that shell's node will use.
    // The base name node is passed here, while with --regtest the files are looked for in
    // node-regtest, as in data_dir().
    const std::string command =
        std::string(SKARROW_NODE_PATH) + " --regtest dev populate --data-dir '" +
        (shell_dir() / "node").string() + "' --claims " + std::to_string(claims) + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  TempDir home_;
  XServer x_;
};

TEST_F(GameProcess, ANewPlayerIsGuidedToAFarmAndAnExpeditionAndFindsItAllAgain) {
  populate(8);
  std::string address, salvage, password_before;
  {
    Player p(home_.path(), x_.display(), "new-player");
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.wait("document.querySelector('.landing .btn.primary') !== null", 20s));
    p.shoot("01-landing");
    p.click_button("Play");
    if (p.wait("document.querySelector('.kindling') !== null", 30s)) p.shoot("02-kindling");
    if (p.wait("document.querySelector('.bloom-line') !== null", 60s)) p.shoot("03-bloom");
    ASSERT_TRUE(p.wait(Player::card("This ground is open."))) << p.text();
    p.shoot("04-beat1");
    p.type(".name-input", "Lanternfall");
    p.click_button("Found claim");
    ASSERT_TRUE(p.wait(Player::card("A light blooms"), 60s)) << p.text();
    p.shoot("05-beat2");
    ASSERT_TRUE(p.wait(Player::card("Your lantern pulses", true))) << p.text();
    p.shoot("06-beat3");
    p.click_button("Got it");
    ASSERT_TRUE(p.wait(Player::card("The abyss.", true))) << p.text();
    p.shoot("07-beat4");
    p.click_button("Got it");
    ASSERT_TRUE(p.wait(Player::card("Build a kelp farm"))) << p.text();
    p.shoot("08-beat5");
    p.click_button("Kelp farm");
    ASSERT_TRUE(p.wait(Player::card("That's the game", true))) << p.text();
    p.shoot("09-beat6");
    p.click_button("Got it");
    ASSERT_TRUE(p.wait(Player::card("A neighbor in reach."))) << p.text();
    ASSERT_TRUE(p.wait("document.querySelector('.selected-panel') !== null"));
    p.shoot("10-beat7");
    p.click_button("Send expedition");
    ASSERT_TRUE(p.wait("document.body.innerText.includes('visited today — return tomorrow')"))
        << p.text();
    p.shoot("11-expedition");
    p.js("document.querySelector('.mute-chip').click()");
    EXPECT_EQ(p.js("document.querySelector('.mute-chip').getAttribute('aria-label')"),
              "Unmute ambient sound");
    address = text_of(p.js("document.querySelector('.status-line code').title"));
    // The rail's salvage once the expedition's return has been folded.
    ASSERT_TRUE(p.wait("document.querySelector('.resources').textContent.includes('salvage')"));
    salvage = text_of(p.js("document.querySelector('.resources').textContent"));
    password_before = read_file(shell_dir() / "node-key-password-regtest.txt");

    // The node dies under the player: the header says so at the next probe, the screen stays.
    const Json status = p.session().invoke("node_status");
    ASSERT_TRUE(status.contains("ok") && status["ok"]["pid"].is_number()) << status.dump();
    ::kill(status["ok"]["pid"].get<pid_t>(), SIGKILL);
    ASSERT_TRUE(p.wait(
        "document.querySelector('.status-line').textContent.includes('adrift — reconnecting…')",
        25s));
    EXPECT_EQ(p.js("document.querySelector('.lantern-panel') !== null"), true);
    EXPECT_EQ(p.js("document.querySelector('.structures').textContent.includes('Kelp farm')"),
              true);
    p.shoot("12-adrift");
    p.close();
  }
  ASSERT_TRUE(eventually([&] { return nodes().empty(); }, 10s));

  // Closed and opened again: the same lantern and claim, every accepted move, no second
  // lesson, sound still off.
  Player p(home_.path(), x_.display(), "returning-player");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.press_play());
  ASSERT_TRUE(p.wait("document.querySelector('.lantern-panel') !== null")) << p.text();
  EXPECT_EQ(read_file(shell_dir() / "node-key-password-regtest.txt"), password_before);
  EXPECT_EQ(p.js("document.querySelector('.status-line code').title"), address);
  EXPECT_EQ(p.js("document.querySelector('.structures').textContent.includes('Kelp farm')"), true);
  EXPECT_EQ(p.js("document.querySelector('.resources').textContent"), salvage);
  EXPECT_EQ(p.js("document.querySelector('.mute-chip').getAttribute('aria-label')"),
            "Unmute ambient sound");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(p.js("document.body.innerText.includes('The guided descent')"), false) << p.text();
  p.shoot("01-main");
}

TEST_F(GameProcess, ASecondWindowOnTheSameDataPlaysOnTheFirstWindowsNode) {
  populate(4);
  Player first(home_.path(), x_.display(), "second-window");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.press_play());
  ASSERT_TRUE(first.wait("document.querySelector('.founding-panel') !== null")) << first.text();
  // The baseline for the end of the test: a node started anew or cleaned up by the second window
  // would change or remove this file.
  const std::string cookie = read_file(data_dir() / ".cookie");

  Player second(home_.path(), x_.display(), "second-window");
  ASSERT_TRUE(second.ok());
  // The second shell has to report a failed start first; otherwise playing on below would prove
  // nothing about sharing the first node.
  const Json status = second.failed_node_status();
  ASSERT_TRUE(status.contains("ok") && status["ok"]["error"].is_string()) << status.dump();
  EXPECT_EQ(status["ok"]["running"], false);
  EXPECT_EQ(status["ok"]["error"],
            "The Skarrow's node is already running (another window or an orphaned process). "
            "Close it and retry.");
  // The second window finds the running node through its files and plays on it.
  second.click_button("Play");
  // Reaching the founding panel takes a working node, and the equal addresses that follow show
  // that both windows speak to the same one.
  ASSERT_TRUE(second.wait("document.querySelector('.founding-panel') !== null")) << second.text();
  second.shoot("second-founding");
  EXPECT_EQ(second.js("document.querySelector('.status-line code').title"),
            first.js("document.querySelector('.status-line code').title"));
  // Closing the second window leaves the first one's node and files alone.
  second.close();
  // Gives a cleanup set off by the closing window time to show its effect before the files and
  // processes are checked.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(read_file(data_dir() / ".cookie"), cookie);
  EXPECT_EQ(nodes().size(), 1u);
  EXPECT_TRUE(first.session().invoke("get_rpc_config").contains("ok"));
}

TEST_F(GameProcess, BrokenSetupsShowTheLanternSearchNeverABlankWindow) {
  // The first start makes the identity and its key password file; then the file is wrong.
  {
    Player p(home_.path(), x_.display(), "broken");
    ASSERT_TRUE(p.ok());
    // The address file appearing is the sign that the node came up, and by then the identity has
    // been made with the first password.
    ASSERT_TRUE(eventually([&] { return fs::exists(data_dir() / ".rpc_addr"); }, 60s));
    p.close();
  }
  // Without this wait the next start could fail because the folder is in use, which has a
  // different message from the wrong password expected below.
  ASSERT_TRUE(eventually([&] { return nodes().empty(); }, 10s));
  { std::ofstream(shell_dir() / "node-key-password-regtest.txt") << "not-the-password"; }
  Player p(home_.path(), x_.display(), "broken");
  ASSERT_TRUE(p.ok());
  const Json status = p.failed_node_status();
  ASSERT_TRUE(status.contains("ok") && status["ok"]["error"].is_string()) << status.dump();
  EXPECT_EQ(status["ok"]["error"], "Incorrect password. Please try again.");
  ASSERT_TRUE(p.press_play());
  ASSERT_TRUE(p.wait("document.body.innerText.includes('Finding your lantern…')", 20s));
  // The longer limit leaves room for the 10 s during which the config lookup keeps retrying before
  // it gives up.
  ASSERT_TRUE(
      p.wait("document.body.innerText.includes('The deep is quiet — no lantern answers.')", 40s))
      << p.text();
  p.shoot("wrong-password");
}

TEST_F(GameProcess, AnUnwritableNodeFolderShowsTheLanternSearch) {
  fs::create_directories(shell_dir());
  // A plain file in the folder's place makes the folder impossible to create even for root, for
  // whom permission bits would be no obstacle. The parent has to exist first, or the file itself
  // could not be written.
  std::ofstream(data_dir()) << "a file where the node folder goes";
  Player p(home_.path(), x_.display(), "unwritable");
  ASSERT_TRUE(p.ok());
  const Json status = p.failed_node_status();
  ASSERT_TRUE(status.contains("ok") && status["ok"]["error"].is_string()) << status.dump();
  EXPECT_EQ(status["ok"]["running"], false);
  ASSERT_TRUE(p.press_play());
  ASSERT_TRUE(p.wait("document.body.innerText.includes('Finding your lantern…')", 20s));
  p.shoot("unwritable");
}

// Runs a command line through the shell; its standard output, and whether it exited 0.
std::pair<std::string, bool> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", false};
  char buffer[4096];
  // Reads until the stream is at its end before closing it, so a command with much output cannot
  // block on a full pipe. fread returning zero ends the loop.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // pclose returns the wait status, which is zero just for a normal exit with code 0; a command
  // ended by a signal counts as failed too.
  return {out, ::pclose(pipe) == 0};
}

TEST_F(GameProcess, TheInstalledProgramRunsFromAnyFolder) {
  const fs::path prefix = home_.path() / "installed/usr";
  // Standard error joins the captured output, so a failed install shows its reason in the
  // assertion message.
  const auto [log, installed] = run("cmake --install '" + std::string(SKARROW_BUILD_DIR) +
                                    "' --prefix '" + prefix.string() + "' 2>&1");
  ASSERT_TRUE(installed) << log;
  EXPECT_TRUE(fs::exists(prefix / "lib/the-skarrow/binaries/nl"));
  // The desktop entry is found by application id, so its file name has to follow kApplicationId.
  const std::string entry =
      read_file(prefix / "share/applications" / (std::string(kApplicationId) + ".desktop"));
  for (const char* line :
       {"Name=The Skarrow\n", "Exec=the-skarrow\n", "Categories=Game;", "Type=Application\n"})
    EXPECT_NE(entry.find(line), std::string::npos) << line;

  // Started through games/' link, from a folder that holds nothing of the game.
  Player p(home_.path(), x_.display(), "installed", (prefix / "games/the-skarrow").string());
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.press_play());
  ASSERT_TRUE(p.wait("document.querySelector('.founding-panel') !== null")) << p.text();
  p.shoot("founding");
}

// The page's process is killed three times within a minute: the first time the player is back
// on their homestead through the usual boot, on the same node; the second time the page comes
// back without hardware acceleration, and that is kept for the next launch; the third time the
// window says the page stopped instead of reloading again.
TEST_F(GameProcess, APageProcessThatDiesIsReloadedOnTheSameNodeAFewTimes) {
  populate(4);
  // Each player stays until the end: the first one's driver holds the shell, and a later one
  // is not let to close it.
  std::vector<std::unique_ptr<Player>> players;
  players.push_back(std::make_unique<Player>(home_.path(), x_.display(), "page-ended"));
  Player* p = players.back().get();
  ASSERT_TRUE(p->ok());
  const pid_t driver = p->session().driver_pid();
  ASSERT_TRUE(p->press_play());
  ASSERT_TRUE(p->wait(Player::card("This ground is open."))) << p->text();
  p->type(".name-input", "Lanternfall");
  p->click_button("Found claim");
  ASSERT_TRUE(p->wait("document.querySelector('.lantern-panel') !== null", 60s)) << p->text();
  const std::string address = text_of(p->js("document.querySelector('.status-line code').title"));
  const auto node_before = nodes();
  ASSERT_EQ(node_before.size(), 1u);
  const auto shells = descendants_running(driver, "the-skarrow");
  ASSERT_EQ(shells.size(), 1u);
  const std::string automation = automation_address(shells[0]);
  ASSERT_FALSE(automation.empty());

  // Kills the one page process below the shell, waits for its successor, and drives that.
  const auto end_page = [&](const std::string& scenario) {
    std::vector<pid_t> pages = descendants_running(shells[0], "WebKitWebProcess");
    EXPECT_EQ(pages.size(), 1u);
    for (pid_t page : pages) ::kill(page, SIGKILL);
    EXPECT_TRUE(eventually(
        [&] {
          const auto now = descendants_running(shells[0], "WebKitWebProcess");
          return now.size() == 1 && now != pages;
        },
        20s));
    players.push_back(std::make_unique<Player>(
        WebDriverSession::attach(home_.path(), x_.display(), automation), scenario));
    p = players.back().get();
  };

  end_page("page-ended");
  ASSERT_TRUE(p->ok());
  ASSERT_TRUE(p->press_play());
  ASSERT_TRUE(p->wait("document.querySelector('.lantern-panel') !== null", 60s)) << p->text();
  EXPECT_EQ(p->js("document.querySelector('.status-line code').title"), address);
  EXPECT_EQ(nodes(), node_before);
  p->shoot("01-homestead-again");

  const fs::path rendering = shell_dir() / "page-rendering.txt";
  EXPECT_FALSE(fs::exists(rendering));
  end_page("page-ended");
  ASSERT_TRUE(p->ok());
  ASSERT_TRUE(p->press_play());
  EXPECT_EQ(read_file(rendering), "software\n");
  EXPECT_EQ(nodes(), node_before);

  end_page("page-ended");
  ASSERT_TRUE(p->ok());
  ASSERT_TRUE(
      p->wait("document.body.innerText.includes(\"The Skarrow's page stopped "
              "unexpectedly. Close the window and start the game again.\")",
              20s))
      << p->text();
  EXPECT_EQ(nodes(), node_before);
}

}  // namespace
}  // namespace skarrow
