/*
 * Derives a chain's starting parameters and the hash that identifies them, from build-time
 * settings or a keepers file. Keepers are decoded to raw keys, make() normalizes and sorts them
 * into a Genesis, canonical() turns that into text and hash() digests the text. Anything that
 * alters the canonical text therefore yields a different genesis hash.
 */
#include "chain/genesis.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#ifndef SKARROW_SPACE
#error "SKARROW_SPACE must come from the deployment settings"
#endif
#ifndef GAME_SPONSOR
#error "GAME_SPONSOR must come from the deployment settings"
#endif
#if !defined(NETWORK_KEEPERS) || !defined(NETWORK_SEEDS)
#error "NETWORK_KEEPERS and NETWORK_SEEDS must come from the deployment settings"
#endif

namespace nl::genesis {

namespace {

// Empty pieces are dropped: ",a,,b" gives "a" and "b", and an empty text gives an empty list.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    if (comma != 0) out.emplace_back(text.substr(0, comma));
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::vector<crypto::PublicKey> deployment_keepers() {
  std::vector<crypto::PublicKey> keys;
  for (const std::string& hex : split_list(NETWORK_KEEPERS)) {
    // The build checked each one; a bad key here is a build fault, not a user's.
    auto key = fixed_from_hex<32>(hex);
    if (!key) throw std::logic_error("the deployment's keeper '" + hex + "' is not a block key");
    keys.push_back(*key);
  }
  return keys;
}

std::vector<std::string> deployment_seeds() {
  return split_list(NETWORK_SEEDS);
}

std::string space() {
  return SKARROW_SPACE;
}
std::string sponsor() {
  return GAME_SPONSOR;
}

// The binary search relies on keepers being sorted, which make() ensures; a Genesis filled by hand
// must sort them too.
bool Genesis::is_keeper(const crypto::PublicKey& key) const {
  return std::binary_search(keepers.begin(), keepers.end(), key);
}

std::string Genesis::canonical() const {
  // nlohmann::json (not ordered_json) writes members sorted by name: one text per value.
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& k : keepers) keys.push_back(to_hex(k));
  nlohmann::json doc = {
      {"version", kFormatVersion},  {"network", std::string(network_name(network))},
      {"space", space_id},          {"sponsor", sponsor_hex},
      {"offer_id", offer_id},       {"claim_difficulty", claim_difficulty},
      {"keepers", std::move(keys)},
  };
  // Left out for a solo chain, so changing that node's delay does not change its genesis hash.
  if (networked()) doc["approve_delay_ms"] = approve_delay_ms;
  return doc.dump();
}

Hash32 Genesis::hash() const {
  // The leading line is part of the hashed bytes, so the digest is not simply that of the
  // canonical text.
  return crypto::sha256(as_bytes("nautiline-skarrow-genesis\n" + canonical()));
}

Genesis make(Network network, const std::string& space_id, const std::string& sponsor_hex,
             std::vector<crypto::PublicKey> keepers, std::int64_t approve_delay_ms) {
  if (!fixed_from_hex<32>(sponsor_hex)) {
    throw std::runtime_error("the game sponsor key is not 64 hexadecimal digits");
  }
  Genesis g;
  g.network = network;
  g.space_id = space_id;
  // Lower-casing precedes both the offer id and the canonical text, so the same key typed in
  // either case leads to the same genesis.
  g.sponsor_hex = lower_ascii(sponsor_hex);
  const std::string net(network_name(network));
  // The offer id is derived, so every fresh chain of a deployment offers the same id.
  const std::string seed =
      "nautiline-genesis-offer\n" + net + "\n" + g.sponsor_hex + "\n" + space_id;
  const Hash32 digest = crypto::sha256(as_bytes(seed));
  // The first 16 bytes of the digest become an offer id of 32 hex digits.
  g.offer_id = to_hex(std::span<const std::uint8_t>(digest.data(), 16));
  g.claim_difficulty = genesis_claim_difficulty(network);
  g.approve_delay_ms = approve_delay_ms;
  // Besides serving is_keeper(), sorting makes the hash independent of the order in which keepers
  // were listed.
  std::sort(keepers.begin(), keepers.end());
  g.keepers = std::move(keepers);
  return g;
}

std::vector<crypto::PublicKey> read_keepers_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the keepers file " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed JSON comes back as a discarded value, which is not an object
  // and so gets the same error as a wrong shape.
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  const std::string where = "keepers file " + file.string() + ": ";
  if (!doc.is_object() || !doc.contains("keepers") || !doc["keepers"].is_array() ||
      doc["keepers"].empty()) {
    throw std::runtime_error(where + "expected {\"keepers\": [\"<64 hex digits>\", ...]}");
  }
  std::vector<crypto::PublicKey> keys;
  for (const auto& entry : doc["keepers"]) {
    auto key = entry.is_string() ? fixed_from_hex<32>(entry.get<std::string>()) : std::nullopt;
    if (!key) throw std::runtime_error(where + "a keeper is not 64 hexadecimal digits");
    // Decoded keys are compared, so one key written in upper and lower case counts as a repeat.
    // The list keeps the file's order until make() sorts it.
    if (std::find(keys.begin(), keys.end(), *key) != keys.end()) {
      throw std::runtime_error(where + "keeper " + to_hex(*key) + " is named twice");
    }
    keys.push_back(*key);
  }
  return keys;
}

}  // namespace nl::genesis
