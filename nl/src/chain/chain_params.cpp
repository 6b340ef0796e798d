#include "chain/chain_params.hpp"

#include "util/bech32m.hpp"

namespace nl {

std::string_view network_name(Network network) {
  return network == Network::kRegtest ? "regtest" : "mainnet";
}

std::string_view action_name(ActionType type) {
  switch (type) {
    case ActionType::kSpaceCreation:
      return "space creation";
    case ActionType::kPost:
      return "post";
    case ActionType::kReply:
      return "reply";
    case ActionType::kEngage:
      return "engage";
    case ActionType::kIdentityUpdate:
      return "identity update";
    case ActionType::kSpamAttestation:
      return "spam attestation";
  }
  return "action";
}

crypto::Argon2Profile action_pow_profile(Network network) {
  if (network == Network::kRegtest) return {1024, 1, 1};
  return {8192, 1, 2};
}

int min_action_difficulty(Network network, ActionType type) {
  if (network == Network::kRegtest) return 4;
  switch (type) {
    case ActionType::kSpaceCreation:
    case ActionType::kSpamAttestation:
      return 12;
    case ActionType::kPost:
    case ActionType::kIdentityUpdate:
      return 10;
    case ActionType::kReply:
      return 8;
    case ActionType::kEngage:
      return 6;
  }
  return 12;
}

int genesis_claim_difficulty(Network network) {
  return network == Network::kRegtest ? 8 : 16;
}

// Mainnet: 1,000 a chain hour lets a launch sponsor 24,000 players a day, while a drain of the
// genesis offer's 1,000,000 slots takes at least 1,000 hours (41 days) and one of 1% at least 10
// hours. A block of 100 items keeps 90 places for posts and replies. Regtest's are small enough
// that tests reach them.
int max_claims_per_block(Network network) {
  return network == Network::kRegtest ? 4 : 10;
}

int max_claims_per_hour(Network network) {
  return network == Network::kRegtest ? 60 : 1000;
}

std::int64_t default_approve_delay_ms(Network network) {
  return network == Network::kRegtest ? 2000 : 5000;
}

std::string_view address_hrp(Network network) {
  return network == Network::kRegtest ? "nlrt" : "nl";
}

std::string address_for(Network network, const crypto::PublicKey& key) {
  Bytes payload;
  payload.reserve(33);
  payload.push_back(kAddressVersion);
  payload.insert(payload.end(), key.begin(), key.end());
  return bech32m::encode_payload(address_hrp(network), payload);
}

std::optional<crypto::PublicKey> key_from_address(std::string_view address) {
  auto payload = bech32m::decode_payload(address);
  if (!payload || payload->size() != 33) return std::nullopt;
  crypto::PublicKey key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = (*payload)[i + 1];
  return key;
}

}  // namespace nl
