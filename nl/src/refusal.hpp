#pragma once

#include <stdexcept>
#include <string>

namespace nl {

// Why the chain said no to a submission or a question.
enum class Refusal {
  kNotFound,
  kInvalidPow,
  kInvalidSignature,
  kNotSponsored,
  kTimestampOutOfWindow,
  kDuplicate,
  kSponsorshipRefused,
  kUnknownSpace,
};

// A chain rule refused; the message names what was refused. Whoever asked (an RPC caller, the
// populate command) decides how to report it.
class Refused : public std::runtime_error {
 public:
  Refused(Refusal kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Refusal kind() const { return kind_; }

 private:
  Refusal kind_;
};

}  // namespace nl
