/*
 * Makes signed and mined requests from its own byte layouts, and runs the node's binary as a child
 * process to send them to. A request maker hashes the content, mines over that hash, signs, and
 * puts the same values into the JSON. NodeProcess picks a port, spawns the node and waits for its
 * address and cookie files, which later calls rely on. ClientKey::generate initialises libsodium,
 * so it comes before the makers. The raw socket helpers go around the HTTP client, for requests it
 * would not send.
 */
#include "client_support.hpp"

#include <argon2.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; make_env copies the child's environment from it.
extern char** environ;

namespace nltest {

std::string hex(const std::uint8_t* data, std::size_t size) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < size; ++i) {
    s.push_back(d[data[i] >> 4]);
    s.push_back(d[data[i] & 15]);
  }
  return s;
}

std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 2);
  std::size_t len = 0;
  // With a null end pointer sodium_hex2bin fails unless it consumes the whole text, so an odd
  // digit or a stray character throws instead of giving a shortened result.
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr) !=
      0) {
    throw std::runtime_error("bad hex in test: " + text);
  }
  out.resize(len);
  return out;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ClientKey ClientKey::generate() {
  // sodium_init returns 1 when it has already run, so only a negative value is a failure and each
  // key may call it again.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  ClientKey k;
  crypto_sign_keypair(k.pk.data(), k.sk.data());
  return k;
}

std::string ClientKey::sign_hex(const std::vector<std::uint8_t>& message) const {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  return hex(sig);
}

// Counts leading zero bits from the top bit of the first byte: 00 1f gives 8 + 3 = 11, and 32 zero
// bytes give 256.
int zero_bits(const std::uint8_t* hash, std::size_t size) {
  int n = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (hash[i] == 0) {
      n += 8;
      continue;
    }
    for (int b = 7; b >= 0; --b) {
      if (hash[i] & (1 << b)) return n;
      ++n;
    }
  }
  return n;
}

std::array<std::uint8_t, 32> sha256(const std::string& text) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return out;
}

// The input is 90 bytes: type at 0, content hash at 1, author at 33, timestamp at 65, difficulty
// at 73, nonce space at 74 and nonce at 82. Both integers are big-endian. The nonce space is also
// the Argon2 salt, which has to be at least 8 bytes long.
Mined mine_action(int action_type, const std::array<std::uint8_t, 32>& content_hash,
                  const std::array<std::uint8_t, 32>& author, std::uint64_t timestamp,
                  int difficulty, const Profile& profile, bool short_of_difficulty) {
  Mined m;
  m.timestamp = timestamp;
  m.difficulty = difficulty;
  randombytes_buf(m.nonce_space.data(), m.nonce_space.size());
  std::array<std::uint8_t, 90> input{};
  input[0] = static_cast<std::uint8_t>(action_type);
  std::copy(content_hash.begin(), content_hash.end(), input.begin() + 1);
  std::copy(author.begin(), author.end(), input.begin() + 33);
  for (int i = 0; i < 8; ++i) input[65 + i] = static_cast<std::uint8_t>(timestamp >> (56 - 8 * i));
  input[73] = static_cast<std::uint8_t>(difficulty);
  std::copy(m.nonce_space.begin(), m.nonce_space.end(), input.begin() + 74);
  // Only the last 8 bytes change between tries, so the rest of the input is laid out once.
  for (std::uint64_t nonce = 0;; ++nonce) {
    for (int i = 0; i < 8; ++i) input[82 + i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    if (argon2id_hash_raw(profile.iterations, profile.memory_kib, profile.lanes, input.data(),
                          input.size(), m.nonce_space.data(), m.nonce_space.size(), m.hash.data(),
                          m.hash.size()) != ARGON2_OK) {
      throw std::runtime_error("argon2id failed");
    }
    // The flag turns the test round. At difficulty 4 a normal run stops at the first hash with 4
    // or more zero bits, a short one at the first with 3 or fewer. No hash falls short of 0, so
    // short work needs a difficulty of at least 1.
    if ((zero_bits(m.hash.data(), m.hash.size()) >= difficulty) != short_of_difficulty) {
      m.nonce = nonce;
      return m;
    }
  }
}

// Signs 41 bytes: the content hash, the timestamp in little-endian order and a zero byte. The
// mining input has the timestamp the other way round, so the two loops can't be shared. Nonce and
// work hash are not covered, which lets a test change them and keep a valid signature.
std::string action_signature(const ClientKey& key, const std::array<std::uint8_t, 32>& content,
                             std::uint64_t timestamp) {
  std::vector<std::uint8_t> preimage(content.begin(), content.end());
  for (int i = 0; i < 8; ++i) preimage.push_back(static_cast<std::uint8_t>(timestamp >> (8 * i)));
  preimage.push_back(0);
  return key.sign_hex(preimage);
}

namespace {
void pow_members(Json& j, const ClientKey& key, const Mined& m, const std::string& signature) {
  j["author_id"] = key.pk_hex();
  j["pow_nonce"] = m.nonce;
  j["pow_difficulty"] = m.difficulty;
  j["pow_nonce_space"] = hex(m.nonce_space);
  j["pow_hash"] = hex(m.hash);
  j["signature"] = signature;
  // The timestamp comes from the mined result, so the request states the value the work was done
  // over.
  j["timestamp"] = m.timestamp;
}
}  // namespace

Json post_params(const ClientKey& key, const std::string& space, const std::string& title,
                 const std::string& body, int difficulty, std::optional<std::uint64_t> timestamp,
                 const Profile& profile) {
  // A post's hash covers title, blank line and body, while a reply's covers the body alone.
  auto content = sha256(title + "\n\n" + body);
  // The clock is read once. Work, signature and message must agree on the timestamp, and a second
  // reading could fall in the next second.
  std::uint64_t ts = timestamp.value_or(static_cast<std::uint64_t>(now_seconds()));
  Mined m = mine_action(2, content, key.pk, ts, difficulty, profile);
  Json j;
  j["space_id"] = space;
  j["title"] = title;
  j["body"] = body;
  pow_members(j, key, m, action_signature(key, content, ts));
  return j;
}

Json reply_params(const ClientKey& key, const std::string& parent, const std::string& body,
                  int difficulty, std::optional<std::uint64_t> timestamp, const Profile& profile) {
  auto content = sha256(body);
  std::uint64_t ts = timestamp.value_or(static_cast<std::uint64_t>(now_seconds()));
  Mined m = mine_action(3, content, key.pk, ts, difficulty, profile);
  Json j;
  j["parent_id"] = parent;
  j["body"] = body;
  pow_members(j, key, m, action_signature(key, content, ts));
  return j;
}

Json reply_params_short_of(const ClientKey& key, const std::string& parent, const std::string& body,
                           int difficulty) {
  auto content = sha256(body);
  const auto ts = static_cast<std::uint64_t>(now_seconds());
  // The stated difficulty stays as asked and the signature is valid, so the work is the only thing
  // wrong with the request.
  Mined m = mine_action(3, content, key.pk, ts, difficulty, kRegtestProfile, true);
  Json j;
  j["parent_id"] = parent;
  j["body"] = body;
  pow_members(j, key, m, action_signature(key, content, ts));
  return j;
}

// Claims are mined with plain SHA-256 over 40 bytes: 32 random ones, then the nonce in
// little-endian order.
Json claim_params(const ClientKey& key, const std::string& offer_id, int difficulty,
                  std::optional<std::uint64_t> timestamp) {
  std::array<std::uint8_t, 40> input{};
  randombytes_buf(input.data(), 32);
  std::array<std::uint8_t, 32> hash{};
  std::uint64_t nonce = 0;
  for (;; ++nonce) {
    for (int i = 0; i < 8; ++i) input[32 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    crypto_hash_sha256(hash.data(), input.data(), input.size());
    if (zero_bits(hash.data(), 32) >= difficulty) break;
  }
  std::uint64_t ts = timestamp.value_or(static_cast<std::uint64_t>(now_seconds()));
  // The signature covers the raw offer id, the key, the big-endian timestamp and the work hash; an
  // id of 32 hex digits makes 16 + 32 + 8 + 32 = 88 bytes. Unlike an action's signature it is tied
  // to the work, so mining has to come first.
  std::vector<std::uint8_t> message = unhex(offer_id);
  message.insert(message.end(), key.pk.begin(), key.pk.end());
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<std::uint8_t>(ts >> (56 - 8 * i)));
  message.insert(message.end(), hash.begin(), hash.end());
  Json j;
  j["offer_id"] = offer_id;
  j["claimant_pubkey"] = key.pk_hex();
  // Sent as an explicit null, and not part of the signed message.
  j["application_text"] = nullptr;
  j["pow_nonce"] = nonce;
  j["pow_difficulty"] = difficulty;
  j["pow_nonce_space"] = hex(input.data(), 32);
  j["pow_hash"] = hex(hash);
  j["signature"] = key.sign_hex(message);
  j["timestamp"] = ts;
  return j;
}

// Runs make on several threads at once, so it must be thread-safe, and it must not throw, since an
// exception leaving a thread ends the process. The vector has its full size from the start and
// each slot is written by one worker, so no lock is needed.
std::vector<Json> mine_many(std::size_t count, const std::function<Json()>& make) {
  std::vector<Json> out(count);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < n; ++t) {
    workers.emplace_back([&] {
      // The atomic counter hands out each index once. With count 3 the workers get 0, 1 and 2, and
      // whoever draws 3 or more stops.
      for (std::size_t i = next++; i < count; i = next++) out[i] = make();
    });
  }
  for (auto& w : workers) w.join();
  return out;
}

// --- processes ---

fs::path nl_binary() {
  return fs::path(NL_BINARY);
}

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "nl-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so tmpl then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

namespace {

// A file that can't be opened reads as an empty string, so logs may be asked for before they
// exist.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<char*> make_env(const std::optional<std::string>& password,
                            std::vector<std::string>& storage) {
  for (char** e = environ; *e; ++e) {
    // An inherited password is dropped, so a child started without one really has none.
    if (std::string(*e).rfind("NAUTILINE_PASSWORD=", 0) == 0) continue;
    storage.emplace_back(*e);
  }
  if (password) storage.push_back("NAUTILINE_PASSWORD=" + *password);
  std::vector<char*> env;
  // Pointers are taken only once storage is complete, since growing it would move the strings. The
  // caller must keep storage alive until the spawn is done.
  for (auto& s : storage) env.push_back(s.data());
  env.push_back(nullptr);
  return env;
}

pid_t spawn_argv(std::vector<std::string> argv_storage, const std::optional<std::string>& password,
                 const fs::path& out, const fs::path& err) {
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  auto env = make_env(password, env_storage);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to files rather than pipes, so a child that writes a lot can't block while nobody
  // reads.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return pid;
}

pid_t spawn(const std::vector<std::string>& args, const std::optional<std::string>& password,
            const fs::path& out, const fs::path& err) {
  std::vector<std::string> argv{nl_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_argv(std::move(argv), password, out, err);
}

// Tells only whether the port was free at this moment: the probe socket is closed again, and
// another process may take the port before the caller uses it.
bool port_free(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

RunResult run_nl(const std::vector<std::string>& args, const std::optional<std::string>& password) {
  fs::path dir = make_temp_dir();
  RunResult r;
  pid_t pid = spawn(args, password, dir / "out", dir / "err");
  // The child must have ended before its output is read and the folder removed.
  r.exit_code = wait_exit(pid);
  r.out = read_file(dir / "out");
  r.err = read_file(dir / "err");
  fs::remove_all(dir);
  return r;
}

// Returns the exit code, or 128 plus the signal number as a shell does, so SIGKILL gives 137. A
// wait interrupted by a signal is taken up again; another failure gives -1.
int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

pid_t spawn_program(const std::vector<std::string>& argv, const fs::path& out,
                    const fs::path& err) {
  return spawn_argv(argv, std::nullopt, out, err);
}

std::uint16_t free_port() {
  // Seeded from process id and time, so test processes running in parallel try different ports.
  static std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u ^
                          static_cast<unsigned>(now_millis()));
  for (int i = 0; i < 200; ++i) {
    auto p = static_cast<std::uint16_t>(20000 + rng() % 10000);
    if (port_free(p)) return p;
  }
  throw std::runtime_error("no free port");
}

// Returns an even port whose successor is free too. The range 10000 to 19999 does not overlap
// free_port's 20000 to 29999, so the two never hand out the same number.
std::uint16_t free_port_pair() {
  static std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(now_millis()));
  for (int i = 0; i < 200; ++i) {
    // Below the kernel's ephemeral range (32768 and up), where outgoing connections would
    // take a probed port before the node binds it.
    auto p = static_cast<std::uint16_t>(10000 + (rng() % 5000) * 2);
    if (port_free(p) && port_free(static_cast<std::uint16_t>(p + 1))) return p;
  }
  throw std::runtime_error("no free port pair");
}

NodeProcess::NodeProcess(const fs::path& base, const std::string& password, bool regtest,
                         std::vector<std::string> extra, const std::string& command,
                         const std::string& host, std::uint16_t port)
    : base_(base) {
  // A port found free can be taken by another test's process before the node binds it: a
  // picked port is tried again with another, a given one is not.
  for (int attempt = 0; attempt < 3; ++attempt) {
    start(password, regtest, extra, command, host, port != 0 ? port : free_port_pair());
    // Only a clash over a picked port is worth another try. After any other failure the
    // constructor returns normally with ready_ still false, so the caller has to check it.
    if (ready_ || port != 0 || stderr_text().find("Address already in use") == std::string::npos)
      return;
  }
}

void NodeProcess::start(const std::string& password, bool regtest,
                        const std::vector<std::string>& extra, const std::string& command,
                        const std::string& host, std::uint16_t p) {
  const fs::path& base = base_;
  // On regtest the files are expected in a sibling folder, so base "node" means "node-regtest",
  // while the command line below still passes the plain base.
  data_dir_ = regtest ? base.parent_path() / (base.filename().string() + "-regtest") : base;
  early_exit_.reset();
  listen_port_ = p;
  std::vector<std::string> args;
  if (regtest) args.push_back("--regtest");
  for (const char* a : {command.c_str(), "start", "--data-dir"}) args.emplace_back(a);
  args.push_back(base.string());
  args.emplace_back("--listen");
  args.push_back(host + ":" + std::to_string(p));
  args.insert(args.end(), extra.begin(), extra.end());
  // Counts over all nodes of this process, so a retry or restart gets new logs and does not
  // truncate the earlier ones.
  static int counter = 0;
  out_file_ = base.parent_path() / ("node-out-" + std::to_string(++counter) + ".log");
  err_file_ = base.parent_path() / ("node-err-" + std::to_string(counter) + ".log");
  std::error_code ec;
  // Files left by an earlier run in this folder would make the loop below report the node ready at
  // once, with an old port and cookie. The error code lets a missing file pass.
  fs::remove(data_dir_ / ".rpc_addr", ec);
  fs::remove(data_dir_ / ".cookie", ec);
  pid_ = spawn(args, password, out_file_, err_file_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its id may be reused, so nothing may signal it from here on.
      pid_ = -1;
      early_exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return;
    }
    if (fs::exists(data_dir_ / ".rpc_addr") && fs::exists(data_dir_ / ".cookie")) {
      cookie_ = read_file(data_dir_ / ".cookie");
      std::string addr = read_file(data_dir_ / ".rpc_addr");
      rpc_port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
      ready_ = true;
      return;
    }
    // If the ten seconds run out the child is left running with ready_ false, and the destructor
    // kills it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

NodeProcess::~NodeProcess() {
  if (pid_ > 0) terminate(SIGKILL);
}

std::string NodeProcess::addr_text() const {
  return read_file(data_dir_ / ".rpc_addr");
}

// A JSON-RPC error comes back as the reply for the caller to inspect; only a failed request or a
// status other than 200 throws.
Json NodeProcess::call(const std::string& method, const Json& params) {
  // Calls may come from several test threads at once.
  static std::atomic<int> id{0};
  // Each call has its own client, so threads share no connection.
  httplib::Client client("127.0.0.1", rpc_port_);
  client.set_basic_auth("__cookie__", cookie_.c_str());
  client.set_read_timeout(60, 0);
  Json req;
  req["jsonrpc"] = "2.0";
  req["method"] = method;
  req["params"] = params;
  req["id"] = ++id;
  auto res = client.Post("/", req.dump(), "application/json");
  if (!res) throw std::runtime_error("HTTP request failed for " + method);
  if (res->status != 200) {
    throw std::runtime_error("HTTP " + std::to_string(res->status) + " for " + method);
  }
  return Json::parse(res->body);
}

Json NodeProcess::result(const std::string& method, const Json& params) {
  Json reply = call(method, params);
  if (reply.contains("error")) {
    throw std::runtime_error(method + " failed: " + reply["error"].dump());
  }
  return reply["result"];
}

// Waits as long as the child takes to end. Returns -1 if there is no child, which includes one
// already waited for.
int NodeProcess::terminate(int signal_number) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal_number);
  int code = wait_exit(pid_);
  pid_ = -1;
  return code;
}

// Does not reap the child; wait_for_exit or terminate still has to collect its exit code.
void NodeProcess::send_signal(int signal_number) {
  if (pid_ > 0) kill(pid_, signal_number);
}

int NodeProcess::wait_for_exit() {
  if (pid_ <= 0) return -1;
  int code = wait_exit(pid_);
  pid_ = -1;
  return code;
}

std::string NodeProcess::stdout_text() const {
  return read_file(out_file_);
}
std::string NodeProcess::stderr_text() const {
  return read_file(err_file_);
}

// The name stands on the first line, then an empty line, then the JSON header on a single line.
std::string claim_body(const std::string& name, int x, int y) {
  Json header;
  header["v"] = 1;
  header["kind"] = "skarrow-claim";
  header["name"] = name;
  header["x"] = x;
  header["y"] = y;
  return name + "\n\n" + header.dump();
}

int RawExchange::status() const {
  // "HTTP/1.1 200" is 12 characters with the code at 9 to 11. Anything shorter, such as the empty
  // answer after a failed connect, gives 0.
  if (received.rfind("HTTP/1.", 0) != 0 || received.size() < 12) return 0;
  return std::atoi(received.substr(9, 3).c_str());
}

int connect_loopback(std::uint16_t port, const char* from) {
  // Close-on-exec keeps nodes spawned meanwhile from inheriting the socket and holding the
  // connection open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawExchange raw_http(std::uint16_t port, const std::string& request,
                     std::chrono::milliseconds timeout, bool close_sending) {
  RawExchange out;
  int fd = connect_loopback(port);
  if (fd < 0) return out;
  // One deadline covers the whole exchange, so a server that trickles bytes can't extend it.
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Sent from a thread of its own: a server may answer and close before it has read it all,
  // and the answer must be read while sending goes on.
  std::thread sender([fd, &request, close_sending] {
    std::size_t sent = 0;
    while (sent < request.size()) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error; otherwise SIGPIPE would kill the
      // test process.
      ssize_t n = ::send(fd, request.data() + sent,
                         std::min<std::size_t>(64 * 1024, request.size() - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Closes the sending half alone: the server sees the end of the request, and its answer can
    // still be read.
    if (close_sending) ::shutdown(fd, SHUT_WR);
  });
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // Set when the peer closes or the read fails. After a timeout it stays false, which tells a
      // silent server from one that hung up.
      out.closed = true;
      break;
    }
    out.received.append(buf, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown above wakes a sender still blocked on a peer that stopped reading, which this
  // join would otherwise wait for. The descriptor is closed only afterwards, so the thread never
  // uses a number that has been reused.
  sender.join();
  ::close(fd);
  return out;
}

}  // namespace nltest
