#pragma once

#include "chain/fields.hpp"
#include "chain/verify.hpp"

// Items as callers submit them and as blocks carry them, read into the verifier's types. A member
// that is missing or malformed throws fields::FieldError here, before any chain rule is asked.
namespace nl::items {

// A post (kPost) or a reply (kReply).
verify::ActionSubmission read_action(const Json& params, ActionType type);
verify::ClaimSubmission read_claim(const Json& params);

}  // namespace nl::items
