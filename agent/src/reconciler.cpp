#include "agent/reconciler.h"

#include <arpa/inet.h>

#include <cstring>

#include <map>
#include <set>

#include "common/asio.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"

namespace agent {

using namespace std::chrono_literals;

namespace {

// An IPv4 address (IPv4-mapped IPv6 counts) as a number; nullopt otherwise.
std::optional<uint32_t> ipv4Of(std::string_view text) {
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return ntohl(a4.s_addr);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    uint32_t v;
    std::memcpy(&v, a6.s6_addr + 12, 4);
    return ntohl(v);
  }
  return std::nullopt;
}

bool ipv6Of(std::string_view text, in6_addr& out) { return inet_pton(AF_INET6, std::string(text).c_str(), &out) == 1; }

bool prefixContains(std::string_view prefix, std::string_view host) {
  auto slash = prefix.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = prefix.substr(0, slash), bitsText = prefix.substr(slash + 1);
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
    if (bits > 128) return false;
  }
  if (bitsText.empty()) return false;
  in_addr p4{};
  if (inet_pton(AF_INET, std::string(addr).c_str(), &p4) == 1) {
    if (bits > 32) return false;
    auto h = ipv4Of(host);
    if (!h) return false;
    uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    return (*h & mask) == (ntohl(p4.s_addr) & mask);
  }
  in6_addr p6{}, h6{};
  if (!ipv6Of(addr, p6) || !ipv6Of(host, h6)) return false;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t m = bits >= 8 ? 0xFF : uint8_t(0xFF << (8 - bits));
    if ((p6.s6_addr[i] & m) != (h6.s6_addr[i] & m)) return false;
  }
  return true;
}

// "host:port" with the host possibly in brackets; false when it does not split.
bool splitHostPort(std::string_view hp, std::string& host) {
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = std::string(hp.substr(1, close - 1));
    return true;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return false;
  host = std::string(hp.substr(0, colon));
  return true;
}

}  // namespace

std::string classifyPeerTransport(std::string_view endpoint, std::string_view carrierPrefix) {
  std::string_view ep = common::trimSpace(endpoint);
  if (ep.empty()) return "";
  if (common::hasPrefix(common::toLower(ep), "derp:")) return "relay";
  std::string host;
  if (splitHostPort(ep, host)) {
    std::string h(common::trimSpace(host));
    std::erase(h, '[');
    std::erase(h, ']');
    if (prefixContains(common::trimSpace(carrierPrefix), h)) return "relay";
  }
  return "direct";
}

std::vector<wg::Peer> desiredToWGPeers(const std::vector<backend::DesiredPeer>& desired) {
  std::vector<wg::Peer> out;
  for (const auto& d : desired) {
    if (d.PeerPublicKey.empty() || d.AssignedIP.empty()) continue;
    out.push_back(wg::Peer{d.PeerPublicKey, d.PresharedKey, d.AssignedIP + "/32"});
  }
  return out;
}

namespace {

// One handshake report; true when it was delivered.
boost::asio::awaitable<bool> reportHandshakes(const common::Context& ctx, ReconcilerDeps& deps) {
  auto hs = co_await common::offload([&] { return deps.runner->PeerHandshakes(); });
  if (!hs) {
    common::logf("[device-agent] peer handshake read failed: {}", hs.error().message());
    co_return false;
  }
  if (hs->empty()) co_return false;
  std::string carrier = deps.carrierCIDR ? deps.carrierCIDR() : "";
  std::map<std::string, std::string> transport;
  std::set<std::string> known;
  auto dump = co_await common::offload([&] { return deps.runner->DumpPeers(); });
  if (!dump) {
    common::logf("[device-agent] peer dump failed: {}", dump.error().message());
  } else {
    for (const auto& p : *dump) {
      std::string key(common::trimSpace(p.PublicKey));
      if (key.empty()) continue;
      known.insert(key);
      if (p.Endpoint && !common::trimSpace(*p.Endpoint).empty())
        transport[key] = classifyPeerTransport(common::trimSpace(*p.Endpoint), carrier);
    }
  }
  std::vector<backend::PeerHandshakeUpdate> updates;
  for (const auto& h : *hs) {
    if (h.PeerPublicKey.empty() || h.LastHandshakeAt.time_since_epoch().count() == 0) continue;
    std::string key(common::trimSpace(h.PeerPublicKey));
    std::string t = transport.count(key) ? transport[key] : "";
    if (t.empty() && deps.runner->DERPEnabled() && known.count(key)) t = "relay";
    updates.push_back({h.PeerPublicKey, common::formatTimestamp(h.LastHandshakeAt, 0), t});
  }
  auto st = co_await common::offload([&] { return deps.client->PostPeerHandshakes(ctx, updates); });
  if (!st) {
    common::logf("[device-agent] peer handshake report failed: {}", st.error().message());
    co_return false;
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<void> runPeerReconciler(common::Context ctx, ReconcilerDeps deps, config) {
  if (!deps.sleep) deps.sleep = common::sleepWithJitter;
  std::string lastHash;
  std::chrono::nanoseconds backoff{0};
  std::optional<std::chrono::steady_clock::time_point> lastReport;
  while (!ctx.done()) {
    auto poll = co_await common::offload([&] {
      auto [pollCtx, cancel] = ctx.withTimeout(deps.pollTimeout);
      auto r = deps.client->GetDesiredPeersLongPoll(pollCtx, lastHash, deps.serverWait);
      cancel();
      return r;
    });
    if (!poll) {
      common::logf("[device-agent] peer reconcile failed: {}", poll.error().message());
      backoff = backoff == 0ns ? std::chrono::nanoseconds(2s) : std::min<std::chrono::nanoseconds>(backoff * 2, 60s);
      if (!co_await deps.sleep(ctx, backoff)) co_return;
      continue;
    }
    std::string passHash = lastHash;
    if (poll->changed) {
      auto peers = desiredToWGPeers(poll->peers);
      auto st = co_await common::offload([&] { return deps.runner->ApplyPeers(peers); });
      if (!st) {
        common::logf("[device-agent] peer reconcile failed: {}", st.error().message());
        if (!co_await deps.sleep(ctx, 2s)) co_return;
        backoff = 2s;
        continue;  // the old hash makes the backend send the set again
      }
      if (poll->hash.empty()) {
        common::logf("[device-agent] peers applied (count={})", peers.size());
      } else {
        common::logf("[device-agent] peers applied (count={}, hash={})", peers.size(), poll->hash.substr(0, 8));
      }
      backoff = 0ns;
      passHash = poll->hash;
    } else if (!poll->hash.empty()) {
      passHash = poll->hash;
      backoff = 0ns;
    }
    auto now = std::chrono::steady_clock::now();
    if (!lastReport || now - *lastReport >= deps.reportEvery) {
      if (co_await reportHandshakes(ctx, deps)) lastReport = std::chrono::steady_clock::now();
    }
    lastHash = passHash;
  }
}

}  // namespace agent
