#include "net/peer_sync.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "net/peer_fetch.hpp"
#include "util/bytes.hpp"
#include "util/log.hpp"
#include "util/refusal.hpp"

namespace nl::peer {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kSyncInterval = std::chrono::milliseconds(250);
constexpr auto kEagerSyncInterval = std::chrono::milliseconds(40);
// Each exchange with a peer is over within this, however slowly it answers: a /blocks answer of
// 1.5 MiB at 2 Mbit/s takes 6 s.
constexpr auto kRequestDeadline = std::chrono::seconds(8);
// And one round with a peer (its hello and the batches after it) within this.
constexpr auto kRoundDeadline = std::chrono::seconds(30);
// An empty answer to a waiting request sooner than this was not held (a peer that does not hold
// requests, or holds too many already): it is asked again after a pause, as when polling, with a
// whole round at least this often.
constexpr auto kHeldAtLeast = std::chrono::seconds(1);
constexpr auto kPolledRoundInterval = std::chrono::seconds(2);
// Answers are bounded by the largest a peer may legally send: a hello kMaxHelloBytes, a /blocks
// answer up to kMaxReplyBytes of blocks (or one block past it) with its JSON's brackets and commas.
constexpr std::size_t kJsonSlack = 64 * 1024;
constexpr std::size_t kMaxBlocksAnswerBytes =
    std::max(kMaxReplyBytes, block::kMaxBlockBytes) + kJsonSlack;
constexpr auto kConnectedWithin = std::chrono::seconds(30);
// A learned place with no address to take looks at the book again after this.
constexpr auto kVacantRetry = std::chrono::seconds(1);
// Rounds in a row a learned peer may leave its hello unanswered before it is replaced.
constexpr int kMostUnanswered = 2;
// The exchange's turn: announced addresses checked (a few each, within a short deadline), the
// --connect peers let be or asked again, a look outside the set when the world was still.
constexpr auto kExchangeTurn = std::chrono::seconds(1);
constexpr int kChecksPerTurn = 4;
constexpr auto kCheckDeadline = std::chrono::seconds(3);
// A round with a peer takes at most this many batches of blocks before it says hello again.
constexpr int kBatchesPerRound = 16;
// While catching up, the blocks applied are committed together, at most this long apart: a run
// of blocks costs one commit, and a crash loses only what was applied since (fetched again).
constexpr auto kHeldCommitsFor = std::chrono::milliseconds(500);
// A learned peer that gave a block this lately, or a node that applied one, counts as in step
// while a newer header is on its way.
constexpr auto kInStepGrace = std::chrono::seconds(3);

bool crypto_refusal(Refusal kind) {
  return kind == Refusal::kInvalidPow || kind == Refusal::kInvalidSignature;
}

// The request for a peer's list of serving peers, dialled from `source` (empty: any address).
FetchRequest peers_request(const Endpoint& peer, const std::string& genesis_hex,
                           const std::atomic<bool>* cancel, const std::string& source) {
  return {.host = peer.host,
          .port = peer.port,
          .method = "GET",
          .path = "/peer/v1/peers",
          .headers = {{kGenesisHeader, genesis_hex}},
          .body = {},
          .deadline = Clock::now() + kRequestDeadline,
          .max_bytes = kMaxPeersAnswerBytes,
          .cancel = cancel,
          .source = source};
}

}  // namespace

PeerSync::PeerSync(ChainService& chain, Options options, PeerBans& bans, Hooks hooks)
    : chain_(chain), options_(std::move(options)), bans_(bans), hooks_(std::move(hooks)) {
  for (const Endpoint& e : options_.connect) peers_.push_back(Peer{e});
  seeds_ = peers_.size();
  // Places for serving peers learned from others, empty until the book names some.
  if (options_.sync_from_peers) {
    Peer vacant;
    vacant.learned = true;
    peers_.resize(seeds_ + kOutboundPeers, vacant);
  }
  cancel_ = std::make_unique<std::atomic<bool>[]>(peers_.size());
  // A proof found before a restart still stops this node.
  std::ifstream in(options_.data_dir / "equivocation.json");
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty()) equivocation_ = text;
  }
}

PeerSync::~PeerSync() {
  stop();
}

void PeerSync::start() {
  if (options_.sync_from_peers || options_.listen_port != 0)
    exchange_thread_ = std::thread([this] { exchange_loop(); });
  if (!options_.sync_from_peers) return;
  for (std::size_t i = 0; i < peers_.size(); ++i)
    threads_.emplace_back([this, i] { sync_loop(i); });
}

void PeerSync::stop() {
  stopping_ = true;
  for (std::size_t i = 0; i < peers_.size(); ++i) cancel_[i] = true;
  notify_cancelled();
  changed_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  if (exchange_thread_.joinable()) exchange_thread_.join();
}

bool PeerSync::halted() {
  std::lock_guard lock(mutex_);
  return equivocation_.has_value();
}

int PeerSync::connections() {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  int n = 0;
  for (const Peer& p : peers_) {
    if (p.holding || (p.last_ok != Clock::time_point{} && now - p.last_ok < kConnectedWithin)) ++n;
  }
  return n;
}

std::string PeerSync::blocks_answer(std::int64_t from) {
  // Every peer waiting for the next block is answered with the same text when it comes: it is
  // read once. (Committed blocks never change, so one height of the head means one answer.)
  const std::int64_t height = chain_.head().height;
  {
    std::lock_guard lock(answer_mutex_);
    if (answer_.from == from && answer_.head == height) return answer_.text;
  }
  std::string body = "[";
  for (const std::string& text : chain_.blocks_from(from, kMaxBlocksPerReply, kMaxReplyBytes)) {
    if (body.size() > 1) body += ",";
    body += text;
  }
  body += "]";
  std::lock_guard lock(answer_mutex_);
  answer_ = {from, height, body};
  return body;
}

std::string PeerSync::hello(const std::optional<block::Challenge>& challenge) {
  const ChainHead head = chain_.head();
  const crypto::KeyPair* key = options_.block_key;
  Json out = {{"network", std::string(network_name(chain_.network()))},
              {"genesis", to_hex(chain_.genesis_hash())},
              {"height", head.height},
              {"head", head.hash},
              {"keeper", key ? Json(to_hex(key->public_key())) : Json()}};
  if (key && challenge) {
    out["keeper_proof"] =
        to_hex(block::prove_keeper(*key, *challenge, chain_.network(), chain_.genesis_hash()));
  }
  std::lock_guard lock(mutex_);
  if (head.height > 0 && checkpoint_.first != head.hash) {
    const auto texts = chain_.blocks_from(head.height, 1, block::kMaxBlockBytes);
    if (!texts.empty())
      checkpoint_ = {head.hash, block::checkpoint_json(block::from_json(texts[0]))};
  }
  out["checkpoint"] =
      checkpoint_.first == head.hash && head.height > 0 ? Json::parse(checkpoint_.second) : Json();
  out["equivocation"] = equivocation_ ? Json::parse(*equivocation_) : Json();
  return out.dump();
}

bool PeerSync::proven_keeper(const Hello& hello, const block::Challenge& challenge) {
  return hello.keeper && hello.keeper_proof && chain_.genesis().is_keeper(*hello.keeper) &&
         block::keeper_proof_valid(*hello.keeper, *hello.keeper_proof, challenge, chain_.network(),
                                   chain_.genesis_hash());
}

bool PeerSync::is_equivocation(const block::Block& a, const block::Block& b) {
  const genesis::Genesis& g = chain_.genesis();
  return a.height == b.height && a.hash() != b.hash() && g.is_keeper(a.keeper) &&
         g.is_keeper(b.keeper) && block::signature_valid(a, g.network, chain_.genesis_hash()) &&
         block::signature_valid(b, g.network, chain_.genesis_hash());
}

void PeerSync::halt(const std::string& first, const std::string& second, const std::string& why) {
  const std::string proof =
      Json({{"first", Json::parse(first)}, {"second", Json::parse(second)}}).dump();
  {
    std::lock_guard lock(mutex_);
    if (equivocation_) return;
    equivocation_ = proof;
  }
  std::ofstream(options_.data_dir / "equivocation.json") << proof;
  log::err("EQUIVOCATION: " + why +
           ". This node stops following the chain here and keeps the proof in " +
           (options_.data_dir / "equivocation.json").string() +
           "; the keepers' operators must settle which block stands.");
  changed_.notify_all();
}

PeerSync::Outcome PeerSync::accept_block(std::string_view text) {
  block::Block b;
  try {
    b = block::from_json(text);
  } catch (const std::exception& e) {
    return Outcome{false, false, false, e.what()};
  }
  return accept_block(b, text, false);
}

PeerSync::Outcome PeerSync::accept_block(const block::Block& b, std::string_view text,
                                         bool assume_valid_work) {
  return accept(b, text, assume_valid_work, false);
}

PeerSync::Outcome PeerSync::accept(const block::Block& b, std::string_view text,
                                   bool assume_valid_work, bool signature_checked) {
  // Peers are synced from at once: one block is checked against the head and applied at a time.
  std::lock_guard applying(apply_mutex_);
  Outcome out;
  const genesis::Genesis& g = chain_.genesis();
  if (!g.is_keeper(b.keeper) ||
      (!signature_checked && !block::signature_valid(b, g.network, chain_.genesis_hash()))) {
    out.ban = true;
    out.reason = "block " + std::to_string(b.height) + " is not signed by a keeper";
    return out;
  }
  const ChainHead head = chain_.head();
  if (b.height <= head.height) {
    const auto ours = chain_.blocks_from(b.height, 1, block::kMaxBlockBytes);
    if (!ours.empty()) {
      const block::Block mine = block::from_json(ours.front());
      if (is_equivocation(mine, b)) {
        halt(ours.front(), std::string(text),
             "keeper " + to_hex(b.keeper) + " signed two blocks at height " +
                 std::to_string(b.height) + " (" + to_hex(mine.hash()) + " and " +
                 to_hex(b.hash()) + ")");
      }
    }
    out.reason = "block " + std::to_string(b.height) + " is already here";
    return out;
  }
  if (b.height > head.height + 1) {
    out.reason =
        "block " + std::to_string(b.height) + " leaves a gap after " + std::to_string(head.height);
    return out;
  }
  if (b.time_ms > chain_.now_ms() + block::kMaxAheadMs) {
    out.wait = true;
    out.reason =
        "block " + std::to_string(b.height) + " is more than 10 minutes ahead of this clock";
    return out;
  }
  try {
    chain_.apply_block(b, false, assume_valid_work);
  } catch (const Refused& e) {
    out.ban = crypto_refusal(e.kind());
    out.reason = "block " + std::to_string(b.height) + " refused: " + e.what();
    return out;
  }
  out.applied = true;
  {
    std::lock_guard lock(mutex_);
    progress_at_ = Clock::now();
  }
  hooks_.applied();
  return out;
}

SyncStatus PeerSync::sync_status() {
  SyncStatus out;
  out.height = chain_.head().height;
  std::lock_guard lock(mutex_);
  out.signed_height = signed_height_;
  // A keeper orders the chain itself; it is the step others keep.
  // Before any block is signed (a world just begun) there is no header to count; a peer saying it
  // has nothing beyond this node's head then stands for being in step. A height a peer states
  // above it never does.
  const bool in_step = signed_height_ ? out.height >= *signed_height_ : peer_not_ahead_;
  if (!options_.sync_from_peers || in_step) {
    out.state = SyncStatus::State::kInStep;
  } else if (Clock::now() - progress_at_ > kStalledAfter) {
    out.state = SyncStatus::State::kStalled;
  }
  return out;
}

std::int64_t PeerSync::vouched_height(const Hello& hello, const Peer& peer) {
  return options_.assume_valid ? signed_checkpoint_height(hello, peer) : 0;
}

std::int64_t PeerSync::signed_checkpoint_height(const Hello& hello, const Peer& peer) {
  if (!hello.checkpoint) return 0;
  const genesis::Genesis& g = chain_.genesis();
  block::Block cp;
  try {
    cp = block::checkpoint_from_json(*hello.checkpoint);
  } catch (const std::exception&) {
    return 0;
  }
  if (!g.is_keeper(cp.keeper) || !block::signature_valid(cp, g.network, chain_.genesis_hash())) {
    std::lock_guard lock(mutex_);
    if (unsigned_checkpoint_warned_.insert(peer.endpoint.text()).second) {
      bans_.log("peer " + peer.endpoint.text() +
                " offers a checkpoint not signed by a keeper; every proof of work is checked");
    }
    return 0;
  }
  return cp.height;
}

PeerSync::Next PeerSync::sync_with(std::size_t index, Peer& peer, PeerLink& link) {
  const auto round_ends = Clock::now() + kRoundDeadline;
  const auto get = [&](const std::string& path, std::size_t max_bytes) {
    const Fetched res =
        link.fetch({.host = peer.endpoint.host,
                    .port = peer.endpoint.port,
                    .method = "GET",
                    .path = path,
                    .headers = {{kGenesisHeader, to_hex(chain_.genesis_hash())}},
                    .body = {},
                    .deadline = std::min(round_ends, Clock::now() + kRequestDeadline),
                    .max_bytes = max_bytes,
                    .cancel = &cancel_[index],
                    .source = {}});
    if (res.status == 0 && res.error.find("bound") != std::string::npos) {
      bans_.log("peer " + peer.endpoint.text() + " sent " + res.error);
    }
    return res;
  };
  block::Challenge challenge;
  crypto::random_bytes(challenge);
  const std::string listen =
      options_.listen_port != 0 ? "&listen=" + std::to_string(options_.listen_port) : "";
  const Fetched res = get("/peer/v1/hello?challenge=" + to_hex(challenge) + listen, kMaxHelloBytes);
  if (res.status != 200) {
    ++peer.unanswered;
    return Next::kRound;
  }
  const std::optional<Hello> hello = read_hello(res.body);
  if (!hello || hello->genesis != to_hex(chain_.genesis_hash()) ||
      hello->network != network_name(chain_.network())) {
    if (!peer.other_genesis) {
      bans_.log("peer " + peer.endpoint.text() + " follows another genesis; it is not synced from");
    }
    peer.other_genesis = true;
    return Next::kRound;
  }
  peer.other_genesis = false;
  peer.unanswered = 0;
  peer.last_ok = Clock::now();
  peer.height = std::max(peer.height, hello->height);
  if (peer.learned) book_.answered(peer.endpoint.text());
  if (book_.size() < 2 * kOutboundPeers &&
      (peer.listed_at == Clock::time_point{} || Clock::now() - peer.listed_at >= kAskPeersEvery))
    ask_peers(peer, link);
  peer.keeper = proven_keeper(*hello, challenge);
  if (hello->equivocation && !halted()) {
    try {
      const auto& [first, second] = *hello->equivocation;
      const block::Block a = block::from_json(first);
      const block::Block b = block::from_json(second);
      if (is_equivocation(a, b)) {
        halt(first, second,
             "peer " + peer.endpoint.text() + " relayed a proof that keeper " + to_hex(a.keeper) +
                 " signed two blocks at height " + std::to_string(a.height));
      }
    } catch (const std::exception&) {
      // Not a proof: nothing to act on.
    }
  }
  if (halted()) return Next::kRound;
  const std::int64_t their_height = hello->height;
  const std::int64_t vouched = vouched_height(*hello, peer);
  if (their_height <= chain_.head().height) {
    std::lock_guard lock(mutex_);
    peer_not_ahead_ = true;
  }
  if (const std::int64_t signed_height = signed_checkpoint_height(*hello, peer); signed_height > 0)
    heard_signed(signed_height);
  // Blocks up to a keeper's signed checkpoint: that keeper checked their work before signing.
  const auto deep = [&](const block::Block& b) { return b.height <= vouched; };

  // A batch is asked for, parsed, and its signatures and proofs of work checked on every core,
  // while the batch before it is applied, so that the serial apply overlaps the peer's answer
  // and the parallel checks.
  struct Batch {
    std::vector<std::string> texts;
    std::vector<block::Block> blocks;
    // The blocks of heights (signed_after, signed_to] follow this node's head under a keeper
    // signature checked here.
    std::int64_t signed_after = 0;
    std::int64_t signed_to = 0;
  };
  // `ours` is the height the batch follows, `ours_hash` that block's hash (zero for none). The
  // future holds nothing when the peer gave no blocks, and throws for a malformed block. Its
  // destructor waits for it, so the link is never in use by two at once.
  const auto fetch = [&, vouched](std::int64_t from, std::int64_t ours, const Hash32& ours_hash) {
    return std::async(
        std::launch::async, [&, vouched, from, ours, ours_hash]() -> std::optional<Batch> {
          const Fetched reply =
              get("/peer/v1/blocks?from=" + std::to_string(from), kMaxBlocksAnswerBytes);
          if (reply.status != 200) return std::nullopt;
          std::optional<std::vector<std::string>> list = read_blocks(reply.body);
          if (!list) {
            bans_.log("peer " + peer.endpoint.text() + " sent a blocks answer of " +
                      std::to_string(reply.body.size()) + " bytes that is not a list of at most " +
                      std::to_string(kMaxBlocksPerReply) + " blocks");
            return std::nullopt;
          }
          if (list->empty()) return std::nullopt;
          Batch out;
          out.texts = std::move(*list);
          for (const std::string& text : out.texts) out.blocks.push_back(block::from_json(text));
          // Headers, links and keeper signatures first: the items' signatures and proofs of work
          // are checked ahead only in the blocks that follow on from this node's head under a
          // keeper's signature, so a block that a keeper did not sign costs its parse and no more.
          const genesis::Genesis& g = chain_.genesis();
          std::vector<block::Block> fresh;
          Hash32 prev = ours_hash;
          std::int64_t height = ours;
          for (const block::Block& b : out.blocks) {
            if (b.height <= ours) continue;
            if (b.height != height + 1 || (height > 0 && b.prev != prev) ||
                !g.is_keeper(b.keeper) ||
                !block::signature_valid(b, g.network, chain_.genesis_hash()))
              break;
            fresh.push_back(b);
            prev = b.hash();
            height = b.height;
          }
          out.signed_after = ours;
          out.signed_to = height;
          chain_.prefetch_checks(fresh, vouched);
          return out;
        });
  };

  const ChainHead head = chain_.head();
  const std::int64_t ours = head.height;
  if (ours < 0) return Next::kRound;
  // A peer behind this node is waited on for the block after ours, as one in step.
  if (their_height < ours) return Next::kAgain;
  const auto in_step = [&] {
    return chain_.head().height >= their_height ? Next::kAgain : Next::kRound;
  };
  Hash32 head_hash{};
  if (!head.hash.empty()) head_hash = fixed_from_hex<32>(head.hash).value_or(Hash32{});
  // One block of overlap: a different block at our own height is a proof of equivocation.
  // More than a batch behind: catching up, not following.
  std::optional<HeldCommits> held;
  if (their_height - ours > kMaxBlocksPerReply) held.emplace(chain_, kHeldCommitsFor);
  std::future<std::optional<Batch>> batch = fetch(std::max<std::int64_t>(1, ours), ours, head_hash);
  bool rounds_out = false;  // the round's batches ended with the peer still ahead
  for (int round = 0; round < kBatchesPerRound && batch.valid() && !stopping_; ++round) {
    std::optional<Batch> got;
    try {
      got = batch.get();
    } catch (const std::exception& e) {
      bans_.log("peer " + peer.endpoint.text() + " sent a malformed block: " + e.what());
      return Next::kRound;
    }
    if (!got) break;
    const std::vector<block::Block>& blocks = got->blocks;
    const std::int64_t last = blocks.back().height;
    peer.height = std::max(peer.height, last);
    if (last > ours) peer.gave_at = Clock::now();
    std::future<std::optional<Batch>> next;
    if (last < their_height) {
      if (round + 1 < kBatchesPerRound)
        next = fetch(last + 1, last, blocks.back().hash());
      else
        rounds_out = true;
    }
    bool progressed = false;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const bool signature_checked =
          blocks[i].height > got->signed_after && blocks[i].height <= got->signed_to;
      const Outcome o = accept(blocks[i], got->texts[i], deep(blocks[i]), signature_checked);
      if (o.ban) {
        bans_.log("peer " + peer.endpoint.text() + " sent an invalid block: " + o.reason);
        peer.banned_until = Clock::now() + kBanTime;
        return Next::kRound;
      }
      if (o.wait) {
        std::unique_lock lock(mutex_);
        const bool fresh = ahead_warned_ != o.reason;
        ahead_warned_ = o.reason;
        lock.unlock();
        if (fresh) log::err("waiting: " + o.reason);
        return Next::kRound;
      }
      if (o.applied) progressed = true;
      if (held) held->commit_if_due();
      if (halted()) return Next::kRound;
    }
    if (progressed) bans_.value(peer.endpoint.host);
    if (!progressed || chain_.head().height >= their_height) return in_step();
    batch = std::move(next);
  }
  if (rounds_out && !stopping_) return Next::kRoundNow;
  return in_step();
}

PeerSync::Next PeerSync::wait_for_blocks(std::size_t index, Peer& peer, PeerLink& link) {
  const std::int64_t from = chain_.head().height + 1;
  const auto asked = Clock::now();
  {
    std::lock_guard lock(mutex_);
    peers_[index].holding = true;
  }
  const Fetched reply =
      link.fetch({.host = peer.endpoint.host,
                  .port = peer.endpoint.port,
                  .method = "GET",
                  .path = "/peer/v1/blocks?from=" + std::to_string(from) +
                          "&wait=" + std::to_string(kHoldAsked.count()),
                  .headers = {{kGenesisHeader, to_hex(chain_.genesis_hash())}},
                  .body = {},
                  // Held up to the wait asked for, then the answer is as any other.
                  .deadline = asked + kHoldAsked + kRequestDeadline,
                  .max_bytes = kMaxBlocksAnswerBytes,
                  .cancel = &cancel_[index],
                  .source = {}});
  {
    std::lock_guard lock(mutex_);
    peers_[index].holding = false;
  }
  if (reply.status != 200) {
    if (reply.status == 0 && reply.error.find("bound") != std::string::npos) {
      bans_.log("peer " + peer.endpoint.text() + " sent " + reply.error);
    }
    return Next::kRound;
  }
  const std::optional<std::vector<std::string>> texts = read_blocks(reply.body);
  if (!texts) return Next::kRound;
  peer.last_ok = Clock::now();
  if (texts->empty()) return Clock::now() - asked < kHeldAtLeast ? Next::kPause : Next::kAgain;
  bool progressed = false;
  for (const std::string& text : *texts) {
    block::Block b;
    try {
      b = block::from_json(text);
    } catch (const std::exception& e) {
      bans_.log("peer " + peer.endpoint.text() + " sent a malformed block: " + e.what());
      return Next::kRound;
    }
    if (b.height >= from) {
      peer.gave_at = Clock::now();
      peer.height = std::max(peer.height, b.height);
    }
    const Outcome o = accept_block(b, text, false);
    if (o.ban) {
      bans_.log("peer " + peer.endpoint.text() + " sent an invalid block: " + o.reason);
      peer.banned_until = Clock::now() + kBanTime;
      return Next::kRound;
    }
    // A block that does not follow ours (another fork, or a clock far ahead) is looked at again in
    // a whole round, with one block of overlap.
    // Nothing new in it (another peer was first, or a peer answers with old blocks at once): a
    // pause and a whole round, so that no peer can keep this loop spinning.
    if (!o.applied) {
      if (progressed) break;
      return Next::kRound;
    }
    progressed = true;
    if (halted()) return Next::kRound;
  }
  if (progressed) bans_.value(peer.endpoint.host);
  return Next::kAgain;
}

// Each peer is asked on its own thread, so that one that answers slowly (or never) holds back
// only itself. A node in step asks for the block after its head and the peer holds the request
// until that block exists: no polling, and a new block arrives as soon as the peer has it. A
// learned peer's thread takes another from the book when its peer stops answering or falls
// behind; a --connect peer's rests while learned peers serve a node that serves no peers itself.
void PeerSync::sync_loop(std::size_t index) {
  std::optional<PeerLink> link;
  std::string linked;
  Next next = Next::kRound;
  auto round_due = Clock::now();
  auto resting_round_due = Clock::now();
  while (!stopping_) {
    // Cleared before stopping_ is read, as stop() sets it after: a stop is never missed.
    cancel_[index] = false;
    if (stopping_) break;
    Peer peer;
    bool rest = false;
    {
      std::lock_guard lock(mutex_);
      peer = peers_[index];
      // A --connect peer that holds no more requests (a keeper holding its most) is let be by a
      // serving node too while learned peers serve it, rather than asked four times a second.
      // Still, it gets a whole round once an idle beat: serving peers that all rest so would
      // otherwise keep one another in step at a height the keepers have long left.
      const bool polled_rest = peer.polled && learned_in_step() >= kLearnedToRest;
      rest = resting_ || (polled_rest && Clock::now() < resting_round_due);
      if (!resting_ && polled_rest && !rest) resting_round_due = Clock::now() + options_.idle_beat;
    }
    if (peer.learned && peer.endpoint.host.empty()) {
      if (!take_learned(index)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kVacantRetry);
        continue;
      }
      std::lock_guard lock(mutex_);
      peer = peers_[index];
      next = Next::kRound;
    } else if (!peer.learned && rest) {
      next = Next::kRound;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kExchangeTurn);
      continue;
    }
    if (!link || linked != peer.endpoint.text()) {
      link.emplace(peer.endpoint.host, peer.endpoint.port, options_.dial_from);
      linked = peer.endpoint.text();
    }
    if (Clock::now() >= peer.banned_until) {
      try {
        if (next == Next::kRound || next == Next::kRoundNow || Clock::now() >= round_due) {
          next = sync_with(index, peer, *link);
          round_due = Clock::now() + kHelloInterval;
        } else {
          next = wait_for_blocks(index, peer, *link);
        }
      } catch (const std::exception& e) {
        bans_.log("sync with " + peer.endpoint.text() + " failed: " + e.what());
        next = Next::kRound;
      }
      peer.polled = next == Next::kPause;
      if (next == Next::kPause)
        round_due = std::min(round_due, Clock::now() + kPolledRoundInterval);
      std::lock_guard lock(mutex_);
      peer.holding = false;
      peers_[index] = peer;
    } else {
      next = Next::kRound;
    }
    if (to_replace(peer)) {
      bans_.log("peer " + peer.endpoint.text() +
                " stopped answering or fell behind the keepers' newest header; another is asked");
      book_.failed(peer.endpoint.text());
      std::lock_guard lock(mutex_);
      Peer vacant;
      vacant.learned = true;
      peers_[index] = vacant;
      continue;
    }
    if (next == Next::kAgain || next == Next::kRoundNow) continue;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, hooks_.eager() ? kEagerSyncInterval : kSyncInterval);
  }
}

bool PeerSync::take_learned(std::size_t index) {
  std::set<std::string> in_use;
  {
    std::lock_guard lock(mutex_);
    for (const Peer& p : peers_) {
      if (!p.endpoint.host.empty()) in_use.insert(p.endpoint.text());
    }
  }
  if (options_.listen_port != 0) {
    in_use.insert((options_.dial_from.empty() ? std::string("127.0.0.1") : options_.dial_from) +
                  ":" + std::to_string(options_.listen_port));
  }
  for (;;) {
    const std::optional<std::string> address = book_.pick(in_use);
    if (!address) return false;
    const std::optional<Endpoint> e = parse_endpoint(*address);
    if (!e || bans_.banned(e->host)) {
      in_use.insert(*address);
      continue;
    }
    Peer p;
    p.endpoint = *e;
    p.learned = true;
    p.since = Clock::now();
    std::lock_guard lock(mutex_);
    peers_[index] = p;
    return true;
  }
}

bool PeerSync::to_replace(const Peer& peer) {
  if (!peer.learned || peer.endpoint.host.empty()) return false;
  const auto now = Clock::now();
  if (peer.other_genesis || now < peer.banned_until || peer.unanswered >= kMostUnanswered)
    return true;
  std::lock_guard lock(mutex_);
  if (!signed_height_ || chain_.head().height >= *signed_height_) return false;
  // Behind a keeper-signed header: a peer that holds less and has given nothing for a while.
  return peer.last_ok != Clock::time_point{} && peer.height < *signed_height_ &&
         now - std::max(peer.gave_at, peer.since) > kReplaceAfter;
}

void PeerSync::heard_signed(std::int64_t signed_height) {
  std::lock_guard lock(mutex_);
  if (signed_height_ && signed_height <= *signed_height_) return;
  const std::int64_t head = chain_.head().height;
  // Being further behind than thought is no lack of progress yet.
  if (head < signed_height && (!signed_height_ || head >= *signed_height_))
    progress_at_ = Clock::now();
  signed_height_ = signed_height;
  if (head >= signed_height) return;
  // Learned peers holding a request for a block that exists are asked again at once.
  for (std::size_t i = seeds_; i < peers_.size(); ++i) {
    if (peers_[i].holding) cancel_[i] = true;
  }
  notify_cancelled();
}

bool PeerSync::in_step_peer(const Peer& p, Clock::time_point now) {
  if (p.endpoint.host.empty()) return false;
  const bool answering =
      p.holding || (p.last_ok != Clock::time_point{} && now - p.last_ok < kConnectedWithin);
  // Not its height against this node's head: a block that came through another peer a moment
  // before this one sends it is no reason to turn to the --connect peers.
  return answering &&
         (!signed_height_ || p.height >= *signed_height_ || now - p.gave_at < kInStepGrace);
}

std::size_t PeerSync::learned_in_step() {
  const auto now = Clock::now();
  std::size_t n = 0;
  for (std::size_t i = seeds_; i < peers_.size(); ++i) n += in_step_peer(peers_[i], now);
  return n;
}

bool PeerSync::seeds_rest() {
  // A node that serves peers is what the keepers serve: it holds requests at them.
  if (options_.listen_port != 0 || seeds_ == 0) return false;
  // Behind for a moment while blocks come in (a peer's hello names the block on its way here) is
  // no reason to turn to the --connect peers; behind with no block for a while is.
  if (signed_height_ && chain_.head().height < *signed_height_ &&
      Clock::now() - progress_at_ > kInStepGrace)
    return false;
  return learned_in_step() >= kLearnedToRest;
}

void PeerSync::ask_peers(Peer& peer, PeerLink& link) {
  peer.listed_at = Clock::now();
  learn_listed(
      peer.endpoint.host,
      link.fetch(peers_request(peer.endpoint, to_hex(chain_.genesis_hash()), &stopping_, {})));
}

bool PeerSync::learn_listed(const std::string& source, const Fetched& res) {
  if (res.status != 200) return false;
  const std::optional<std::vector<std::string>> list = read_peers(res.body, chain_.network());
  if (!list) return false;
  bool learned = false;
  for (const std::string& address : *list) learned |= book_.learn(address, source);
  if (learned) changed_.notify_all();
  return learned;
}

void PeerSync::list_again() {
  std::optional<Endpoint> lister;
  {
    std::lock_guard lock(mutex_);
    if (book_.size() >= 2 * kOutboundPeers || Clock::now() < list_due_) return;
    // The peers that answered, in turn.
    for (std::size_t k = 0; k < peers_.size() && !lister; ++k) {
      const Peer& p = peers_[(list_turn_ + k) % peers_.size()];
      if (!p.endpoint.host.empty() && p.last_ok != Clock::time_point{}) {
        lister = p.endpoint;
        list_turn_ += k + 1;
      }
    }
    if (!lister) return;
  }
  const bool fresh = learn_listed(
      lister->host,
      fetch(peers_request(*lister, to_hex(chain_.genesis_hash()), &stopping_, options_.dial_from)));
  std::lock_guard lock(mutex_);
  // A world with few serving peers is not asked about them ever more often.
  list_every_ = fresh ? std::chrono::duration_cast<std::chrono::seconds>(kAskPeersEvery)
                      : std::min(list_every_ * 2,
                                 std::chrono::duration_cast<std::chrono::seconds>(kHelloInterval));
  list_due_ = Clock::now() + list_every_;
}

std::optional<Hello> PeerSync::hello_of(const Endpoint& peer, Clock::duration within) {
  const Fetched res = fetch({.host = peer.host,
                             .port = peer.port,
                             .method = "GET",
                             .path = "/peer/v1/hello",
                             .headers = {{kGenesisHeader, to_hex(chain_.genesis_hash())}},
                             .body = {},
                             .deadline = Clock::now() + within,
                             .max_bytes = kMaxHelloBytes,
                             .cancel = &stopping_,
                             .source = options_.dial_from});
  std::optional<Hello> hello = res.status == 200 ? read_hello(res.body) : std::optional<Hello>{};
  if (!hello || hello->genesis != to_hex(chain_.genesis_hash()) ||
      hello->network != network_name(chain_.network()))
    return std::nullopt;
  return hello;
}

void PeerSync::look_outside() {
  std::optional<Endpoint> target;
  std::set<std::string> in_use;
  {
    std::lock_guard lock(mutex_);
    looked_at_ = Clock::now();
    // A node that lets its --connect peers be looks at them in turn; one that holds requests
    // there looks at a serving peer it does not use.
    if (resting_ && seeds_ > 0) target = peers_[look_turn_++ % seeds_].endpoint;
    for (const Peer& p : peers_) {
      if (!p.endpoint.host.empty()) in_use.insert(p.endpoint.text());
    }
  }
  const bool from_book = !target;
  if (from_book) {
    const std::optional<std::string> address = book_.pick(in_use);
    if (address) target = parse_endpoint(*address);
  }
  if (!target) return;
  const std::optional<Hello> hello = hello_of(*target, kRequestDeadline);
  if (!hello) {
    if (from_book) book_.failed(target->text());
    return;
  }
  if (from_book) book_.answered(target->text());
  Peer seen;
  seen.endpoint = *target;
  if (const std::int64_t h = signed_checkpoint_height(*hello, seen); h > 0) heard_signed(h);
}

void PeerSync::exchange_loop() {
  while (!stopping_) {
    // Addresses that named themselves: one hello each before they are handed out.
    for (int i = 0; i < kChecksPerTurn && !stopping_; ++i) {
      const std::optional<std::string> address = announces_.next();
      if (!address) break;
      const std::optional<Endpoint> e = parse_endpoint(*address);
      if (!e) continue;
      if (hello_of(*e, kCheckDeadline)) book_.answered(*address);
    }
    if (options_.sync_from_peers) {
      bool look = false;
      {
        std::lock_guard lock(mutex_);
        const bool rest = seeds_rest();
        if (rest && !resting_) {
          // Requests held at them now are let go.
          for (std::size_t i = 0; i < seeds_; ++i) cancel_[i] = true;
          notify_cancelled();
        }
        resting_ = rest;
        const auto now = Clock::now();
        look = now - progress_at_ >= options_.idle_beat && now - looked_at_ >= options_.idle_beat;
      }
      if (look) look_outside();
      list_again();
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kExchangeTurn, [this] { return stopping_.load(); });
  }
}

void PeerSync::announced(const std::string& address, std::uint16_t port) {
  if (options_.listen_port != 0 && dialable(address, chain_.network()))
    announces_.offer(address + ":" + std::to_string(port));
}

std::string PeerSync::peers_answer(const std::string& address) {
  return peers_json(book_.shared(address));
}

void PeerSync::wake() {
  changed_.notify_all();
}

RelayTargets PeerSync::relay_targets() {
  RelayTargets out;
  std::lock_guard lock(mutex_);
  for (const Peer& p : peers_) {
    if (p.endpoint.host.empty() || p.other_genesis || Clock::now() < p.banned_until) continue;
    (p.keeper ? out.keepers : out.others).push_back(p.endpoint);
  }
  return out;
}

}  // namespace nl::peer
