#include "local_chain.hpp"

#include "genesis.hpp"
#include "log.hpp"

namespace nl {

namespace {

ChainService::Options options_for(Network network, std::int64_t approve_delay_ms) {
  ChainService::Options options;
  options.network = network;
  options.approve_delay_ms =
      approve_delay_ms >= 0 ? approve_delay_ms : default_approve_delay_ms(network);
  options.log = [](const std::string& line) { log::out(line); };
  return options;
}

}  // namespace

LocalChain::LocalChain(const std::filesystem::path& data_dir, Network network,
                       std::int64_t approve_delay_ms)
    : store(data_dir / "chain.sqlite"), service(store, options_for(network, approve_delay_ms)) {
  service.ensure_genesis(genesis::space(), genesis::sponsor());
}

}  // namespace nl
