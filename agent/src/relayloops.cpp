#include "agent/relayloops.h"

#include <algorithm>

#include "common/asio.h"
#include "common/log.h"
#include "common/random.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "net/websocket.h"
#include "wg/derp.h"
#include "wg/keys.h"

namespace agent {

namespace asio = boost::asio;
using common::Result;
using common::Status;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using SysTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

Result<std::string> normalizeWireguardKeyToHex(std::string_view key) { return wg::normalizeKeyToHex(key); }

namespace {
template <class T>
T refreshTime(T now, T expiry, const JitterFunc& jitter) {
  auto lifetime = std::chrono::duration_cast<nanoseconds>(expiry - now);
  T a = now + std::chrono::duration_cast<typename T::duration>(nanoseconds(lifetime.count() / 10 * 8 +
                                                                           lifetime.count() % 10 * 8 / 10));
  T b = expiry - std::chrono::minutes(5);
  T t = a < b ? a : b;
  if (t < now + seconds(15)) t = now + seconds(15);
  auto j = jitter ? jitter(seconds(30)) : common::jitterDuration(seconds(30));
  return t + std::chrono::duration_cast<typename T::duration>(j);
}
}  // namespace

SysTime computeDerpRefreshTime(SysTime now, SysTime expiry, const JitterFunc& jitter) {
  return refreshTime(now, expiry, jitter);
}
MonoTime computeDerpRefreshTime(MonoTime now, MonoTime expiry, const JitterFunc& jitter) {
  return refreshTime(now, expiry, jitter);
}

asio::awaitable<void> runDerpTokenRefreshLoop(common::Context ctx, DerpRefreshDeps d) {
  if (!d.client || !d.runner) co_return;
  auto jitter = [&](nanoseconds x) { return d.jitter ? d.jitter(x) : common::jitterDuration(x); };
  const auto zero = MonoTime{};
  MonoTime expiry = d.expiry, retryAt{}, lastAttempt{};
  nanoseconds backoff = seconds(2);
  auto authQ = d.runner->DerpAuthFailures();
  // Log lines show the wall time of a monotonic instant.
  auto shown = [&](MonoTime t) {
    return common::formatRFC3339SecondsUTC(d.wallNow() + std::chrono::duration_cast<SysTime::duration>(t - d.now()));
  };
  auto scheduleRetry = [&](MonoTime now) {
    if (retryAt == zero || retryAt <= now) retryAt = now + backoff + jitter(backoff / 2);
  };
  while (!ctx.done()) {
    nanoseconds cap = expiry != zero ? nanoseconds(seconds(60)) : nanoseconds(seconds(5));
    MonoTime now = d.now();
    std::optional<MonoTime> due;
    if (expiry != zero) due = computeDerpRefreshTime(now, expiry, jitter);
    if (retryAt == zero && expiry == zero) retryAt = now + backoff + jitter(backoff / 2);
    if (retryAt != zero && (!due || retryAt < *due)) due = retryAt;
    nanoseconds wait = due ? std::chrono::duration_cast<nanoseconds>(*due - now) : nanoseconds(seconds(3600));
    wait = std::max<nanoseconds>(wait, seconds(2));
    if (authQ) {
      auto [w, cancel] = ctx.withTimeout(wait);
      (void)co_await authQ->pop(w);  // an auth failure, the wait's end or the root's end
      cancel();
    } else {
      (void)co_await common::sleepFor(ctx, wait);
    }
    if (ctx.done()) co_return;
    now = d.now();
    if (lastAttempt != zero && now - lastAttempt < seconds(2)) continue;
    lastAttempt = now;
    auto [fctx, fcancel] = ctx.withTimeout(d.fetchTimeout);
    auto resp = co_await d.client->GetDerpToken(fctx);
    fcancel();
    if (ctx.done()) co_return;
    nanoseconds next = std::min<nanoseconds>(cap, backoff * 2);
    now = d.now();
    if (!resp) {
      scheduleRetry(now);
      common::logf("[device-agent] derp token refresh failed; retry_at={}: {}",
                   shown(retryAt), resp.error().message());
      backoff = next;
      continue;
    }
    std::string ws(common::trimSpace(resp->WsEndpoint));
    std::string token(common::trimSpace(resp->Token));
    if (ws.empty() || token.empty() || resp->ExpiresInSeconds <= 0) {
      scheduleRetry(now);
      common::logf("[device-agent] derp token refresh incomplete; retry_at={}", shown(retryAt));
      backoff = next;
      continue;
    }
    std::vector<std::string> wsList{ws};
    for (const auto& f : resp->FallbackWSEndpoints) wsList.emplace_back(common::trimSpace(f));
    (void)d.runner->UpdateDerpEndpoints(wsList);
    std::vector<std::string> quicList{std::string(common::trimSpace(resp->QUICEndpoint))};
    for (const auto& f : resp->FallbackQUICEndpoints) quicList.push_back(f);
    (void)d.runner->UpdateDerpQUICEndpoints(quicList);
    auto key = normalizeWireguardKeyToHex(resp->NodePublicKey);
    if (!key || key->empty() || *key != d.nodeKeyHex) {
      common::logLine("[device-agent] derp token refresh node key mismatch; ignoring");
      scheduleRetry(now);
      backoff = next;
      continue;
    }
    if (auto st = d.runner->UpdateDerpToken(ws, token); !st) {
      common::logf("[device-agent] derp token refresh ignored: {}", st.error().message());
      scheduleRetry(now);
      backoff = next;
      continue;
    }
    d.runner->ForceDerpReconnect();
    expiry = now + seconds(resp->ExpiresInSeconds);
    common::logf("[device-agent] derp token refreshed next_refresh_at={}",
                 shown(computeDerpRefreshTime(now, expiry, jitter)));
    retryAt = zero;
    backoff = seconds(2);
  }
}

asio::awaitable<void> runDerpActiveRelayReporter(common::Context ctx, backend::Client* client, wg::Runner* runner) {
  if (!client || !runner || !runner->DERPEnabled()) co_return;
  auto q = runner->DerpEndpointChanges();
  if (!q) co_return;
  std::string last;
  while (!ctx.done()) {
    auto ep = co_await q->pop(ctx);
    if (!ep) co_return;
    std::string e(common::trimSpace(*ep));
    if (e.empty() || e == last) continue;
    auto [pctx, cancel] = ctx.withTimeout(seconds(10));
    auto st = co_await client->PostActiveRelay(pctx, 0, e);
    cancel();
    if (ctx.done()) co_return;
    if (st) {
      common::logf("[device-agent] active relay updated (ws={})", wg::redactURL(e));
    } else {
      common::logf("[device-agent] active relay update failed (ws={}): {}", wg::redactURL(e), st.error().message());
    }
    last = e;
  }
}

asio::awaitable<Status> probeDerpWebSocket(common::Context ctx, std::string endpoint, std::string token,
                                           std::string nodeKey) {
  std::string ep(common::trimSpace(endpoint)), tok(common::trimSpace(token)), node(common::trimSpace(nodeKey));
  if (ep.empty() || tok.empty() || node.empty()) co_return common::fail("missing ws endpoint/token/node key");
  auto url = wg::derpDialURL(ep, common::toLower(node), tok, false);
  if (!url) co_return common::fail(url.error());
  net::DialOptions dopts;
  dopts.connectTimeout = seconds(5);
  net::Dialer dialer(dopts);
  net::WebSocketOptions wo;
  wo.headers = {{"Origin", std::string(wg::kDerpOrigin)}};
  auto conn = co_await net::WebSocket::connect(ctx, dialer, *url, wo);
  if (!conn) co_return common::fail(conn.error());
  co_return co_await (*conn)->close(ctx, 1000, "");
}

asio::awaitable<void> runDeviceCarrierLoop(common::Context ctx, CarrierLoopDeps d) {
  if (!d.client || !d.manager) co_return;
  std::string local = common::toLower(common::trimSpace(d.nodeKeyHex));
  std::string announced;
  auto ensure = [&](const backend::DerpTokenResponse& r) -> asio::awaitable<bool> {
    auto key = normalizeWireguardKeyToHex(r.NodePublicKey);
    if (!key || *key != local) {
      common::logLine("[device-agent] kernel carrier token node mismatch");
      co_return false;
    }
    std::string ws(common::trimSpace(r.WsEndpoint)), token(common::trimSpace(r.Token));
    if (ws.empty() || token.empty()) co_return false;
    auto [ectx, cancel] = ctx.withTimeout(seconds(15));
    auto st = co_await d.manager->Ensure(ectx, ws, token, "");
    cancel();
    if (!st) {
      common::logf("[device-agent] kernel carrier registration failed: {}", st.error().message());
      co_return false;
    }
    if (st->AddressCIDR != announced) {
      common::logf("[device-agent] kernel carrier ready (address={} relay={})", st->AddressCIDR, st->RelayEndpoint);
      announced = st->AddressCIDR;
    }
    co_return true;
  };
  backend::DerpTokenResponse last = d.startup;
  if (!co_await ensure(last)) last = {};
  auto period = d.period < seconds(15) ? nanoseconds(seconds(45)) : d.period;
  while (!ctx.done()) {
    if (!(co_await common::sleepFor(ctx, period))) co_return;
    auto [fctx, cancel] = ctx.withTimeout(seconds(15));
    auto r = co_await d.client->GetDerpToken(fctx);
    cancel();
    if (ctx.done()) co_return;
    if (!r) {
      common::logf("[device-agent] kernel carrier token refresh failed: {}", r.error().message());
    } else {
      last = *r;
    }
    if (!common::trimSpace(last.Token).empty()) (void)co_await ensure(last);
  }
}

asio::awaitable<RelayStartup> prepareRelay(common::Context ctx, backend::Client* client, std::string wgPublicKey,
                                           bool probe) {
  RelayStartup out;
  if (!common::trimSpace(wgPublicKey).empty()) {
    if (auto k = normalizeWireguardKeyToHex(wgPublicKey)) out.nodeKeyHex = *k;
  }
  if (!out.nodeKeyHex.empty()) out.derp = wg::DerpConfig{.NodeKeyHex = out.nodeKeyHex};
  auto [fctx, cancel] = ctx.withTimeout(seconds(10));
  auto resp = co_await client->GetDerpToken(fctx);
  cancel();
  if (!resp) {
    if (out.derp) {
      common::logf("[device-agent] derp token fetch failed; will retry: {}", resp.error().message());
    } else {
      common::logf("[device-agent] derp token fetch failed (derp disabled): {}", resp.error().message());
    }
  } else {
    out.token = *resp;
    std::string apiKey;
    if (auto k = normalizeWireguardKeyToHex(resp->NodePublicKey)) {
      apiKey = *k;
    } else if (!common::trimSpace(resp->NodePublicKey).empty()) {
      common::logf("[device-agent] derp node key invalid: {}", k.error().message());
    }
    if (!out.nodeKeyHex.empty() && !apiKey.empty() && apiKey != out.nodeKeyHex)
      common::logf("[device-agent] derp node key mismatch (local={} api={})", out.nodeKeyHex, apiKey);
    std::string ws(common::trimSpace(resp->WsEndpoint)), token(common::trimSpace(resp->Token));
    if (!ws.empty() && !token.empty()) {
      if (!out.derp && !apiKey.empty()) out.derp = wg::DerpConfig{.NodeKeyHex = apiKey};
      if (out.derp) {
        out.derp->WsEndpoint = ws;
        out.derp->WsEndpoints = {ws};
        for (const auto& f : resp->FallbackWSEndpoints) out.derp->WsEndpoints.emplace_back(common::trimSpace(f));
        out.derp->QUICEndpoints = {std::string(common::trimSpace(resp->QUICEndpoint))};
        for (const auto& f : resp->FallbackQUICEndpoints) out.derp->QUICEndpoints.push_back(f);
        out.derp->Token = token;
        common::logf("[device-agent] relay enabled (ws={} quic={} fallbacks={})", wg::redactURL(ws),
                     common::trimSpace(resp->QUICEndpoint), resp->FallbackWSEndpoints.size());
        if (resp->ExpiresInSeconds > 0)
          out.expiry = std::chrono::steady_clock::now() + seconds(resp->ExpiresInSeconds);
      }
    } else if (out.derp) {
      common::logLine("[device-agent] derp token response incomplete; will retry");
    }
  }
  if (out.derp && probe) {
    if (out.derp->WsEndpoint.empty() || out.derp->Token.empty()) {
      common::logLine("[device-agent] derp probe skipped (missing token or ws endpoint)");
    } else if (auto st = co_await probeDerpWebSocket(ctx, out.derp->WsEndpoint, out.derp->Token,
                                                     out.derp->NodeKeyHex);
               !st) {
      common::logf("[device-agent] derp probe failed: {}", st.error().message());
    } else {
      common::logLine("[device-agent] derp probe ok");
    }
  }
  co_return out;
}

}  // namespace agent
