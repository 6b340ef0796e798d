/*
 * Maps RPC method names to handlers, most of which pass the params whole to the chain service and
 * return its JSON unchanged. Only the identity, signing and sponsorship status handlers do work of
 * their own, because they need the node's key pair. The table at the end ties names to handlers
 * and is handed out by methods().
 */
#include <array>

#include "bytes.hpp"
#include "chain_params.hpp"
#include "rpc_dispatch.hpp"
#include "rpc_errors.hpp"

namespace nl::rpc {

namespace {

Json get_info(Context& ctx, const Json&) {
  return ctx.chain.info();
}

Json get_identity_info(Context& ctx, const Json&) {
  Json out;
  out["has_identity"] = true;
  out["public_key"] = to_hex(ctx.identity.public_key());
  out["address"] = address_for(ctx.chain.network(), ctx.identity.public_key());
  return out;
}

// Signs the bytes the hex stands for, not its text, and returns the public key so the caller can
// check the signature.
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

// Params go on unread, so checking them is left to the chain service; the same holds for the
// forwarding handlers below.
Json list_space_posts(Context& ctx, const Json& p) {
  return ctx.chain.list_space_posts(p);
}
Json get_content(Context& ctx, const Json& p) {
  return ctx.chain.get_content(p);
}
Json get_replies(Context& ctx, const Json& p) {
  return ctx.chain.get_replies(p);
}
Json request_content(Context& ctx, const Json& p) {
  return ctx.chain.request_content(p);
}
Json submit_post(Context& ctx, const Json& p) {
  return ctx.chain.submit_post(p);
}
Json submit_reply(Context& ctx, const Json& p) {
  return ctx.chain.submit_reply(p);
}

Json get_sponsorship_status(Context& ctx, const Json& p) {
  // Without an identity the question is about this node's own key.
  auto identity = params::get_opt_string(p, "identity");
  std::string hex = identity ? *identity : to_hex(ctx.identity.public_key());
  // A text that reads as 32 bytes of hex goes on as it is. Anything else must be an address, which
  // is turned into its key's hex, so the chain is asked by key in either case.
  if (!fixed_from_hex<32>(hex)) {
    auto key = key_from_address(hex);
    if (!key) {
      throw RpcError(code::kInvalidParams,
                     "'identity' must be a 64-digit public key or an address");
    }
    hex = to_hex(*key);
  }
  return ctx.chain.sponsorship_status(hex);
}

Json list_sponsorship_offers(Context& ctx, const Json&) {
  return ctx.chain.list_offers();
}
Json claim_sponsorship_offer(Context& ctx, const Json& p) {
  return ctx.chain.claim_offer(p);
}

// A handler without a row here cannot be called by name.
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

// The table has static storage, so the span does not dangle.
std::span<const Method> methods() {
  return kMethods;
}

}  // namespace nl::rpc
