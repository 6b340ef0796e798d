#pragma once

#include <stdexcept>
#include <string>

#include "util/refusal.hpp"

namespace nl::rpc {

// The standard JSON-RPC error codes.
namespace code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
}  // namespace code

// The code a chain refusal reaches callers with.
constexpr int code_for(Refusal kind) {
  switch (kind) {
    case Refusal::kNotFound:
      return -32001;
    case Refusal::kInvalidPow:
      return -32002;
    case Refusal::kInvalidSignature:
      return -32003;
    case Refusal::kNotSponsored:
      return -32004;
    case Refusal::kTimestampOutOfWindow:
      return -32005;
    case Refusal::kDuplicate:
      return -32006;
    case Refusal::kSponsorshipRefused:
      return -32007;
    case Refusal::kUnknownSpace:
      return -32008;
    case Refusal::kNotInChain:
      return -32009;
    case Refusal::kTooLarge:
      return code::kInvalidParams;
  }
  return code::kInternalError;
}

// A call the RPC edge itself refuses (its envelope or its params), as a JSON-RPC error object.
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace nl::rpc
