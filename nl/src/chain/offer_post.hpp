#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/chain_params.hpp"

// A further sponsorship offer, opened by the game sponsor with an ordinary signed post in a
// reserved form: its title is kTitle and its body the offer's terms as JSON. The post is checked
// as every post is (signature, work, sponsorship), and every node that applies its block opens
// the same offer, so no new kind of action or signature is needed.
namespace nl::offer_post {

inline constexpr std::string_view kTitle = "nautiline:open-offer";
// An offer holds at most as many slots as the genesis offer.
inline constexpr std::int64_t kMaxSlots = 1'000'000;
// A client tries 10,000,000 claim nonces: at 20 bits (about 1,000,000 hashes expected) it finds
// one in all but e^-9.5 of runs.
inline constexpr int kMaxDifficulty = 20;

struct Terms {
  std::int64_t slots = 0;
  std::string space_scope;  // empty: every space
  int min_pow_difficulty = 0;
};

bool reserved(std::string_view title);

// The terms of a post in the reserved form, {"slots":N,"space_scope":"...","min_pow_difficulty":D}
// (the last two may be left out: every space, and `least_difficulty`). Throws
// std::runtime_error naming what is wrong.
Terms read(std::string_view body, int least_difficulty);
std::string body_for(const Terms& terms);

// The offer's id: 16 bytes (as the claim message expects), derived from the post's content id.
std::string offer_id_for(const std::string& content_id);

}  // namespace nl::offer_post
