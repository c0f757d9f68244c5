/*
 * Builds the device agent's relay setup and runs its relay-side loops. prepareRelay runs once at
 * start-up: it turns the local WireGuard key and the backend's token response into a DERP
 * configuration and a relay credential, and can probe the relay's WebSocket.
 * runDerpActiveRelayReporter drains the runner's endpoint-change queue and posts each new endpoint
 * to the backend. runDeviceCarrierLoop wakes on new credentials or on a period and registers the
 * kernel carrier with the keeper's current credential, passing Unauthorized refusals back to the
 * keeper. Each backend or relay call runs under a child timeout context that is cancelled right
 * after the await.
 */
#include "agent/relayloops.h"

#include <algorithm>

#include "common/asio.h"
#include "common/log.h"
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

// Returns wg::normalizeKeyToHex's error unchanged; prepareRelay uses it to compare the local key
// with the backend's.
Result<std::string> normalizeWireguardKeyToHex(std::string_view key) { return wg::normalizeKeyToHex(key); }

asio::awaitable<void> runDerpActiveRelayReporter(common::Context ctx, backend::Client* client, wg::Runner* runner) {
  // Returns at once when DERP is off or a dependency is missing, and also when the runner offers
  // no change queue.
  if (!client || !runner || !runner->DERPEnabled()) co_return;
  auto q = runner->DerpEndpointChanges();
  if (!q) co_return;
  std::string last;
  while (!ctx.done()) {
    auto ep = co_await q->pop(ctx);
    // An empty pop ends the reporter for good.
    if (!ep) co_return;
    std::string e(common::trimSpace(*ep));
    // Endpoints are compared after trimming, so a repeat of the last handled endpoint is not
    // posted again.
    if (e.empty() || e == last) continue;
    auto [pctx, cancel] = ctx.withTimeout(seconds(10));
    auto st = co_await client->PostActiveRelay(pctx, 0, e);
    cancel();
    // A root cancellation during the post ends the loop before anything is logged.
    if (ctx.done()) co_return;
    if (st) {
      common::logf("[device-agent] active relay updated (ws={})", wg::redactURL(e));
    } else {
      common::logf("[device-agent] active relay update failed (ws={}): {}", wg::redactURL(e), st.error().message());
    }
    // Also set after a failed post, so that endpoint is posted again only after a different one
    // has come in between.
    last = e;
  }
}

// Succeeds only if the WebSocket handshake completes and the connection then closes cleanly;
// nothing is sent over it.
asio::awaitable<Status> probeDerpWebSocket(common::Context ctx, std::string endpoint, std::string token,
                                           std::string nodeKey) {
  std::string ep(common::trimSpace(endpoint)), tok(common::trimSpace(token)), node(common::trimSpace(nodeKey));
  if (ep.empty() || tok.empty() || node.empty()) co_return common::fail("missing ws endpoint/token/node key");
  // The node key is lowercased before it goes into the dial URL.
  auto url = wg::derpDialURL(ep, common::toLower(node), tok, false);
  if (!url) co_return common::fail(url.error());
  net::DialOptions dopts;
  dopts.connectTimeout = seconds(5);
  net::Dialer dialer(dopts);
  net::WebSocketOptions wo;
  wo.headers = {{"Origin", std::string(wg::kDerpOrigin)}};
  auto conn = co_await net::WebSocket::connect(ctx, dialer, *url, wo);
  if (!conn) co_return common::fail(conn.error());
  // 1000 is the WebSocket normal-closure code; the result of close becomes the probe's result.
  co_return co_await (*conn)->close(ctx, 1000, "");
}

asio::awaitable<void> runDeviceCarrierLoop(common::Context ctx, CarrierLoopDeps d) {
  if (!d.keeper || !d.manager) co_return;
  // Last carrier address logged, so periodic re-registrations that keep the same address stay
  // silent.
  std::string announced;
  // Registers at the credential's endpoints in order until one answers: a
  // dead primary relay does not keep the carrier down while a fallback lives.
  auto ensure = [&](const wg::RelayCredential& c) -> asio::awaitable<void> {
    // Without a token no endpoint is tried.
    if (c.token.empty()) co_return;
    const std::string token = c.token, none;
    for (const auto& endpoint : c.wsEndpoints) {
      if (endpoint.empty()) continue;
      const std::string ws = endpoint;
      auto [ectx, cancel] = ctx.withTimeout(seconds(15));
      auto st = co_await d.manager->Ensure(ectx, ws, token, none);
      cancel();
      if (ctx.done()) co_return;
      if (st) {
        // The carrier address is only logged here; it is not stored anywhere else.
        if (st->AddressCIDR != announced) {
          common::logf("[device-agent] kernel carrier ready (address={} relay={})", st->AddressCIDR,
                       st->RelayEndpoint);
          announced = st->AddressCIDR;
        }
        co_return;
      }
      common::logf("[device-agent] kernel carrier registration failed: {}", st.error().message());
      // Any other error falls through to the next endpoint; Unauthorized stops the walk, since
      // every endpoint would refuse the same token.
      if (st.error().is(common::ErrorKind::Unauthorized)) {
        // The token, not the relay: the keeper fetches a new one.
        d.keeper->refusals()->tryPush(
            wg::RelayRefusal{wg::RelayRefusal::Transport::kCarrier, wg::redactURL(ws), token});
        co_return;
      }
    }
  };
  // A new credential wakes the loop: the start-up one (when there is one) at
  // once, later ones as the keeper takes them.
  auto fresh = std::make_shared<wg::AsyncQueue<int>>(1);
  d.keeper->subscribe([fresh](const wg::RelayCredential&) {
    fresh->tryPush(1);
    // Always reports success to the keeper; registration failures are handled inside the loop.
    return Status{};
  });
  // Periods under 15 s are replaced by 45 s: 10 s becomes 45 s, while 30 s stays 30 s.
  auto period = d.period < seconds(15) ? nanoseconds(seconds(45)) : d.period;
  while (!ctx.done()) {
    auto [w, cancel] = ctx.withTimeout(period);
    (void)co_await fresh->pop(w);
    cancel();
    if (ctx.done()) co_return;
    if (const auto& c = d.keeper->current()) {
      wg::RelayCredential copy = *c;  // the keeper may move on during the awaits
      co_await ensure(copy);
    }
  }
}

asio::awaitable<RelayStartup> prepareRelay(common::Context ctx, backend::Client* client, std::string wgPublicKey,
                                           RelaySettings settings) {
  // out.derp is set only once a node key is known, local or from the backend; without it DERP
  // stays off.
  RelayStartup out;
  if (!common::trimSpace(wgPublicKey).empty()) {
    // A local key that fails to normalize is dropped without a log.
    if (auto k = normalizeWireguardKeyToHex(wgPublicKey)) out.nodeKeyHex = *k;
  }
  if (!out.nodeKeyHex.empty()) out.derp = wg::DerpConfig{.NodeKeyHex = out.nodeKeyHex};
  auto [fctx, cancel] = ctx.withTimeout(seconds(10));
  auto resp = co_await client->GetDerpToken(fctx);
  cancel();
  if (!resp) {
    // Only the log wording depends on DERP being configured; out keeps whatever was set so far.
    if (out.derp) {
      common::logf("[device-agent] derp token fetch failed; will retry: {}", resp.error().message());
    } else {
      common::logf("[device-agent] derp token fetch failed (derp disabled): {}", resp.error().message());
    }
  } else {
    std::string apiKey;
    if (auto k = normalizeWireguardKeyToHex(resp->NodePublicKey)) {
      apiKey = *k;
    } else if (!common::trimSpace(resp->NodePublicKey).empty()) {
      // A malformed backend key is logged only when it is non-empty.
      common::logf("[device-agent] derp node key invalid: {}", k.error().message());
    }
    // A mismatch is only logged; the local key stays in the config.
    if (!out.nodeKeyHex.empty() && !apiKey.empty() && apiKey != out.nodeKeyHex)
      common::logf("[device-agent] derp node key mismatch (local={} api={})", out.nodeKeyHex, apiKey);
    std::string ws(common::trimSpace(resp->WsEndpoint)), token(common::trimSpace(resp->Token));
    // The credential is taken only when both endpoint and token are present.
    if (!ws.empty() && !token.empty()) {
      out.credential = relay::credentialOf(*resp);
      // With no usable local key, the backend's key enables DERP.
      if (!out.derp && !apiKey.empty()) out.derp = wg::DerpConfig{.NodeKeyHex = apiKey};
      if (out.derp) {
        out.derp->WsEndpoint = ws;
        // The primary comes first: one primary and two fallbacks give three entries. WebSocket
        // fallbacks are trimmed; QUIC fallbacks are appended as received.
        out.derp->WsEndpoints = {ws};
        for (const auto& f : resp->FallbackWSEndpoints) out.derp->WsEndpoints.emplace_back(common::trimSpace(f));
        out.derp->QUICEndpoints = {std::string(common::trimSpace(resp->QUICEndpoint))};
        for (const auto& f : resp->FallbackQUICEndpoints) out.derp->QUICEndpoints.push_back(f);
        out.derp->Token = token;
        common::logf("[device-agent] relay enabled (ws={} quic={} fallbacks={})", wg::redactURL(ws),
                     common::trimSpace(resp->QUICEndpoint), resp->FallbackWSEndpoints.size());
        // Expiry is on the steady clock; zero or negative seconds leave it unset.
        if (resp->ExpiresInSeconds > 0)
          out.expiry = std::chrono::steady_clock::now() + seconds(resp->ExpiresInSeconds);
      }
    } else if (out.derp) {
      common::logLine("[device-agent] derp token response incomplete; will retry");
    }
  }
  // The probe uses ctx with no extra timeout beyond its 5 s connect limit; its outcome is only
  // logged and does not change out.
  if (out.derp && settings.probe) {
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
  // Applied even when the token fetch failed, so the returned config always carries these
  // settings.
  if (out.derp) {
    out.derp->Debug = settings.debug;
    out.derp->ExtraQUICEndpoints = std::move(settings.extraQUICEndpoints);
  }
  co_return out;
}

}  // namespace agent
