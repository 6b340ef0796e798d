#pragma once

#include <stdexcept>
#include <string>

namespace nl {

// JSON-RPC error codes: the standard ones and this node's refusals.
namespace code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

inline constexpr int kNotFound = -32001;
inline constexpr int kInvalidPow = -32002;
inline constexpr int kInvalidSignature = -32003;
inline constexpr int kNotSponsored = -32004;
inline constexpr int kTimestampOutOfWindow = -32005;
inline constexpr int kDuplicate = -32006;
inline constexpr int kSponsorshipRefused = -32007;
inline constexpr int kUnknownSpace = -32008;
}  // namespace code

// A refusal or failure that reaches the caller as a JSON-RPC error object.
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace nl
