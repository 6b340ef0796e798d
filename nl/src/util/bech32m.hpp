#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"

// Bech32m (BIP-350) over raw byte payloads: the payload is regrouped into
// 5-bit values most significant bit first, without a separate witness version.
namespace nl::bech32m {

enum class Encoding { kBech32, kBech32m };

struct Decoded {
  Encoding encoding;
  std::string hrp;
  std::vector<std::uint8_t> data;  // 5-bit values, checksum removed
};

// Full-string codec with the BIP-173/350 length and case rules.
std::string encode(std::string_view hrp, const std::vector<std::uint8_t>& values5,
                   Encoding encoding = Encoding::kBech32m);
std::optional<Decoded> decode(std::string_view text);

std::optional<std::vector<std::uint8_t>> convert_bits(const std::vector<std::uint8_t>& in, int from,
                                                      int to, bool pad);

// Payload helpers used for addresses.
std::string encode_payload(std::string_view hrp, const Bytes& payload);
std::optional<Bytes> decode_payload(std::string_view text, std::string* hrp_out = nullptr);

}  // namespace nl::bech32m
