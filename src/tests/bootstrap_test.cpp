/*
 * Runs the identity bootstrap and the whole start-up task against shell scripts standing in for
 * the node program. Tests lay out settings under a temporary folder, put a fake program there when
 * one is needed, drive the coroutine to its end, then check the password or message and the files
 * left behind. The Startup fixture reuses the same helpers and reads its results out of the locked
 * state slots.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "node_manager/identity.h"
#include "node_manager/startup_task.h"
#include "startup.h"
#include "test_support.h"

namespace skarrow {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A fake `nl identity create`: records its arguments and password, then acts per `tail`.
std::string recording_creator(const fs::path& record, const std::string& tail) {
  // One argument per line lets a test compare the whole list at once. The password gets no
  // newline, so its file must match byte for byte. `tail` comes last and so decides the exit
  // status.
  return "printf '%s\\n' \"$@\" > " + record.string() +
         ".args\nprintf '%s' \"$NAUTILINE_PASSWORD\" > " + record.string() + ".password\n" + tail;
}

// GoogleTest builds a new fixture for each test, so tests share no files, but the passes of a loop
// inside one test do unless it makes its own folders.
class Bootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    // No keyring here: the password file is the owner-only plain-text form.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  Result<std::string> bootstrap(const Layout& layout) {
    const Settings& s = layout.settings;
    return runtime_.run(bootstrap_identity(s.program, s.base_dir, s.data_dir, s.network));
  }
  fs::path record() const { return dir_.path() / "record"; }
  // Creates identity.enc in the node's data folder the way the node program would: the
  // --data-dir folder, with "-regtest" added on the test chain.
  std::string creates_identity(const std::string& network) const {
    // The folder's position depends on the network: mainnet arguments are identity, create,
    // --data-dir, folder, which makes it the fourth; regtest puts --regtest in front and moves it
    // to the fifth.
    const std::string d = network == "regtest" ? "\"${5}-regtest\"" : "\"$4\"";
    return "mkdir -p " + d + " && echo sealed > " + d + "/identity.enc";
  }
  static fs::path password_file(const Layout& layout) {
    return layout.shell_dir() / (layout.settings.network == "regtest"
                                     ? "node-key-password-regtest.txt"
                                     : "node-key-password.txt");
  }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first, while the folder object still exists.
  Runtime runtime_;
};

TEST_F(Bootstrap, FirstRunMakesThePasswordThenTheIdentity) {
  for (const std::string network : {"mainnet", "regtest"}) {
    Layout layout(dir_.path(), network);
    // Rewritten on each pass, because the script reads the folder from a different argument on
    // each network.
    write_fake_node(dir_.path() / "res", recording_creator(record(), creates_identity(network)));
    auto password = bootstrap(layout);
    ASSERT_TRUE(password) << password.error();
    EXPECT_EQ(password.value().size(), 32u);
    const fs::path file = password_file(layout);
    EXPECT_EQ(read_file(file), password.value());
    // The mask leaves just the nine permission bits, so this demands exactly 0600: no access for
    // group or others.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(layout.shell_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(read_file(record().string() + ".password"), password.value());
    // The folder handed over is base_dir, even on regtest. Passing data_dir would make the program
    // add the suffix a second time, ending in -regtest-regtest.
    EXPECT_EQ(read_file(record().string() + ".args"),
              std::string(network == "regtest" ? "--regtest\n" : "") +
                  "identity\ncreate\n--data-dir\n" + layout.settings.base_dir.string() + "\n");
    EXPECT_TRUE(fs::exists(layout.settings.data_dir / "identity.enc"));
  }
  // The two networks keep independent passwords.
  EXPECT_NE(read_file(dir_.path() / "config/the-skarrow/node-key-password.txt"),
            read_file(dir_.path() / "config/the-skarrow/node-key-password-regtest.txt"));
}

TEST_F(Bootstrap, AnExistingIdentityUsesTheStoredPasswordTrimmed) {
  for (const std::string network : {"mainnet", "regtest"}) {
    Layout layout(dir_.path(), network);
    // A launch would end in status 99 and fail the bootstrap, so success shows the program was not
    // needed.
    write_fake_node(dir_.path() / "res", "exit 99");
    write_file(layout.settings.data_dir / "identity.enc", "sealed");
    // Blanks before the key and a CRLF after it must both go; the key itself has to come back
    // unchanged.
    write_file(password_file(layout), " \t00112233445566778899aabbccddeeff\r\n");
    auto password = bootstrap(layout);
    ASSERT_TRUE(password) << password.error();
    EXPECT_EQ(password.value(), "00112233445566778899aabbccddeeff");
  }
}

TEST_F(Bootstrap, AnIdentityWithoutItsStoredKeyIsNotTouched) {
  Layout layout(dir_.path(), "regtest");
  // This fake would succeed and leave an .args file, so a launch could not go unnoticed.
  write_fake_node(dir_.path() / "res", recording_creator(record(), "exit 0"));
  const fs::path identity = layout.settings.data_dir / "identity.enc";
  write_file(identity, "sealed");
  const fs::path file = layout.shell_dir() / "node-key-password-regtest.txt";
  // The first pass has no key file, the second one whose bytes are not UTF-8. Both must give the
  // same message.
  for (bool unreadable : {false, true}) {
    if (unreadable) write_file(file, "\xff\xfe not text");
    auto password = bootstrap(layout);
    ASSERT_FALSE(password);
    EXPECT_EQ(password.error(), "Your lantern's identity exists at " + identity.string() +
                                    " but its stored key (" + file.string() +
                                    ") is missing. It cannot be unlocked automatically.");
  }
  EXPECT_FALSE(fs::exists(record().string() + ".args"));
  // A fresh password could not open the identity already sealed, so neither file may be rewritten.
  EXPECT_EQ(read_file(file), "\xff\xfe not text");
  EXPECT_EQ(read_file(identity), "sealed");
}

TEST_F(Bootstrap, AFolderInTheStoredKeysPlaceIsNoKey) {
  Layout layout(dir_.path());
  write_fake_node(dir_.path() / "res", "exit 99");
  write_file(layout.settings.data_dir / "identity.enc", "sealed");
  // The path exists but cannot be read as a key, which must count the same as a missing one.
  fs::create_directories(layout.shell_dir() / "node-key-password.txt");
  auto password = bootstrap(layout);
  ASSERT_FALSE(password);
  EXPECT_TRUE(password.error().starts_with("Your lantern's identity exists at "))
      << password.error();
}

TEST_F(Bootstrap, AStalePasswordFromAFailedAttemptIsReplaced) {
  Layout layout(dir_.path());
  write_fake_node(dir_.path() / "res", recording_creator(record(), creates_identity("mainnet")));
  const fs::path file = layout.shell_dir() / "node-key-password.txt";
  // There is no identity.enc beside it, so this password protects nothing and may be replaced.
  write_file(file, "ffffffffffffffffffffffffffffffff");
  // Starting from 0777 checks that overwriting an existing file also narrows its permissions, not
  // just creating a new one.
  fs::permissions(file, fs::perms::all);
  auto password = bootstrap(layout);
  ASSERT_TRUE(password);
  EXPECT_NE(password.value(), "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(read_file(file), password.value());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Bootstrap, Failures) {
  // Octal 377 is the byte 0xff, which cannot occur in UTF-8; the expected message has U+FFFD in
  // its place. That literal is split before its last letter because the hex escape would otherwise
  // swallow the d.
  const std::string invalid_utf8_out = "printf 'b\\377d' ; exit 2";
  const struct {
    const char* name;
    std::string body;
    // The message is the prefix, stderr, one space, then stdout, all untrimmed. For ' oops ' on
    // stderr and nothing on stdout, that leaves the newline and the joining space at the end.
    std::string message;
  } cases[] = {
      {"non-zero exit", "printf 'stderrword' >&2; printf 'stdoutword'; exit 1",
       "Failed to create identity: stderrword stdoutword"},
      {"untrimmed output", "echo ' oops ' >&2; exit 4", "Failed to create identity:  oops \n "},
      {"invalid utf-8", invalid_utf8_out,
       "Failed to create identity:  b\xef\xbf\xbd"
       "d"},
  };
  // No case writes identity.enc, so each pass takes the creation path again in the same folder.
  for (const auto& c : cases) {
    Layout layout(dir_.path());
    write_fake_node(dir_.path() / "res", c.body);
    auto password = bootstrap(layout);
    ASSERT_FALSE(password) << c.name;
    EXPECT_EQ(password.error(), c.message) << c.name;
    // The password file stays for the next run to overwrite.
    EXPECT_TRUE(fs::exists(layout.shell_dir() / "node-key-password.txt"));
  }
}

TEST_F(Bootstrap, MissingProgram) {
  // No fake program is written here, so the launch itself fails.
  Layout layout(dir_.path());
  auto password = bootstrap(layout);
  ASSERT_FALSE(password);
  // The system's reason alone, not a sentence of the spawning library around it.
  EXPECT_EQ(password.error(), "Failed to run `nl identity create`: No such file or directory");
}

TEST_F(Bootstrap, TalkativeCreatorDoesNotBlock) {
  Layout layout(dir_.path());
  // Each stream carries far more than a pipe buffers, and stderr is filled first. A parent that
  // read stdout to its end before touching stderr would wait on a child that is itself stuck
  // writing.
  write_fake_node(dir_.path() / "res",
                  "head -c 2000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | "
                  "tr '\\0' o; exit 1");
  auto password = bootstrap(layout);
  ASSERT_FALSE(password);
  // Two million bytes from each stream plus the space that joins them make 4000001.
  EXPECT_EQ(password.error().size(), std::string("Failed to create identity: ").size() + 4000001);
}

TEST_F(Bootstrap, ProgramsLaunchedElsewhereMeanwhileDoNotHoldItsPipes) {
  // The window's web engine starts helper programs from another thread while the bootstrap
  // runs; one that inherited a pipe's write end would keep the bootstrap waiting forever.
  // The fake programs are written before the launcher starts: a file still open for writing
  // when another thread forks cannot be executed ("Text file busy").
  constexpr int kRuns = 30;
  for (int i = 0; i < kRuns; ++i)
    write_fake_node(dir_.path() / std::to_string(i) / "res", "echo out; echo err >&2; exit 1");
  std::atomic<bool> busy = true;
  std::thread launcher([&] {
    while (busy) {
      const pid_t pid = fork();
      if (pid == 0) {
        execl("/bin/sleep", "sleep", "20", static_cast<char*>(nullptr));
        // Reached only if the exec fails; _exit leaves without running the copied process's exit
        // handlers or flushing its buffers.
        _exit(127);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      kill(pid, SIGKILL);  // after the exec, so whatever it inherited has been decided
      waitpid(pid, nullptr, 0);
    }
  });
  for (int i = 0; i < kRuns; ++i) {
    Layout layout(dir_.path() / std::to_string(i));
    // The bootstrap gets its own thread so that this one can give up waiting after ten seconds.
    auto done = std::async(std::launch::async, [&] { return bootstrap(layout); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
    EXPECT_EQ(done.get().error(), "Failed to create identity: err\n out\n");
  }
  // The flag must be cleared before the join, or the launcher's loop would not end.
  busy = false;
  launcher.join();
}

TEST_F(Bootstrap, FolderAndFileFailures) {
  {
    // A node folder at the root, which has no parent to keep the password in.
    auto password = runtime_.run(bootstrap_identity("/x/nl", "/", "/", "mainnet"));
    ASSERT_FALSE(password);
    // The complaint is about the folder, not about running /x/nl, so the parent is looked up
    // before any launch.
    EXPECT_EQ(password.error(), "Invalid data directory (no parent)");
  }
  {
    // The configuration folder is a file, so the shell folder cannot be made.
    write_file(dir_.path() / "config", "not a folder");
    Layout layout(dir_.path());
    auto password = bootstrap(layout);
    ASSERT_FALSE(password);
    EXPECT_EQ(password.error(),
              "Failed to create " + layout.shell_dir().string() + ": Not a directory");
    // The next block needs config to be a folder, which this file would prevent.
    fs::remove(dir_.path() / "config");
  }
  {
    Layout layout(dir_.path());
    const fs::path file = layout.shell_dir() / "node-key-password.txt";
    // With no identity present the bootstrap goes on to write a password, so a folder in the way
    // shows up as a write failure rather than as a missing key.
    fs::create_directories(file);
    auto password = bootstrap(layout);
    ASSERT_FALSE(password);
    EXPECT_EQ(password.error(), "Failed to write " + file.string() + ": Is a directory");
  }
}

class Startup : public Bootstrap {
 protected:
  template <class T>
  T read(const Shared<T>& slot) {
    // The coroutine uses the lambda's captures while it runs; the temporary lambda lives long
    // enough because run finishes within the same expression. The guard is a temporary too, so the
    // slot is unlocked once the value has been copied out.
    return runtime_.run([&]() -> Task<T> { co_return *co_await slot->lock(); }());
  }
};

// Each row runs the whole start-up task once and checks four outcomes: the stored error, the line
// on standard error, the password slot and whether a child exists.
TEST_F(Startup, RecordsAFailureOfEitherStepAndKeepsAKnownPassword) {
  const struct {
    const char* name;
    const char* network;
    // Without a value no program is written at all, so even the identity step fails. The `exec` in
    // the last row replaces the shell, making the sleep itself the node process.
    std::optional<std::string> node_start;  // what the node does after the identity is made
    std::optional<std::string> earlier_error;
    // Exit status 5 from the node is expected to surface as the incorrect-password message.
    std::string last_error;
    std::string stderr_line;  // empty: no failure to report
    bool password_known;
    bool node_running;
  } cases[] = {
      {"no node program: the bootstrap fails and nothing starts", "regtest", std::nullopt,
       std::nullopt, "Failed to run `nl identity create`: No such file or directory",
       "The Skarrow: identity bootstrap failed: ", false, false},
      {"the start fails: the password stays for a restart", "mainnet", "exit 5", std::nullopt,
       "Incorrect password. Please try again.", "The Skarrow: node failed to start: ", true, false},
      {"the node starts: an earlier error is left alone", "mainnet", "exec sleep 30", "earlier",
       "earlier", "", true, true},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps an identity or password made by one from changing the path
    // the next one takes.
    TempDir dir;
    Layout layout(dir.path(), c.network);
    // One script answers both calls: with identity as its first argument it creates the file and
    // exits 0, otherwise it goes on as the node. That test suits mainnet only, as regtest puts
    // --regtest first; the regtest row has no script.
    if (c.node_start)
      write_fake_node(dir.path() / "res", "[ \"$1\" = identity ] && { " +
                                              creates_identity(c.network) + "; exit 0; }\n" +
                                              *c.node_start);
    const AppState s = create_state(runtime_.executor(), layout.settings);
    if (c.earlier_error)
      runtime_.run([&]() -> Task<> { *co_await s.last_error->lock() = *c.earlier_error; }());
    ::testing::internal::CaptureStderr();
    const Settings& settings = layout.settings;
    runtime_.run(
        startup_task(settings.program, settings.base_dir, settings.data_dir, settings.network, s));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(read(s.last_error), c.last_error) << c.name;
    if (!c.stderr_line.empty()) {
      // The same message must be both stored and printed. It is searched for, so other output
      // around it does no harm.
      EXPECT_NE(err.find(c.stderr_line + c.last_error + "\n"), std::string::npos)
          << c.name << ": " << err;
    }
    const auto password = read(s.password);
    ASSERT_EQ(password.has_value(), c.password_known) << c.name;
    if (password) {
      // The password kept in memory must be the one on disk, or a restart could not unlock the
      // identity.
      EXPECT_EQ(*password, read_file(password_file(layout))) << c.name;
    }
    // The check and the stop share one guard, so no other task can change the manager in between.
    // Stopping also ends the sleep of the last row.
    runtime_.run([&]() -> Task<> {
      auto manager = co_await s.manager->lock();
      EXPECT_EQ(manager->child != nullptr, c.node_running) << c.name;
      co_await manager->stop();
    }());
  }
}

}  // namespace
}  // namespace skarrow
