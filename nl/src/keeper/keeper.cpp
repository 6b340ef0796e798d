#include "keeper/keeper.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "keeper/block_draft.hpp"
#include "keeper/catch_up.hpp"
#include "net/peer_fetch.hpp"
#include "util/log.hpp"
#include "util/refusal.hpp"

namespace nl {

namespace {

// A round runs at each change etcd reports under the prefix (new items, blocks, a lead given
// up), and at least this often (lease keep-alive, approvals falling due, a watch being remade).
constexpr auto kIdleRound = std::chrono::milliseconds(250);
// Changes closer together than this share a round, so that items arriving together share a
// block.
constexpr auto kMinRoundGap = std::chrono::milliseconds(5);
// A quiet watch stream is remade this often (so that stopping never waits on it for long).
constexpr auto kWatchIdle = std::chrono::milliseconds(1000);
// An alarm check is one etcd request; an alarm stays in the log at least this often.
constexpr auto kAlarmCheckEvery = std::chrono::seconds(2);
constexpr auto kAlarmRepeatEvery = std::chrono::minutes(1);
// A catch-up from peers gives the loop back this often (for its alarms and its log), and goes on
// in the next round.
constexpr auto kCatchUpSlice = std::chrono::seconds(10);
// The leader prunes at every height that is a multiple of this fraction of the margin.
constexpr std::int64_t kPrunesPerMargin = 10;
// Every etcd call but the keep-alive (which has its own, shorter timeout).
constexpr auto kEtcdTimeout = std::chrono::milliseconds(2000);
constexpr std::size_t kMaxPendingRead = 200;
// An admission's read and write, made again when the queue changed in between (the author's
// other actions arriving at once, or the queue near its bound).
constexpr int kAdmitAttempts = 4;
// How long an admission waits for this keeper to mirror the head read with the queue, and how
// often it looks.
constexpr auto kMirrorWait = std::chrono::seconds(2);
constexpr auto kMirrorPoll = std::chrono::milliseconds(5);
// A flood of claims is reported at most this often.
constexpr auto kEvictionLogEvery = std::chrono::seconds(10);

std::string head_value(std::int64_t height, const std::string& hash) {
  return std::to_string(height) + ":" + hash;
}

struct EtcdHead {
  std::int64_t height = 0;
  std::string hash;
};

std::optional<EtcdHead> parse_head(const std::string& value) {
  const auto colon = value.find(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    return EtcdHead{std::stoll(value.substr(0, colon)), value.substr(colon + 1)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string author_of(const block::Item& item) {
  if (const auto* a = std::get_if<verify::ActionSubmission>(&item)) return to_hex(a->author);
  return to_hex(std::get<verify::ClaimSubmission>(item).claimant);
}

}  // namespace

std::string world_prefix(Network network, const Hash32& genesis_hash) {
  return "/nautiline-skarrow/" + std::string(network_name(network)) + "/" + to_hex(genesis_hash) +
         "/";
}

std::string KeeperKeys::block(std::int64_t height) const {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%012lld", static_cast<long long>(height));
  return prefix + "block/" + digits;
}

PruneLine prune_line(std::vector<std::int64_t> mirrored, std::size_t keepers, std::int64_t head,
                     std::int64_t keep) {
  const std::size_t majority = keepers / 2 + 1;
  std::sort(mirrored.begin(), mirrored.end(), std::greater<>());
  // The height that at least a majority of keepers holds; none before a majority has reported.
  const std::int64_t held_by_majority =
      mirrored.size() >= majority ? std::min(head, mirrored[majority - 1]) : 0;
  const std::int64_t by_majority = held_by_majority - keep;
  const std::int64_t bound = head - 2 * keep;
  PruneLine line{std::max<std::int64_t>(0, std::max(by_majority, bound)), bound > by_majority};
  if (line.below <= 1) line = {};
  return line;
}

bool append_block(etcd::Client& etcd, const KeeperKeys& keys, const std::string& keeper_hex,
                  const block::Block& b, const std::string& text,
                  const std::vector<std::string>& taken) {
  std::vector<etcd::Compare> compares;
  if (b.height == 1) {
    compares.push_back({etcd::Compare::Target::kCreateRevision, keys.head(), "", 0});
  } else {
    compares.push_back(
        {etcd::Compare::Target::kValue, keys.head(), head_value(b.height - 1, to_hex(b.prev)), 0});
  }
  // Only the keeper that holds the lead writes; the head comparison alone keeps heights single.
  compares.push_back({etcd::Compare::Target::kValue, keys.leader(), keeper_hex, 0});
  std::vector<etcd::Op> ops = {
      {etcd::Op::Kind::kPut, keys.block(b.height), text, 0},
      {etcd::Op::Kind::kPut, keys.head(), head_value(b.height, to_hex(b.hash())), 0},
      {etcd::Op::Kind::kPut, keys.mirrored() + keeper_hex, std::to_string(b.height), 0}};
  for (const std::string& key : taken) ops.push_back({etcd::Op::Kind::kDelete, key, "", 0});
  return etcd.txn(compares, ops);
}

Keeper::Keeper(ChainService& chain, Options options)
    : chain_(chain),
      options_(std::move(options)),
      etcd_(options_.etcd_endpoints, kEtcdTimeout, options_.etcd_tls, options_.etcd_login),
      watcher_(options_.etcd_endpoints, kEtcdTimeout, options_.etcd_tls, options_.etcd_login),
      renewer_(options_.etcd_endpoints, kKeepAliveTimeout, options_.etcd_tls, options_.etcd_login),
      clocks_(to_hex(options_.block_key->public_key())) {
  keys_.prefix = world_prefix(chain.network(), chain.genesis_hash());
  me_ = to_hex(options_.block_key->public_key());
}

Keeper::~Keeper() {
  stop();
}

void Keeper::die(const std::string& why) {
  options_.fatal(why);
  throw std::runtime_error(why);  // when the owner chose not to stop the process
}

void Keeper::start() {
  thread_ = std::thread([this] { loop(); });
  watch_thread_ = std::thread([this] { watch_loop(); });
  lease_thread_ = std::thread([this] { lease_loop(); });
}

void Keeper::stop() {
  {
    std::lock_guard lock(wake_mutex_);
    stopping_ = true;
  }
  peer::notify_cancelled();
  lease_cv_.notify_all();
  watcher_.stop_watch();
  wake();
  if (watch_thread_.joinable()) watch_thread_.join();
  if (thread_.joinable()) thread_.join();
  if (lease_thread_.joinable()) lease_thread_.join();
}

void Keeper::wake() {
  {
    std::lock_guard lock(wake_mutex_);
    woken_ = true;
  }
  woken_cv_.notify_all();
}

void Keeper::watch_loop() {
  std::int64_t from = 0;
  while (!stopping_) {
    try {
      const etcd::Client::WatchEnd end = watcher_.watch(
          keys_.prefix, etcd::prefix_end(keys_.prefix), from,
          [this](std::int64_t) {
            wake();
            return !stopping_;
          },
          kWatchIdle);
      // After a compaction the changes in between are gone: the next round reads etcd afresh.
      if (end.compacted) wake();
      from = end.resume;
    } catch (const etcd::Unavailable&) {
      // The loop's own reads report etcd's absence; its rounds go on without the watch.
      std::unique_lock lock(wake_mutex_);
      woken_cv_.wait_for(lock, kIdleRound, [this] { return stopping_.load(); });
    }
  }
}

void Keeper::lease_loop() {
  while (!stopping_) {
    const std::int64_t lease = lease_;
    if (lease != 0) {
      bool alive = true;
      try {
        alive = renewer_.keep_alive(lease);
      } catch (const etcd::Unavailable&) {
        // Tried again at the next beat; the lease outlives a few failed renewals.
      }
      if (!alive) {
        std::int64_t expected = lease;
        if (lease_.compare_exchange_strong(expected, 0) && leading_.exchange(false)) {
          log::err("keeper " + me_ + " lost the lead (its lease lapsed)");
        }
        wake();
      }
    }
    std::unique_lock lock(wake_mutex_);
    lease_cv_.wait_for(lock, kKeepAliveEvery, [this] { return stopping_.load(); });
  }
}

void Keeper::add_pending(const block::Item& item, const std::string& id) {
  const std::string author = author_of(item);
  const bool claim = std::holds_alternative<verify::ClaimSubmission>(item);
  const std::string mine = claim ? keys_.claims_of(author) : keys_.pending_of(author);
  const std::string text = block::item_json(item);
  // A refusal of this author's item alone reaches the submitter with its reason.
  const auto over = [&](const std::string& why) {
    return Refused(Refusal::kNotInChain, (claim ? "claimant " : "author ") + author + " " + why);
  };
  try {
    if (claim) {
      const etcd::Range queued = etcd_.range(mine, etcd::prefix_end(mine), 0);
      if (queued.count >= kMaxPendingPerAuthor) {
        throw over("already has " + std::to_string(kMaxPendingPerAuthor) +
                   " items waiting for a block");
      }
      add_claim(text, mine + id);
      return;
    }
    admit_action(item, author, mine + id, text, over);
  } catch (const etcd::Unavailable& e) {
    throw std::runtime_error(std::string("etcd cannot be reached: ") + e.what());
  }
}

void Keeper::admit_action(const block::Item& item, const std::string& author,
                          const std::string& key, const std::string& text,
                          const std::function<Refused(const std::string&)>& over) {
  const auto& a = std::get<verify::ActionSubmission>(item);
  const std::string mine = keys_.pending_of(author);
  const std::string all = keys_.pending();
  // The first read is the answering member's own, without a round trip to etcd's leader; the
  // write then holds only while that read is still true, and a read found stale or refusing is
  // made again linearizably, so that nothing is refused on the strength of a lagging member.
  for (int attempt = 0; attempt < kAdmitAttempts; ++attempt) {
    const bool linearizable = attempt > 0;  // the reading that may refuse
    const std::vector<etcd::Range> read = etcd_.read(
        {{mine, etcd::prefix_end(mine)},
         {all, etcd::prefix_end(all), 0, false, true},
         {keys_.head()}},
        linearizable ? etcd::Consistency::kLinearizable : etcd::Consistency::kSerializable);
    const etcd::Range& queued = read[0];
    const std::int64_t total = read[1].count;
    // The day's share counts the author's items in this keeper's chain and in the queue: each
    // item is in one or the other only when the chain ends at the head read with the queue.
    const std::optional<EtcdHead> head = read[2].kvs.empty()
                                             ? std::optional<EtcdHead>(EtcdHead{})
                                             : parse_head(read[2].kvs.front().value);
    if (!head || !mirrored_up_to(head->height)) continue;
    // Taken into a block already, since another keeper queued it.
    if (chain_.holds(item)) return;
    // What the author has waiting: copies of items a block took already count for nothing (a
    // keeper that read the queue before one was queued and wrote after its block queues it
    // again; the next round sets it aside).
    std::int64_t waiting = 0;
    std::int64_t bytes = static_cast<std::int64_t>(text.size());
    for (const etcd::KeyValue& kv : queued.kvs) {
      // Queued already, by another keeper (a player relays to more than one) or an earlier try.
      if (kv.key == key) return;
      if (holds_queued(kv.value)) continue;
      ++waiting;
      // An item no block could hold is set aside by the next round, not ordered: its bytes
      // count for nothing.
      if (kv.value.size() <= block::kMaxItemBytes)
        bytes += static_cast<std::int64_t>(kv.value.size());
    }
    if (waiting >= kMaxPendingPerAuthor) {
      if (!linearizable) continue;
      throw over("already has " + std::to_string(kMaxPendingPerAuthor) +
                 " items waiting for a block");
    }
    if (bytes > kMaxPendingBytesPerAuthor) {
      if (!linearizable) continue;
      throw over("would have " + std::to_string(bytes) +
                 " bytes waiting for a block; an author may have at most " +
                 std::to_string(kMaxPendingBytesPerAuthor) + " bytes waiting");
    }
    const AuthorShare day = chain_.author_share(author, chain_.now_ms() - kAuthorDayMs);
    if (chain_.head().height != head->height) continue;  // a block came meanwhile
    const std::int64_t items = day.items + waiting + 1;
    const std::int64_t day_bytes = day.bytes + bytes +
                                   static_cast<std::int64_t>(a.title.size() + a.body.size()) -
                                   static_cast<std::int64_t>(text.size());
    if (items > kMaxAuthorItemsPerDay || day_bytes > kMaxAuthorBytesPerDay) {
      if (!linearizable) continue;
      throw over("has reached the most an author may add in a day: " +
                 std::to_string(kMaxAuthorItemsPerDay) + " actions and " +
                 std::to_string(kMaxAuthorBytesPerDay) + " bytes of titles and bodies");
    }
    if (total >= kMaxPendingTotal) {
      if (!linearizable) continue;
      throw std::runtime_error("the keepers' queue is full");
    }
    // What was read holds at the write: no key of the author's queue was written after the
    // read's revision, and too few keys entered the whole queue after it to pass its bound. Each
    // write adds at most one key to the queue (an admission adds one; blocks and set-asides only
    // delete), so with every key of the queue written before revision + room, at most room - 1
    // came after the read. Far from the bound the room is wide, and admissions of other authors
    // do not spoil one another's.
    const std::int64_t room = kMaxPendingTotal - total;
    const std::vector<etcd::Compare> still_true = {
        etcd::Compare::mod_revision_below(mine, etcd::prefix_end(mine), queued.revision + 1),
        etcd::Compare::mod_revision_below(all, etcd::prefix_end(all), queued.revision + room)};
    if (etcd_.txn(still_true, {{etcd::Op::Kind::kPut, key, text, 0}})) return;
  }
  throw std::runtime_error("etcd's queue or this keeper's chain changed under each of " +
                           std::to_string(kAdmitAttempts) +
                           " tries to queue the action; it was not queued");
}

bool Keeper::holds_queued(const std::string& text) {
  try {
    return chain_.holds(block::item_from_json(text));
  } catch (const std::exception&) {
    return false;  // set aside by the next round; until then it counts
  }
}

bool Keeper::mirrored_up_to(std::int64_t height) {
  // The loop mirrors a block within a round of its write; a keeper that cannot (etcd cut off)
  // takes no admission.
  const auto until = std::chrono::steady_clock::now() + kMirrorWait;
  std::int64_t mirrored = chain_.head().height;
  while (mirrored < height && std::chrono::steady_clock::now() < until && !stopping_) {
    std::this_thread::sleep_for(kMirrorPoll);
    mirrored = chain_.head().height;
  }
  return mirrored == height;
}

void Keeper::add_claim(const std::string& text, const std::string& key) {
  const std::string all = keys_.claims();
  if (etcd_.range(all, etcd::prefix_end(all), 0, false, true).count >= kMaxPendingClaims) {
    // The place of a queued claim picked at random: the first after a random point of the
    // claimants' keys (fresh keys spread evenly over them), wrapping round to the first of all.
    std::array<std::uint8_t, 32> point{};
    crypto::random_bytes(point);
    const std::string from = all + to_hex(point);
    etcd::Range pick = etcd_.range(from, etcd::prefix_end(all), 1);
    if (pick.kvs.empty()) pick = etcd_.range(all, etcd::prefix_end(all), 1);
    if (!pick.kvs.empty()) {
      etcd_.remove(pick.kvs.front().key);
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      auto last = last_eviction_log_.load();
      const auto every =
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(kEvictionLogEvery)
              .count();
      if ((last == 0 || now - last >= every) &&
          last_eviction_log_.compare_exchange_strong(last, now)) {
        log::err("SPONSORSHIP CLAIM FLOOD: the keepers' queue holds " +
                 std::to_string(kMaxPendingClaims) +
                 " claims; each new claim takes the place of one picked at random");
      }
    }
  }
  etcd_.put(key, text);
}

void Keeper::check_alarms() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_alarm_check_ < kAlarmCheckEvery) return;
  // An alarm that stops writes is not raised while blocks are written: a leader busy with
  // blocks spends no round trip on asking (one through etcd's log, as slow as a write).
  if (alarms_raised_.empty() && now - last_block_written_ < kAlarmCheckEvery) return;
  last_alarm_check_ = now;
  const std::vector<std::string> raised = etcd_.alarms();
  std::string names;
  for (const std::string& a : raised) names += (names.empty() ? "" : ", ") + a;
  if (names == alarms_raised_ && (names.empty() || now - alarm_logged_ < kAlarmRepeatEvery)) return;
  if (names.empty()) {
    log::out("etcd's alarms are cleared; blocks can be written again");
  } else {
    // NOSPACE makes etcd refuse every write: blocks stop until an operator compacts, defragments
    // and disarms it.
    log::err("ETCD ALARM " + names +
             ": etcd refuses every write, so no block can be written until it is cleared (etcdctl "
             "compact, etcdctl defrag on each member, then etcdctl alarm disarm)");
  }
  alarms_raised_ = names;
  alarm_logged_ = now;
}

void Keeper::loop() {
  while (!stopping_) {
    try {
      check_alarms();
      // Every round starts from etcd's committed head, also after a timeout: nothing is written
      // on the strength of what this keeper believed before.
      const bool was_leading = leading_;
      const RoundRead read = read_round(was_leading);
      if (mirror(read.head)) {
        campaign();
        if (leading_) lead(was_leading ? &read : nullptr);
      }
      // On the rounds' thread, not the lease's: a write slowed by a distant etcd leader would
      // hold back the next renewal.
      if (std::chrono::steady_clock::now() - clock_written_ >= kClockEvery) {
        etcd_.put(keys_.clocks() + me_, std::to_string(chain_.now_ms()));
        clock_written_ = std::chrono::steady_clock::now();
      }
    } catch (const etcd::Unavailable& e) {
      quorum_read_next_ = true;
      const std::string warning = std::string("etcd: ") + e.what();
      if (warning != last_warning_) log::err(warning);
      last_warning_ = warning;
    } catch (const std::exception& e) {
      log::err(std::string("keeper: ") + e.what());
    }
    std::this_thread::sleep_for(kMinRoundGap);
    std::unique_lock lock(wake_mutex_);
    woken_cv_.wait_for(lock, kIdleRound, [this] { return woken_ || stopping_; });
    woken_ = false;
  }
  // Hand over at once rather than after the lease lapses.
  if (leading_ && lease_ != 0) resign();
}

void Keeper::resign() {
  leading_ = false;
  try {
    etcd_.txn({{etcd::Compare::Target::kValue, keys_.leader(), me_, 0}},
              {{etcd::Op::Kind::kDelete, keys_.leader(), "", 0}});
  } catch (const std::exception&) {
    // The lease lapses on its own.
  }
}

bool Keeper::clock_lags() {
  const ChainHead local = chain_.head();
  const bool lags = chain_.now_ms() < local.time_ms - kMaxClockLagMs;
  if (lags != clock_lagging_) {
    if (lags) {
      log::err("KEEPER CLOCK BEHIND: this keeper's clock is more than " +
               std::to_string(kMaxClockLagMs / 60000) + " minutes behind the chain's head (" +
               std::to_string(local.time_ms) + " ms); it does not lead until it is set right");
    } else {
      log::out("this keeper's clock is within " + std::to_string(kMaxClockLagMs / 60000) +
               " minutes of the chain's head again; it may lead");
    }
    clock_lagging_ = lags;
  }
  return lags;
}

Keeper::RoundRead Keeper::read_round(bool leading) {
  const std::string pending = keys_.pending();
  const std::string claims = keys_.claims();
  const std::string clocks = keys_.clocks();
  std::vector<etcd::RangeRequest> ranges = {{keys_.head()}, {clocks, etcd::prefix_end(clocks)}};
  if (leading) {
    ranges.push_back(
        {pending, etcd::prefix_end(pending), static_cast<std::int64_t>(kMaxPendingRead), true});
    ranges.push_back({claims, etcd::prefix_end(claims), kMaxPendingClaims});
  }
  // While this keeper leads, no one else writes the head (a block's write compares the lead),
  // and the member that took its last block had applied it before answering: that member's own
  // reading, without a round trip to etcd's leader, holds this keeper's last block, and at worst
  // misses items admitted a moment ago, which the next round takes. A reading that is stale
  // after all (another member answers now, one cut off from the others) costs a block write the
  // head's comparison refuses; after that, and for a keeper that does not lead, reads are
  // linearizable, so that no keeper waits on a member that lags.
  const bool serializable = leading && !quorum_read_next_;
  std::vector<etcd::Range> got = etcd_.read(
      ranges, serializable ? etcd::Consistency::kSerializable : etcd::Consistency::kLinearizable);
  if (serializable) {
    // Behind this keeper's own chain: the member lags. Asked again, of a quorum.
    const std::optional<EtcdHead> seen =
        got[0].kvs.empty() ? std::nullopt : parse_head(got[0].kvs.front().value);
    if (!seen || seen->height < chain_.head().height) {
      got = etcd_.read(ranges, etcd::Consistency::kLinearizable);
    }
  }
  std::vector<ClockReading> readings;
  for (const etcd::KeyValue& kv : got[1].kvs) {
    readings.push_back({kv.key.substr(clocks.size()), kv.value, kv.mod_revision});
  }
  for (const ClockWatch::Line& line : clocks_.observe(readings, chain_.now_ms())) {
    line.loud ? log::err(line.text) : log::out(line.text);
  }
  RoundRead out;
  if (!got[0].kvs.empty()) out.head = got[0].kvs.front();
  if (leading) {
    out.queue = std::move(got[2]);
    out.claims = std::move(got[3]);
  }
  return out;
}

bool Keeper::mirror(const std::optional<etcd::KeyValue>& head_kv) {
  const ChainHead local = chain_.head();
  EtcdHead head;
  if (head_kv) {
    auto parsed = parse_head(head_kv->value);
    if (!parsed) die("etcd's head key holds '" + head_kv->value + "'");
    head = *parsed;
  }
  if (head.height < local.height) {
    const std::string warning = "etcd's head (" + std::to_string(head.height) +
                                ") is behind this keeper's chain (" + std::to_string(local.height) +
                                "): refusing to write";
    if (warning != last_warning_) log::err(warning);
    last_warning_ = warning;
    leading_ = false;
    return false;
  }
  if (head.height == local.height) {
    if (head.hash != local.hash) {
      die("etcd's block " + std::to_string(head.height) + " (" + head.hash +
          ") is not this keeper's (" + local.hash + ")");
    }
  }
  for (std::int64_t h = local.height + 1; h <= head.height && !stopping_; ++h) {
    const auto kv = etcd_.get(keys_.block(h));
    if (!kv) {
      catch_up(h, head.height);
      return false;
    }
    block::Block b;
    try {
      b = block::from_json(kv->value);
    } catch (const std::exception& e) {
      die("etcd's block " + std::to_string(h) + " is malformed: " + e.what());
    }
    const genesis::Genesis& g = chain_.genesis();
    if (!g.is_keeper(b.keeper) || !block::signature_valid(b, g.network, chain_.genesis_hash())) {
      die("etcd's block " + std::to_string(h) + " is not signed by a keeper");
    }
    if (b.time_ms > chain_.now_ms() + block::kMaxAheadMs) {
      const std::string warning = "waiting: etcd's block " + std::to_string(h) +
                                  " is more than 10 minutes ahead of this clock";
      if (warning != last_warning_) log::err(warning);
      last_warning_ = warning;
      return false;
    }
    try {
      chain_.apply_block(b);
    } catch (const Refused& e) {
      die("etcd's block " + std::to_string(h) + " is invalid: " + e.what());
    }
    if (options_.on_block) options_.on_block();
  }
  if (!peer_address_published_ && !options_.peer_address.empty()) {
    etcd_.put(keys_.peer_ports() + me_, options_.peer_address);
    peer_address_published_ = true;
  }
  const std::int64_t mirrored = chain_.head().height;
  if (mirrored != reported_mirror_) {
    etcd_.put(keys_.mirrored() + me_, std::to_string(mirrored));
    reported_mirror_ = mirrored;
  }
  return mirrored == head.height;
}

void Keeper::campaign() {
  if (clock_lags()) {
    // Holding the lead without leading would stop the world: hand it to a keeper that can.
    if (leading_) resign();
    return;
  }
  if (leading_) return;
  // The lease thread renews a lease once granted and clears it when it lapses.
  if (lease_ == 0) lease_ = etcd_.grant_lease(kLeaseSeconds);
  // Our own key under our lease is a campaign already won whose answer was lost: without this,
  // this keeper would renew a lead it never takes up, and no other keeper could take it.
  const std::optional<etcd::KeyValue> holder = etcd_.create(keys_.leader(), me_, lease_);
  const bool won = !holder || (holder->value == me_ && holder->lease == lease_);
  if (won) {
    leading_ = true;
    log::out("keeper " + me_ + " leads");
  }
}

void Keeper::lead(const RoundRead* read) {
  const ChainHead local = chain_.head();
  const std::int64_t now = chain_.now_ms();
  // Behind the head's time (a keeper with a fast clock led before), chain time runs on a
  // millisecond a block until this clock catches up.
  const std::int64_t time = std::max(now, local.last_created_at + 1);
  const std::string pending = keys_.pending();
  // Just won the lead: the queue was not read with the head.
  const RoundRead fresh = read == nullptr ? read_round(true) : RoundRead{};
  if (read == nullptr) read = &fresh;
  const etcd::Range& queue = read->queue;
  const etcd::Range& claims = read->claims;
  if (queue.kvs.empty() && claims.kvs.empty() && !chain_.approvals_due(time)) return;

  Hash32 prev{};
  if (!local.hash.empty()) prev = *fixed_from_hex<32>(local.hash);
  std::mt19937_64 random(std::random_device{}());
  const BlockDraft draft = draft_block(chain_, claims.kvs, queue.kvs, pending, local.height + 1,
                                       prev, time, random, [this](const std::string& warning) {
                                         if (warning != last_warning_) log::err(warning);
                                         last_warning_ = warning;
                                       });
  report_held_claims(draft.full_offers);
  // Set aside in the block's own write, or in one write of their own when no block is made: a
  // round spends no round trip to etcd's leader on each. (Most are copies of items a block took
  // while another keeper was queueing them too.) Those beyond one write's room are set aside
  // again by a later round.
  const bool block_due = !draft.items.empty() || chain_.approvals_due(time);
  std::vector<std::string> taken = draft.keys;
  const std::size_t room = kMaxTxnOps - (block_due ? kBlockWritePuts + taken.size() : 0);
  taken.insert(
      taken.end(), draft.dropped.begin(),
      draft.dropped.begin() + static_cast<std::ptrdiff_t>(std::min(room, draft.dropped.size())));
  if (!block_due) {
    if (!taken.empty()) {
      std::vector<etcd::Op> ops;
      for (const std::string& key : taken) ops.push_back({etcd::Op::Kind::kDelete, key, "", 0});
      etcd_.txn({}, ops);
    }
    return;
  }
  block::Block b = block::make(local.height + 1, prev, time, draft.items);
  block::sign(b, *options_.block_key, chain_.network(), chain_.genesis_hash());
  const std::string text = block::to_json(b);
  const std::string hash = to_hex(b.hash());

  quorum_read_next_ = true;  // until etcd has taken the block
  if (!append_block(etcd_, keys_, me_, b, text, taken)) {
    log::err("keeper: etcd's head moved or the lead was lost; block " + std::to_string(b.height) +
             " was not written");
    return;
  }
  // etcd answers a write only once a quorum of its members has committed it: the block is
  // etcd's now, and shown from here on. Its write also set this keeper's mirrored height.
  quorum_read_next_ = false;
  last_block_written_ = std::chrono::steady_clock::now();
  chain_.apply_block(b);
  reported_mirror_ = b.height;
  log::out("keeper committed block " + std::to_string(b.height) + " " + hash + " with " +
           std::to_string(draft.items.size()) + " item(s)");
  if (options_.on_block) options_.on_block();
  if (b.height % std::max<std::int64_t>(1, options_.keep_blocks / kPrunesPerMargin) == 0) {
    prune(b.height);
  }
}

std::vector<peer::Endpoint> Keeper::catch_up_sources() {
  // The peers this keeper was given, then the other keepers (each publishes its peer port beside
  // its mirrored height). Each is only a source of blocks: what it sends is checked in full.
  std::vector<peer::Endpoint> out = options_.peers;
  const std::string from = keys_.peer_ports();
  for (const etcd::KeyValue& kv : etcd_.range(from, etcd::prefix_end(from), 0).kvs) {
    if (kv.key == from + me_) continue;
    const auto e = peer::parse_endpoint(kv.value);
    if (e && std::none_of(out.begin(), out.end(), [&](const peer::Endpoint& o) {
          return o.host == e->host && o.port == e->port;
        }))
      out.push_back(*e);
  }
  return out;
}

void Keeper::catch_up(std::int64_t missing, std::int64_t etcd_head) {
  const std::string blocks = keys_.blocks();
  const etcd::Range oldest = etcd_.range(blocks, etcd::prefix_end(blocks), 1);
  std::int64_t oldest_height = 0;
  if (!oldest.kvs.empty()) {
    try {
      oldest_height = std::stoll(oldest.kvs.front().key.substr(blocks.size()));
    } catch (const std::exception&) {
    }
  }
  // Blocks are pruned from the bottom only: a block missing above the oldest is a hole.
  if (oldest_height <= missing) {
    die("etcd no longer holds block " + std::to_string(missing) + " to mirror (its head is " +
        std::to_string(etcd_head) + ")");
  }
  if (leading_) resign();
  const auto now = std::chrono::steady_clock::now();
  if (!catching_up_) {
    catching_up_ = CatchingUp{missing - 1, now};
    log::err("keeper at height " + std::to_string(missing - 1) + " is below etcd's oldest block (" +
             std::to_string(oldest_height) + "): catching up " +
             std::to_string(oldest_height - missing) +
             " block(s) from peers; it does not lead until it has");
  }
  const std::vector<peer::Endpoint> sources = catch_up_sources();
  if (sources.empty()) {
    const std::string warning =
        "keeper has no peer to catch up from: no other keeper has published its peer port, and "
        "no --connect was given";
    if (warning != last_warning_) log::err(warning);
    last_warning_ = warning;
    return;
  }
  const CatchUpResult result = catch_up_from_peers(chain_,
                                                   {.peers = sources,
                                                    .dial_from = options_.dial_from,
                                                    .cancel = &stopping_,
                                                    .on_block = options_.on_block,
                                                    .report =
                                                        [this](const std::string& line) {
                                                          if (line != last_warning_) log::err(line);
                                                          last_warning_ = line;
                                                        }},
                                                   oldest_height - 1, now + kCatchUpSlice);
  if (result.wait) {
    const std::string warning =
        "waiting: a block from peers is more than 10 minutes ahead of this "
        "clock";
    if (warning != last_warning_) log::err(warning);
    last_warning_ = warning;
    return;
  }
  const std::int64_t height = chain_.head().height;
  if (height >= oldest_height - 1) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - catching_up_->since);
    log::out("keeper caught up " + std::to_string(height - catching_up_->from) +
             " block(s) from peers in " + std::to_string(took.count()) + " ms, to height " +
             std::to_string(height) + "; mirroring etcd again");
    catching_up_.reset();
  }
  // The next round goes on at once: mirroring etcd, or catching up further.
  if (result.applied > 0) wake();
}

void Keeper::report_held_claims(const std::set<std::string>& full) {
  const bool held = !full.empty();
  if (held == claims_held_) return;
  claims_held_ = held;
  if (!held) {
    log::out("queued sponsorship claims go into blocks again");
    return;
  }
  std::string names;
  for (const std::string& o : full) names += (names.empty() ? "" : ", ") + o;
  log::err("SPONSORSHIP BOUND REACHED: queued claims on offer(s) " + names + " wait, since " +
           std::to_string(max_claims_per_hour(chain_.network())) +
           " claims an hour of chain time is the most an offer takes");
}

void Keeper::prune(std::int64_t height) {
  const std::string from = keys_.mirrored();
  const etcd::Range marks = etcd_.range(from, etcd::prefix_end(from), 0);
  const genesis::Genesis& g = chain_.genesis();
  std::vector<std::int64_t> mirrored;
  for (const etcd::KeyValue& kv : marks.kvs) {
    // One mark a keeper of this world; anything else under the prefix counts for nothing.
    const auto keeper = fixed_from_hex<32>(kv.key.substr(from.size()));
    if (!keeper || !g.is_keeper(*keeper)) continue;
    try {
      mirrored.push_back(std::stoll(kv.value));
    } catch (const std::exception&) {
    }
  }
  const PruneLine line = prune_line(mirrored, g.keepers.size(), height, options_.keep_blocks);
  if (line.forced != prune_forced_) {
    if (line.forced) {
      log::err("KEEPERS BEHIND: fewer than a majority of keepers have mirrored block " +
               std::to_string(height - options_.keep_blocks) + "; etcd keeps only the last " +
               std::to_string(2 * options_.keep_blocks) +
               " blocks all the same, and keepers further behind catch up from peers");
    } else {
      log::out("a majority of keepers mirror etcd again");
    }
    prune_forced_ = line.forced;
  }
  if (line.below <= 1) return;
  etcd_.remove(keys_.block(1), keys_.block(line.below));
}

}  // namespace nl
