/*
 * Turns a JSON-RPC 2.0 body, single call or batch, into an Outcome: the reply text, a one-line
 * summary and a failed flag. dispatch checks nesting, parses, and bounds the batch before anything
 * runs; call_one then validates each envelope, runs the handler and maps its exceptions to error
 * codes. Summary and flag are shared by the calls of a batch, so one failure marks the whole
 * outcome.
 */
#include "rpc/rpc_dispatch.hpp"

#include <algorithm>
#include <exception>

#include "rpc/rpc_errors.hpp"
#include "util/json_input.hpp"

namespace nl::rpc {

namespace {

Json error_reply(const Json& id, int code, const std::string& message) {
  Json out;
  out["jsonrpc"] = "2.0";
  Json err;
  err["code"] = code;
  err["message"] = message;
  out["error"] = std::move(err);
  out["id"] = id;
  return out;
}

// Returns the reply, or nothing for a notification.
std::optional<Json> call_one(Context& ctx, const Json& request, std::string& summary,
                             bool& failed) {
  auto note = [&](const std::string& name, const std::string& result) {
    if (!summary.empty()) summary += ", ";
    summary += name + " " + result;
  };
  // Answered even when it is a notification: without a valid envelope it is not one.
  auto invalid = [&](const Json& id, const std::string& why) {
    failed = true;
    note("?", "error " + std::to_string(code::kInvalidRequest));
    return error_reply(id, code::kInvalidRequest, "invalid request: " + why);
  };
  if (!request.is_object()) return invalid(nullptr, "expected an object");
  // A missing id makes a notification; an explicit null id does not, and is answered.
  const bool notification = !request.contains("id");
  Json id = notification ? Json(nullptr) : request.at("id");
  if (!(id.is_null() || id.is_string() || id.is_number())) return invalid(nullptr, "bad id");
  auto jsonrpc = request.find("jsonrpc");
  auto method = request.find("method");
  if (jsonrpc == request.end() || *jsonrpc != "2.0" || method == request.end() ||
      !method->is_string()) {
    return invalid(id, "needs \"jsonrpc\": \"2.0\" and a method name");
  }
  const std::string name = method->get<std::string>();
  // Absent and null params both become an empty object; any other value that is not an object is
  // refused below.
  Json params = request.value("params", Json::object());
  if (params.is_null()) params = Json::object();
  Json reply;
  auto refuse = [&](int code, const std::string& message) {
    failed = true;
    note(name, "error " + std::to_string(code) + ": " + message);
    reply = error_reply(id, code, message);
  };
  // Exceptions derived from std::exception become replies here, so a failing call does not cost
  // the rest of a batch its answers. The specific types come first because Refused is itself a
  // std::runtime_error and would otherwise be reported as internal.
  try {
    const Method* m = find_method(name);
    if (!m) throw RpcError(code::kMethodNotFound, "method not found: " + name);
    if (!params.is_object()) {
      throw RpcError(code::kInvalidParams, "params must be an object");
    }
    Json result = m->handler(ctx, params);
    reply["jsonrpc"] = "2.0";
    reply["result"] = std::move(result);
    reply["id"] = id;
    note(name, "ok");
  } catch (const RpcError& e) {
    refuse(e.code(), e.what());
  } catch (const fields::FieldError& e) {
    refuse(code::kInvalidParams, e.what());
  } catch (const Refused& e) {
    refuse(code_for(e.kind()), e.what());
  } catch (const std::exception& e) {
    failed = true;
    note(name, std::string("internal error: ") + e.what());
    reply = error_reply(id, code::kInternalError, std::string("internal error: ") + e.what());
  }
  // By now the call has been made or refused and noted in the summary; for a notification only the
  // reply is dropped.
  if (notification) return std::nullopt;
  return reply;
}

}  // namespace

// Exact match by linear scan; null for an unknown name, which call_one turns into kMethodNotFound.
const Method* find_method(std::string_view name) {
  for (const Method& m : methods()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

namespace {

// For bodies refused as a whole: no call has run, and the id is null. Replacing invalid UTF-8
// keeps dump from throwing when the message quotes the client's bytes.
Outcome envelope_error(int code, const std::string& summary, const std::string& message) {
  Outcome out;
  out.failed = true;
  out.summary = summary;
  out.body =
      error_reply(nullptr, code, message).dump(-1, ' ', false, Json::error_handler_t::replace);
  return out;
}

// One short line however large the batch: the calls' results up to a length, then a count.
void cap_summary(Outcome& out, std::size_t calls) {
  if (out.summary.size() <= kMaxSummaryBytes) return;
  // Cuts at the last separator that starts within the limit; with a limit of 10, "abcd ok, efgh
  // ok" becomes "abcd ok, … (2 calls)". The suffix comes on top of the limit.
  std::size_t cut = out.summary.rfind(", ", kMaxSummaryBytes);
  // Without a separator in reach the cut is by bytes, and the loop below steps back so that no
  // UTF-8 character is split.
  if (cut == std::string::npos) cut = kMaxSummaryBytes;
  while (cut > 0 && (static_cast<unsigned char>(out.summary[cut]) & 0xC0) == 0x80) --cut;
  out.summary.resize(cut);
  out.summary += ", … (" + std::to_string(calls) + " calls)";
}

}  // namespace

Outcome dispatch(Context& ctx, std::string_view body) {
  // The parser's own recursion and the reply's serialisation both follow the nesting; a
  // hostile body must not reach either.
  if (json_input::too_deep(body)) {
    return envelope_error(code::kParseError, "parse error",
                          "parse error: nesting deeper than " + std::to_string(kMaxNesting));
  }
  Json request;
  try {
    request = Json::parse(body);
  } catch (const Json::exception& e) {
    // Syntax errors, and numbers too large for a double (an id of 1e400).
    return envelope_error(code::kParseError, "parse error",
                          std::string("parse error: ") + e.what());
  }
  Outcome out;
  if (request.is_array()) {
    if (request.empty()) {
      return envelope_error(code::kInvalidRequest, "empty batch", "invalid request: empty batch");
    }
    if (request.size() > kMaxBatch) {
      return envelope_error(code::kInvalidRequest,
                            "batch of " + std::to_string(request.size()) + " calls refused",
                            "invalid request: a batch holds at most " + std::to_string(kMaxBatch) +
                                " calls, this one " + std::to_string(request.size()));
    }
    Json replies = Json::array();
    // Calls run one after another in request order, and a failed one does not stop those after it.
    for (const Json& r : request) {
      if (auto reply = call_one(ctx, r, out.summary, out.failed)) replies.push_back(*reply);
    }
    cap_summary(out, request.size());
    // A batch of notifications alone leaves the body unset rather than sending an empty array.
    if (!replies.empty()) out.body = replies.dump(-1, ' ', false, Json::error_handler_t::replace);
    return out;
  }
  if (auto reply = call_one(ctx, request, out.summary, out.failed))
    out.body = reply->dump(-1, ' ', false, Json::error_handler_t::replace);
  cap_summary(out, 1);
  return out;
}

}  // namespace nl::rpc
