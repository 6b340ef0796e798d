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
  kNotInChain,  // relayed, but no committed block held it in time (or no keeper answered)
  kTooLarge,    // larger than a block can hold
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

// An item of a block that breaks a chain rule; the whole block is refused.
class ItemRefused : public Refused {
 public:
  ItemRefused(std::size_t index, const Refused& why)
      : Refused(why.kind(), "item " + std::to_string(index) + ": " + why.what()),
        index_(index),
        reason_(why.what()) {}
  std::size_t index() const { return index_; }
  // The rule's own message, without the item's place.
  const std::string& reason() const { return reason_; }

 private:
  std::size_t index_;
  std::string reason_;
};

}  // namespace nl
