// What a node reads back from a peer it syncs from: the hello (with its checkpoint and a relayed
// proof of equivocation) and the blocks reply, down to each block's JSON.
#include <cstdint>
#include <string_view>

#include "chain/block.hpp"
#include "fuzz_support.hpp"
#include "net/peer_network.hpp"

namespace {

void read_block(const std::string& text) {
  try {
    nl::block::from_json(text);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return fuzz::init();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto hello = nl::peer::read_hello(text)) {
    if (hello->equivocation) {
      read_block(hello->equivocation->first);
      read_block(hello->equivocation->second);
    }
    if (hello->checkpoint) {
      try {
        nl::block::checkpoint_from_json(*hello->checkpoint);
      } catch (const std::exception&) {
      }
    }
  }
  if (const auto blocks = nl::peer::read_blocks(text)) {
    for (const std::string& b : *blocks) read_block(b);
  }
  return 0;
}
