#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/block.hpp"
#include "chain/chain_service.hpp"
#include "chain/sync_status.hpp"
#include "net/address_table.hpp"
#include "net/line_budget.hpp"
#include "net/peer_protocol.hpp"

// The peer protocol (HTTP on the --listen address) and the node's side of it: blocks synced from
// peers and verified in full, items relayed towards the keepers, a proof of equivocation kept and
// passed on.
//
//   GET  /peer/v1/hello[?challenge=C] {"network","genesis","height","head","keeper","checkpoint",
//                                     "equivocation"}, and a keeper's "keeper_proof" of C
//                                     (64 hex digits: 32 fresh random bytes)
//   GET  /peer/v1/blocks?from=H      [block, ...] from height H (immutable once committed)
//        &wait=S                     none yet: held up to S seconds (at most 60) for block H
//   POST /peer/v1/items              one item's JSON: 202 {"id"} once it is on its way to a block
//
// Every request carries "Nautiline-Genesis: <hex>"; a peer of another genesis gets 409, and a
// hello naming another genesis ends the exchange on the caller's side.
namespace nl::peer {

inline constexpr const char* kGenesisHeader = "Nautiline-Genesis";
inline constexpr int kMaxBlocksPerReply = 64;
inline constexpr std::size_t kMaxReplyBytes = 1536 * 1024;  // of blocks; one block is always sent
// A blocks answer as read: the blocks, their commas and brackets.
inline constexpr std::size_t kMaxReplyTextBytes = kMaxReplyBytes + kMaxBlocksPerReply + 1;
// A hello as read: a proof of equivocation is two whole blocks.
inline constexpr std::size_t kMaxHelloBytes = 2 * block::kMaxBlockBytes + 64 * 1024;
// The longest a /blocks request is held for a block that does not exist yet, and how long a node
// in step asks to be held: an idle node in an idle world asks each peer about once a minute.
inline constexpr std::chrono::seconds kMaxHold{60};
inline constexpr std::chrono::seconds kHoldAsked{60};
// A node in step still says hello this often (for a proof of equivocation, a new keeper flag, a
// checkpoint), and does a whole round with overlap.
inline constexpr std::chrono::minutes kHelloInterval{5};
// How long a relayed item may take to appear in a committed block before the caller is told.
inline constexpr std::chrono::seconds kInclusionWait{10};
// A peer that sent cryptographically invalid data is not heard for this long.
inline constexpr std::chrono::minutes kBanTime{10};
// Verification budget of one address: items per second, and the burst it may save up.
inline constexpr double kItemsPerSecond = 20;
inline constexpr double kItemBurst = 40;
// Addresses whose budget and ban are remembered (about 200 bytes each).
inline constexpr std::size_t kMaxTrackedAddresses = 16384;
// Log lines about peers: a second's worth on average, a burst of a minute's.
inline constexpr double kPeerLinesPerSecond = 1;
inline constexpr double kPeerLineBurst = 60;

// Where verified items go to be ordered: the keeper's etcd (a keeper), or other peers.
class PendingSink {
 public:
  virtual ~PendingSink() = default;
  // Throws Refused for an item the sink refuses, std::runtime_error when it cannot be reached.
  virtual void add_pending(const block::Item& item, const std::string& id) = 0;
};

class PeerLink;

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string text() const { return host + ":" + std::to_string(port); }
};
// "HOST:PORT" or nothing.
std::optional<Endpoint> parse_endpoint(const std::string& text);

// A peer's hello as this node reads it; nothing when it is not a JSON object (or is longer or
// nested deeper than any hello). Members of the wrong type read as absent.
struct Hello {
  std::string network;
  std::string genesis;
  std::int64_t height = 0;
  std::optional<crypto::PublicKey> keeper;        // the block key it names
  std::optional<crypto::Signature> keeper_proof;  // its answer to the caller's challenge
  std::optional<std::string> checkpoint;  // the peer's head block, signed, without its items
  std::optional<std::pair<std::string, std::string>> equivocation;  // the two blocks' JSON
};
std::optional<Hello> read_hello(std::string_view text);
// A blocks reply as each block's JSON; nothing when it is not a JSON array of at most
// kMaxBlocksPerReply blocks (or is longer or nested deeper than any blocks reply).
std::optional<std::vector<std::string>> read_blocks(std::string_view text);

// The height of a blocks request: `from` given once, decimal digits only, from 1; nothing else.
std::optional<std::int64_t> read_from(const std::multimap<std::string, std::string>& query);

class PeerNetwork : public Orderer {
 public:
  struct Options {
    std::vector<Endpoint> connect;
    std::filesystem::path data_dir;
    PendingSink* keeper = nullptr;  // set on a keeper: its own items go straight to etcd
    const crypto::KeyPair* block_key = nullptr;  // a keeper's: it proves itself with it
    bool sync_from_peers = true;                 // a keeper mirrors etcd instead
    bool assume_valid = true;  // false: re-run every proof of work while catching up
    std::string dial_from;     // the local address peers are dialled from (empty: any)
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
  // Called after each new block, for the peer port to answer requests held for it.
  void on_new_blocks(std::function<void()> listener);
  bool halted();
  // Addresses that served this node good blocks, or items it took, within the last half hour: kept
  // when the peer port is full.
  bool valued(const std::string& address);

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
    bool holding = false;  // a request held by the peer is out, after a good answer
  };

  // What a sync thread does next: ask again at once (the peer holds the request until there is
  // something new), ask again after a pause (it answered at once with nothing), or a whole round
  // (hello and blocks) after a pause.
  enum class Next { kAgain, kPause, kRound };
  void sync_loop(std::size_t index);
  Next sync_with(Peer& peer, PeerLink& link);
  Next wait_for_blocks(std::size_t index, Peer& peer, PeerLink& link);
  std::string blocks_answer(std::int64_t from);
  void relay(const block::Item& item, const std::string& id);
  bool take_token(const std::string& address);
  // Lines about what peers did, within a budget: peers must not be able to fill the log.
  void peer_log(const std::string& line);
  void value(const std::string& address);
  bool banned(const std::string& address);
  void ban(const std::string& address, const std::string& why);
  void halt(const std::string& first, const std::string& second, const std::string& why);
  // Both blocks valid, signed by keepers, at one height, different: true.
  bool is_equivocation(const block::Block& a, const block::Block& b);
  std::string hello(const std::optional<block::Challenge>& challenge);
  // Whether the peer's hello proves that it holds a keeper's block key.
  bool proven_keeper(const Hello& hello, const block::Challenge& challenge);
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
  AddressTable addresses_{{.capacity = kMaxTrackedAddresses,
                           .per_second = kItemsPerSecond,
                           .burst = kItemBurst,
                           .ban_time = kBanTime}};
  std::map<std::string, std::chrono::steady_clock::time_point> valued_;  // address, when
  std::optional<std::string> equivocation_;                              // the proof, as served
  std::atomic<int> waiting_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;  // one a peer
  LineBudget peer_lines_{kPeerLinesPerSecond, kPeerLineBurst};
  std::mutex apply_mutex_;
  std::string ahead_warned_;
  std::pair<std::string, std::string> checkpoint_;    // head hash, its checkpoint JSON
  std::set<std::string> unsigned_checkpoint_warned_;  // peers (only those we dial)
  std::mutex listener_mutex_;
  std::function<void()> new_blocks_;
  struct Answer {
    std::int64_t from = 0;
    std::int64_t head = -1;
    std::string text;
  };
  std::mutex answer_mutex_;
  Answer answer_;                              // the last blocks answer given
  std::optional<std::int64_t> signed_height_;  // the newest keeper-signed header heard of
  bool peer_not_ahead_ = false;  // a peer of this world has said it holds no block beyond ours
  std::chrono::steady_clock::time_point progress_at_ = std::chrono::steady_clock::now();
};

}  // namespace nl::peer
