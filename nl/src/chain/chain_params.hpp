#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"

namespace nl {

enum class Network { kMainnet, kRegtest };

enum class ActionType : std::uint8_t {
  kSpaceCreation = 1,
  kPost = 2,
  kReply = 3,
  kEngage = 4,
  kIdentityUpdate = 5,
  kSpamAttestation = 6,
};

std::string_view network_name(Network network);
std::string_view action_name(ActionType type);

// The Argon2id profile every action on this network is mined and verified with.
crypto::Argon2Profile action_pow_profile(Network network);

// Least leading zero bits an action of this type must carry.
int min_action_difficulty(Network network, ActionType type);

// Difficulty the genesis sponsorship offer asks of a claim (SHA-256 leading zero bits).
int genesis_claim_difficulty(Network network);

// Bounds on sponsorship claims in a world that keepers order, applied by every node to each block
// at its own chain time: a block holds at most `max_claims_per_block` claims, and an offer takes
// at most `max_claims_per_hour` claims in any kClaimWindowMs of chain time (a claim takes its slot
// when its block is applied, so these bound how fast an offer's slots can go, whoever mines).
inline constexpr std::int64_t kClaimWindowMs = 60 * 60 * 1000;
int max_claims_per_block(Network network);
int max_claims_per_hour(Network network);

// How long an auto-approve sponsorship claim waits unless the node is told otherwise: long
// enough that clients see a real wait.
std::int64_t default_approve_delay_ms(Network network);

// Human-readable part of author addresses.
std::string_view address_hrp(Network network);

// Address: bech32m of a version byte followed by the 32-byte key.
inline constexpr std::uint8_t kAddressVersion = 0;
std::string address_for(Network network, const crypto::PublicKey& key);
// The key inside an address of either network (the human-readable part is not checked).
std::optional<crypto::PublicKey> key_from_address(std::string_view address);

// How far an action's signed timestamp may lie from the node's clock, in seconds.
inline constexpr std::int64_t kTimestampMaxAgeSeconds = 2 * 60 * 60;
inline constexpr std::int64_t kTimestampMaxAheadSeconds = 10 * 60;

}  // namespace nl
