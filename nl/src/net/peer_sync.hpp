#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "chain/block.hpp"
#include "chain/chain_service.hpp"
#include "chain/sync_status.hpp"
#include "net/peer_bans.hpp"
#include "net/peer_messages.hpp"

// The chain as peers hold it: each peer this node dials is synced from on its own thread (blocks
// verified in full and appended), and the peer port serves this node's hello and blocks to others.
// A proof that a keeper signed two blocks at one height stops the syncing and is passed on.
namespace nl::peer {

// The longest a /blocks request is held for a block that does not exist yet, and how long a node
// in step asks to be held: an idle node in an idle world asks each peer about once a minute.
inline constexpr std::chrono::seconds kMaxHold{60};
inline constexpr std::chrono::seconds kHoldAsked{60};
// A node in step still says hello this often (for a proof of equivocation, a new keeper flag, a
// checkpoint), and does a whole round with overlap.
inline constexpr std::chrono::minutes kHelloInterval{5};

class PeerLink;

class PeerSync {
 public:
  struct Options {
    std::vector<Endpoint> connect;
    std::filesystem::path data_dir;
    const crypto::KeyPair* block_key = nullptr;  // a keeper's: it proves itself with it
    bool sync_from_peers = true;                 // a keeper mirrors etcd instead
    bool assume_valid = true;  // false: re-run every proof of work while catching up
    std::string dial_from;     // the local address peers are dialled from (empty: any)
  };
  struct Hooks {
    std::function<bool()> eager;    // someone waits for a block: peers are asked more often
    std::function<void()> applied;  // after each block appended
  };
  PeerSync(ChainService& chain, Options options, PeerBans& bans, Hooks hooks);
  ~PeerSync();

  void start();
  void stop();
  // Wakes the sync threads that wait between rounds.
  void wake();

  // Peers that answered a handshake in the last 30 s.
  int connections();
  SyncStatus sync_status();
  bool halted();
  // The peers an item may be sent to: those of this genesis not banned, proven keepers apart.
  RelayTargets relay_targets();

  // This node's hello, with a keeper's proof of the challenge.
  std::string hello(const std::optional<block::Challenge>& challenge);
  // The blocks answer from a height: a JSON list, "[]" when there is none yet.
  std::string blocks_answer(std::int64_t from);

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
  void halt(const std::string& first, const std::string& second, const std::string& why);
  // Both blocks valid, signed by keepers, at one height, different: true.
  bool is_equivocation(const block::Block& a, const block::Block& b);
  // Whether the peer's hello proves that it holds a keeper's block key.
  bool proven_keeper(const Hello& hello, const block::Challenge& challenge);
  // The height up to which a peer's checkpoint vouches for the proofs of work (0: none), once its
  // keeper signature is checked.
  std::int64_t vouched_height(const Hello& hello, const Peer& peer);
  // The height of a peer's checkpoint once its keeper signature is checked (0: none, or unsigned).
  std::int64_t signed_checkpoint_height(const Hello& hello, const Peer& peer);

  ChainService& chain_;
  Options options_;
  PeerBans& bans_;
  Hooks hooks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Peer> peers_;
  std::optional<std::string> equivocation_;  // the proof, as served
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;  // one a peer
  std::mutex apply_mutex_;
  std::string ahead_warned_;
  std::pair<std::string, std::string> checkpoint_;    // head hash, its checkpoint JSON
  std::set<std::string> unsigned_checkpoint_warned_;  // peers (only those we dial)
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
