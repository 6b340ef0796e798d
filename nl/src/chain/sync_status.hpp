#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace nl::peer {

// How long a node behind the newest keeper-signed header may go without a block applied before
// it says it is stalled: a peer that names a height and then serves nothing holds nobody.
inline constexpr std::chrono::seconds kStalledAfter{30};

// Where a player's node stands against the world: the newest keeper-signed header heard of in a
// peer's hello (a height a peer merely states vouches for nothing), and whether blocks still come.
struct SyncStatus {
  enum class State { kCatchingUp, kInStep, kStalled };
  State state = State::kCatchingUp;
  std::int64_t height = 0;
  std::optional<std::int64_t> signed_height;  // nothing until a signed header is heard of
};
inline const char* sync_state_name(SyncStatus::State state) {
  switch (state) {
    case SyncStatus::State::kInStep:
      return "in_step";
    case SyncStatus::State::kStalled:
      return "stalled";
    case SyncStatus::State::kCatchingUp:
      break;
  }
  return "catching_up";
}

}  // namespace nl::peer
