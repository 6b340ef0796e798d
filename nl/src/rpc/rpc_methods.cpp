/*
 * Turns JSON params into typed calls on the chain service, and the records that come back into
 * JSON replies. Handlers read their params before they ask the chain, so a bad param stops the
 * call with an exception and no reply is built here for it. The two listing handlers page in two
 * ways, by offset or by cursor, and share the helpers at the top for the cursor way. Handlers keep
 * no state between calls; what they need comes in through Context. They are reached through the
 * table at the end, which methods() hands out.
 */
#include <array>

#include "chain/chain_params.hpp"
#include "chain/item_reader.hpp"
#include "rpc/rpc_dispatch.hpp"
#include "rpc/rpc_errors.hpp"
#include "util/bytes.hpp"

#ifndef NL_VERSION
#error "NL_VERSION is the project version, given by the build (the top-level CMakeLists.txt)"
#endif

namespace nl::rpc {

using items::read_action;
using items::read_claim;

namespace {

// A page limit may be anything from 0 to this; 0 is accepted by the listings' range.
constexpr int kMaxPage = 1000;
// Both this and kMaxPage fit a 32-bit int, so a value within the bounds survives the cast in
// page_member.
constexpr int kMaxOffset = 1'000'000'000;

// An absent value becomes JSON null, so the member stays in the reply and callers need not test
// for a missing key.
Json opt(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

int page_member(const Json& p, const char* name, int fallback, int min, int max) {
  return static_cast<int>(params::get_int(p, name, fallback, min, max));
}

// A listing read on from a cursor: "after" is absent (the offset pages of old), the empty text
// (from the beginning) or a cursor this node gave. Its pages run oldest first.
std::optional<std::optional<ReadCursor>> read_on_from(const Json& p) {
  const auto after = params::get_opt_string(p, "after");
  // The outer optional says whether the caller reads by cursor at all; the inner one says from
  // which cursor, and is empty for the beginning.
  if (!after) return std::nullopt;
  // The inner type is spelled out on purpose: std::nullopt here would empty the outer optional and
  // so select offset paging.
  if (after->empty()) return std::optional<ReadCursor>();
  auto cursor = parse_cursor(*after);
  if (!cursor) {
    throw RpcError(code::kInvalidParams, "'after' must be the empty text or a listing's cursor");
  }
  return cursor;
}

// An explicit offset of 0 passes just like an absent one; any other offset would compete with the
// cursor over where the page starts.
void refuse_offset_after_cursor(const Json& p) {
  if (params::get_int(p, "offset", 0, 0, kMaxOffset) != 0) {
    throw RpcError(code::kInvalidParams, "'after' reads on from a cursor; 'offset' must be 0");
  }
}

// Added to cursor pages only. The caller sends "cursor" back as "after" to read on, so its text
// must stay something parse_cursor accepts.
void add_page_position(Json& out, const ListingPage& page) {
  out["cursor"] = page.cursor;
  out["more"] = page.more;
  out["reset"] = page.reset;
}

// Where and when the chain recorded it, and the time its author signed.
void add_record_times(Json& item, const ContentRecord& r) {
  item["created_at"] = r.created_at;
  item["block_height"] = r.block_height;
  item["timestamp"] = r.timestamp;
}

// Shared by submit_post and submit_reply. A caller must test whether "relayed_through" is present,
// as it is left out rather than set to null.
Json accepted(const AcceptedAction& a) {
  Json out;
  out["content_id"] = a.content_id;
  out["block_height"] = a.block_height;
  out["created_at"] = a.created_at;
  // Only when a peer passed it on: a node that reached no keeper itself says through whom.
  if (!a.relayed_through.empty()) out["relayed_through"] = a.relayed_through;
  return out;
}

Json get_info(Context& ctx, const Json&) {
  // One copy serves the whole reply, so the top-level height and the solo sync height below cannot
  // differ.
  const ChainInfo info = ctx.chain.info();
  Json out;
  out["version"] = NL_VERSION;
  out["network"] = std::string(network_name(info.network));
  out["height"] = info.height;
  out["posts"] = info.posts;
  out["replies"] = info.replies;
  out["sponsored_identities"] = info.sponsored_identities;
  out["connections"] = ctx.connections();
  out["peer_requests"] = ctx.peer_requests();
  out["time_ms"] = info.time_ms;
  // This one test guards the dereferences of both limits, so it relies on info() setting
  // claims_per_block whenever claims_per_hour is set.
  if (info.claims_per_hour) {
    // What an operator watches during a drain: each offer's claims in the last chain hour.
    Json loads = Json::array();
    // An offer is at its bound once it reaches the hourly limit: with a limit of 60, 59 claims
    // give false and 60 give true. With no offers the list goes out as an empty array, not null.
    for (const OfferLoad& l : info.offer_loads) {
      loads.push_back({{"offer_id", l.offer_id},
                       {"claims_last_hour", l.claims_last_hour},
                       {"slots_remaining", l.slots_remaining},
                       {"at_bound", l.claims_last_hour >= *info.claims_per_hour}});
    }
    out["sponsorship"] = {{"claims_per_block", *info.claims_per_block},
                          {"claims_per_hour", *info.claims_per_hour},
                          {"offers", std::move(loads)}};
  }
  Json sync;
  // The callback is asked once, so the state and both heights come from the same answer.
  if (const auto status = ctx.sync()) {
    sync["state"] = peer::sync_state_name(status->state);
    sync["height"] = status->height;
    sync["signed_height"] = status->signed_height ? Json(*status->signed_height) : Json(nullptr);
  } else {
    // A solo node has no keepers to compare with, so its own height stands in and nothing counts
    // as signed.
    sync["state"] = "solo";
    sync["height"] = info.height;
    sync["signed_height"] = nullptr;
  }
  out["sync"] = std::move(sync);
  return out;
}

// "has_identity" is constant because Context holds a reference to a key pair, which cannot be
// absent. The address depends on the chain's network as well as on the key.
Json get_identity_info(Context& ctx, const Json&) {
  Json out;
  out["has_identity"] = true;
  out["public_key"] = to_hex(ctx.identity.public_key());
  out["address"] = address_for(ctx.chain.network(), ctx.identity.public_key());
  return out;
}

// The signature covers the decoded bytes, not the hex text: "6869" signs the two bytes 0x68 and
// 0x69. Whoever verifies it must decode first too.
Json sign_message(Context& ctx, const Json& p) {
  const std::string hex = params::get_string(p, "message");
  auto message = from_hex(hex);
  if (!message) {
    throw RpcError(code::kInvalidParams, "'message' must be hexadecimal text (two digits a byte)");
  }
  Json out;
  out["signature"] = to_hex(ctx.identity.sign(*message));
  out["public_key"] = to_hex(ctx.identity.public_key());
  return out;
}

// The listing joins title and body with a blank line, so title "Hi" and body "there" give
// "Hi\n\nthere". get_content returns the two apart, so the "body" members of the two methods
// differ for the same post.
Json post_item(Context& ctx, const ContentRecord& r) {
  Json item;
  item["content_id"] = r.content_id;
  item["space_id"] = r.space_id;
  item["author_id"] = ctx.chain.address_of(r.author_hex);
  item["title"] = r.title;
  item["body"] = r.title + "\n\n" + r.body;
  item["parent_id"] = nullptr;
  add_record_times(item, r);
  return item;
}

Json list_space_posts(Context& ctx, const Json& p) {
  const std::string space_id = params::get_string(p, "space_id");
  const int limit = page_member(p, "limit", 50, 0, kMaxPage);
  const auto after = read_on_from(p);
  Json out;
  out["space_id"] = space_id;
  Json items = Json::array();
  // This tests the outer optional only. An empty "after" still lands here, and *after then hands
  // the chain an empty inner optional.
  if (after) {
    // Leaving "sort" out is fine here even though offset paging defaults to "recent"; only an
    // explicit other order is refused.
    const auto sort = params::get_opt_string(p, "sort");
    if (sort && *sort != "oldest") {
      throw RpcError(code::kInvalidParams,
                     "'after' reads in chain order; 'sort' must be \"oldest\"");
    }
    refuse_offset_after_cursor(p);
    const ListingPage page = ctx.chain.space_posts_after(space_id, *after, limit);
    for (const ContentRecord& r : page.items) items.push_back(post_item(ctx, r));
    out["sort"] = "oldest";
    out["items"] = std::move(items);
    add_page_position(out, page);
    return out;
  }
  // Offset paging: the reply repeats the sort and offset used but carries no cursor, so a caller
  // cannot switch to cursor reading from such a page.
  const int offset = page_member(p, "offset", 0, 0, kMaxOffset);
  const std::string sort = params::get_opt_string(p, "sort").value_or("recent");
  if (sort != "recent" && sort != "oldest") {
    throw RpcError(code::kInvalidParams, "'sort' must be \"recent\" or \"oldest\"");
  }
  for (const ContentRecord& r : ctx.chain.space_posts(space_id, limit, offset, sort == "recent")) {
    items.push_back(post_item(ctx, r));
  }
  out["sort"] = sort;
  out["offset"] = offset;
  out["items"] = std::move(items);
  return out;
}

// The author is given both as an address and as the recorded key. "title" is null for any kind
// other than "post".
Json get_content(Context& ctx, const Json& p) {
  const ContentRecord r = ctx.chain.content(params::get_content_id(p, "content_id"));
  Json out;
  out["content_id"] = r.content_id;
  out["kind"] = r.kind;
  out["space_id"] = r.space_id;
  out["parent_id"] = opt(r.parent_id);
  out["author_id"] = ctx.chain.address_of(r.author_hex);
  out["author_pubkey"] = r.author_hex;
  out["title"] = r.kind == "post" ? Json(r.title) : Json(nullptr);
  out["body"] = r.body;
  add_record_times(out, r);
  return out;
}

// Without a Context there is no address conversion: "author_id" is the recorded hex key here,
// while post_item and get_content put an address under that name.
Json reply_item(const ContentRecord& r) {
  Json item;
  item["content_id"] = r.content_id;
  item["parent_id"] = opt(r.parent_id);
  item["author_id"] = r.author_hex;
  item["body"] = r.body;
  add_record_times(item, r);
  item["depth"] = r.depth;
  return item;
}

Json get_replies(Context& ctx, const Json& p) {
  const std::string id = params::get_content_id(p, "content_id");
  const int limit = page_member(p, "limit", 100, 0, kMaxPage);
  // Defaults to direct replies only, which is also the one depth that cursor reading accepts;
  // deeper reads, up to 64, have to page by offset.
  const int depth = page_member(p, "depth_limit", 1, 1, 64);
  const auto after = read_on_from(p);
  Json out;
  out["content_id"] = id;
  Json replies = Json::array();
  if (after) {
    if (depth != 1) {
      throw RpcError(code::kInvalidParams, "'after' reads direct replies; 'depth_limit' must be 1");
    }
    refuse_offset_after_cursor(p);
    const ListingPage page = ctx.chain.replies_after(id, *after, limit);
    for (const ContentRecord& r : page.items) replies.push_back(reply_item(r));
    out["replies"] = std::move(replies);
    add_page_position(out, page);
    return out;
  }
  const int offset = page_member(p, "offset", 0, 0, kMaxOffset);
  for (const ContentRecord& r : ctx.chain.replies(id, limit, offset, depth)) {
    replies.push_back(reply_item(r));
  }
  out["replies"] = std::move(replies);
  return out;
}

// Content that cannot be kept is an ordinary result with status "unavailable", not an error.
Json request_content(Context& ctx, const Json& p) {
  const std::string id = params::get_content_id(p, "content_id");
  Json out;
  out["content_id"] = id;
  out["status"] = ctx.chain.keep_content(id) ? "kept" : "unavailable";
  return out;
}

// The method called fixes the action type given to read_action; the caller's params do not choose
// between post and reply here.
Json submit_post(Context& ctx, const Json& p) {
  return accepted(ctx.chain.submit_post(read_action(p, ActionType::kPost)));
}

Json submit_reply(Context& ctx, const Json& p) {
  return accepted(ctx.chain.submit_reply(read_action(p, ActionType::kReply)));
}

Json get_sponsorship_status(Context& ctx, const Json& p) {
  // Without an identity the question is about this node's own key.
  auto identity = params::get_opt_string(p, "identity");
  // Starts as the node's own key and is replaced when the caller names an identity.
  std::optional<crypto::PublicKey> key = ctx.identity.public_key();
  if (identity) {
    // The hex form is tried first, 64 digits for 32 bytes, and the address form only when that
    // fails. A failed parse empties key, so the node's own key cannot slip through as the answer
    // to a bad identity.
    key = fixed_from_hex<32>(*identity);
    if (!key) key = key_from_address(*identity);
    if (!key) {
      throw RpcError(code::kInvalidParams,
                     "'identity' must be a 64-digit public key or an address");
    }
  }
  const SponsorshipStatus status = ctx.chain.sponsorship_status(*key);
  // A reference into status, which lives until the handler returns. Both sponsorship flags below
  // come from its presence and so agree.
  const auto& s = status.sponsorship;
  Json out;
  out["identity"] = status.identity;
  out["has_sponsorship"] = s.has_value();
  out["is_sponsored"] = s.has_value();
  out["sponsor_pubkey"] = s ? Json(s->sponsor_pubkey) : Json(nullptr);
  // Null has two causes here: no sponsorship at all, or a sponsorship recorded without an offer.
  out["offer_id"] = s ? opt(s->offer_id) : Json(nullptr);
  out["space_scope"] = s ? opt(s->space_scope) : Json(nullptr);
  out["sponsored_at"] = s ? Json(s->approved_at) : Json(nullptr);
  Json pending = nullptr;
  if (const auto& c = status.pending_claim) {
    pending = Json::object();
    pending["claim_id"] = c->claim_id;
    pending["offer_id"] = c->offer_id;
    pending["created_at"] = c->created_at;
    // Zero or less means there is no approval time to report, so 0 becomes null and 1200 stays
    // 1200. claim_sponsorship_offer follows the same rule.
    pending["approve_after"] = c->approve_after > 0 ? Json(c->approve_after) : Json(nullptr);
  }
  out["pending_claim"] = std::move(pending);
  return out;
}

Json list_sponsorship_offers(Context& ctx, const Json&) {
  Json offers = Json::array();
  for (const OfferRecord& o : ctx.chain.offers()) {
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

// Replies with the claim as the chain recorded it, including its status, so an accepted claim is
// not necessarily an approved sponsorship.
Json claim_sponsorship_offer(Context& ctx, const Json& p) {
  const AcceptedClaim claim = ctx.chain.claim_offer(read_claim(p));
  const ClaimRecord& r = claim.claim;
  Json out;
  out["claim_id"] = r.claim_id;
  out["offer_id"] = r.offer_id;
  out["claimant_pubkey"] = r.claimant_pubkey;
  out["status"] = r.status;
  out["auto_approve"] = claim.auto_approve;
  out["approve_after"] = r.approve_after > 0 ? Json(r.approve_after) : Json(nullptr);
  if (!claim.relayed_through.empty()) out["relayed_through"] = claim.relayed_through;
  return out;
}

// A new handler is reachable only once it has a row here. Names should stay unique, since a lookup
// by name can give only one handler.
constexpr std::array kMethods = {
    Method{"get_info", &get_info},
    Method{"get_identity_info", &get_identity_info},
    Method{"sign_message", &sign_message},
    Method{"list_space_posts", &list_space_posts},
    Method{"get_content", &get_content},
    Method{"get_replies", &get_replies},
    Method{"request_content", &request_content},
    Method{"submit_post", &submit_post},
    Method{"submit_reply", &submit_reply},
    Method{"get_sponsorship_status", &get_sponsorship_status},
    Method{"list_sponsorship_offers", &list_sponsorship_offers},
    Method{"claim_sponsorship_offer", &claim_sponsorship_offer},
};

}  // namespace

// The span points at an array with static storage, so it and pointers to its rows stay valid for
// the whole run.
std::span<const Method> methods() {
  return kMethods;
}

}  // namespace nl::rpc
