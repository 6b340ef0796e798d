#include "net/peer_exchange.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "net/peer_book.hpp"
#include "util/host_port.hpp"
#include "util/json_input.hpp"

namespace nl::peer {

using Json = nlohmann::json;

std::string peers_json(const std::vector<std::string>& addresses) {
  return Json({{"peers", addresses}}).dump();
}

std::optional<std::vector<std::string>> read_peers(std::string_view text) {
  if (text.size() > kMaxPeersAnswerBytes) return std::nullopt;
  const Json j = json_input::parse<Json>(text);
  if (!j.is_object() || !j.contains("peers") || !j["peers"].is_array() ||
      j["peers"].size() > kMaxSharedPeers) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const Json& e : j["peers"]) {
    if (!e.is_string()) continue;
    const std::string text_of = e.get<std::string>();
    const auto hp = parse_host_port(text_of);
    in_addr v4{};
    if (!hp || hp->port == 65535 || inet_pton(AF_INET, hp->host.c_str(), &v4) != 1) continue;
    out.push_back(hp->host + ":" + std::to_string(hp->port));
  }
  return out;
}

std::optional<std::uint16_t> read_listen(const std::multimap<std::string, std::string>& query) {
  if (query.count("listen") != 1) return std::nullopt;
  const std::string& digits = query.find("listen")->second;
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
  if (pending_.size() >= kMaxPendingChecks) return false;
  if (checked_.size() >= kMaxCheckedRemembered) {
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
  std::string out = std::move(pending_.front());
  pending_.pop_front();
  return out;
}

}  // namespace nl::peer
