/*
 * Opens a sponsorship offer through the node already running on the same data folder. It loads the
 * folder's identity, requires it to be the game sponsor's, and builds and checks the terms, all
 * before it looks for the node. The node is found through the .rpc_addr and .cookie files that
 * NodeContext writes while it serves, and the signed post goes to it as a JSON-RPC submit_post
 * call. The offer's id is worked out from the content id in the answer.
 */
#include "node/open_offer.hpp"

#include <sodium.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "chain/block.hpp"
#include "chain/genesis.hpp"
#include "chain/miner.hpp"
#include "chain/offer_post.hpp"
#include "crypto/crypto.hpp"
#include "net/peer_fetch.hpp"
#include "node/command_error.hpp"
#include "node/data_dir.hpp"
#include "node/identity_store.hpp"
#include "util/host_port.hpp"
#include "util/log.hpp"

namespace nl {

namespace {

namespace fs = std::filesystem;

// Mining and ordering included: the node answers once a committed block holds the post.
constexpr auto kSubmitDeadline = std::chrono::seconds(60);
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// A node removes these files when it stops, so one that cannot be opened is reported as a node
// that is not running.
std::string read_small_file(const fs::path& file, const std::string& what) {
  std::ifstream in(file);
  if (!in) {
    throw CommandError(exit_code::kFailure, "no " + what + " in " + file.parent_path().string() +
                                                ": is the sponsor's node running there?");
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string basic_authorization(const std::string& cookie) {
  const std::string credentials = "__cookie__:" + cookie;
  // The length macro counts the terminating NUL that sodium_bin2base64 writes, so the text is cut
  // at that NUL afterwards; left in, it would end up inside the header. For a cookie of 64
  // characters the credentials are 11 + 64 = 75 bytes, which make 100 base64 characters in a
  // buffer of 101.
  std::string out(sodium_base64_ENCODED_LEN(credentials.size(), sodium_base64_VARIANT_ORIGINAL),
                  '\0');
  sodium_bin2base64(out.data(), out.size(),
                    reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return "Basic " + out;
}

}  // namespace

int run_open_offer(const OpenOfferOptions& o) {
  return run_command([&] {
    crypto::init();
    const fs::path data_dir = resolve_data_dir(o.base_dir, o.network);
    crypto::KeyPair key = [&] {
      try {
        return identity::load(data_dir / identity::kFileName, o.password);
      } catch (const identity::LoadError& e) {
        throw CommandError(e.kind() == identity::LoadFailure::kWrongPassword
                               ? exit_code::kWrongPassword
                               : exit_code::kIdentityMissing,
                           e.what());
      }
    }();
    // The keys are compared as text, so the sponsor's hex is lowered first to match the form
    // to_hex gives.
    const std::string sponsor = lower_ascii(genesis::sponsor());
    if (to_hex(key.public_key()) != sponsor) {
      throw CommandError(exit_code::kFailure, "identity " + to_hex(key.public_key()) +
                                                  " is not the game sponsor " + sponsor +
                                                  "; only the sponsor can open an offer");
    }
    offer_post::Terms terms;
    terms.slots = o.slots;
    terms.space_scope = o.space_scope;
    // Only a negative value takes the genesis offer's difficulty; an explicit 0 is kept.
    terms.min_pow_difficulty =
        o.min_pow_difficulty >= 0 ? o.min_pow_difficulty : genesis_claim_difficulty(o.network);
    const std::string body = offer_post::body_for(terms);
    try {
      // The body is read back only for the exception: terms the reader refuses become a usage
      // error before anything is signed or sent.
      offer_post::read(body, genesis_claim_difficulty(o.network));
    } catch (const std::runtime_error& e) {
      throw CommandError(exit_code::kUsage, e.what());
    }

    const std::string address = read_small_file(data_dir / ".rpc_addr", "running node");
    const std::string cookie = read_small_file(data_dir / ".cookie", "node cookie");
    const auto endpoint = parse_host_port(address);
    if (!endpoint) throw CommandError(exit_code::kFailure, "unreadable .rpc_addr: " + address);

    const auto now_s =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    const block::Item post = miner::signed_action(
        key, ActionType::kPost, std::string(offer_post::kTitle), body, o.network, now_s);
    // The parameters are taken from the signed item's own JSON, so the fields sent are those that
    // were signed. The space is not an argument of signed_action and is added here.
    nlohmann::json params = nlohmann::json::parse(block::item_json(post));
    params.erase("type");
    params["space_id"] = genesis::space();
    const nlohmann::json request = {
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "submit_post"}, {"params", params}};
    // The deadline is on the steady clock, so a change of the system time during the wait neither
    // shortens nor extends it.
    const peer::Fetched res =
        peer::fetch({.host = endpoint->host,
                     .port = endpoint->port,
                     .method = "POST",
                     .path = "/",
                     .headers = {{"Authorization", basic_authorization(cookie)}},
                     .body = request.dump(),
                     .deadline = std::chrono::steady_clock::now() + kSubmitDeadline,
                     .max_bytes = kMaxAnswerBytes,
                     .cancel = nullptr,
                     .source = {}});
    // Status 0 means no HTTP answer came at all, for example when a killed node left its files
    // behind and nothing listens on the port.
    if (res.status == 0)
      throw CommandError(exit_code::kFailure, "the node gave no answer: " + res.error);
    // With exceptions turned off, text that is not JSON gives a discarded value. That is no
    // object, so it takes the refusal path below, which quotes at most 500 bytes of the raw answer
    // unless the node sent an error message.
    const auto reply = nlohmann::json::parse(res.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("result")) {
      std::string why = res.body.substr(0, 500);
      if (reply.is_object() && reply.contains("error") && reply["error"].is_object())
        why = reply["error"].value("message", why);
      throw CommandError(exit_code::kFailure, "the node refused the offer: " + why);
    }
    const std::string content_id = reply["result"].value("content_id", "");
    log::out("opened sponsorship offer " + offer_post::offer_id_for(content_id) + ": " +
             std::to_string(terms.slots) + " slots, auto-approve, scope '" + terms.space_scope +
             "', difficulty " + std::to_string(terms.min_pow_difficulty) + " (post " + content_id +
             ")");
    return exit_code::kOk;
  });
}

}  // namespace nl
