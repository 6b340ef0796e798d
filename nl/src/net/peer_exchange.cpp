/*
 * Checks what peers say about addresses and queues those to be verified. read_peers() reduces a
 * peer's list to entries that pass dialable(), and read_listen() takes the port a caller names for
 * itself. AnnounceQueue holds offered addresses in order until next() hands them out, and
 * remembers when each was offered so that repeats are turned away.
 */
#include "net/peer_exchange.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "net/peer_book.hpp"
#include "util/host_port.hpp"
#include "util/json_input.hpp"

namespace nl::peer {

using Json = nlohmann::json;

bool dialable(std::string_view host, Network network) {
  in_addr v4{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) return false;
  if (network == Network::kRegtest) return true;
  // The table is in host byte order, so the address must be converted before it is compared.
  const std::uint32_t a = ntohl(v4.s_addr);
  struct Range {
    std::uint32_t base;
    int bits;
  };
  static constexpr Range kNotRoutable[] = {
      {0x00000000, 8},   // 0/8, "this network"
      {0x0A000000, 8},   // 10/8
      {0x64400000, 10},  // 100.64/10, carrier-grade NAT
      {0x7F000000, 8},   // 127/8, loopback
      {0xA9FE0000, 16},  // 169.254/16, link-local
      {0xAC100000, 12},  // 172.16/12
      {0xC0A80000, 16},  // 192.168/16
      {0xE0000000, 4},   // 224/4, multicast
      {0xF0000000, 4},   // 240/4, reserved, with 255.255.255.255
  };
  return std::none_of(std::begin(kNotRoutable), std::end(kNotRoutable), [a](const Range& r) {
    return (a >> (32 - r.bits)) == (r.base >> (32 - r.bits));
  });
}

std::string peers_json(const std::vector<std::string>& addresses) {
  return Json({{"peers", addresses}}).dump();
}

std::optional<std::vector<std::string>> read_peers(std::string_view text, Network network) {
  if (text.size() > kMaxPeersAnswerBytes) return std::nullopt;
  const Json j = json_input::parse<Json>(text);
  // The checks run in this order because a const Json must not be indexed with a key it lacks.
  if (!j.is_object() || !j.contains("peers") || !j["peers"].is_array() ||
      j["peers"].size() > kMaxSharedPeers) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const Json& e : j["peers"]) {
    if (!e.is_string()) continue;
    const std::string text_of = e.get<std::string>();
    const auto hp = parse_host_port(text_of);
    // A bad entry is skipped and the rest kept, whereas a list that is too long is refused whole.
    if (!hp || hp->port == 65535 || !dialable(hp->host, network)) continue;
    out.push_back(hp->host + ":" + std::to_string(hp->port));
  }
  return out;
}

std::optional<std::uint16_t> read_listen(const std::multimap<std::string, std::string>& query) {
  if (query.count("listen") != 1) return std::nullopt;
  const std::string& digits = query.find("listen")->second;
  // At most five digits, so stoi cannot overflow an int; 99999 gets through here and fails the
  // range check.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int port = std::stoi(digits);
  if (port < 1 || port > 65534) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

bool AnnounceQueue::offer(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (const auto it = checked_.find(address);
      it != checked_.end() && now - it->second < kRecheckAfter) {
    return false;
  }
  // Refused before its time is noted, so the address may be offered again as soon as there is
  // room.
  if (pending_.size() >= kMaxPendingChecks) return false;
  if (checked_.size() >= kMaxCheckedRemembered) {
    // Old times are swept out only when the map is full; if none has expired, the new address is
    // refused.
    std::erase_if(checked_, [now](const auto& e) { return now - e.second >= kRecheckAfter; });
    if (checked_.size() >= kMaxCheckedRemembered) return false;
  }
  checked_[address] = now;
  pending_.push_back(address);
  return true;
}

std::optional<std::string> AnnounceQueue::next() {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return std::nullopt;
  // The address stays in checked_, so taking it from the queue does not let it be offered again
  // early.
  std::string out = std::move(pending_.front());
  pending_.pop_front();
  return out;
}

}  // namespace nl::peer
