#pragma once

#include "rpc_params.hpp"
#include "verify.hpp"

// Submissions as JSON-RPC callers send them, read into the verifier's types. A member that is
// missing or malformed is -32602 here, before any chain rule is asked.
namespace nl::rpc {

verify::ActionSubmission read_post(const Json& params);
verify::ActionSubmission read_reply(const Json& params);
verify::ClaimSubmission read_claim(const Json& params);

}  // namespace nl::rpc
