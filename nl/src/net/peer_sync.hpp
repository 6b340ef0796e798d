#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
#include "net/peer_book.hpp"
#include "net/peer_exchange.hpp"
#include "net/peer_messages.hpp"

// The chain as peers hold it: each peer this node dials is synced from on its own thread (blocks
// verified in full and appended), and the peer port serves this node's hello and blocks to others
// (only blocks appended here, so only blocks verified here). A proof that a keeper signed two
// blocks at one height stops the syncing and is passed on.
//
// The peers dialled are the --connect peers and a few serving peers from the book (see
// peer_exchange.hpp), each learned one replaced when it stops answering or falls behind a
// keeper-signed header; a node that serves no peers lets its --connect peers be while learned
// ones serve it, so that a keeper serves the serving peers and they the rest.
namespace nl::peer {

// The longest a /blocks request is held for a block that does not exist yet, and how long a node
// in step asks to be held: an idle node in an idle world asks each peer about once a minute.
inline constexpr std::chrono::seconds kMaxHold{60};
inline constexpr std::chrono::seconds kHoldAsked{60};
// A node in step still says hello this often (for a proof of equivocation, a new keeper flag, a
// checkpoint), and does a whole round with overlap.
inline constexpr std::chrono::minutes kHelloInterval{5};

class PeerLink;
struct Fetched;

class PeerSync {
 public:
  struct Options {
    std::vector<Endpoint> connect;
    std::filesystem::path data_dir;
    const crypto::KeyPair* block_key = nullptr;  // a keeper's: it proves itself with it
    bool sync_from_peers = true;                 // a keeper mirrors etcd instead
    bool assume_valid = true;       // false: re-run every proof of work while catching up
    std::string dial_from;          // the local address peers are dialled from (empty: any)
    std::uint16_t listen_port = 0;  // this node's peer port, named in its hellos (0: it has none)
    std::chrono::milliseconds idle_beat = kIdleBeat;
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

  // A caller of the peer port serves peers on `port` of its address: checked before it is handed
  // out (only by a node that has a peer port itself, and only an address it may dial).
  void announced(const std::string& address, std::uint16_t port);
  // The /peers answer for a caller at `address`.
  std::string peers_answer(const std::string& address);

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
  // As accept_block, for a block whose keeper signature `signature_checked` was already checked
  // here (a fetched batch's headers are checked ahead of its apply).
  Outcome accept(const block::Block& b, std::string_view text, bool assume_valid_work,
                 bool signature_checked);
  struct Peer {
    Endpoint endpoint;
    bool keeper = false;
    bool other_genesis = false;
    std::chrono::steady_clock::time_point last_ok{};
    std::chrono::steady_clock::time_point banned_until{};
    bool holding = false;  // a request held by the peer is out, after a good answer
    // Learned from another peer (not a --connect peer): replaced when it stops answering or
    // falls behind.
    bool learned = false;
    std::int64_t height = 0;                            // the most it said it holds or served
    std::chrono::steady_clock::time_point since{};      // in this node's set
    std::chrono::steady_clock::time_point gave_at{};    // its last block
    std::chrono::steady_clock::time_point listed_at{};  // asked for its peers
    bool polled = false;  // it answered a held request at once with nothing
    int unanswered = 0;   // hellos in a row
  };

  // What a sync thread does next: ask again at once (the peer holds the request until there is
  // something new), ask again after a pause (it answered at once with nothing), a whole round
  // (hello and blocks) after a pause, or one at once (a round's batches ended with the peer
  // still ahead: catching up goes on without a pause).
  enum class Next { kAgain, kPause, kRound, kRoundNow };
  void sync_loop(std::size_t index);
  Next sync_with(std::size_t index, Peer& peer, PeerLink& link);
  // Serving peers' addresses: announced ones checked, a look outside the set after an idle
  // beat, the --connect peers let be while learned ones serve this node.
  void exchange_loop();
  void look_outside();
  // A hello from a peer this node does not sync from, asked without a challenge within
  // `within`; nothing when it does not answer or follows another world.
  std::optional<Hello> hello_of(const Endpoint& peer, std::chrono::steady_clock::duration within);
  // A peer's list of serving peers, filed under it.
  void ask_peers(Peer& peer, PeerLink& link);
  // Files the addresses of a /peers answer under `source`; true when any was new.
  bool learn_listed(const std::string& source, const Fetched& res);
  // While the book is short, a peer that answered is asked for its list now and then.
  void list_again();
  // A learned place's next peer from the book; false when there is none to take.
  bool take_learned(std::size_t index);
  // Whether a learned peer is to be replaced: it stopped answering, or fell behind.
  bool to_replace(const Peer& peer);
  // A keeper-signed header of height `height` was seen; learned peers' held requests are cut
  // short when it is beyond this node's head, so that they are asked again (or left).
  void heard_signed(std::int64_t height);
  std::size_t learned_in_step();                                                // under mutex_
  bool seeds_rest();                                                            // under mutex_
  bool in_step_peer(const Peer& p, std::chrono::steady_clock::time_point now);  // under mutex_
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
  std::thread exchange_thread_;
  std::size_t seeds_ = 0;  // peers_[0, seeds_) are the --connect peers, the rest learned places
  std::unique_ptr<std::atomic<bool>[]> cancel_;  // a peer's exchange is cut short
  PeerBook book_;
  AnnounceQueue announces_;
  bool resting_ = false;  // the --connect peers are let be
  std::size_t look_turn_ = 0;
  std::size_t list_turn_ = 0;
  std::chrono::seconds list_every_ = kAskPeersEvery;
  std::chrono::steady_clock::time_point list_due_ =
      std::chrono::steady_clock::now() + kAskPeersEvery;
  std::chrono::steady_clock::time_point looked_at_ = std::chrono::steady_clock::now();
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
