// A block from a peer: its JSON through block::from_json and PeerNetwork::accept_block against
// a chain in a temporary folder whose one keeper this target holds the key of. Each block that
// reads is also signed with that key and offered again, so that the search reaches past the
// signature into the link and every item.
#include <cstdint>
#include <string>
#include <string_view>

#include "chain/block.hpp"
#include "chain/local_chain.hpp"
#include "crypto/crypto.hpp"
#include "fuzz_support.hpp"
#include "net/peer_network.hpp"

namespace {

std::array<std::uint8_t, 32> keeper_seed() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x4b);
  return seed;
}

struct World {
  std::filesystem::path dir = fuzz::temp_folder("nl-block-fuzz");
  nl::crypto::KeyPair keeper = nl::crypto::KeyPair::from_seed(keeper_seed());
  nl::LocalChain chain{dir, nl::Network::kRegtest, -1, {keeper.public_key()}};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return fuzz::init();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A fresh network each time: a proof of equivocation found by one input does not stop the next.
  std::error_code ignored;
  std::filesystem::remove(world->dir / "equivocation.json", ignored);
  nl::peer::PeerNetwork network(world->chain.service,
                                {.data_dir = world->dir, .sync_from_peers = false});
  network.accept_block(text);
  nl::block::Block b;
  try {
    b = nl::block::from_json(text);
  } catch (const std::exception&) {
    return 0;
  }
  // What reads writes back to a form that reads the same.
  const std::string again = nl::block::to_json(b);
  if (nl::block::to_json(nl::block::from_json(again)) != again) std::abort();
  nl::block::sign(b, world->keeper, world->chain.service.network(),
                  world->chain.service.genesis_hash());
  network.accept_block(nl::block::to_json(b));
  return 0;
}
