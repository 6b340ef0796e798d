/*
 * Recognises, reads and writes sponsorship offers that travel as ordinary posts. A post whose
 * title passes reserved has its body turned into checked Terms by read, while body_for makes such
 * a body and offer_id_for derives the offer's id from the post's. The results depend only on the
 * arguments, so nodes that apply the same post with the same least difficulty reach the same
 * offer.
 */
#include "chain/offer_post.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "crypto/crypto.hpp"
#include "util/bytes.hpp"
#include "util/json_input.hpp"

namespace nl::offer_post {

namespace {

constexpr std::size_t kMaxScopeBytes = 256;

}  // namespace

bool reserved(std::string_view title) {
  return title == kTitle;
}

Terms read(std::string_view body, int least_difficulty) {
  const auto doc = json_input::parse<nlohmann::json>(body);
  const std::string form = "an offer's terms are {\"slots\": 1 to " + std::to_string(kMaxSlots) +
                           ", \"space_scope\": a space or \"\", \"min_pow_difficulty\": " +
                           std::to_string(least_difficulty) + " to " +
                           std::to_string(kMaxDifficulty) + "}";
  if (!doc.is_object()) throw std::runtime_error(form);
  // A misspelt optional member is refused here instead of silently taking its default.
  for (const auto& [key, value] : doc.items()) {
    if (key != "slots" && key != "space_scope" && key != "min_pow_difficulty") {
      throw std::runtime_error("unknown member '" + key + "': " + form);
    }
  }
  Terms t;
  const auto slots = doc.find("slots");
  if (slots == doc.end() || !slots->is_number_integer()) throw std::runtime_error(form);
  t.slots = slots->get<std::int64_t>();
  // An unsigned value above the signed 64-bit range turns negative in get and so fails this check
  // as well.
  if (t.slots < 1 || t.slots > kMaxSlots) throw std::runtime_error(form);
  // Left out and null both mean every space; the size limit counts bytes, not characters.
  if (const auto scope = doc.find("space_scope"); scope != doc.end() && !scope->is_null()) {
    if (!scope->is_string() || scope->get<std::string>().size() > kMaxScopeBytes) {
      throw std::runtime_error(form);
    }
    t.space_scope = scope->get<std::string>();
  }
  t.min_pow_difficulty = least_difficulty;
  if (const auto d = doc.find("min_pow_difficulty"); d != doc.end()) {
    if (!d->is_number_integer()) throw std::runtime_error(form);
    const auto v = d->get<std::int64_t>();
    if (v < least_difficulty || v > kMaxDifficulty) throw std::runtime_error(form);
    t.min_pow_difficulty = static_cast<int>(v);
  }
  return t;
}

std::string body_for(const Terms& terms) {
  nlohmann::json doc = {{"slots", terms.slots},
                        {"space_scope", terms.space_scope},
                        {"min_pow_difficulty", terms.min_pow_difficulty}};
  return doc.dump();
}

std::string offer_id_for(const std::string& content_id) {
  // The fixed prefix keeps this hash apart from other uses of SHA-256. The first 16 of its 32
  // bytes give an id of 32 hexadecimal digits.
  const Hash32 digest = crypto::sha256(as_bytes("nautiline-open-offer\n" + content_id));
  return to_hex(std::span<const std::uint8_t>(digest.data(), 16));
}

}  // namespace nl::offer_post
