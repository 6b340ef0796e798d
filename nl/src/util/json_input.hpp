#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// JSON from outside (an RPC caller, a peer, a peer's answer): nlohmann's parser keeps its own
// stack, but copying, comparing and dumping a value recurse on the C stack once per level, so a
// text nested deeper than a limit is refused before it is parsed at all.
namespace nl::json_input {

// Arrays and objects inside each other; no message of the node's own nests deeper than a few.
inline constexpr std::size_t kMaxNesting = 64;

// The deepest nesting of arrays and objects in a JSON text, strings skipped; stops counting
// once `limit` is passed. One pass, no recursion: on a text the parser takes, its own nesting.
std::size_t nesting_depth(std::string_view text, std::size_t limit);

inline bool too_deep(std::string_view text) {
  return nesting_depth(text, kMaxNesting) > kMaxNesting;
}

// Parses outside bytes with the json type `J`: a discarded value when the text is not JSON or is
// nested deeper than kMaxNesting.
template <class J>
J parse(std::string_view text) {
  if (too_deep(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

// As parse, but throws std::runtime_error naming `what` ("a block") and the reason.
template <class J>
J parse_or_throw(std::string_view text, const std::string& what) {
  if (too_deep(text)) {
    throw std::runtime_error(what + " nests arrays and objects deeper than " +
                             std::to_string(kMaxNesting));
  }
  J j = J::parse(text, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error(what + " is not JSON");
  return j;
}

}  // namespace nl::json_input
