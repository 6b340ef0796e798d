#pragma once

// An independent client for tests: its own keys (libsodium), its own Argon2id
// (libargon2), its own byte layouts and claim search, and a process harness that
// runs the real `nl` binary in a temporary folder.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace nltest {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string hex(const std::uint8_t* data, std::size_t size);
template <typename C>
std::string hex(const C& c) {
  return hex(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
}
std::vector<std::uint8_t> unhex(const std::string& text);

std::int64_t now_seconds();
std::int64_t now_millis();

// A client key pair of its own.
struct ClientKey {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  static ClientKey generate();
  std::string pk_hex() const { return hex(pk); }
  std::string sign_hex(const std::vector<std::uint8_t>& message) const;
};

struct Profile {
  std::uint32_t memory_kib, iterations, lanes;
};
inline constexpr Profile kRegtestProfile{1024, 1, 1};
inline constexpr Profile kMainnetProfile{8192, 1, 2};

struct Mined {
  std::uint64_t nonce = 0;
  std::array<std::uint8_t, 8> nonce_space{};
  std::array<std::uint8_t, 32> hash{};
  std::uint64_t timestamp = 0;
  int difficulty = 0;
};

int zero_bits(const std::uint8_t* hash, std::size_t size);
std::array<std::uint8_t, 32> sha256(const std::string& text);

// Searches nonces from 0 until the Argon2id hash has `difficulty` leading zero bits; with
// `short_of_difficulty`, until it has fewer: a genuine hash that claims more work than it holds.
Mined mine_action(int action_type, const std::array<std::uint8_t, 32>& content_hash,
                  const std::array<std::uint8_t, 32>& author, std::uint64_t timestamp,
                  int difficulty, const Profile& profile, bool short_of_difficulty = false);

// Full submission members, in the order clients send them.
// A claim post's body as the game writes it: the name, two line feeds, the JSON header.
std::string claim_body(const std::string& name, int x, int y);

Json post_params(const ClientKey& key, const std::string& space, const std::string& title,
                 const std::string& body, int difficulty = 4,
                 std::optional<std::uint64_t> timestamp = std::nullopt,
                 const Profile& profile = kRegtestProfile);
Json reply_params(const ClientKey& key, const std::string& parent, const std::string& body,
                  int difficulty = 4, std::optional<std::uint64_t> timestamp = std::nullopt,
                  const Profile& profile = kRegtestProfile);
// A reply whose proof of work is a genuine Argon2id hash with fewer leading zero bits than the
// `difficulty` it claims.
Json reply_params_short_of(const ClientKey& key, const std::string& parent, const std::string& body,
                           int difficulty);
// The signature over the 41-byte preimage (little-endian timestamp, public flag).
std::string action_signature(const ClientKey& key, const std::array<std::uint8_t, 32>& content,
                             std::uint64_t timestamp);

// Claim of a sponsorship offer with a SHA-256 search over 32-byte nonce space + LE nonce.
Json claim_params(const ClientKey& key, const std::string& offer_id, int difficulty,
                  std::optional<std::uint64_t> timestamp = std::nullopt);

// Makes `count` parameter sets (each mined) on every core.
std::vector<Json> mine_many(std::size_t count, const std::function<Json()>& make);

// --- processes ---

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

fs::path nl_binary();
fs::path make_temp_dir();

// Runs nl to completion.
RunResult run_nl(const std::vector<std::string>& args, const std::optional<std::string>& password);

// Two consecutive free loopback ports p, p+1.
std::uint16_t free_port_pair();
std::uint16_t free_port();

// Starts a program (argv[0] its path) with its standard output and error in files.
pid_t spawn_program(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err);
// Waits for a child; its exit code, or 128 + the signal that ended it.
int wait_exit(pid_t pid);

class NodeProcess {
 public:
  // Starts `nl --regtest <command> start` (unless mainnet) and waits for .rpc_addr/.cookie.
  // The listen address is HOST:p with a free p unless `port` is given.
  NodeProcess(const fs::path& base, const std::string& password, bool regtest = true,
              std::vector<std::string> extra = {}, const std::string& command = "node",
              const std::string& host = "0.0.0.0", std::uint16_t port = 0);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  bool ready() const { return ready_; }
  // The exit code of a node that ended before it was ready (128 + the signal when killed).
  std::optional<int> early_exit() const { return early_exit_; }
  const fs::path& data_dir() const { return data_dir_; }
  std::uint16_t rpc_port() const { return rpc_port_; }
  std::uint16_t listen_port() const { return listen_port_; }
  pid_t pid() const { return pid_; }
  const std::string& cookie() const { return cookie_; }
  std::string addr_text() const;

  // Full JSON-RPC reply envelope.
  Json call(const std::string& method, const Json& params = Json::object());
  // The result, failing the test on an error reply.
  Json result(const std::string& method, const Json& params = Json::object());

  int terminate(int signal_number = 15);  // returns exit status
  void send_signal(int signal_number);
  int wait_for_exit();
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  void start(const std::string& password, bool regtest, const std::vector<std::string>& extra,
             const std::string& command, const std::string& host, std::uint16_t port);
  pid_t pid_ = -1;
  fs::path base_, data_dir_, out_file_, err_file_;
  std::uint16_t rpc_port_ = 0;
  std::uint16_t listen_port_ = 0;
  std::string cookie_;
  bool ready_ = false;
  std::optional<int> early_exit_;
};

// What a raw HTTP exchange on 127.0.0.1:port gave: every byte the server sent until it closed
// the connection or `timeout` passed, and whether it closed.
struct RawExchange {
  std::string received;
  bool closed = false;
  int status() const;  // from the status line; 0 for none
};
// With `close_sending`, the client ends its sending side once the request is sent.
RawExchange raw_http(std::uint16_t port, const std::string& request,
                     std::chrono::milliseconds timeout, bool close_sending = false);

// A connected TCP socket to 127.0.0.1:port, from the loopback address `from` when given, or -1.
int connect_loopback(std::uint16_t port, const char* from = nullptr);

}  // namespace nltest
