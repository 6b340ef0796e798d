/*
 * Encodes and decodes Bech32 and Bech32m text: a readable prefix, the separator '1', data in 5-bit
 * symbols and a six-symbol checksum. The payload functions sit on top, regrouping bytes into 5-bit
 * values and back, and accept Bech32m only.
 */
#include "util/bech32m.hpp"

#include <cctype>

namespace nl::bech32m {

namespace {

// A symbol's position is its value: 'q' is 0, 'p' is 1 and 'l' is 31.
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t kBech32Const = 1;
constexpr std::uint32_t kBech32mConst = 0x2bc830a3;

// Keeps a 30-bit remainder: the top five bits shifted out choose which generators are folded back
// in.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                            0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Feeds the prefix into the checksum as high bits, a zero, then low bits: "a" (97) gives 3, 0, 1.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

// Knows lowercase only, so decode lowers the character first.
int charset_index(char c) {
  for (int i = 0; i < 32; ++i) {
    if (kCharset[i] == c) return i;
  }
  return -1;
}

}  // namespace

// Values must be below 32, as they index the charset unchecked.
std::string encode(std::string_view hrp, const std::vector<std::uint8_t>& values5,
                   Encoding encoding) {
  std::vector<std::uint8_t> enc = hrp_expand(hrp);
  enc.insert(enc.end(), values5.begin(), values5.end());
  // Six zeros hold the checksum's place while it is computed.
  enc.insert(enc.end(), 6, 0);
  std::uint32_t mod =
      polymod(enc) ^ (encoding == Encoding::kBech32m ? kBech32mConst : kBech32Const);
  std::string out(hrp);
  out.push_back('1');
  for (std::uint8_t v : values5) out.push_back(kCharset[v]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

std::optional<Decoded> decode(std::string_view text) {
  bool lower = false;
  bool upper = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return std::nullopt;
  if (text.size() > 90) return std::nullopt;
  // The last '1' separates, since a prefix may contain '1' but the charset does not.
  std::size_t pos = text.rfind('1');
  // Leaves at least six symbols after the separator, which the resize below relies on to cut off
  // the checksum.
  if (pos == std::string_view::npos || pos == 0 || pos + 7 > text.size()) return std::nullopt;
  std::string hrp;
  for (std::size_t i = 0; i < pos; ++i) {
    hrp.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
  }
  std::vector<std::uint8_t> values;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    int v = charset_index(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
    if (v < 0) return std::nullopt;
    values.push_back(static_cast<std::uint8_t>(v));
  }
  std::vector<std::uint8_t> check = hrp_expand(hrp);
  check.insert(check.end(), values.begin(), values.end());
  std::uint32_t mod = polymod(check);
  Encoding encoding;
  if (mod == kBech32mConst) {
    encoding = Encoding::kBech32m;
  } else if (mod == kBech32Const) {
    encoding = Encoding::kBech32;
  } else {
    return std::nullopt;
  }
  values.resize(values.size() - 6);
  return Decoded{encoding, std::move(hrp), std::move(values)};
}

// Regroups bits, highest first. With padding, 0xFF becomes 31 and 28: five ones, then the other
// three and two zeros.
std::optional<std::vector<std::uint8_t>> convert_bits(const std::vector<std::uint8_t>& in, int from,
                                                      int to, bool pad) {
  std::uint32_t acc = 0;
  int bits = 0;
  const std::uint32_t maxv = (1u << to) - 1;
  std::vector<std::uint8_t> out;
  for (std::uint8_t v : in) {
    if ((v >> from) != 0) return std::nullopt;
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  // Without padding, leftover bits must be zero and fewer than one input group: 31, 28 gives back
  // 0xFF, but 31, 29 is refused.
  if (pad) {
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return std::nullopt;
  }
  return out;
}

// Bytes always fit 8 bits and padding is on, so the conversion cannot fail and the dereference
// holds.
std::string encode_payload(std::string_view hrp, const Bytes& payload) {
  auto values = convert_bits(payload, 8, 5, true);
  return encode(hrp, *values, Encoding::kBech32m);
}

// The prefix is reported, not checked, so the caller must compare it. hrp_out may be null and is
// written only on success.
std::optional<Bytes> decode_payload(std::string_view text, std::string* hrp_out) {
  auto decoded = decode(text);
  if (!decoded || decoded->encoding != Encoding::kBech32m) return std::nullopt;
  auto bytes = convert_bits(decoded->data, 5, 8, false);
  if (!bytes) return std::nullopt;
  if (hrp_out) *hrp_out = decoded->hrp;
  return bytes;
}

}  // namespace nl::bech32m
