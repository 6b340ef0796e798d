#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "block.hpp"
#include "chain_service.hpp"
#include "http_server.hpp"
#include "sync_status.hpp"

// The peer protocol (HTTP on the --listen address) and the node's side of it: blocks synced from
// peers and verified in full, items relayed towards the keepers, a proof of equivocation kept and
// passed on.
//
//   GET  /peer/v1/hello              {"network","genesis","height","head","keeper","checkpoint",
//                                     "equivocation"}
//   GET  /peer/v1/blocks?from=H      [block, ...] from height H (immutable once committed)
//   POST /peer/v1/items              one item's JSON: 202 {"id"} once it is on its way to a block
//
// Every request carries "Nautiline-Genesis: <hex>"; a peer of another genesis gets 409, and a
// hello naming another genesis ends the exchange on the caller's side.
namespace nl::peer {

inline constexpr const char* kGenesisHeader = "Nautiline-Genesis";
inline constexpr int kMaxBlocksPerReply = 64;
inline constexpr std::size_t kMaxReplyBytes = 1536 * 1024;
// How long a relayed item may take to appear in a committed block before the caller is told.
inline constexpr std::chrono::seconds kInclusionWait{10};
// A peer that sent cryptographically invalid data is not heard for this long.
inline constexpr std::chrono::minutes kBanTime{10};
// Verification budget of one address: items per second, and the burst it may save up.
inline constexpr double kItemsPerSecond = 20;
inline constexpr double kItemBurst = 40;

// Where verified items go to be ordered: the keeper's etcd (a keeper), or other peers.
class PendingSink {
 public:
  virtual ~PendingSink() = default;
  // Throws Refused for an item the sink refuses, std::runtime_error when it cannot be reached.
  virtual void add_pending(const block::Item& item, const std::string& id) = 0;
};

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string text() const { return host + ":" + std::to_string(port); }
};
// "HOST:PORT" or nothing.
std::optional<Endpoint> parse_endpoint(const std::string& text);

// A peer's hello as this node reads it; nothing when it is not a JSON object. Members of the
// wrong type read as absent.
struct Hello {
  std::string network;
  std::string genesis;
  std::int64_t height = 0;
  bool keeper = false;
  std::optional<std::string> checkpoint;  // the peer's head block, signed, without its items
  std::optional<std::pair<std::string, std::string>> equivocation;  // the two blocks' JSON
};
std::optional<Hello> read_hello(std::string_view text);
// A blocks reply as each block's JSON; nothing when it is not a JSON array.
std::optional<std::vector<std::string>> read_blocks(std::string_view text);

class PeerNetwork : public Orderer {
 public:
  struct Options {
    std::vector<Endpoint> connect;
    std::filesystem::path data_dir;
    PendingSink* keeper = nullptr;  // set on a keeper: its own items go straight to etcd
    std::optional<crypto::PublicKey> keeper_key;
    bool sync_from_peers = true;  // a keeper mirrors etcd instead
    bool assume_valid = true;     // false: re-run every proof of work while catching up
  };
  PeerNetwork(ChainService& chain, Options options);
  ~PeerNetwork() override;

  // The peer port's requests.
  PeerReply handle(const PeerRequest& request);

  // Orderer: relays the item and waits for a committed block that holds it.
  void order(const block::Item& item, const std::string& id) override;

  void start();
  void stop();
  // Peers that answered a handshake in the last 30 s.
  int connections();
  SyncStatus sync_status();
  // Wakes the callers waiting for an item (a keeper calls it after each block it applies).
  void blocks_changed();
  bool halted();

  // Checks a block from outside (header and keeper signature first, then the link, then every
  // item) and appends it. Returns what happened; `ban` is set for cryptographic invalidity.
  struct Outcome {
    bool applied = false;
    bool ban = false;
    bool wait = false;  // too far ahead of this node's clock: try again later
    std::string reason;
  };
  Outcome accept_block(std::string_view text);
  Outcome accept_block(const block::Block& b, std::string_view text, bool assume_valid_work);

 private:
  struct Peer {
    Endpoint endpoint;
    bool keeper = false;
    bool other_genesis = false;
    std::chrono::steady_clock::time_point last_ok{};
    std::chrono::steady_clock::time_point banned_until{};
  };

  void sync_loop();
  void sync_with(Peer& peer);
  void relay(const block::Item& item, const std::string& id);
  bool take_token(const std::string& address);
  bool banned(const std::string& address);
  void ban(const std::string& address, const std::string& why);
  void halt(const std::string& first, const std::string& second, const std::string& why);
  // Both blocks valid, signed by keepers, at one height, different: true.
  bool is_equivocation(const block::Block& a, const block::Block& b);
  std::string hello();
  // The height up to which a peer's checkpoint vouches for the proofs of work (0: none), once its
  // keeper signature is checked.
  std::int64_t vouched_height(const Hello& hello, const Peer& peer);
  // The height of a peer's checkpoint once its keeper signature is checked (0: none, or unsigned).
  std::int64_t signed_checkpoint_height(const Hello& hello, const Peer& peer);

  ChainService& chain_;
  Options options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Peer> peers_;
  std::map<std::string, std::chrono::steady_clock::time_point> banned_;
  struct Bucket {
    double tokens = kItemBurst;
    std::chrono::steady_clock::time_point at{};
  };
  std::map<std::string, Bucket> buckets_;
  std::optional<std::string> equivocation_;  // the proof, as served
  std::atomic<int> waiting_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::string ahead_warned_;
  std::pair<std::string, std::string> checkpoint_;    // head hash, its checkpoint JSON
  std::set<std::string> unsigned_checkpoint_warned_;  // peers (only those we dial)
  std::optional<std::int64_t> signed_height_;         // the newest keeper-signed header heard of
  bool peer_not_ahead_ = false;  // a peer of this world has said it holds no block beyond ours
  std::chrono::steady_clock::time_point progress_at_ = std::chrono::steady_clock::now();
};

}  // namespace nl::peer
