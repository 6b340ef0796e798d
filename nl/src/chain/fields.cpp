/*
 * Reads single members out of JSON objects and turns each into a checked C++ value, throwing
 * FieldError when it cannot. Required members go through require(), which tells a missing one
 * apart, while the optional readers treat absent and null alike. Format checks sit on top of the
 * plain string reader. No state is kept between calls.
 */
#include "chain/fields.hpp"

#include <algorithm>
#include <cctype>

#include "util/bytes.hpp"

namespace nl::fields {

namespace {
[[noreturn]] void bad(const char* name, const std::string& expected) {
  throw FieldError(std::string("missing or invalid '") + name + "' (expected " + expected + ")");
}
}  // namespace

const Json& require(const Json& p, const char* name) {
  if (!p.is_object() || !p.contains(name)) {
    throw FieldError(std::string("missing parameter '") + name + "'");
  }
  return p.at(name);
}

std::string get_string(const Json& p, const char* name) {
  const Json& v = require(p, name);
  if (!v.is_string()) bad(name, "a string");
  return v.get<std::string>();
}

// The first colon splits scheme from digits, so a second colon fails as a non-hex digit. "sha256:"
// plus 64 digits is 71 characters and passes; "sha256:ab" fails. The digits' case is returned as
// sent.
std::string get_content_id(const Json& p, const char* name) {
  std::string id = get_string(p, name);
  constexpr std::size_t kMaxLength = 128;
  const auto colon = id.find(':');
  bool ok =
      id.size() <= kMaxLength && colon != std::string::npos && colon > 0 && colon + 1 < id.size();
  for (std::size_t i = 0; ok && i < id.size(); ++i) {
    const char c = id[i];
    if (i < colon)
      ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    else if (i > colon)
      ok = std::isxdigit(static_cast<unsigned char>(c)) != 0;
  }
  // A SHA-256 digest is 32 bytes, whatever else a client puts after the scheme.
  if (ok && id.compare(0, colon, "sha256") == 0 && id.size() - colon - 1 != 64) ok = false;
  if (!ok) bad(name, "a content identifier (scheme:hex)");
  return id;
}

std::optional<std::string> get_opt_string(const Json& p, const char* name) {
  if (!p.is_object() || !p.contains(name) || p.at(name).is_null()) return std::nullopt;
  const Json& v = p.at(name);
  if (!v.is_string()) bad(name, "a string or null");
  return v.get<std::string>();
}

std::uint64_t get_u64(const Json& p, const char* name, bool allow_text) {
  const Json& v = require(p, name);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  // 20 characters fit the largest 64-bit value, 18446744073709551615. A larger 20-digit text such
  // as 99999999999999999999 makes stoull throw, and the swallowed exception leads to the
  // FieldError below.
  if (allow_text && v.is_string()) {
    const std::string s = v.get<std::string>();
    if (!s.empty() && s.size() <= 20 &&
        std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); })) {
      try {
        std::size_t used = 0;
        unsigned long long value = std::stoull(s, &used, 10);
        if (used == s.size()) return value;
      } catch (const std::exception&) {
      }
    }
  }
  bad(name, "a non-negative integer");
}

// The fallback is returned without a range check; only a value that is present must lie within min
// and max, both inclusive.
std::int64_t get_int(const Json& p, const char* name, std::int64_t fallback, std::int64_t min,
                     std::int64_t max) {
  if (!p.is_object() || !p.contains(name) || p.at(name).is_null()) return fallback;
  const Json& v = p.at(name);
  std::optional<std::int64_t> value;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    // The parser stores non-negative literals as unsigned, so this branch mostly sees negative
    // numbers. The next one compares with max before casting, which keeps 2^63 from wrapping to a
    // negative value.
    value = v.get<std::int64_t>();
  } else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(max)) {
    value = static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (!value || *value < min || *value > max) {
    bad(name, "an integer from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return *value;
}

std::string get_hex(const Json& p, const char* name, std::size_t bytes) {
  std::string s = get_string(p, name);
  if (s.size() != bytes * 2 || !from_hex(s)) {
    bad(name, std::to_string(bytes * 2) + " hexadecimal digits");
  }
  return lower_ascii(std::move(s));
}

}  // namespace nl::fields
