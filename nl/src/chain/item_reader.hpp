#pragma once

#include "chain/verify.hpp"
#include "rpc/rpc_params.hpp"

// Submissions as JSON-RPC callers send them, read into the verifier's types. A member that is
// missing or malformed is -32602 here, before any chain rule is asked.
namespace nl::rpc {

// A post (kPost) or a reply (kReply).
verify::ActionSubmission read_action(const Json& params, ActionType type);
verify::ClaimSubmission read_claim(const Json& params);

}  // namespace nl::rpc
