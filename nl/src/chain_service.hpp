#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "chain_params.hpp"
#include "chain_store.hpp"
#include "rpc_params.hpp"

namespace nl {

namespace verify {
struct ActionSubmission;
}

// The chain's rules over the store. Every write goes through here, whoever asks
// (an RPC caller or the development populate command), so nothing skips a check.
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

  Json info();
  Json submit_post(const Json& params);
  Json submit_reply(const Json& params);
  Json list_space_posts(const Json& params);
  Json get_content(const Json& params);
  Json get_replies(const Json& params);
  Json request_content(const Json& params);

  Json sponsorship_status(const std::string& identity_hex);
  Json list_offers();
  Json claim_offer(const Json& params);
  // Approves auto-approve claims whose delay has passed; returns how many.
  int approve_due();

  std::string address_of(const std::string& author_hex) const;

 private:
  bool sponsored_for(const std::string& author_hex, const std::string& space_id);
  Json store_action(const verify::ActionSubmission& s, const std::string& space_id,
                    const std::optional<std::string>& parent_id);
  ChainStore& store_;
  Options options_;
};

}  // namespace nl
