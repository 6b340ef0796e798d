#pragma once

// A solo regtest chain in a temporary folder with the dispatcher over it, for tests of the
// chain's rules that need no process: calls go through the same dispatcher the RPC port uses.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "chain/local_chain.hpp"
#include "client_support.hpp"
#include "rpc/rpc_dispatch.hpp"

namespace nltest {

class SoloChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    chain_.emplace(dir_, nl::Network::kRegtest, 0);
    ctx_.emplace(nl::rpc::Context{chain_->service, identity_});
  }
  void TearDown() override {
    ctx_.reset();
    chain_.reset();
    std::filesystem::remove_all(dir_);
  }

  // One call through the dispatcher: its whole reply object.
  Json call(const std::string& method, const Json& params = Json::object()) {
    const Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    return Json::parse(nl::rpc::dispatch(*ctx_, request.dump()).body);
  }
  Json result(const std::string& method, const Json& params = Json::object()) {
    const Json reply = call(method, params);
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump();
    return reply.value("result", Json::object());
  }

  // Claims the genesis offer and lets its approval fall due, as the node's approval thread does.
  void sponsor(const ClientKey& key) {
    const Json offer = result("list_sponsorship_offers")["offers"].at(0);
    result("claim_sponsorship_offer",
           claim_params(key, offer["offer_id"].get<std::string>(),
                        offer["requirements"]["min_pow_difficulty"].get<int>()));
    ASSERT_EQ(chain_->service.approve_due(), 1);
    ASSERT_EQ(result("get_sponsorship_status", {{"identity", key.pk_hex()}})["has_sponsorship"],
              true);
  }

  const nl::crypto::KeyPair identity_ = nl::crypto::KeyPair::generate();
  std::filesystem::path dir_;
  std::optional<nl::LocalChain> chain_;
  std::optional<nl::rpc::Context> ctx_;
};

}  // namespace nltest
