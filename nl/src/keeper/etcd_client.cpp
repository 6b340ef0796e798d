#include "keeper/etcd_client.hpp"

#include <sodium.h>

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>

namespace nl::etcd {

namespace {

using Json = nlohmann::json;

std::string b64(const std::string& raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string unb64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw Unavailable("etcd sent a value that is not Base64");
  }
  out.resize(len);
  return out;
}

// The gateway writes 64-bit integers as strings and leaves out zero values.
std::int64_t int_member(const Json& j, const char* name) {
  if (!j.contains(name)) return 0;
  const Json& v = j[name];
  if (v.is_string()) return std::stoll(v.get<std::string>());
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return 0;
}

KeyValue read_kv(const Json& j) {
  KeyValue kv;
  kv.key = unb64(j.value("key", ""));
  kv.value = unb64(j.value("value", ""));
  kv.create_revision = int_member(j, "create_revision");
  kv.mod_revision = int_member(j, "mod_revision");
  kv.lease = int_member(j, "lease");
  return kv;
}

Json range_request(const RangeRequest& r, bool serializable) {
  Json req = {{"key", b64(r.from)}};
  if (!r.end.empty()) req["range_end"] = b64(r.end);
  if (r.limit > 0) req["limit"] = std::to_string(r.limit);
  if (r.by_mod_revision) {
    req["sort_order"] = "ASCEND";
    req["sort_target"] = "MOD";
  }
  if (r.count_only) req["count_only"] = true;
  if (serializable) req["serializable"] = true;
  return req;
}

Range read_range(const Json& j) {
  Range r;
  if (j.contains("kvs")) {
    for (const Json& kv : j["kvs"]) r.kvs.push_back(read_kv(kv));
  }
  r.count = int_member(j, "count");
  if (j.contains("header")) r.revision = int_member(j["header"], "revision");
  return r;
}

// gRPC's status codes, as the gateway passes them on in an error's body.
constexpr int kInvalidArgument = 3;
constexpr int kPermissionDenied = 7;
constexpr int kUnauthenticated = 16;

// A token taken before the members' users or roles last changed: etcd wants a fresh one.
constexpr const char* kStaleToken = "revision of auth store is old";
// gRPC metadata through etcd's gateway: a member that has lost its leader answers a request that
// carries it at once with "no leader", rather than holding it until the call's timeout, so a
// member cut off from the others is left for another at once. (Not on serializable reads, which
// a member answers from its own state whatever its leader.)
constexpr const char* kRequireLeader = "Grpc-Metadata-hasleader";

int error_code(const std::string& body) {
  const Json j = Json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("code") || !j["code"].is_number_integer()) return 0;
  return j["code"].get<int>();
}

// Members let a JWT token lapse after the TTL their --auth-token gives (10 minutes in the
// packaged unit; etcd's simple tokens lapse after 5 idle minutes): a token is taken afresh
// well before either.
constexpr auto kTokenRenewAfter = std::chrono::minutes(2);

// Kept-alive connections held per member between calls: about as many as a keeper's threads
// call at once (its rounds, the peer port's submissions).
constexpr std::size_t kMaxIdlePerMember = 8;

}  // namespace

std::string prefix_end(std::string prefix) {
  while (!prefix.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(prefix.back());
    if (last < 0xff) {
      ++last;
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\0');  // every key
}

Client::Client(std::vector<std::string> endpoints, std::chrono::milliseconds timeout, Tls tls,
               Login login)
    : endpoints_(std::move(endpoints)),
      timeout_(timeout),
      tls_(std::move(tls)),
      login_(std::move(login)) {
  if (endpoints_.empty()) throw std::invalid_argument("no etcd endpoint given");
  idle_.resize(endpoints_.size());
  if (tls_.cert_file.empty() != tls_.key_file.empty()) {
    throw std::invalid_argument("a client certificate needs its key, and a key its certificate");
  }
}

std::unique_ptr<httplib::Client> Client::connect(std::size_t index) const {
  auto http = tls_.cert_file.empty() ? std::make_unique<httplib::Client>(endpoints_[index])
                                     : std::make_unique<httplib::Client>(
                                           endpoints_[index], tls_.cert_file, tls_.key_file);
  if (!tls_.ca_file.empty()) http->set_ca_cert_path(tls_.ca_file.c_str());
  http->enable_server_certificate_verification(true);
  http->set_connection_timeout(timeout_);
  http->set_read_timeout(timeout_);
  http->set_write_timeout(timeout_);
  return http;
}

Client::~Client() {
  std::lock_guard lock(askers_mutex_);
  for (Asker& a : askers_) a.thread.join();
}

std::unique_ptr<httplib::Client> Client::take(std::size_t index) {
  {
    std::lock_guard lock(pool_mutex_);
    auto& idle = idle_[index];
    if (!idle.empty()) {
      std::unique_ptr<httplib::Client> http = std::move(idle.back());
      idle.pop_back();
      return http;
    }
  }
  std::unique_ptr<httplib::Client> http = connect(index);
  http->set_keep_alive(true);
  return http;
}

void Client::give_back(std::size_t index, std::unique_ptr<httplib::Client> http) {
  std::lock_guard lock(pool_mutex_);
  if (idle_[index].size() < kMaxIdlePerMember) idle_[index].push_back(std::move(http));
}

std::string Client::token(std::size_t index) {
  if (login_.user.empty()) return {};
  {
    std::lock_guard lock(token_mutex_);
    if (!token_.empty() && std::chrono::steady_clock::now() - token_taken_ < kTokenRenewAfter) {
      return token_;
    }
  }
  const Json req = {{"name", login_.user}, {"password", login_.password}};
  auto res = connect(index)->Post("/v3/auth/authenticate", req.dump(), "application/json");
  if (!res) {
    throw Unavailable(endpoints_[index] + ": " + httplib::to_string(res.error()));
  }
  if (res->status != 200) {
    const int code = error_code(res->body);
    if (code == kInvalidArgument || code == kPermissionDenied || code == kUnauthenticated) {
      throw NotPermitted("etcd refused to sign in user " + login_.user + " at " +
                         endpoints_[index] + " (" + res->body.substr(0, 200) + ")");
    }
    throw Unavailable(endpoints_[index] + ": HTTP " + std::to_string(res->status) + " " +
                      res->body.substr(0, 200));
  }
  const Json j = Json::parse(res->body, nullptr, false);
  const std::string fresh = j.is_object() ? j.value("token", std::string()) : std::string();
  if (fresh.empty()) throw Unavailable(endpoints_[index] + ": signed in, but no token came");
  std::lock_guard lock(token_mutex_);
  token_ = fresh;
  token_taken_ = std::chrono::steady_clock::now();
  return token_;
}

void Client::forget_token(const std::string& stale) {
  std::lock_guard lock(token_mutex_);
  if (token_ == stale) token_.clear();
}

// One member's answer to one request, written by the thread that asked.
struct Client::Attempt {
  std::size_t index = 0;
  bool finished = false;
  bool read = false;  // looked at by the call
  std::string sent_token;
  std::optional<std::string> refused_login;  // token() threw NotPermitted
  int status = 0;                            // 0: no answer
  std::string body;
  std::string error;  // no answer: why
};

struct Client::Call {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Attempt> attempts;  // a deque: an asker's element stays put as more are added
};

void Client::ask(const std::shared_ptr<Call>& call, std::size_t index, const std::string& path,
                 const std::string& body, bool settles) {
  Attempt* attempt = nullptr;
  {
    std::lock_guard lock(call->mutex);
    attempt = &call->attempts.emplace_back();
    attempt->index = index;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, call, attempt, index, path, body, settles, done] {
    Attempt out;
    out.index = index;
    try {
      out.sent_token = token(index);
      httplib::Headers headers;
      if (!out.sent_token.empty()) headers.emplace("Authorization", out.sent_token);
      if (settles) headers.emplace(kRequireLeader, "true");
      std::unique_ptr<httplib::Client> http = take(index);
      auto res = http->Post(path, headers, body, "application/json");
      if (res) {
        out.status = res->status;
        out.body = std::move(res->body);
        give_back(index, std::move(http));
      } else {
        out.error = httplib::to_string(res.error());
      }
    } catch (const NotPermitted& e) {
      out.refused_login = e.what();
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    {
      std::lock_guard lock(call->mutex);
      *attempt = std::move(out);
      attempt->finished = true;
    }
    call->changed.notify_all();
    *done = true;
  });
  std::lock_guard lock(askers_mutex_);
  // Those done are joined here, so that the list stays as short as the requests under way.
  while (!askers_.empty() && *askers_.front().done) {
    askers_.front().thread.join();
    askers_.pop_front();
  }
  askers_.push_back({std::move(thread), std::move(done)});
}

std::string Client::post(const std::string& path, const std::string& body, bool settles) {
  using Clock = std::chrono::steady_clock;
  const std::size_t n = endpoints_.size();
  const std::size_t first = preferred_;
  const auto wait_for_another = std::min<std::chrono::milliseconds>(kAskAnotherAfter, timeout_ / 2);
  const auto give_up_at = Clock::now() + kCallLasts * timeout_;
  auto call = std::make_shared<Call>();
  // Each member's state in this call: when it was last asked, and whether it has said no with
  // nothing of this call under way there.
  constexpr Clock::time_point kNever = Clock::time_point::min();
  std::vector<Clock::time_point> asked_at(n, kNever);
  std::vector<bool> said_no(n, false);
  std::vector<std::string> errors(n);
  bool signed_in_again = false;
  std::size_t turn = 0;  // members are asked in turn from `first`
  auto ask_next_at = Clock::now();
  // Asks the next member in turn not asked within kAskAnotherAfter, also one that still holds
  // an earlier request (a fresh one goes to whatever leader it has now); false when none is due.
  const auto ask_next = [&](std::unique_lock<std::mutex>& lock) {
    const auto now = Clock::now();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t index = (first + turn++) % n;
      if (asked_at[index] != kNever && now - asked_at[index] < wait_for_another) continue;
      asked_at[index] = now;
      said_no[index] = false;
      lock.unlock();
      ask(call, index, path, body, settles);
      lock.lock();
      ask_next_at = now + wait_for_another;
      return true;
    }
    return false;
  };
  std::unique_lock lock(call->mutex);
  ask_next(lock);
  for (;;) {
    bool grew = false;  // the deque grew, which ends a walk over it: walk it again
    for (Attempt& a : call->attempts) {
      if (!a.finished || a.read) continue;
      a.read = true;
      if (a.refused_login) throw NotPermitted(*a.refused_login);
      if (a.status == 200) {
        if (settles) preferred_ = a.index;
        return a.body;
      }
      const int code = a.status != 0 ? error_code(a.body) : 0;
      const bool stale =
          code == kUnauthenticated ||
          (code == kInvalidArgument && a.body.find(kStaleToken) != std::string::npos);
      if (stale && !a.sent_token.empty() && !signed_in_again) {
        // A lapsed or stale token: sign in again and ask this member once more.
        forget_token(a.sent_token);
        signed_in_again = true;
        const std::size_t index = a.index;
        lock.unlock();
        ask(call, index, path, body, settles);
        lock.lock();
        grew = true;
        break;
      }
      if (code == kPermissionDenied || code == kUnauthenticated) {
        throw NotPermitted("etcd refused this client at " + endpoints_[a.index] + " (" +
                           a.body.substr(0, 200) + "): " +
                           (login_.user.empty()
                                ? std::string("authentication is on, and no user was given")
                                : "user " + login_.user + " needs a role granting these keys"));
      }
      errors[a.index] = a.status != 0
                            ? "HTTP " + std::to_string(a.status) + " " + a.body.substr(0, 200)
                            : a.error;
      // A member says no only with nothing of this call still under way there.
      said_no[a.index] =
          std::none_of(call->attempts.begin(), call->attempts.end(),
                       [&](const Attempt& b) { return b.index == a.index && !b.finished; });
      // After a no, the next member due is asked at once.
      if (ask_next(lock)) {
        grew = true;
        break;
      }
    }
    if (grew) continue;
    // Every member said no (none leads, or none is up): the call fails now.
    if (std::all_of(said_no.begin(), said_no.end(), [](bool no) { return no; })) break;
    const auto now = Clock::now();
    if (now >= give_up_at) break;
    if (now >= ask_next_at) {
      // Those asked are holding the request, as followers do while their leader is cut off
      // until they elect another: ask the next one due.
      if (ask_next(lock)) continue;
      ask_next_at = *std::min_element(asked_at.begin(), asked_at.end()) + wait_for_another;
    }
    call->changed.wait_until(lock, std::min(ask_next_at, give_up_at));
  }
  // No member could take it now (an election, say): the next call starts past the member asked
  // first, so that one cut off from the others is not waited out again and again meanwhile.
  std::size_t expected = first;
  preferred_.compare_exchange_strong(expected, (first + 1) % n);
  std::string all;
  for (std::size_t k = 0; k < n; ++k) {
    if (!errors[k].empty()) all += (all.empty() ? "" : "; ") + endpoints_[k] + ": " + errors[k];
  }
  if (all.empty()) all = "none answered in time";
  throw Unavailable("no etcd member answered (" + all + ")");
}

std::optional<KeyValue> Client::create(const std::string& key, const std::string& value,
                                       std::int64_t lease) {
  Json put = {{"key", b64(key)}, {"value", b64(value)}};
  if (lease != 0) put["lease"] = std::to_string(lease);
  const Json req = {{"compare", Json::array({{{"key", b64(key)},
                                              {"result", "EQUAL"},
                                              {"target", "CREATE"},
                                              {"create_revision", "0"}}})},
                    {"success", Json::array({{{"request_put", std::move(put)}}})},
                    {"failure", Json::array({{{"request_range", {{"key", b64(key)}}}}})}};
  const Json res = Json::parse(post("/v3/kv/txn", req.dump()));
  if (res.value("succeeded", false)) return std::nullopt;
  if (res.contains("responses") && res["responses"].is_array() && !res["responses"].empty()) {
    const Json& r = res["responses"][0];
    if (r.contains("response_range")) {
      Range range = read_range(r["response_range"]);
      if (!range.kvs.empty()) return range.kvs.front();
    }
  }
  // The compare failed, so the key was there; an answer without its reading is someone else's.
  return KeyValue{key, "", 0, 0, 0};
}

std::optional<KeyValue> Client::get(const std::string& key) {
  Range r = range(key, "", 1);
  if (r.kvs.empty()) return std::nullopt;
  return r.kvs.front();
}

Range Client::range(const std::string& from, const std::string& end, std::int64_t limit,
                    bool by_mod_revision, bool count_only) {
  const Json req = range_request({from, end, limit, by_mod_revision, count_only}, false);
  return read_range(Json::parse(post("/v3/kv/range", req.dump())));
}

std::vector<Range> Client::read(const std::vector<RangeRequest>& ranges, Consistency consistency) {
  const bool serializable = consistency == Consistency::kSerializable;
  Json success = Json::array();
  for (const RangeRequest& r : ranges) {
    success.push_back({{"request_range", range_request(r, serializable)}});
  }
  // A transaction of reads alone is one read: linearizable unless every range is serializable.
  const Json res = Json::parse(
      post("/v3/kv/txn", Json({{"success", std::move(success)}}).dump(), !serializable));
  const std::int64_t revision = res.contains("header") ? int_member(res["header"], "revision") : 0;
  std::vector<Range> out;
  if (res.contains("responses")) {
    for (const Json& r : res["responses"]) {
      out.push_back(read_range(r.value("response_range", Json::object())));
      out.back().revision = revision;
    }
  }
  if (out.size() != ranges.size()) throw Unavailable("etcd answered a read with missing ranges");
  return out;
}

void Client::put(const std::string& key, const std::string& value, std::int64_t lease) {
  Json req = {{"key", b64(key)}, {"value", b64(value)}};
  if (lease != 0) req["lease"] = std::to_string(lease);
  post("/v3/kv/put", req.dump());
}

void Client::remove(const std::string& key, const std::string& end) {
  Json req = {{"key", b64(key)}};
  if (!end.empty()) req["range_end"] = b64(end);
  post("/v3/kv/deleterange", req.dump());
}

bool Client::txn(const std::vector<Compare>& compares, const std::vector<Op>& ops) {
  Json cmp = Json::array();
  for (const Compare& c : compares) {
    Json j = {{"key", b64(c.key)}, {"result", "EQUAL"}};
    if (c.target == Compare::Target::kCreateRevision) {
      j["target"] = "CREATE";
      j["create_revision"] = std::to_string(c.create_revision);
    } else if (c.target == Compare::Target::kModRevisionBelow) {
      j["target"] = "MOD";
      j["result"] = "LESS";
      j["mod_revision"] = std::to_string(c.mod_revision);
      if (!c.range_end.empty()) j["range_end"] = b64(c.range_end);
    } else {
      j["target"] = "VALUE";
      j["value"] = b64(c.value);
    }
    cmp.push_back(std::move(j));
  }
  Json success = Json::array();
  for (const Op& op : ops) {
    if (op.kind == Op::Kind::kPut) {
      Json put = {{"key", b64(op.key)}, {"value", b64(op.value)}};
      if (op.lease != 0) put["lease"] = std::to_string(op.lease);
      success.push_back({{"request_put", std::move(put)}});
    } else {
      success.push_back({{"request_delete_range", {{"key", b64(op.key)}}}});
    }
  }
  Json req = {{"compare", std::move(cmp)}, {"success", std::move(success)}};
  const Json res = Json::parse(post("/v3/kv/txn", req.dump()));
  return res.value("succeeded", false);
}

std::int64_t Client::grant_lease(int ttl_seconds) {
  const Json res =
      Json::parse(post("/v3/lease/grant", Json({{"TTL", std::to_string(ttl_seconds)}}).dump()));
  const std::int64_t id = int_member(res, "ID");
  if (id == 0) throw Unavailable("etcd granted no lease: " + res.dump());
  return id;
}

bool Client::keep_alive(std::int64_t lease) {
  const Json res =
      Json::parse(post("/v3/lease/keepalive", Json({{"ID", std::to_string(lease)}}).dump()));
  return res.contains("result") && int_member(res["result"], "TTL") > 0;
}

void Client::compact(std::int64_t revision) {
  post("/v3/kv/compaction", Json({{"revision", std::to_string(revision)}}).dump());
}

Client::WatchEnd Client::watch(const std::string& from, const std::string& end,
                               std::int64_t start_revision,
                               const std::function<bool(std::int64_t)>& changed,
                               std::chrono::milliseconds idle) {
  Json create = {{"key", b64(from)}};
  if (!end.empty()) create["range_end"] = b64(end);
  if (start_revision > 0) create["start_revision"] = std::to_string(start_revision);
  const std::string body = Json({{"create_request", std::move(create)}}).dump();

  WatchEnd out{start_revision, false};
  std::string last_error;
  for (std::size_t attempt = 0; attempt < endpoints_.size() && !watch_stopped_; ++attempt) {
    const std::size_t index = (preferred_ + attempt) % endpoints_.size();
    std::string sent_token;
    try {
      sent_token = token(index);
    } catch (const NotPermitted&) {
      throw;
    } catch (const Unavailable& e) {
      last_error = e.what();
      continue;
    }
    const std::unique_ptr<httplib::Client> stream = connect(index);
    httplib::Client& http = *stream;
    http.set_read_timeout(idle);
    {
      std::lock_guard lock(watch_mutex_);
      watching_ = &http;
    }
    bool made = false;
    bool ended = false;    // by the caller or by a compaction
    int refused_code = 0;  // the stream's error instead of a watch
    std::string buffer;
    httplib::Request req;
    req.method = "POST";
    req.path = "/v3/watch";
    req.body = body;
    req.set_header("Content-Type", "application/json");
    if (!sent_token.empty()) req.set_header("Authorization", sent_token);
    req.set_header(kRequireLeader, "true");
    // The gateway writes one JSON object per line.
    req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
      buffer.append(data, size);
      for (std::size_t eol = buffer.find('\n'); eol != std::string::npos; eol = buffer.find('\n')) {
        const Json message = Json::parse(buffer.substr(0, eol), nullptr, false);
        buffer.erase(0, eol + 1);
        if (message.is_object() && message.contains("error") && message["error"].is_object()) {
          const Json& error = message["error"];
          refused_code = error.value("grpc_code", error.value("code", 0));
          if (error.value("message", std::string()).find(kStaleToken) != std::string::npos) {
            refused_code = kUnauthenticated;
          }
          return false;
        }
        if (!message.is_object() || !message.contains("result")) continue;
        const Json& result = message["result"];
        made = true;
        if (const std::int64_t compacted = int_member(result, "compact_revision"); compacted > 0) {
          out = {compacted, true};
          ended = true;
          return false;
        }
        if (result.value("canceled", false)) {
          ended = true;
          return false;
        }
        const std::int64_t revision =
            result.contains("header") ? int_member(result["header"], "revision") : 0;
        if (revision > 0) out.resume = revision + 1;
        if (!changed(revision) || watch_stopped_) {
          ended = true;
          return false;
        }
      }
      return buffer.size() < 4 * 1024 * 1024;  // no line of a watch is this long
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    http.send(req, res, error);
    {
      std::lock_guard lock(watch_mutex_);
      watching_ = nullptr;
    }
    if (made || ended) {
      preferred_ = index;
      return out;  // a quiet or closed stream: the caller watches again from `resume`
    }
    if (refused_code == kPermissionDenied) {
      throw NotPermitted("etcd refused a watch at " + endpoints_[index] + ": user " + login_.user +
                         " needs a role granting these keys");
    }
    // A lapsed or stale token: the next watch signs in again.
    if (refused_code == kUnauthenticated) forget_token(sent_token);
    last_error =
        endpoints_[index] + ": " +
        (res.status > 0 ? "HTTP " + std::to_string(res.status) : httplib::to_string(error));
  }
  if (watch_stopped_) return out;
  throw Unavailable("no etcd member took the watch (" + last_error + ")");
}

void Client::stop_watch() {
  watch_stopped_ = true;
  std::lock_guard lock(watch_mutex_);
  if (watching_ != nullptr) watching_->stop();
}

std::vector<std::string> Client::alarms() {
  const Json res = Json::parse(post("/v3/maintenance/alarm", R"({"action":"GET"})"));
  std::vector<std::string> out;
  if (res.contains("alarms")) {
    for (const Json& a : res["alarms"]) out.push_back(a.value("alarm", std::string("unknown")));
  }
  return out;
}

}  // namespace nl::etcd
