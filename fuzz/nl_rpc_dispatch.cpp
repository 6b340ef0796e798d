// One HTTP body through the JSON-RPC dispatcher (envelope, batches, every method's parameters),
// against a chain in a temporary folder.
#include <cstdint>
#include <string_view>

#include "chain/local_chain.hpp"
#include "crypto/crypto.hpp"
#include "fuzz_support.hpp"
#include "rpc/rpc_dispatch.hpp"
#include "util/log.hpp"

namespace {

struct Node {
  std::filesystem::path dir = fuzz::temp_folder("nl-rpc-fuzz");
  nl::LocalChain chain{dir, nl::Network::kRegtest, -1};
  nl::crypto::KeyPair key = nl::crypto::KeyPair::from_seed({});
  nl::rpc::Context ctx{chain.service, key};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return fuzz::init();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Node* node = new Node;
  const nl::rpc::Outcome outcome =
      nl::rpc::dispatch(node->ctx, std::string_view(reinterpret_cast<const char*>(data), size));
  // The log line stays one bounded line: the summary is capped, and the log writes it sanitised
  // (a method name may hold any character a JSON string can).
  if (outcome.summary.size() > nl::rpc::kMaxSummaryBytes + 64) std::abort();
  if (nl::log::sanitize(outcome.summary).find('\n') != std::string::npos) std::abort();
  return 0;
}
