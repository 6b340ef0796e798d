/*
 * Turns text and query values from peers into typed values, or nothing when the outer form is
 * wrong. Size is checked before parsing, so an oversized text costs no parsing work. The readers
 * check form only: signatures, the genesis and the contents of blocks are left to the caller.
 */
#include "net/peer_messages.hpp"

#include <nlohmann/json.hpp>

#include "util/bytes.hpp"
#include "util/host_port.hpp"
#include "util/json_input.hpp"

namespace nl::peer {

using Json = nlohmann::json;

std::optional<Endpoint> parse_endpoint(const std::string& text) {
  const auto parsed = parse_host_port(text);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  return Endpoint{parsed->host, parsed->port};
}

std::optional<Hello> read_hello(std::string_view text) {
  if (text.size() > kMaxHelloBytes) return std::nullopt;
  const Json j = json_input::parse<Json>(text);
  if (!j.is_object()) return std::nullopt;
  // A missing or mistyped member becomes an empty string, so one bad field does not reject the
  // whole hello.
  const auto text_of = [&j](const char* name) {
    const auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Hello hello;
  hello.network = text_of("network");
  hello.genesis = text_of("genesis");
  if (const auto height = j.find("height"); height != j.end() && height->is_number_integer())
    hello.height = height->get<std::int64_t>();
  hello.keeper = fixed_from_hex<32>(text_of("keeper"));
  hello.keeper_proof = fixed_from_hex<64>(text_of("keeper_proof"));
  if (const auto cp = j.find("checkpoint"); cp != j.end() && cp->is_object())
    hello.checkpoint = cp->dump();
  const auto proof = j.find("equivocation");
  // Half a proof counts as none: both blocks must be present.
  if (proof != j.end() && proof->is_object() && proof->contains("first") &&
      proof->contains("second")) {
    hello.equivocation.emplace(proof->at("first").dump(), proof->at("second").dump());
  }
  return hello;
}

std::optional<std::vector<std::string>> read_blocks(std::string_view text) {
  if (text.size() > kMaxReplyTextBytes) return std::nullopt;
  const Json list = json_input::parse<Json>(text);
  if (!list.is_array() || list.size() > static_cast<std::size_t>(kMaxBlocksPerReply))
    return std::nullopt;
  std::vector<std::string> blocks;
  blocks.reserve(list.size());
  // Elements are not checked to be blocks. An empty array gives an empty list, which differs from
  // the nothing returned for a bad reply.
  for (const Json& b : list) blocks.push_back(b.dump());
  return blocks;
}

std::optional<std::int64_t> read_from(const std::multimap<std::string, std::string>& query) {
  if (query.count("from") != 1) return std::nullopt;
  const std::string& digits = query.find("from")->second;
  constexpr std::size_t kMaxDigits = 18;  // below 2^63 whatever the digits
  // The length bound keeps stoll from throwing on overflow; leading zeros are accepted, so 007
  // reads as 7.
  if (digits.empty() || digits.size() > kMaxDigits ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::int64_t height = std::stoll(digits);
  if (height < 1) return std::nullopt;
  return height;
}

}  // namespace nl::peer
