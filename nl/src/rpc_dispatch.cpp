/*
 * Answers one JSON-RPC body: dispatch parses it and splits a batch, and call_one checks a call's
 * envelope, runs its handler and builds the reply. Standard exceptions from a handler become error
 * replies inside call_one, so one failing call does not stop the rest of a batch. The calls of a
 * batch share one summary, which grows call by call, and one failed flag, which is set but not
 * cleared again.
 */
#include "rpc_dispatch.hpp"

#include <exception>

#include "errors.hpp"

namespace nl::rpc {

namespace {

// The id is null when the request's own id could not be read or was not valid.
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
  // Joins the calls' results with commas, as in "get_info ok, foo error -32601: method not found:
  // foo".
  auto note = [&](const std::string& name, const std::string& result) {
    if (!summary.empty()) summary += ", ";
    summary += name + " " + result;
  };
  if (!request.is_object()) {
    failed = true;
    note("?", "error " + std::to_string(code::kInvalidRequest));
    return error_reply(nullptr, code::kInvalidRequest, "invalid request: expected an object");
  }
  // Only a missing "id" makes a notification; an explicit null id still gets a reply.
  const bool notification = !request.contains("id");
  Json id = notification ? Json(nullptr) : request.at("id");
  if (!(id.is_null() || id.is_string() || id.is_number())) {
    failed = true;
    note("?", "error " + std::to_string(code::kInvalidRequest));
    return error_reply(nullptr, code::kInvalidRequest, "invalid request: bad id");
  }
  auto jsonrpc = request.find("jsonrpc");
  auto method = request.find("method");
  // The comparisons with end() must come before the dereferences. An envelope refused here is
  // answered even when it has no id.
  if (jsonrpc == request.end() || *jsonrpc != "2.0" || method == request.end() ||
      !method->is_string()) {
    failed = true;
    note("?", "error " + std::to_string(code::kInvalidRequest));
    return error_reply(id, code::kInvalidRequest,
                       "invalid request: needs \"jsonrpc\": \"2.0\" and a method name");
  }
  const std::string name = method->get<std::string>();
  Json params = request.value("params", Json::object());
  if (params.is_null()) params = Json::object();
  Json reply;
  try {
    // The lookup sits inside the try so that an unknown method takes the same path to an error
    // reply as a handler's refusal.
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
    // RpcError derives from std::exception, so its handler must stay first or its code would be
    // lost to the internal error below.
    failed = true;
    note(name, "error " + std::to_string(e.code()) + ": " + e.what());
    reply = error_reply(id, e.code(), e.what());
  } catch (const std::exception& e) {
    failed = true;
    note(name, std::string("internal error: ") + e.what());
    reply = error_reply(id, code::kInternalError, std::string("internal error: ") + e.what());
  }
  // A notification has run and is in the summary by now; only its reply is dropped.
  if (notification) return std::nullopt;
  return reply;
}

}  // namespace

const Method* find_method(std::string_view name) {
  for (const Method& m : methods()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

Outcome dispatch(Context& ctx, std::string_view body) {
  Outcome out;
  Json request;
  try {
    request = Json::parse(body);
  } catch (const Json::parse_error& e) {
    // The parser's message can quote bytes from the body, so the dump replaces invalid UTF-8
    // instead of throwing.
    out.failed = true;
    out.summary = "parse error";
    out.body = error_reply(nullptr, code::kParseError, std::string("parse error: ") + e.what())
                   .dump(-1, ' ', false, Json::error_handler_t::replace);
    return out;
  }
  if (request.is_array()) {
    if (request.empty()) {
      out.failed = true;
      out.summary = "empty batch";
      out.body = error_reply(nullptr, code::kInvalidRequest, "invalid request: empty batch").dump();
      return out;
    }
    Json replies = Json::array();
    for (const Json& r : request) {
      if (auto reply = call_one(ctx, r, out.summary, out.failed)) replies.push_back(*reply);
    }
    // A batch of notifications alone leaves the body empty rather than sending "[]".
    if (!replies.empty()) out.body = replies.dump(-1, ' ', false, Json::error_handler_t::replace);
    return out;
  }
  if (auto reply = call_one(ctx, request, out.summary, out.failed))
    out.body = reply->dump(-1, ' ', false, Json::error_handler_t::replace);
  return out;
}

}  // namespace nl::rpc
