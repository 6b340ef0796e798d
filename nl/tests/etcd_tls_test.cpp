// A world made by make-world and run as its systemd units run it: three etcd members serving
// clients and peers over TLS, to certificates of the world's CA only, with authentication on,
// started from the member unit's own command line; and keepers started from the keeper unit's,
// each signed in as its own etcd user, whose role grants the world's keys alone.
// Every process runs on loopback in one temporary folder; the world is made once for all cases.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sodium.h>

#include <fstream>
#include <map>
#include <sstream>

#include "client_support.hpp"
#include "crypto/crypto.hpp"
#include "world_support.hpp"

namespace {

using namespace nltest;

const std::string kSpace = SKARROW_SPACE;
constexpr std::int64_t kApproveDelayMs = 200;
const fs::path kUnits = NLTEST_UNITS_DIR;
// A keeper that cannot reach etcd says so within a few of its rounds (250 ms each, 2 s timeouts).
constexpr auto kRefusalShown = std::chrono::seconds(10);

std::map<std::string, std::string> read_env_file(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Where the units' fixed paths lie for one server of the test: its own copy of /etc/the-skarrow,
// the credentials folder (%d), the state folder (%S) and the programs.
struct Host {
  fs::path etc;          // for /etc/the-skarrow
  fs::path credentials;  // %d: LoadCredential= names each file as the file itself is named
  fs::path state;        // %S
  std::map<std::string, std::string> env;
};

// The command line of a unit's ExecStart= as systemd makes it for `host`: specifiers replaced,
// $NAME split into words and ${NAME} kept one word, run under `env` with the environment file's
// variables.
std::vector<std::string> unit_command(const std::string& unit, const Host& host) {
  std::ifstream in(kUnits / unit);
  std::string line, exec;
  bool in_exec = false;
  while (std::getline(in, line)) {
    if (line.rfind("ExecStart=", 0) == 0) {
      in_exec = true;
      line = line.substr(10);
    } else if (!in_exec) {
      continue;
    }
    const bool more = !line.empty() && line.back() == '\\';
    if (more) line.pop_back();
    exec += line + " ";
    if (!more) break;
  }
  std::vector<std::string> argv{"/usr/bin/env"};
  for (const auto& [k, v] : host.env) argv.push_back(k + "=" + v);
  for (std::string w : words(exec)) {
    if (w.size() > 1 && w[0] == '$' && w[1] != '{') {
      const auto it = host.env.find(w.substr(1));
      if (it != host.env.end()) {
        for (const std::string& part : words(it->second)) argv.push_back(part);
      }
      continue;
    }
    for (std::size_t at = w.find("${"); at != std::string::npos; at = w.find("${")) {
      const auto end = w.find('}', at);
      const auto it = host.env.find(w.substr(at + 2, end - at - 2));
      w.replace(at, end - at + 1, it == host.env.end() ? "" : it->second);
    }
    const std::string etc = "/etc/the-skarrow";
    if (w.rfind(etc, 0) == 0) w = host.etc.string() + w.substr(etc.size());
    for (const auto& [specifier, path] :
         std::map<std::string, fs::path>{{"%d", host.credentials}, {"%S", host.state}}) {
      for (std::size_t at = w.find(specifier); at != std::string::npos;
           at = w.find(specifier, at + path.string().size())) {
        w.replace(at, specifier.size(), path.string());
      }
    }
    if (w == "/usr/lib/the-skarrow-keeper/nl") w = nl_binary().string();
    argv.push_back(w);
  }
  return argv;
}

// A program run to its end through the shell, with its output.
RunResult shell(const std::string& command) {
  RunResult r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    r.out.append(buffer, n);
  const int status = ::pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// A process of the test, killed when it goes.
struct Process {
  pid_t pid = -1;
  fs::path out, err;
  Process(const std::vector<std::string>& argv, const fs::path& log_base)
      : out(log_base.string() + ".out"), err(log_base.string() + ".err") {
    pid = spawn_program(argv, out, err);
  }
  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait_exit(pid);
    }
  }
  bool running() const { return pid > 0 && ::kill(pid, 0) == 0; }
  std::string err_text() const {
    std::ifstream in(err);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string out_text() const {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

class EtcdTlsWorld : public ::testing::Test {
 protected:
  // The world is made and started by the first case, once for all of them, so that a failure to
  // make it fails that case rather than skipping every one.
  void SetUp() override {
    if (!started_) {
      started_ = true;
      start_world();
      world_ok_ = !HasFatalFailure();
    }
    ASSERT_TRUE(world_ok_) << "the world did not come up (see the first case)";
  }
  static void start_world() {
    ASSERT_GE(sodium_init(), 0);
    nl::crypto::init();
    root_ = new fs::path(make_temp_dir());
    made_ = new fs::path(*root_ / "world");
    ASSERT_NO_FATAL_FAILURE(make_world());
    for (const char* m : {"m1", "m2", "m3"}) {
      members_.push_back(std::make_unique<Process>(
          unit_command("the-skarrow-etcd.service", member_host(m)), *root_ / m));
    }
    ASSERT_TRUE(eventually([] { return healthy(); }, std::chrono::seconds(30)))
        << members_[0]->err_text();
    const RunResult authorized = shell("sh " + quoted(*made_ / "admin/authorize") + " && sh " +
                                       quoted(*made_ / "admin/enable-auth"));
    ASSERT_EQ(authorized.exit_code, 0) << authorized.out;
    keeper1_ =
        new Process(unit_command("the-skarrow-keeper.service", keeper_host("k1")), *root_ / "k1");
  }
  static void TearDownTestSuite() {
    delete keeper1_;
    members_.clear();
    if (root_ != nullptr && !::testing::UnitTest::GetInstance()->Failed()) fs::remove_all(*root_);
    delete made_;
    delete root_;
  }

  static void make_world() {
    std::string command = quoted(NLTEST_MAKE_WORLD) + " --out " + quoted(*made_) +
                          " --regtest --approve-delay-ms " + std::to_string(kApproveDelayMs) +
                          " --nl " + quoted(nl_binary());
    for (const char* m : {"m1", "m2", "m3"}) {
      command += " --member " + std::string(m) + "=127.0.0.1:" + std::to_string(free_port()) + ":" +
                 std::to_string(free_port());
    }
    for (const char* k : {"k1", "k2"}) {
      keeper_ports_[k] = free_port_pair();
      command += " --keeper " + std::string(k) + "=127.0.0.1:" + std::to_string(keeper_ports_[k]);
    }
    const RunResult made = shell(command);
    ASSERT_EQ(made.exit_code, 0) << made.out;
    world_env_ = read_env_file(*made_ / "world.env");
    ASSERT_FALSE(world_env_["ETCD_PREFIX"].empty()) << made.out;
  }

  static Host member_host(const std::string& name) {
    const fs::path etc = *made_ / "members" / name / "etc/the-skarrow";
    return {etc, etc / "tls", *root_ / (name + "-state"), read_env_file(etc / "etcd-member.env")};
  }
  // A keeper's server; `tls` in place of its own certificates when given.
  static Host keeper_host(const std::string& name, const fs::path& tls = {}) {
    const fs::path host = *made_ / "keepers" / name;
    const fs::path etc = host / "etc/the-skarrow";
    return {etc, tls.empty() ? etc / "tls" : tls, host / "var/lib",
            read_env_file(etc / "keeper.env")};
  }

  // Each member answers its health check over TLS, to a client with a certificate of the CA.
  static bool healthy() {
    for (const std::string& url : split_endpoints(world_env_["ETCD_ENDPOINTS"])) {
      httplib::Client c(url, (*made_ / "admin/root.crt").string(),
                        (*made_ / "admin/root.key").string());
      c.set_ca_cert_path((*made_ / "ca/ca.crt").c_str());
      c.enable_server_certificate_verification(true);
      c.set_connection_timeout(std::chrono::milliseconds(500));
      auto res = c.Get("/health");
      if (!res || res->body.find("\"true\"") == std::string::npos) return false;
    }
    return true;
  }

  // etcdctl as etcd's root user (the admin certificate).
  static RunResult etcdctl(const std::string& args) {
    return shell("etcdctl --endpoints " + world_env_["ETCD_ENDPOINTS"] + " --cacert " +
                 quoted(*made_ / "ca/ca.crt") + " --cert " + quoted(*made_ / "admin/root.crt") +
                 " --key " + quoted(*made_ / "admin/root.key") + " " + args);
  }

  // A keeper's block key, as the keepers file lists them (in the order they were named).
  static std::string block_key(const std::string& keeper) {
    const Json keys = Json::parse(std::ifstream(*made_ / "keepers.json"))["keepers"];
    return keys.at(keeper == "k1" ? 0 : 1).get<std::string>();
  }

  // Whether etcd holds the height this keeper has mirrored: it was let read and write.
  static bool mirrored(const std::string& keeper) {
    const RunResult r = etcdctl("get --keys-only '" + world_env_["ETCD_PREFIX"] + "mirrored/" +
                                block_key(keeper) + "'");
    return r.exit_code == 0 && r.out.find("mirrored/") != std::string::npos;
  }

  // Keeper k2 run with the certificate and key in `tls` (beside the world's CA), or its own, and
  // with `env` over its environment file's settings.
  static std::unique_ptr<Process> start_k2(const fs::path& tls,
                                           const std::map<std::string, std::string>& env = {}) {
    if (!tls.empty()) {
      fs::copy_file(*made_ / "ca/ca.crt", tls / "ca.crt", fs::copy_options::overwrite_existing);
    }
    Host host = keeper_host("k2", tls);
    for (const auto& [k, v] : env) host.env[k] = v;
    return std::make_unique<Process>(unit_command("the-skarrow-keeper.service", host),
                                     *root_ / ("k2-" + std::to_string(++k2_runs_)));
  }

  // A keeper's client key and certificate, signed by the CA in `ca_dir` (ca.crt, ca.key).
  static void certificate(const fs::path& ca_dir, const fs::path& dir) {
    fs::create_directories(dir);
    const RunResult r = shell(
        "cd " + quoted(dir) +
        " && openssl req -new -noenc -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout "
        "keeper.key -out keeper.csr -subj '/O=The Skarrow/OU=keeper k2'"
        " && printf 'extendedKeyUsage=clientAuth\\n' > ext && openssl x509 -req -in "
        "keeper.csr -CA " +
        quoted(ca_dir / "ca.crt") + " -CAkey " + quoted(ca_dir / "ca.key") +
        " -set_serial 7 -days 2 -extfile ext -out keeper.crt");
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }

  static void expect_refused(Process& keeper, const std::string& reported) {
    std::string err;
    EXPECT_TRUE(eventually(
        [&] {
          err = keeper.err_text();
          return err.find(reported) != std::string::npos;
        },
        kRefusalShown))
        << err;
    EXPECT_TRUE(keeper.running()) << "a refused keeper keeps trying; it does not stop";
    EXPECT_EQ(keeper.out_text().find(" leads"), std::string::npos) << keeper.out_text();
    EXPECT_FALSE(mirrored("k2"));
  }

  static inline fs::path* root_ = nullptr;
  static inline fs::path* made_ = nullptr;
  static inline std::map<std::string, std::string> world_env_;
  static inline std::map<std::string, std::uint16_t> keeper_ports_;
  static inline std::vector<std::unique_ptr<Process>> members_;
  static inline Process* keeper1_ = nullptr;
  static inline int k2_runs_ = 0;
  static inline bool started_ = false;
  static inline bool world_ok_ = false;
};

TEST_F(EtcdTlsWorld, AKeeperKnownByItsCertificateLeadsAndAPlayersActionIsAcknowledged) {
  ASSERT_NE(keeper1_, nullptr);
  ASSERT_TRUE(eventually([] { return keeper1_->out_text().find(" leads") != std::string::npos; }))
      << keeper1_->err_text();
  EXPECT_TRUE(mirrored("k1"));

  World world(
      *root_,
      read_env_file(*made_ / "keepers/k1/etc/the-skarrow/keeper.env").at("NAUTILINE_PASSWORD"),
      kApproveDelayMs);
  world.set_keepers({block_key("k1"), block_key("k2")});
  world.make_identity("player");
  ASSERT_TRUE(
      world.start_node("player", {"--connect", "127.0.0.1:" + std::to_string(keeper_ports_["k1"])}))
      << world.error;
  NodeProcess& player = world.node("player");
  const ClientKey key = ClientKey::generate();
  Json offer;
  const Json offers = player.result("list_sponsorship_offers");
  for (const Json& o : offers["offers"]) {
    if (o["sponsor_pubkey"] == GAME_SPONSOR) offer = o;
  }
  ASSERT_TRUE(offer.is_object()) << offers.dump();
  player.result("claim_sponsorship_offer",
                claim_params(key, offer["offer_id"].get<std::string>(),
                             offer["requirements"]["min_pow_difficulty"].get<int>()));
  ASSERT_TRUE(eventually([&] {
    return player.result("get_sponsorship_status",
                         {{"identity", key.pk_hex()}})["has_sponsorship"] == true;
  })) << keeper1_->err_text();
  const Json post = player.call(
      "submit_post", post_params(key, kSpace, "Vent Field", claim_body("Vent Field", 3, 1)));
  EXPECT_FALSE(post.contains("error")) << post.dump();
  // Acknowledged: the post is in a block etcd committed.
  EXPECT_GT(post["result"].value("block_height", 0), 0) << post.dump();

  // Changing etcd's users makes every token stale; the keeper signs in again and goes on.
  const RunResult changed = etcdctl("role add unrelated-role");
  ASSERT_EQ(changed.exit_code, 0) << changed.out;
  const Json reply =
      player.call("submit_reply", reply_params(key, post["result"]["content_id"].get<std::string>(),
                                               "heartbeat #" + std::to_string(now_millis()) + "~"));
  EXPECT_GT(reply["result"].value("block_height", 0), 0) << reply.dump() << keeper1_->err_text();

  // The blocks are under the world's prefix, read back as etcd's root.
  const RunResult head = etcdctl("get --print-value-only '" + world_env_["ETCD_PREFIX"] + "head'");
  EXPECT_EQ(head.exit_code, 0) << head.out;
  EXPECT_NE(head.out.find(':'), std::string::npos) << head.out;
}

TEST_F(EtcdTlsWorld, AKeeperWithACertificateOfAnotherAuthorityIsRefused) {
  const fs::path other_ca = *root_ / "other-ca";
  fs::create_directories(other_ca);
  const RunResult ca =
      shell("cd " + quoted(other_ca) +
            " && openssl req -x509 -new -noenc -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
            "-keyout ca.key -out ca.crt -days 2 -subj '/CN=Another CA'");
  ASSERT_EQ(ca.exit_code, 0) << ca.out;
  // Its user and password are right; its certificate is not one the members trust.
  ASSERT_NO_FATAL_FAILURE(certificate(other_ca, *root_ / "k2-other-ca"));
  const auto keeper = start_k2(*root_ / "k2-other-ca");
  expect_refused(*keeper, "no etcd member answered");
}

// With a certificate of the world's CA, signed in as another world's keeper, or with a wrong
// password: etcd answers, and refuses.
TEST_F(EtcdTlsWorld, AKeeperSignedInAsAnotherWorldsUserOrWithAWrongPasswordIsRefused) {
  const std::string other_prefix = "/nautiline-skarrow/regtest/" + std::string(64, '0') + "/";
  for (const std::string& step : std::vector<std::string>{
           "role add another-world",
           "role grant-permission another-world readwrite --prefix=true '" + other_prefix + "'",
           "user add another-keeper --new-user-password=another-password --interactive=false",
           "user grant-role another-keeper another-world"}) {
    const RunResult r = etcdctl(step);
    ASSERT_EQ(r.exit_code, 0) << step << ": " << r.out;
  }
  const std::string own_password = keeper_host("k2").env.at("NAUTILINE_ETCD_PASSWORD");
  struct Case {
    const char* what;
    std::string user, password;
    std::vector<std::string> reported;
  };
  for (const Case& c :
       std::vector<Case>{{"another world's user",
                          "another-keeper",
                          "another-password",
                          {"etcd refused this client", "permission denied", "another-keeper"}},
                         {"a wrong password",
                          "k2",
                          own_password + "x",
                          {"etcd refused to sign in user k2", "authentication failed"}}}) {
    SCOPED_TRACE(c.what);
    const auto keeper =
        start_k2({}, {{"KEEPER_ETCD_USER", c.user}, {"NAUTILINE_ETCD_PASSWORD", c.password}});
    for (const std::string& text : c.reported) expect_refused(*keeper, text);
  }
}

// A member and a keeper may share a server, copied onto / in either order as operators do (cp -r
// under root's usual umask): the keeper, its own user, still reads the keepers file, and the
// environment files and TLS folder stay root's alone.
TEST_F(EtcdTlsWorld, AServerOfAMemberAndAKeeperLetsTheKeeperReadItsFileAndNoOneTheSecrets) {
  using fs::perms;
  const auto opened = [](const fs::path& p, perms bits) {
    return (fs::status(p).permissions() & bits) == bits;
  };
  const auto closed = [](const fs::path& p) {
    return (fs::status(p).permissions() & (perms::group_all | perms::others_all)) == perms::none;
  };
  for (const bool member_first : {true, false}) {
    SCOPED_TRACE(member_first ? "member copied first" : "keeper copied first");
    const fs::path server = *root_ / (member_first ? "server-mk" : "server-km");
    fs::create_directories(server);
    const std::string member = quoted(*made_ / "members/m1") + "/.";
    const std::string keeper = quoted(*made_ / "keepers/k1") + "/.";
    const RunResult copied =
        shell("umask 022 && cp -r " + (member_first ? member : keeper) + " " + quoted(server) +
              " && cp -r " + (member_first ? keeper : member) + " " + quoted(server));
    ASSERT_EQ(copied.exit_code, 0) << copied.out;
    const fs::path etc = server / "etc/the-skarrow";
    for (const fs::path& folder : {server / "etc", etc}) {
      EXPECT_TRUE(opened(folder, perms::others_exec)) << folder;
    }
    EXPECT_TRUE(opened(etc / "keepers.json", perms::others_read));
    for (const char* secret : {"keeper.env", "etcd-member.env", "tls", "tls/keeper.key",
                               "tls/member.key", "tls/jwt.key"}) {
      EXPECT_TRUE(closed(etc / secret)) << secret;
    }
  }
}

TEST_F(EtcdTlsWorld, EachMemberDefragmentsAsItsOwnUser) {
  for (const char* m : {"m1", "m2", "m3"}) {
    const std::vector<std::string> argv =
        unit_command("the-skarrow-etcd-defrag.service", member_host(m));
    std::string command;
    for (const std::string& a : argv) command += quoted(fs::path(a)) + " ";
    const RunResult r = shell(command);
    EXPECT_EQ(r.exit_code, 0) << m << ": " << r.out;
    EXPECT_NE(r.out.find("Finished defragmenting"), std::string::npos) << r.out;
  }
}

}  // namespace
