#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nl {

using Bytes = std::vector<std::uint8_t>;
using Hash32 = std::array<std::uint8_t, 32>;

// Lower-case, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> data);

// Accepts either letter case; nothing for odd length or a non-hex digit.
std::optional<Bytes> from_hex(std::string_view text);

// Exactly N bytes of hex (2N digits) or nothing.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_from_hex(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto raw = from_hex(text);
  if (!raw) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*raw)[i];
  return out;
}

// ASCII letters in lower case, other bytes as they are (hex digits, identifiers).
std::string lower_ascii(std::string text);

void put_u64_be(std::uint8_t* out, std::uint64_t value);
void put_u64_le(std::uint8_t* out, std::uint64_t value);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace nl
