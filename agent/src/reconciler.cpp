/*
 * Keeps the runner's WireGuard peers matched to the backend's desired set. runPeerReconciler
 * long-polls with the last applied hash; on a change it converts the peers, applies them, and only
 * then adopts the new hash. Handshake times, each tagged "direct" or "relay", are reported at most
 * every reportEvery. Failed polls back off exponentially, and early empty answers are paced.
 */
#include "agent/reconciler.h"


#include <map>
#include <set>

#include "common/asio.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "wg/keys.h"

namespace agent {

using namespace std::chrono_literals;

std::string classifyPeerTransport(std::string_view endpoint, std::string_view carrierPrefix) {
  std::string_view ep = common::trimSpace(endpoint);
  if (ep.empty()) return "";
  if (common::hasPrefix(common::toLower(ep), "derp:")) return "relay";
  if (auto hp = common::splitHostPort(ep)) {
    std::string host(common::trimSpace(hp->host));
    std::erase(host, '[');
    std::erase(host, ']');
    auto ip = common::parseIP(host);
    auto prefix = common::Prefix::parse(common::trimSpace(carrierPrefix));
    if (ip && prefix && prefix->contains(*ip)) return "relay";
  }
  return "direct";
}

common::Result<std::optional<wg::Peer>> toWGPeer(const backend::DesiredPeer& d) {
  std::string_view key = common::trimSpace(d.PeerPublicKey);
  std::string_view psk = common::trimSpace(d.PresharedKey);
  std::string_view addr = common::trimSpace(d.AssignedIP);
  // A blank key or address skips the peer quietly; a malformed one returns an error.
  if (key.empty() || addr.empty()) return std::nullopt;
  auto keyHex = wg::normalizeKeyToHex(key);
  if (!keyHex) return common::fail(common::Error::wrap("invalid public key", keyHex.error()));
  std::string pskHex;
  if (!psk.empty()) {
    auto h = wg::normalizeKeyToHex(psk);
    // The key's text stays out of the error: it is a secret.
    if (!h) return common::fail("invalid preshared key");
    pskHex = std::move(*h);
  }
  auto ip = common::parseIP(addr);
  if (!ip || !ip->zone.empty())
    return common::fail(common::errorf("assigned ip {} is not one IP address", common::quote(addr)));
  // A mapped address stands for the IPv4 one; as IPv6 it would never match.
  common::IP a = ip->unmap();
  return wg::Peer{std::move(*keyHex), std::move(pskHex), a.toString() + (a.is4() ? "/32" : "/128")};
}

std::vector<wg::Peer> desiredToWGPeers(const std::vector<backend::DesiredPeer>& desired) {
  // A broken backend could send thousands of bad peers on every change.
  constexpr size_t kLoggedSkips = 20;
  std::vector<wg::Peer> out;
  out.reserve(desired.size());
  size_t skipped = 0;
  for (const auto& d : desired) {
    auto p = toWGPeer(d);
    if (!p) {
      if (skipped++ < kLoggedSkips)
        common::logf("[device-agent] skipping desired peer {}: {}", common::quote(common::trimSpace(d.PeerPublicKey)),
                     p.error().message());
      continue;
    }
    // Blank entries, returned as nullopt, are dropped without a log line.
    if (*p) out.push_back(std::move(**p));
  }
  if (skipped > kLoggedSkips)
    common::logf("[device-agent] skipping {} more malformed desired peers", skipped - kLoggedSkips);
  return out;
}

// E.g. 30s gives 5s, while 4s gives 2s.
std::chrono::nanoseconds earlyAnswerThreshold(std::chrono::nanoseconds serverWait) {
  return std::min<std::chrono::nanoseconds>(serverWait / 2, 5s);
}

namespace {

std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds b) {
  return b == 0ns ? std::chrono::nanoseconds(2s) : std::min<std::chrono::nanoseconds>(b * 2, 60s);
}

// One handshake report; true when it was delivered.
boost::asio::awaitable<bool> reportHandshakes(common::Context ctx, ReconcilerDeps& deps) {
  // No peers means no report and a false return, so the next pass tries again.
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
  // If the dump fails, nothing gets a transport and the DERP fallback cannot apply, but the report
  // is still sent.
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
    // Peers that never completed a handshake are left out.
    if (h.PeerPublicKey.empty() || h.LastHandshakeAt.time_since_epoch().count() == 0) continue;
    std::string key(common::trimSpace(h.PeerPublicKey));
    std::string t = transport.count(key) ? transport[key] : "";
    // A known peer with no endpoint counts as relay when DERP is on.
    if (t.empty() && deps.runner->DERPEnabled() && known.count(key)) t = "relay";
    updates.push_back({h.PeerPublicKey, common::formatTimestamp(h.LastHandshakeAt, 0), t});
  }
  auto st = co_await deps.client->PostPeerHandshakes(ctx, std::move(updates));
  if (!st) {
    common::logf("[device-agent] peer handshake report failed: {}", st.error().message());
    co_return false;
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<void> runPeerReconciler(common::Context ctx, ReconcilerDeps deps) {
  if (!deps.sleep) deps.sleep = common::sleepWithJitter;
  const auto early = earlyAnswerThreshold(deps.serverWait);
  std::string lastHash;
  std::chrono::nanoseconds backoff{0};
  std::optional<std::chrono::steady_clock::time_point> lastReport;
  bool applied = false;
  while (!ctx.done()) {
    const auto started = std::chrono::steady_clock::now();
    auto [pollCtx, cancelPoll] =
        ctx.withTimeout(std::chrono::duration_cast<common::Context::Clock::duration>(deps.pollTimeout));
    auto poll = co_await deps.client->GetDesiredPeersLongPoll(pollCtx, lastHash, deps.serverWait);
    cancelPoll();
    if (!poll) {
      // An undecodable or incomplete answer lands here too: nothing is
      // applied and the old hash makes the backend send the set again.
      common::logf("[device-agent] peer reconcile failed: {}", poll.error().message());
      backoff = nextBackoff(backoff);
      if (!co_await deps.sleep(ctx, backoff)) co_return;
      continue;
    }
    // The hash is adopted only at the end of a pass, so a failed apply keeps the old one.
    std::string passHash = lastHash;
    bool pace = false;
    if (poll->changed) {
      auto peers = desiredToWGPeers(poll->peers);
      auto st = co_await common::offload([&] { return deps.runner->ApplyPeers(peers); });
      if (!st) {
        common::logf("[device-agent] peer reconcile failed: {}", st.error().message());
        // An apply failure waits a fixed 2s; backoff is then set to 2s, so a following poll
        // failure backs off to 4s.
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
      // onFirstApply runs once, on the first successful apply.
      if (!applied && deps.onFirstApply) deps.onFirstApply(peers);
      applied = true;
      // Decoding and applying a large set leaves megabytes of freed bodies,
      // documents and device changes in the heap; free them now and ask for
      // the trim that hands them back.
      std::vector<wg::Peer>().swap(peers);
      std::vector<backend::DesiredPeer>().swap(poll->peers);
      if (deps.trimmer) deps.trimmer->note();
    } else {
      if (!poll->hash.empty()) passHash = poll->hash;
      // Grows backoff and sleeps at the end of the pass. A slow answer with a hash resets backoff,
      // but a slow answer without one leaves it unchanged.
      if (std::chrono::steady_clock::now() - started < early) {
        // Answered at once with nothing new: polling again at once would
        // send a signed request many times a second.
        backoff = nextBackoff(backoff);
        pace = true;
      } else if (!poll->hash.empty()) {
        backoff = 0ns;
      }
    }
    auto now = std::chrono::steady_clock::now();
    // Reports on the first pass and then every reportEvery; a failed report leaves lastReport
    // unchanged, so the next pass retries.
    if (!lastReport || now - *lastReport >= deps.reportEvery) {
      if (co_await reportHandshakes(ctx, deps)) lastReport = std::chrono::steady_clock::now();
    }
    lastHash = passHash;
    if (pace) {
      // The sleep comes after the report, so an early answer still lets handshakes go out.
      if (!co_await deps.sleep(ctx, backoff)) co_return;
    }
  }
}

}  // namespace agent
