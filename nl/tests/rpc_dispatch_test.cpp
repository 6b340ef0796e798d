// The JSON-RPC envelope as the dispatcher reads it, over a solo chain in a temporary folder: what
// is answered, with which code and id, and what a notification leaves unanswered.
#include "rpc/rpc_dispatch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "chain/local_chain.hpp"
#include "solo_chain_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nltest::Json;

// Hands raw text to the dispatcher and keeps the whole Outcome. The fixture's call() builds a
// valid envelope and parses the body, so it can neither send broken input nor show an empty
// answer.
class RpcDispatchTest : public nltest::SoloChainTest {
 protected:
  nl::rpc::Outcome dispatch(const std::string& body) { return nl::rpc::dispatch(*ctx_, body); }
};

// Gives "[]" for zero calls and puts a comma before every call but the first. The calls all carry
// id 1, so none of them is a notification.
std::string batch_of(std::size_t calls) {
  std::string body = "[";
  for (std::size_t i = 0; i < calls; ++i)
    body += (i ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":1,"method":"get_info"})");
  return body + "]";
}

TEST_F(RpcDispatchTest, EachBrokenEnvelopeIsAnsweredWithItsCodeAndTheIdItCanTrust) {
  const struct {
    const char* what;
    std::string body;
    int code;
    // Null where no usable id could be read; a readable one (7, "a", 8, 9) comes back even though
    // its call is refused.
    Json id;
  } cases[] = {
      {"not JSON", "{", -32700, nullptr},
      {"nested past the bound",
       std::string(nl::rpc::kMaxNesting + 1, '[') + std::string(nl::rpc::kMaxNesting + 1, ']'),
       -32700, nullptr},
      {"an empty batch", "[]", -32600, nullptr},
      {"a batch over the bound", batch_of(nl::rpc::kMaxBatch + 1), -32600, nullptr},
      {"no object", "5", -32600, nullptr},
      {"an id of the wrong type", R"({"jsonrpc":"2.0","id":{},"method":"get_info"})", -32600,
       nullptr},
      {"another version", R"({"jsonrpc":"1.0","id":7,"method":"get_info"})", -32600, 7},
      {"no method name", R"({"jsonrpc":"2.0","id":"a","method":3})", -32600, "a"},
      {"a method of no name known", R"({"jsonrpc":"2.0","id":8,"method":"get_inf"})", -32601, 8},
      {"params as a list", R"({"jsonrpc":"2.0","id":9,"method":"get_info","params":[1]})", -32602,
       9},
      // Without a valid envelope a call without id is no notification: it is answered.
      {"a notification of another version", R"({"jsonrpc":"1.0","method":"get_info"})", -32600,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const nl::rpc::Outcome out = dispatch(c.body);
    EXPECT_TRUE(out.failed);
    // An ASSERT, because parsing an empty body would throw.
    ASSERT_FALSE(out.body.empty());
    const Json reply = Json::parse(out.body);
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    EXPECT_EQ(reply["error"]["code"], c.code) << reply.dump();
    EXPECT_EQ(reply["id"], c.id);
  }
}

TEST_F(RpcDispatchTest, ABatchIsAnsweredCallByCallInOrderAndNotificationsNotAtAll) {
  const struct {
    const char* what;
    std::string body;
    // No value means no body at all, a plain value one reply object, an array a batch reply. A
    // null in the array marks an entry whose id could not be read, which is an error too.
    std::optional<Json> ids;  // the ids answered in order, each with an error when negative
  } cases[] = {
      {"a call", R"({"jsonrpc":"2.0","id":1,"method":"get_info","params":null})", Json(1)},
      {"a notification", R"({"jsonrpc":"2.0","method":"get_info"})", std::nullopt},
      {"a notification that fails", R"({"jsonrpc":"2.0","method":"get_inf"})", std::nullopt},
      {"a batch of notifications",
       R"([{"jsonrpc":"2.0","method":"get_info"},{"jsonrpc":"2.0","method":"x"}])", std::nullopt},
      {"a mixed batch",
       R"([{"jsonrpc":"2.0","id":1,"method":"get_info"},{"jsonrpc":"2.0","method":"get_info"},)"
       R"(5,{"jsonrpc":"2.0","id":-2,"method":"get_inf"}])",
       Json::array({1, nullptr, -2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const nl::rpc::Outcome out = dispatch(c.body);
    if (!c.ids) {
      EXPECT_TRUE(out.body.empty()) << out.body;
      continue;
    }
    const Json reply = Json::parse(out.body);
    if (!c.ids->is_array()) {
      EXPECT_EQ(reply["id"], *c.ids);
      EXPECT_TRUE(reply["result"].is_object()) << reply.dump();
      EXPECT_FALSE(out.failed);
      continue;
    }
    ASSERT_TRUE(reply.is_array()) << reply.dump();
    // The sizes must match before the loop indexes both arrays with one i. Of the mixed batch's
    // four entries the notification drops out, leaving three replies: 1 with a result, null for
    // the bare 5, and -2 with an error.
    ASSERT_EQ(reply.size(), c.ids->size()) << reply.dump();
    for (std::size_t i = 0; i < reply.size(); ++i) {
      EXPECT_EQ(reply[i]["id"], (*c.ids)[i]);
      // Null is tested first, since get<int>() on it would throw.
      const bool error = (*c.ids)[i].is_null() || (*c.ids)[i].get<int>() < 0;
      EXPECT_EQ(reply[i].contains("error"), error) << reply[i].dump();
    }
    // One failed call is enough to mark the whole batch as failed.
    EXPECT_TRUE(out.failed);
  }
}

TEST_F(RpcDispatchTest, TheLogLineOfABatchStaysShortHoweverLarge) {
  // Exactly kMaxBatch calls are still taken; one more is refused in the broken-envelope test.
  const nl::rpc::Outcome out = dispatch(batch_of(nl::rpc::kMaxBatch));
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(Json::parse(out.body).size(), nl::rpc::kMaxBatch);
  // The 32 bytes are slack over the bound, and the call count looked for next has to fit within
  // the total.
  EXPECT_LE(out.summary.size(), nl::rpc::kMaxSummaryBytes + 32);
  EXPECT_NE(out.summary.find("(" + std::to_string(nl::rpc::kMaxBatch) + " calls)"),
            std::string::npos)
      << out.summary;
}

}  // namespace
