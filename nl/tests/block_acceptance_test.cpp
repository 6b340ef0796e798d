// Blocks from outside, accepted as a syncing node accepts them, on a chain in a temporary folder:
// a keeper-signed block joins the chain only where it follows the head.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "chain/block.hpp"
#include "chain/local_chain.hpp"
#include "net/peer_network.hpp"

namespace {

namespace fs = std::filesystem;

// Block times are milliseconds since the epoch, so this reads the system clock; a steady clock has
// no such fixed origin.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives each test its own chain, with a fresh keeper key as the only one the chain is told of, and
// a peer network on top of it. Blocks go in as JSON through accept_block, and the result is read
// back from the chain's service.
class BlockAcceptanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nl-accept-" + std::to_string(::getpid()));
    // Process ids are reused, so a folder left by a run that never reached TearDown could
    // otherwise bring an old chain into this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    chain_.emplace(dir_, nl::Network::kRegtest, 200,
                   std::vector<nl::crypto::PublicKey>{keeper_.public_key()});
    nl::peer::PeerNetwork::Options options;
    options.data_dir = dir_;
    network_.emplace(chain_->service, options);
  }
  // Undoes SetUp in reverse: the network was built on the chain's service, so it goes first, and
  // the folder is removed only once neither object is left to use it.
  void TearDown() override {
    network_.reset();
    chain_.reset();
    fs::remove_all(dir_);
  }

  // An empty block signed by the world's keeper.
  nl::block::Block signed_block(std::int64_t height, const nl::Hash32& prev, std::int64_t time) {
    nl::block::Block b = nl::block::make(height, prev, time, {});
    nl::block::sign(b, keeper_, nl::Network::kRegtest, chain_->genesis.hash());
    return b;
  }
  nl::peer::PeerNetwork::Outcome accept(const nl::block::Block& b) {
    return network_->accept_block(nl::block::to_json(b));
  }
  nl::ChainHead head() { return chain_->service.head(); }

  const nl::crypto::KeyPair keeper_ = nl::crypto::KeyPair::generate();
  fs::path dir_;
  std::optional<nl::LocalChain> chain_;
  std::optional<nl::peer::PeerNetwork> network_;
};

TEST_F(BlockAcceptanceTest, AKeepersBlockThatDoesNotFollowTheHeadIsRefusedAndTheChainGoesOn) {
  // Ten seconds back, so that even the latest block time used below, t0 + 3000, is still in the
  // past.
  const std::int64_t t0 = wall_ms() - 10'000;
  // The first block has no predecessor and names the zero hash.
  const nl::block::Block one = signed_block(1, nl::Hash32{}, t0);
  const nl::block::Block two = signed_block(2, one.hash(), t0 + 1000);
  ASSERT_TRUE(accept(one).applied);
  ASSERT_TRUE(accept(two).applied);

  // A fork the keeper signed from block 1 on: its own block 2, and a block 3 after that.
  const nl::block::Block fork_two = signed_block(2, one.hash(), t0 + 1500);
  struct Case {
    const char* what;
    nl::Hash32 prev;
  };
  // The three wrong parents differ in kind: a block this chain never took, one it holds that is no
  // longer the head, and none at all. Height, time and signature are otherwise as a proper block 3
  // would have them.
  const Case cases[] = {
      {"after the fork's block 2", fork_two.hash()},
      {"after block 1", one.hash()},
      {"after no block", nl::Hash32{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const nl::block::Block three = signed_block(3, c.prev, t0 + 3000);
    const nl::peer::PeerNetwork::Outcome out = accept(three);
    EXPECT_FALSE(out.applied);
    EXPECT_FALSE(out.ban) << "a broken link is no cryptographic invalidity";
    EXPECT_NE(out.reason.find("does not follow the head"), std::string::npos) << out.reason;
    EXPECT_EQ(head().height, 2);
    EXPECT_EQ(head().hash, nl::to_hex(two.hash()));
    // Asking for one block from height 3 must find nothing, which shows that the refused block was
    // not stored either.
    EXPECT_TRUE(chain_->service.blocks_from(3, 1, nl::block::kMaxBlockBytes).empty());
  }

  // Same height, time and keeper as the refused blocks, with only the parent changed. Its
  // acceptance shows that the link was the reason for the refusals, and that they did not leave
  // the chain stuck.
  const nl::block::Block three = signed_block(3, two.hash(), t0 + 3000);
  const nl::peer::PeerNetwork::Outcome out = accept(three);
  ASSERT_TRUE(out.applied) << out.reason;
  EXPECT_EQ(head().height, 3);
  EXPECT_EQ(head().hash, nl::to_hex(three.hash()));
}

}  // namespace
