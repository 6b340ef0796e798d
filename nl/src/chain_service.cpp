#include "chain_service.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "bytes.hpp"
#include "crypto.hpp"
#include "errors.hpp"
#include "verify.hpp"

#ifndef NL_VERSION
#define NL_VERSION "0.1.0"
#endif

namespace nl {

namespace {

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Json opt(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

constexpr std::int64_t kGenesisSlots = 1'000'000;
constexpr int kMaxPage = 1000;

}  // namespace

ChainService::ChainService(ChainStore& store, Options options)
    : store_(store), options_(std::move(options)) {
  if (!options_.now_ms) options_.now_ms = system_now_ms;
  if (!options_.log) options_.log = [](const std::string&) {};
}

void ChainService::ensure_genesis(const std::string& space_id, const std::string& sponsor_hex) {
  const std::string net(network_name(options_.network));
  if (store_.has_genesis()) {
    auto stored = store_.meta("network");
    if (stored && *stored != net) {
      throw std::runtime_error("this data folder holds a " + *stored + " chain, not " + net);
    }
    return;
  }
  auto sponsor = fixed_from_hex<32>(sponsor_hex);
  if (!sponsor) throw std::runtime_error("the game sponsor key is not 64 hexadecimal digits");
  const std::string sponsor_lc = lower(sponsor_hex);
  const std::int64_t now = now_ms();

  // The offer id is derived, so every fresh chain of a deployment offers the same id.
  std::string seed = "nautiline-genesis-offer\n" + net + "\n" + sponsor_lc + "\n" + space_id;
  Hash32 digest = crypto::sha256(as_bytes(seed));
  OfferRecord offer;
  offer.offer_id = to_hex(std::span<const std::uint8_t>(digest.data(), 16));
  offer.sponsor_pubkey = sponsor_lc;
  offer.slots_remaining = kGenesisSlots;
  offer.auto_approve = true;
  if (!space_id.empty()) offer.space_scope = space_id;
  offer.min_pow_difficulty = genesis_claim_difficulty(options_.network);
  offer.created_at = now;

  SponsorshipRecord root;
  root.identity = sponsor_lc;
  root.sponsor_pubkey = sponsor_lc;
  root.approved_at = now;

  store_.write_genesis(net, space_id, offer, root, now);
  options_.log("genesis: space '" + space_id + "', offer " + offer.offer_id + " of sponsor " +
               sponsor_lc);
}

std::string ChainService::address_of(const std::string& author_hex) const {
  auto key = fixed_from_hex<32>(author_hex);
  if (!key) return author_hex;
  return address_for(options_.network, *key);
}

Json ChainService::info() {
  Json out;
  out["version"] = NL_VERSION;
  out["network"] = std::string(network_name(options_.network));
  out["height"] = store_.height();
  out["posts"] = store_.count_content("post");
  out["replies"] = store_.count_content("reply");
  out["sponsored_identities"] = store_.count_sponsorships();
  out["connections"] = 0;
  out["time_ms"] = now_ms();
  return out;
}

bool ChainService::sponsored_for(const std::string& author_hex, const std::string& space_id) {
  approve_due();
  auto sponsorship = store_.sponsorship(author_hex);
  if (!sponsorship) return false;
  if (!sponsorship->space_scope || sponsorship->space_scope->empty()) return true;
  return lower(*sponsorship->space_scope) == lower(space_id);
}

Json ChainService::store_action(const verify::ActionSubmission& s, const std::string& space_id,
                                const std::optional<std::string>& parent_id) {
  if (!sponsored_for(s.author_hex, space_id)) {
    throw RpcError(code::kNotSponsored,
                   "author " + s.author_hex + " is not sponsored for space " + space_id);
  }
  if (!store_.space_exists(space_id)) {
    throw RpcError(code::kUnknownSpace, "space " + space_id + " does not exist");
  }
  const std::string pow_hash_hex = to_hex(s.pow_hash);
  if (store_.pow_hash_used(pow_hash_hex)) {
    throw RpcError(code::kDuplicate, "proof of work " + pow_hash_hex + " has already been used");
  }
  verify::check_action_work(s, options_.network);

  ContentRecord r;
  r.content_id = formats::content_id_for(s.challenge(), s.pow_nonce);
  r.kind = s.type == ActionType::kPost ? "post" : "reply";
  r.space_id = space_id;
  r.parent_id = parent_id;
  r.author_hex = s.author_hex;
  r.title = s.title;
  r.body = s.body;
  r.timestamp = s.timestamp;
  r.pow_nonce = s.pow_nonce;
  r.pow_difficulty = s.pow_difficulty;
  r.pow_nonce_space = to_hex(s.nonce_space);
  r.pow_hash = pow_hash_hex;
  r.signature = to_hex(s.signature);
  r.created_at = now_ms();
  switch (store_.insert_content(r)) {
    case InsertOutcome::kInserted:
      break;
    case InsertOutcome::kDuplicateContent:
      throw RpcError(code::kDuplicate, "action " + r.content_id + " is already recorded");
    case InsertOutcome::kDuplicatePow:
      throw RpcError(code::kDuplicate, "proof of work " + pow_hash_hex + " has already been used");
  }
  options_.log("accepted " + r.kind + " " + r.content_id + " height " +
               std::to_string(r.block_height) + " author " + r.author_hex +
               (parent_id ? " parent " + *parent_id : " space " + space_id));
  Json out;
  out["content_id"] = r.content_id;
  out["block_height"] = r.block_height;
  out["created_at"] = r.created_at;
  return out;
}

Json ChainService::submit_post(const Json& params) {
  verify::ActionSubmission s = verify::parse_post(params);
  verify::check_action_envelope(s, options_.network, now_ms() / 1000);
  return store_action(s, s.space_id, std::nullopt);
}

Json ChainService::submit_reply(const Json& params) {
  verify::ActionSubmission s = verify::parse_reply(params);
  verify::check_action_envelope(s, options_.network, now_ms() / 1000);
  auto parent = store_.find_content(s.parent_id);
  if (!parent) throw RpcError(code::kNotFound, "parent " + s.parent_id + " not found");
  return store_action(s, parent->space_id, s.parent_id);
}

Json ChainService::list_space_posts(const Json& p) {
  const std::string space_id = params::get_string(p, "space_id");
  const auto limit = static_cast<int>(params::get_int(p, "limit", 50, 0, kMaxPage));
  const auto offset = static_cast<int>(params::get_int(p, "offset", 0, 0, 1'000'000'000));
  const std::string sort = params::get_opt_string(p, "sort").value_or("recent");
  if (sort != "recent" && sort != "oldest") {
    throw RpcError(code::kInvalidParams, "'sort' must be \"recent\" or \"oldest\"");
  }
  Json items = Json::array();
  for (const ContentRecord& r : store_.space_posts(space_id, limit, offset, sort == "recent")) {
    Json item;
    item["content_id"] = r.content_id;
    item["space_id"] = r.space_id;
    item["author_id"] = address_of(r.author_hex);
    item["title"] = r.title;
    item["body"] = r.title + "\n\n" + r.body;
    item["parent_id"] = nullptr;
    item["created_at"] = r.created_at;
    item["block_height"] = r.block_height;
    item["timestamp"] = r.timestamp;
    items.push_back(std::move(item));
  }
  Json out;
  out["space_id"] = space_id;
  out["sort"] = sort;
  out["offset"] = offset;
  out["items"] = std::move(items);
  return out;
}

Json ChainService::get_content(const Json& p) {
  const std::string id = params::get_content_id(p, "content_id");
  auto r = store_.find_content(id);
  if (!r) throw RpcError(code::kNotFound, "content " + id + " not found");
  Json out;
  out["content_id"] = r->content_id;
  out["kind"] = r->kind;
  out["space_id"] = r->space_id;
  out["parent_id"] = opt(r->parent_id);
  out["author_id"] = address_of(r->author_hex);
  out["author_pubkey"] = r->author_hex;
  out["title"] = r->kind == "post" ? Json(r->title) : Json(nullptr);
  out["body"] = r->body;
  out["created_at"] = r->created_at;
  out["block_height"] = r->block_height;
  out["timestamp"] = r->timestamp;
  return out;
}

Json ChainService::get_replies(const Json& p) {
  const std::string id = params::get_content_id(p, "content_id");
  const auto limit = static_cast<int>(params::get_int(p, "limit", 100, 0, kMaxPage));
  const auto offset = static_cast<int>(params::get_int(p, "offset", 0, 0, 1'000'000'000));
  const auto depth = static_cast<int>(params::get_int(p, "depth_limit", 1, 1, 64));
  if (!store_.find_content(id)) throw RpcError(code::kNotFound, "content " + id + " not found");
  Json replies = Json::array();
  for (const ContentRecord& r : store_.replies(id, limit, offset, depth)) {
    Json item;
    item["content_id"] = r.content_id;
    item["parent_id"] = opt(r.parent_id);
    item["author_id"] = r.author_hex;
    item["body"] = r.body;
    item["created_at"] = r.created_at;
    item["block_height"] = r.block_height;
    item["timestamp"] = r.timestamp;
    item["depth"] = r.depth;
    replies.push_back(std::move(item));
  }
  Json out;
  out["content_id"] = id;
  out["replies"] = std::move(replies);
  return out;
}

Json ChainService::request_content(const Json& p) {
  const std::string id = params::get_content_id(p, "content_id");
  Json out;
  out["content_id"] = id;
  if (store_.find_content(id)) {
    store_.keep_content(id, now_ms());
    out["status"] = "kept";
  } else {
    // No peers to fetch from: the content is simply not known here.
    out["status"] = "unavailable";
  }
  return out;
}

Json ChainService::sponsorship_status(const std::string& identity_hex) {
  approve_due();
  const std::string id = lower(identity_hex);
  auto s = store_.sponsorship(id);
  Json out;
  out["identity"] = id;
  out["has_sponsorship"] = s.has_value();
  out["is_sponsored"] = s.has_value();
  out["sponsor_pubkey"] = s ? Json(s->sponsor_pubkey) : Json(nullptr);
  out["offer_id"] = s ? opt(s->offer_id) : Json(nullptr);
  out["space_scope"] = s ? opt(s->space_scope) : Json(nullptr);
  out["sponsored_at"] = s ? Json(s->approved_at) : Json(nullptr);
  Json pending = nullptr;
  if (!s) {
    if (auto c = store_.pending_claim(id)) {
      pending = Json::object();
      pending["claim_id"] = c->claim_id;
      pending["offer_id"] = c->offer_id;
      pending["created_at"] = c->created_at;
      pending["approve_after"] = c->approve_after > 0 ? Json(c->approve_after) : Json(nullptr);
    }
  }
  out["pending_claim"] = std::move(pending);
  return out;
}

Json ChainService::list_offers() {
  Json offers = Json::array();
  for (const OfferRecord& o : store_.offers()) {
    Json item;
    item["offer_id"] = o.offer_id;
    item["sponsor_pubkey"] = o.sponsor_pubkey;
    item["slots_remaining"] = o.slots_remaining;
    item["auto_approve"] = o.auto_approve;
    item["space_scope"] = opt(o.space_scope);
    Json req;
    req["min_pow_difficulty"] = o.min_pow_difficulty;
    item["requirements"] = std::move(req);
    item["created_at"] = o.created_at;
    offers.push_back(std::move(item));
  }
  Json out;
  out["offers"] = std::move(offers);
  return out;
}

Json ChainService::claim_offer(const Json& params) {
  verify::ClaimSubmission c = verify::parse_claim(params);
  approve_due();
  auto offer = store_.find_offer(c.offer_id_hex);
  if (!offer) throw RpcError(code::kNotFound, "sponsorship offer " + c.offer_id_hex + " not found");
  if (store_.sponsorship(c.claimant_hex)) {
    throw RpcError(code::kSponsorshipRefused,
                   "identity " + c.claimant_hex + " is already sponsored");
  }
  if (store_.pending_claim(c.claimant_hex)) {
    throw RpcError(code::kSponsorshipRefused,
                   "identity " + c.claimant_hex + " already has a pending sponsorship claim");
  }
  if (offer->slots_remaining <= 0) {
    throw RpcError(code::kSponsorshipRefused,
                   "sponsorship offer " + c.offer_id_hex + " has no slots remaining");
  }
  const std::int64_t now = now_ms();
  verify::check_claim(c, offer->min_pow_difficulty, now / 1000);

  ClaimRecord r;
  Bytes message = formats::claim_message(c.offer_id, c.claimant, c.timestamp, c.pow_hash);
  r.claim_id = to_hex(crypto::sha256(message));
  r.offer_id = c.offer_id_hex;
  r.claimant_pubkey = c.claimant_hex;
  r.timestamp = c.timestamp;
  r.pow_nonce = c.pow_nonce;
  r.pow_difficulty = c.pow_difficulty;
  r.pow_nonce_space = to_hex(c.nonce_space);
  r.pow_hash = to_hex(c.pow_hash);
  r.signature = to_hex(c.signature);
  r.application_text = c.application_text;
  r.status = "pending";
  r.created_at = now;
  r.approve_after = offer->auto_approve ? now + options_.approve_delay_ms : 0;
  switch (store_.insert_claim(r)) {
    case ChainStore::ClaimInsert::kInserted:
      break;
    case ChainStore::ClaimInsert::kNoSlots:
      throw RpcError(code::kSponsorshipRefused,
                     "sponsorship offer " + c.offer_id_hex + " has no slots remaining");
    case ChainStore::ClaimInsert::kDuplicatePow:
      throw RpcError(code::kDuplicate, "proof of work " + r.pow_hash + " has already been used");
    case ChainStore::ClaimInsert::kAlreadySponsored:
      throw RpcError(code::kSponsorshipRefused,
                     "identity " + c.claimant_hex + " is already sponsored");
    case ChainStore::ClaimInsert::kAlreadyPending:
      throw RpcError(code::kSponsorshipRefused,
                     "identity " + c.claimant_hex + " already has a pending sponsorship claim");
  }
  options_.log("accepted sponsorship claim " + r.claim_id + " of " + r.claimant_pubkey +
               " on offer " + r.offer_id);
  Json out;
  out["claim_id"] = r.claim_id;
  out["offer_id"] = r.offer_id;
  out["claimant_pubkey"] = r.claimant_pubkey;
  out["status"] = r.status;
  out["auto_approve"] = offer->auto_approve;
  out["approve_after"] = r.approve_after > 0 ? Json(r.approve_after) : Json(nullptr);
  return out;
}

int ChainService::approve_due() {
  int approved = 0;
  const std::int64_t now = now_ms();
  for (const ClaimRecord& c : store_.due_claims(now)) {
    auto offer = store_.find_offer(c.offer_id);
    if (!offer) continue;
    if (store_.approve_claim(c, offer->sponsor_pubkey, offer->space_scope, now)) {
      ++approved;
      options_.log("approved sponsorship of " + c.claimant_pubkey + " by " + offer->sponsor_pubkey +
                   " (offer " + offer->offer_id + ")");
    }
  }
  return approved;
}

}  // namespace nl
