#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace nl {

using Json = nlohmann::ordered_json;

// Typed readers of the members of a JSON object, for the chain's items as peers and callers send
// them. A missing or mistyped member throws FieldError with the member's name.
namespace fields {

class FieldError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

const Json& require(const Json& p, const char* name);
std::string get_string(const Json& p, const char* name);
std::optional<std::string> get_opt_string(const Json& p, const char* name);
// A non-negative integer; `allow_text` also takes decimal digits in a string.
std::uint64_t get_u64(const Json& p, const char* name, bool allow_text = false);
std::int64_t get_int(const Json& p, const char* name, std::int64_t fallback, std::int64_t min,
                     std::int64_t max);
// A content identifier: a scheme of lower-case letters and digits, a colon, and hexadecimal
// digits (at most 128 characters in all).
std::string get_content_id(const Json& p, const char* name);
// 2N hex digits of either case, returned lower-case.
std::string get_hex(const Json& p, const char* name, std::size_t bytes);

}  // namespace fields
}  // namespace nl
