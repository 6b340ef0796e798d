#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "chain/chain_service.hpp"
#include "chain/fields.hpp"
#include "chain/sync_status.hpp"
#include "crypto/crypto.hpp"
#include "util/json_input.hpp"

namespace nl::rpc {

// Params are read with the chain's field readers; a FieldError reaches the caller as -32602.
namespace params = fields;

// What a method handler may use.
struct Context {
  ChainService& chain;
  const crypto::KeyPair& identity;
  std::function<int()> connections = [] { return 0; };  // peers heard from lately
  // Requests answered on the peer port since the start (none without one).
  std::function<std::uint64_t()> peer_requests = [] { return std::uint64_t{0}; };
  // Where the node stands against the world's keepers; nothing on a solo chain.
  std::function<std::optional<peer::SyncStatus>()> sync = [] {
    return std::optional<peer::SyncStatus>();
  };
};

using Handler = Json (*)(Context& ctx, const Json& params);

struct Method {
  std::string_view name;
  Handler handler;
};

// The node's methods, one static table (rpc_methods.cpp).
std::span<const Method> methods();
const Method* find_method(std::string_view name);

struct Outcome {
  std::string body;     // empty when every call was a notification
  std::string summary;  // for the request log: method names and results
  bool failed = false;
};

// Limits on what one HTTP body may ask for.
inline constexpr std::size_t kMaxNesting = json_input::kMaxNesting;
inline constexpr std::size_t kMaxBatch = 100;         // calls in one batch
inline constexpr std::size_t kMaxSummaryBytes = 300;  // of the request's log line

// JSON-RPC 2.0 envelope handling over one HTTP body (single call or batch).
Outcome dispatch(Context& ctx, std::string_view body);

}  // namespace nl::rpc
