#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chain_params.hpp"
#include "chain_store.hpp"
#include "crypto.hpp"
#include "verify.hpp"

namespace nl {

struct ChainInfo {
  Network network = Network::kMainnet;
  std::int64_t height = 0;
  std::int64_t posts = 0;
  std::int64_t replies = 0;
  std::int64_t sponsored_identities = 0;
  std::int64_t time_ms = 0;
};

struct AcceptedAction {
  std::string content_id;
  std::int64_t block_height = 0;
  std::int64_t created_at = 0;
};

struct AcceptedClaim {
  ClaimRecord claim;
  bool auto_approve = false;
};

struct SponsorshipStatus {
  std::string identity;  // lower-case hex key
  std::optional<SponsorshipRecord> sponsorship;
  std::optional<ClaimRecord> pending_claim;  // only looked for while not sponsored
};

// The chain's rules over the store. Every write goes through here, whoever asks (an RPC
// caller or the development populate command), so nothing skips a check. A refusal is thrown
// as a Refused.
class ChainService {
 public:
  struct Options {
    Network network = Network::kMainnet;
    std::int64_t approve_delay_ms = 3000;
    std::function<std::int64_t()> now_ms;         // defaults to the system clock
    std::function<void(const std::string&)> log;  // one line per accepted action
  };

  ChainService(ChainStore& store, Options options);

  // Creates the game's space and the sponsor's auto-approve offer on a new chain,
  // and refuses a chain made for another network.
  void ensure_genesis(const std::string& space_id, const std::string& sponsor_hex);

  Network network() const { return options_.network; }
  std::int64_t now_ms() const { return options_.now_ms(); }
  std::int64_t approve_delay_ms() const { return options_.approve_delay_ms; }

  ChainInfo info();
  AcceptedAction submit_post(const verify::ActionSubmission& post);
  AcceptedAction submit_reply(const verify::ActionSubmission& reply);
  std::vector<ContentRecord> space_posts(const std::string& space_id, int limit, int offset,
                                         bool newest_first);
  ContentRecord content(const std::string& content_id);
  // Replies below a known content, as ChainStore::replies gives them.
  std::vector<ContentRecord> replies(const std::string& content_id, int limit, int offset,
                                     int depth_limit);
  // Marks known content as kept; false for content not known here.
  bool keep_content(const std::string& content_id);

  SponsorshipStatus sponsorship_status(const crypto::PublicKey& identity);
  std::vector<OfferRecord> offers();
  AcceptedClaim claim_offer(const verify::ClaimSubmission& claim);
  // Approves auto-approve claims whose delay has passed; returns how many.
  int approve_due();

  std::string address_of(const std::string& author_hex) const;

 private:
  bool sponsored_for(const std::string& author_hex, const std::string& space_id);
  AcceptedAction store_action(const verify::ActionSubmission& s, const std::string& space_id,
                              const std::optional<std::string>& parent_id);
  ChainStore& store_;
  Options options_;
};

}  // namespace nl
