#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A small client of etcd's v3 API through its JSON gateway (/v3/kv/…, /v3/lease/…). Every read
// is linearizable (etcd's default): what it returns has been committed by a quorum. A request
// goes to the endpoints in turn until one answers, the next asked as well when one holds it past
// kAskAnotherAfter; none answering within kCallLasts timeouts is Unavailable. Several threads may
// share a client (a keeper's loop and its peer port both write to etcd).
namespace httplib {
class Client;
}

namespace nl::etcd {

class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A member answered, but authentication is on and this client's user (its certificate's common
// name) may not do what was asked, or is not known at all. Every member would say the same.
class NotPermitted : public Unavailable {
 public:
  using Unavailable::Unavailable;
};

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t create_revision = 0;
  std::int64_t mod_revision = 0;
  std::int64_t lease = 0;
};

struct Compare {
  enum class Target { kCreateRevision, kValue, kModRevisionBelow };
  Target target = Target::kValue;
  std::string key;
  std::string value;                 // kValue: equal to this
  std::int64_t create_revision = 0;  // kCreateRevision: equal to this (0: the key is absent)
  // kModRevisionBelow: every key in [key, range_end) was last written before `mod_revision`
  // (true of no keys at all), so that none was added or changed since a read at a revision
  // below it. Deleted keys are not seen.
  std::int64_t mod_revision = 0;
  std::string range_end{};

  static Compare mod_revision_below(std::string from, std::string end, std::int64_t revision) {
    Compare c;
    c.target = Target::kModRevisionBelow;
    c.key = std::move(from);
    c.range_end = std::move(end);
    c.mod_revision = revision;
    return c;
  }
};

struct Op {
  enum class Kind { kPut, kDelete };
  Kind kind = Kind::kPut;
  std::string key;
  std::string value;
  std::int64_t lease = 0;
};

struct Range {
  std::vector<KeyValue> kvs;
  std::int64_t count = 0;
  std::int64_t revision = 0;
};

// Keys in [from, end) (the key `from` alone when `end` is empty), at most `limit` (0: all),
// oldest modification first when asked.
struct RangeRequest {
  std::string from;
  std::string end{};
  std::int64_t limit = 0;
  bool by_mod_revision = false;
  bool count_only = false;
};

// How a read is served. kLinearizable: it waits on a round trip to etcd's leader, and sees every
// write committed before it began. kSerializable: the member asked answers from what it has
// applied, at once; that is only ever committed, yet it may lag the leader (a member cut off
// from the others lags for as long as it is cut off). Its revision tells how far it got.
enum class Consistency { kLinearizable, kSerializable };

// The end of a prefix range: the prefix with its last byte incremented.
std::string prefix_end(std::string prefix);

// TLS to https:// endpoints: the members' certificates must chain to `ca_file`, and the client
// shows `cert_file` (with `key_file`) when the members require one (--client-cert-auth). Empty
// files: the system's trust and no client certificate.
struct Tls {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// An etcd user, when the members run with authentication on. etcd's JSON gateway ignores a client
// certificate's name, so the user signs in with its password and sends the token it gets; members
// that issue JWT tokens (--auth-token jwt,…) all accept a token any of them signed, so a member
// failing costs the client nothing. A token is taken afresh well before members let it lapse, and
// at once when a member says it is no longer valid.
struct Login {
  std::string user;  // empty: authentication is off
  std::string password;
};

// A request that one member has held this long is sent to the next member too, and the first
// answer is taken. Members that are followers pass a write or a linearizable read on to their
// leader, and while their leader is cut off from them (until they elect another, one election
// timeout or two) they hold it until the call's timeout. A write costs about two round trips to
// and within a quorum, 300 ms on links of 150 ms, so a member still busy after twice that is
// likely waiting on a lost leader. A second copy of a write is harmless: every write a keeper
// makes is either the same put again or a transaction whose compares fail once the first copy
// landed, which its callers take as "not done" and read again (and a lease granted twice leaves
// one unused, which lapses).
inline constexpr auto kAskAnotherAfter = std::chrono::milliseconds(600);
// A call goes on asking members in turn, every kAskAnotherAfter, for this many of its timeouts
// (4 s for a keeper's 2 s) while they hold it, so that it rides out an election (1.5-3 s on
// the members' settings) and lands with the first member that has a leader again. It fails at
// once when every member has said no.
inline constexpr int kCallLasts = 2;

class Client {
 public:
  explicit Client(std::vector<std::string> endpoints,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(2000), Tls tls = {},
                  Login login = {});
  ~Client();  // where httplib::Client is complete, for the pool

  std::optional<KeyValue> get(const std::string& key);
  // Keys in [from, end), at most `limit` (0: all), oldest modification first when asked.
  Range range(const std::string& from, const std::string& end, std::int64_t limit,
              bool by_mod_revision = false, bool count_only = false);
  // Several ranges read together, at one revision (each Range's), in one request.
  std::vector<Range> read(const std::vector<RangeRequest>& ranges,
                          Consistency consistency = Consistency::kLinearizable);
  void put(const std::string& key, const std::string& value, std::int64_t lease = 0);
  void remove(const std::string& key, const std::string& end = {});
  // All `compares` hold: `ops` are applied together, true. Otherwise nothing, false.
  bool txn(const std::vector<Compare>& compares, const std::vector<Op>& ops);
  // Puts `key` under `lease` unless it exists: nullopt when this put it, else the key as it
  // stands. Read in the same transaction, so that a put whose answer was lost (or taken by a
  // second copy of it) shows as this client's own value and lease.
  std::optional<KeyValue> create(const std::string& key, const std::string& value,
                                 std::int64_t lease);
  std::int64_t grant_lease(int ttl_seconds);
  // False once the lease has lapsed.
  bool keep_alive(std::int64_t lease);
  // Compacts the history below `revision` (the keys' current values stay).
  void compact(std::int64_t revision);
  // Watches the keys in [from, end) from `start_revision` (0: from now) on one member's stream.
  // `changed(revision)` is called once the watch is made and then for every batch of changes;
  // returning false ends the watch. Returns the revision to resume from: one past the last seen,
  // or, when the history below `start_revision` has been compacted, the compaction's revision with
  // `compacted` set (what was missed must be read again). The stream also ends when it has been
  // quiet for `idle` or after stop_watch(). Throws Unavailable when no member takes the watch.
  struct WatchEnd {
    std::int64_t resume = 0;
    bool compacted = false;
  };
  WatchEnd watch(const std::string& from, const std::string& end, std::int64_t start_revision,
                 const std::function<bool(std::int64_t revision)>& changed,
                 std::chrono::milliseconds idle);
  // Ends a watch() running on another thread.
  void stop_watch();
  // The cluster's raised alarms ("NOSPACE", "CORRUPT"), empty when none.
  std::vector<std::string> alarms();
  // Each member's own status, for maintenance one member at a time.
  const std::vector<std::string>& endpoints() const { return endpoints_; }

 private:
  // `settles`: an answer makes its member the one asked first from now on. A serializable read
  // does not: a member cut off from the others still answers those, and would draw every write
  // back to itself, each then waiting out its timeout there.
  std::string post(const std::string& path, const std::string& body, bool settles = true);
  struct Attempt;
  struct Call;
  // Sends the request to member `index` on a thread of its own; its answer lands in `call`.
  void ask(const std::shared_ptr<Call>& call, std::size_t index, const std::string& path,
           const std::string& body, bool settles);
  std::unique_ptr<httplib::Client> connect(std::size_t index) const;
  // A kept-alive connection to member `index` from the pool, or a new one. Calls reuse
  // connections so that each costs one round trip to the member, not a connect first (and a TLS
  // handshake): on a link of a few hundred milliseconds that halves a keeper's every step.
  std::unique_ptr<httplib::Client> take(std::size_t index);
  // Gives back a connection that carried a whole exchange; one that failed is dropped instead.
  void give_back(std::size_t index, std::unique_ptr<httplib::Client> http);
  // The token to send to member `index` ("" without a login); signs in there when there is none
  // or it is old. Throws NotPermitted when the user or password is refused.
  std::string token(std::size_t index);
  void forget_token(const std::string& stale);
  std::vector<std::string> endpoints_;
  std::chrono::milliseconds timeout_;
  Tls tls_;
  Login login_;
  std::mutex token_mutex_;
  std::string token_;
  std::chrono::steady_clock::time_point token_taken_{};
  std::atomic<std::size_t> preferred_{0};  // the member that answered last (any thread)
  std::mutex pool_mutex_;
  std::vector<std::vector<std::unique_ptr<httplib::Client>>> idle_;  // by member
  std::mutex watch_mutex_;
  httplib::Client* watching_ = nullptr;  // the stream a watch() reads, for stop_watch()
  std::atomic<bool> watch_stopped_{false};
  // Requests still under way on their threads, some left behind by a call another member
  // answered: joined once done, and all before the client goes.
  struct Asker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex askers_mutex_;
  std::deque<Asker> askers_;
};

}  // namespace nl::etcd
