// The Debian package as a player gets it: made with CPack, checked with Debian's own tools,
// installed with dpkg, started from where it is installed, then purged. ctest runs the cases
// as one test, in the order written: each builds on the ones before it.
//
// Installing needs root. CI runs as root on a throw-away machine; elsewhere the commands go
// through `sudo -n`, and without either the installing cases fail and say so.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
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
using testing::read_file;
using testing::TempDir;

const std::string kId = kApplicationId;
const fs::path kInstalledShell = "/usr/games/the-skarrow";
const fs::path kInstalledFolder = "/usr/lib/the-skarrow";

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

struct Ran {
  std::string out;  // standard output, and standard error where the command sends it along
  int status = -1;
  bool ok() const { return status == 0; }
};

Ran run(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    ran.out.append(buffer, n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// How this test gets root for dpkg: none needed as root, `sudo -n` otherwise, or nothing.
std::optional<std::string> root_prefix() {
  if (::geteuid() == 0) return "";
  if (run("sudo -n true 2>/dev/null").ok()) return "sudo -n ";
  return std::nullopt;
}

// dpkg as root. Another install on the machine (apt, a second test run) holds dpkg's lock for
// a while; the call waits for it, a bounded number of times.
Ran dpkg(const std::string& arguments) {
  const auto prefix = root_prefix();
  if (!prefix) return {"installing needs root or password-less sudo", -1};
  Ran ran;
  for (int attempt = 0; attempt < 90; ++attempt) {
    ran = run(*prefix + "dpkg " + arguments + " 2>&1");
    if (ran.ok() || ran.out.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(2s);
  }
  return ran;
}

// The package, made once from the build tree, and its files unpacked beside it.
struct Built {
  TempDir dir;
  fs::path deb;
  fs::path tree;
  std::string log;
  bool ok = false;
};

const Built& package() {
  static const std::unique_ptr<Built> built = [] {
    auto b = std::make_unique<Built>();
    const Ran cpack = run("cpack -G DEB --config " + quoted(SKARROW_BUILD_DIR) +
                          "/CPackConfig.cmake -B " + quoted(b->dir.path()) + " 2>&1");
    b->log = cpack.out;
    b->deb = b->dir.path() / ("the-skarrow_" + std::string(kVersion) + "_amd64.deb");
    b->tree = b->dir.path() / "tree";
    b->ok = cpack.ok() && fs::exists(b->deb) &&
            run("dpkg-deb -x " + quoted(b->deb) + " " + quoted(b->tree)).ok();
    return b;
  }();
  return *built;
}

#define ASSERT_PACKAGE_BUILT() ASSERT_TRUE(package().ok) << package().log

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& file) {
  const std::string bytes = read_file(file);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST(DebianPackage, DependsOnWhatItLinks) {
  ASSERT_PACKAGE_BUILT();
  const Ran depends = run("dpkg-deb -f " + quoted(package().deb) + " Depends");
  ASSERT_TRUE(depends.ok());
  for (const char* library : {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libmicrohttpd12",
                              "libsqlite3-0", "libsodium23", "libargon2-1", "libsecret-1-0"})
    EXPECT_NE(depends.out.find(library), std::string::npos) << library << " in " << depends.out;
  const Ran files = run("dpkg-deb -c " + quoted(package().deb));
  ASSERT_TRUE(files.ok());
  for (const std::string& path :
       {std::string("./usr/games/the-skarrow -> ../lib/the-skarrow/the-skarrow"),
        std::string("./usr/lib/the-skarrow/binaries/nl"),
        "./usr/share/applications/" + kId + ".desktop"})
    EXPECT_NE(files.out.find(path), std::string::npos) << path;
}

TEST(DebianPackage, HoldsWhatDesktopsAndDebianLookFor) {
  ASSERT_PACKAGE_BUILT();
  const fs::path usr = package().tree / "usr";
  for (const std::string& file :
       {"share/applications/" + kId + ".desktop", "share/metainfo/" + kId + ".metainfo.xml",
        "share/icons/hicolor/scalable/apps/" + kId + ".svg",
        std::string("share/man/man6/the-skarrow.6.gz"),
        std::string("share/man/man1/the-skarrow-nl.1.gz"),
        std::string("share/doc/the-skarrow/copyright"),
        std::string("share/doc/the-skarrow/changelog.gz")})
    EXPECT_TRUE(fs::is_regular_file(usr / file)) << file;

  // Each bitmap is the size its folder names, and the sizes desktops ask for are all there.
  std::set<std::uint32_t> sizes;
  for (const auto& entry : fs::directory_iterator(usr / "share/icons/hicolor")) {
    std::smatch m;
    const std::string name = entry.path().filename();
    if (!std::regex_match(name, m, std::regex(R"((\d+)x\1)"))) continue;
    const auto size = static_cast<std::uint32_t>(std::stoul(m[1]));
    const auto [width, height] = png_size(entry.path() / "apps" / (kId + ".png"));
    EXPECT_EQ(width, size) << name;
    EXPECT_EQ(height, size) << name;
    sizes.insert(size);
  }
  for (std::uint32_t wanted : {16, 24, 32, 48, 64, 128, 256})
    EXPECT_TRUE(sizes.contains(wanted)) << wanted << " px";

  // Nothing runs on install or removal: dpkg alone adds and takes away the package's files,
  // and so never reaches into a player's home.
  const Ran control = run("dpkg-deb -I " + quoted(package().deb));
  ASSERT_TRUE(control.ok());
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"})
    EXPECT_EQ(control.out.find(script), std::string::npos) << control.out;
}

TEST(DebianPackage, ManualPagesFollowTheHelp) {
  ASSERT_PACKAGE_BUILT();
  const fs::path man = package().tree / "usr/share/man";
  const Ran shell = run("gzip -dc " + quoted(man / "man6/the-skarrow.6.gz"));
  ASSERT_TRUE(shell.ok());
  EXPECT_NE(shell.out.find(".TH THE-SKARROW \"6\""), std::string::npos) << shell.out;
  for (const char* text : {"\\-\\-version", "SKARROW_NETWORK", "the\\-skarrow\\-nl"})
    EXPECT_NE(shell.out.find(text), std::string::npos) << text;

  // Every command that the node program's help lists has its part of the page.
  const Ran node = run("gzip -dc " + quoted(man / "man1/the-skarrow-nl.1.gz"));
  ASSERT_TRUE(node.ok());
  EXPECT_NE(node.out.find("\"1\""), std::string::npos) << node.out;
  const Ran help = run(std::string(SKARROW_NODE_PATH) + " --help");
  ASSERT_TRUE(help.ok()) << help.out;
  const std::string commands = help.out.substr(help.out.find("Subcommands:"));
  const std::regex command(R"(\n  (\w+))");
  int listed = 0;
  for (std::sregex_iterator it(commands.begin(), commands.end(), command), end; it != end;
       ++it, ++listed)
    EXPECT_NE(node.out.find(".SS \"nl " + (*it)[1].str()), std::string::npos) << (*it)[1] << " in\n"
                                                                              << node.out;
  EXPECT_GT(listed, 0) << help.out;
}

TEST(DebianPackage, LintianFindsNothingUnexplained) {
  ASSERT_PACKAGE_BUILT();
  // Errors and warnings fail; lintian's notes and experimental tags are left to the reader.
  const Ran lintian = run("lintian --fail-on error,warning --no-tag-display-limit " +
                          quoted(package().deb) + " 2>&1");
  EXPECT_TRUE(lintian.ok()) << lintian.out;
}

// The keeper package, made by the same cpack: a server's services and their users, the node
// program and make-world, none of the game, and lintian-clean too.
TEST(KeeperPackage, HoldsAServersFilesAndNoneOfTheGame) {
  ASSERT_PACKAGE_BUILT();
  const fs::path deb =
      package().dir.path() / ("the-skarrow-keeper_" + std::string(kVersion) + "_amd64.deb");
  const Ran files = run("dpkg-deb -c " + quoted(deb));
  ASSERT_TRUE(files.ok()) << package().log;
  for (const char* path :
       {"./usr/lib/systemd/system/the-skarrow-etcd.service",
        "./usr/lib/systemd/system/the-skarrow-etcd-defrag.service",
        "./usr/lib/systemd/system/the-skarrow-etcd-defrag.timer",
        "./usr/lib/systemd/system/the-skarrow-keeper.service",
        "./usr/lib/sysusers.d/the-skarrow-keeper.conf", "./usr/lib/the-skarrow-keeper/nl",
        "./usr/lib/the-skarrow-keeper/make-world", "./usr/share/doc/the-skarrow-keeper/copyright"})
    EXPECT_NE(files.out.find(path), std::string::npos) << path << " in\n" << files.out;
  EXPECT_EQ(files.out.find("/usr/lib/the-skarrow/"), std::string::npos) << files.out;
  const Ran depends = run("dpkg-deb -f " + quoted(deb) + " Depends");
  ASSERT_TRUE(depends.ok());
  EXPECT_NE(depends.out.find("libsodium23"), std::string::npos) << depends.out;
  EXPECT_EQ(depends.out.find("libgtk"), std::string::npos) << depends.out;
  const Ran lintian =
      run("lintian --fail-on error,warning --no-tag-display-limit " + quoted(deb) + " 2>&1");
  EXPECT_TRUE(lintian.ok()) << lintian.out;
}

// The installed game. Its home is the player's, kept until the package is purged.
TempDir& player_home() {
  static TempDir home;
  return home;
}

// Every file under the player's game folder, with its content.
std::map<std::string, std::string> game_files() {
  std::map<std::string, std::string> files;
  const fs::path folder = player_home().path() / "config/the-skarrow";
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().filename() != "node.log")
      files[entry.path().string()] = read_file(entry.path());
  return files;
}

class InstalledGame : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    if (fs::exists(kInstalledFolder)) dpkg("--purge the-skarrow");
  }
  static inline std::map<std::string, std::string> files_before_removal_;
};

TEST_F(InstalledGame, InstallsWithDpkg) {
  ASSERT_PACKAGE_BUILT();
  const Ran installed = dpkg("-i " + quoted(package().deb));
  ASSERT_TRUE(installed.ok()) << installed.out;
  EXPECT_EQ(fs::canonical(kInstalledShell).string(), (kInstalledFolder / "the-skarrow").string());
  EXPECT_TRUE(fs::is_regular_file(kInstalledFolder / "binaries/nl"));
}

TEST_F(InstalledGame, AnswersOnItsCommandLineWithoutADisplay) {
  ASSERT_TRUE(fs::exists(kInstalledShell));
  const std::string shell = "env -i " + kInstalledShell.string();
  const Ran version = run(shell + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "the-skarrow " + std::string(kVersion) + "\n");
  const Ran help = run(shell + " --help 2>/dev/null");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: the-skarrow [OPTIONS]"), std::string::npos) << help.out;
  const Ran wrong = run(shell + " --no-such-option 2>&1 >/dev/null");
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out,
            "the-skarrow: The following argument was not expected: --no-such-option\n"
            "Try 'the-skarrow --help' for more information.\n");
}

TEST_F(InstalledGame, ItsDesktopEntryAndMetadataValidate) {
  const fs::path entry = "/usr/share/applications/" + kId + ".desktop";
  const fs::path metainfo = "/usr/share/metainfo/" + kId + ".metainfo.xml";
  ASSERT_TRUE(fs::exists(entry));
  const Ran desktop = run("desktop-file-validate " + quoted(entry) + " 2>&1");
  EXPECT_TRUE(desktop.ok() && desktop.out.empty()) << desktop.out;
  EXPECT_NE(read_file(entry).find("\nIcon=" + kId + "\n"), std::string::npos);
  const Ran appstream = run("appstreamcli validate --no-net " + quoted(metainfo) + " 2>&1");
  EXPECT_TRUE(appstream.ok()) << appstream.out;
  EXPECT_NE(read_file(metainfo).find("<release version=\"" + std::string(kVersion) + "\""),
            std::string::npos);
}

TEST_F(InstalledGame, ReachesTheLandingScreenUnderXvfb) {
  ASSERT_TRUE(fs::exists(kInstalledShell));
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  WebDriverSession s(player_home().path(), x.display(), kInstalledShell.string());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(eventually(
      [&] {
        return s.script("return document.querySelector('.landing .btn.primary') !== null") == true;
      },
      30s))
      << s.script("return document.body.innerText");
  EXPECT_EQ(s.get("title"), "The Skarrow · Nautiline");
  // The installed node runs too, with the lantern's identity in the player's home.
  Json status;
  EXPECT_TRUE(eventually(
      [&] {
        status = s.invoke("node_status");
        return status.contains("ok") && status["ok"]["running"] == true;
      },
      90s))
      << status.dump();
  s.close();
  EXPECT_TRUE(eventually(
      [] { return processes_mentioning(player_home().path().string() + "/config").empty(); }, 15s));
  files_before_removal_ = game_files();
}

TEST_F(InstalledGame, PurgingLeavesThePlayersLanternAlone) {
  const fs::path game = player_home().path() / "config/the-skarrow";
  ASSERT_TRUE(files_before_removal_.contains((game / "node-regtest/identity.enc").string()))
      << "the game made no identity to keep";
  const Ran purged = dpkg("--purge the-skarrow");
  ASSERT_TRUE(purged.ok()) << purged.out;
  EXPECT_FALSE(fs::exists(kInstalledFolder));
  EXPECT_FALSE(fs::exists(fs::symlink_status(kInstalledShell)));
  EXPECT_EQ(game_files(), files_before_removal_);
}

}  // namespace
}  // namespace skarrow
