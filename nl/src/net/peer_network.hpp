#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "chain/block.hpp"
#include "chain/chain_service.hpp"
#include "chain/sync_status.hpp"
#include "net/item_relay.hpp"
#include "net/peer_bans.hpp"
#include "net/peer_messages.hpp"
#include "net/peer_protocol.hpp"
#include "net/peer_sync.hpp"

// A node's side of the peer protocol, put together: the peer port's requests answered (after the
// ban list and the handshake), the chain synced from the peers dialled, and the items this node
// takes ordered through the keepers. Each part keeps its own state; this only joins them.
namespace nl::peer {

class PeerNetwork : public Orderer {
 public:
  struct Options {
    std::vector<Endpoint> connect;
    std::filesystem::path data_dir;
    PendingSink* keeper = nullptr;  // set on a keeper: its own items go straight to etcd
    const crypto::KeyPair* block_key = nullptr;  // a keeper's: it proves itself with it
    bool sync_from_peers = true;                 // a keeper mirrors etcd instead
    bool assume_valid = true;       // false: re-run every proof of work while catching up
    std::string dial_from;          // the local address peers are dialled from (empty: any)
    std::uint16_t listen_port = 0;  // this node's peer port, named in its hellos (0: it has none)
    std::chrono::milliseconds idle_beat = kIdleBeat;  // see peer_exchange.hpp
  };
  using Outcome = PeerSync::Outcome;

  PeerNetwork(ChainService& chain, Options options);
  ~PeerNetwork() override;

  // The peer port's requests.
  PeerReply handle(const PeerRequest& request);

  // Orderer: relays the item and waits for a committed block that holds it.
  Ordered order(const block::Item& item, const std::string& id) override;

  void start();
  void stop();
  // Peers that answered a handshake in the last 30 s.
  int connections() { return sync_.connections(); }
  SyncStatus sync_status() { return sync_.sync_status(); }
  // Wakes the callers waiting for an item (a keeper calls it after each block it applies).
  void blocks_changed();
  // Called after each new block, for the peer port to answer requests held for it.
  void on_new_blocks(std::function<void()> listener);
  bool halted() { return sync_.halted(); }
  // Addresses that served this node good blocks, or items it took, within the last half hour: kept
  // when the peer port is full.
  bool valued(const std::string& address) { return bans_.valued(address); }

  Outcome accept_block(std::string_view text) { return sync_.accept_block(text); }
  Outcome accept_block(const block::Block& b, std::string_view text, bool assume_valid_work) {
    return sync_.accept_block(b, text, assume_valid_work);
  }

 private:
  ChainService& chain_;
  PeerBans bans_;
  PeerSync sync_;
  ItemRelay relay_;
  std::mutex listener_mutex_;
  std::function<void()> new_blocks_;
};

}  // namespace nl::peer
