/*
 * Two background loops watch the WG data plane. The networking loop reads the default-route
 * interface on each tick and re-applies system networking through the runner, asking for a relay
 * reconnect when the route comes back or moves to another interface. The TUN loop drains queued
 * TUN write errors and samples packet counters. It calls an exit callback, by default
 * processExit(), on an EINVAL write error or on a stall seen on two consecutive ticks. The ...With
 * variants take their probes, actions and ticker as arguments so tests can drive the ticks; an
 * empty ticker falls back to sleeping a fixed period.
 */
#include "agent/watchdogs.h"

#include <cerrno>

#include "agent/route.h"
#include "common/asio.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"

namespace agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The default ticker sleeps for period and yields the sleep's result, so a loop ends as soon as
// that sleep reports false.
WatchdogTicker tickerOr(WatchdogTicker t, std::chrono::nanoseconds period) {
  if (t) return t;
  return [period](common::Context c) -> asio::awaitable<bool> { co_return bool(co_await common::sleepFor(c, period)); };
}

}  // namespace

asio::awaitable<void> runSystemNetworkingHealthLoopWith(common::Context ctx, NetworkingTargets t, std::string known,
                                                        WatchdogTicker ticker) {
  ticker = tickerOr(std::move(ticker), kWatchdogTick);
  // known starts as the caller's NAT interface; an empty one means no route has been seen yet.
  bool hadRoute = !known.empty();
  while (co_await ticker(ctx)) {
    // ctx.done() is checked after the wait and again after detection, so a loop cancelled during
    // either step applies nothing.
    if (ctx.done()) break;
    const std::string detected = co_await t.detect(ctx);
    std::string current(common::trimSpace(detected));
    if (ctx.done()) break;
    // Worked case: with known "eth0", a tick that detects "" only re-ensures "eth0" and clears
    // hadRoute. The next tick detects "eth0" again, so restored is true while changed is false,
    // and networking is refreshed and the relay reconnected.
    const bool restored = !current.empty() && !hadRoute;
    const bool changed = !current.empty() && current != known;
    if (restored || changed) {
      if (restored)
        common::logf("[device-agent] default route restored (iface={}); refreshing NAT and DERP", common::quote(current));
      else
        common::logf("[device-agent] default route iface changed (old={} new={}); refreshing NAT and DERP",
                     common::quote(known), common::quote(current));
      auto st = co_await t.ensure(ctx, current);
      if (!st) {
        common::logf("[device-agent] networking refresh on route change failed: {}", st.error().message());
      } else if (t.reconnect) {
        t.reconnect();
      }
      // known moves to the new interface even when ensure failed; later ticks then take the else
      // branch and retry ensure with it.
      known = current;
    } else {
      // No route now, or the same one: put back whatever someone removed.
      auto st = co_await t.ensure(ctx, known);
      if (!st) common::logf("[device-agent] networking health check failed: {}", st.error().message());
    }
    hadRoute = !current.empty();
  }
}

asio::awaitable<void> runSystemNetworkingHealthLoop(common::Context ctx, wg::Runner* runner, std::string natOutIface) {
  if (!runner) co_return;
  NetworkingTargets t;
  t.detect = [](const common::Context& c) { return detectDefaultRouteInterfaceAsync(c, kRouteCommandLimit); };
  t.ensure = [runner](const common::Context& c, const std::string& iface) {
    return runner->EnsureSystemNetworking(c, iface);
  };
  t.reconnect = [runner] {
    // The relay reconnect is asked for only when the runner has the relay enabled.
    if (runner->DERPEnabled()) runner->ForceDerpReconnect();
  };
  co_await runSystemNetworkingHealthLoopWith(ctx, std::move(t), std::move(natOutIface), WatchdogTicker{});
}

std::chrono::nanoseconds counterAge(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point t,
                                    bool unsetIsMax) {
  // A default time point means the counter never moved; callers ask for zero in debug lines and
  // for max in the exit message.
  if (t == std::chrono::steady_clock::time_point{})
    return unsetIsMax ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - t);
}

StallVerdict evaluateStall(StallState& s, const wg::DataPlaneStats& st, std::chrono::steady_clock::time_point now) {
  StallVerdict v;
  // Counters only grow; a smaller value (a new runner) counts as no change.
  v.inboundDelta = st.InboundPackets >= s.prevInbound ? st.InboundPackets - s.prevInbound : 0;
  v.tunOKDelta = st.TunWriteOKPackets >= s.prevTunOK ? st.TunWriteOKPackets - s.prevTunOK : 0;
  const bool inboundRecent = st.LastInboundMono != std::chrono::steady_clock::time_point{} && now - st.LastInboundMono < 5s;
  const bool tunQuiet =
      st.LastTunWriteOKMono == std::chrono::steady_clock::time_point{} || now - st.LastTunWriteOKMono > 5s;
  // A: the TUN has worked before but went silent while peers keep sending a
  // flow's worth of packets. B: far fewer writes than arrivals.
  const bool a = inboundRecent && st.TunWriteOKPackets != 0 && tunQuiet && v.inboundDelta >= kStallMinInbound;
  // B example: an inboundDelta of 1000 with 19 writes is stalled (19*50 = 950 < 1000), while 20
  // writes is not (1000 is not below 1000). Fewer than 200 arrivals in a tick never trigger B.
  const bool b = v.inboundDelta >= 200 && (v.tunOKDelta == 0 || v.tunOKDelta * 50 < v.inboundDelta);
  v.stalled = a || b;
  if (v.stalled) {
    ++s.stalledTicks;
    // exit becomes true on the second consecutive stalled tick and stays true while the stall
    // lasts; any healthy tick resets the count.
    v.exit = s.stalledTicks >= 2;
  } else {
    s.stalledTicks = 0;
  }
  // Counters are stored on every call, stalled or not, so each delta covers exactly one tick.
  s.prevInbound = st.InboundPackets;
  s.prevTunOK = st.TunWriteOKPackets;
  return v;
}

asio::awaitable<void> runTunWriteErrorExitLoopWith(common::Context ctx, TunWatchdogDeps d, TunWatchdogSettings settings,
                                                   WatchdogTicker ticker, std::chrono::nanoseconds pollEvery) {
  // Nothing to watch without an error queue, or with both kinds of exit turned off.
  if (!d.errors || (!settings.exitOnWriteError && !settings.exitOnStall)) co_return;
  ExitFn exit = d.exit ? d.exit : processExit();
  if (pollEvery <= 0ns) pollEvery = 250ms;
  StallState state;
  std::chrono::steady_clock::time_point lastDebug{};
  auto nextTick = std::chrono::steady_clock::now() + kWatchdogTick;

  // True when the process was told to end.
  auto drainErrors = [&]() -> bool {
    while (auto e = d.errors->tryPop()) {
      // Only EINVAL ends the process, and only while exitOnWriteError is set; every other error,
      // and EINVAL with that switch off, is logged and the queue keeps draining.
      if (settings.exitOnWriteError && e->sysErrno() == EINVAL) {
        exit(1, fmt::format("[device-agent] TUN write returned EINVAL; exiting for systemd restart: {}", e->message()));
        return true;
      }
      common::logf("[device-agent] TUN write error observed (ignored): {}", e->message());
    }
    return false;
  };
  auto tick = [&]() -> bool {
    // With exitOnStall off or no stats source, the stall test never runs and StallState stays
    // untouched.
    if (!settings.exitOnStall || !d.stats) return false;
    auto st = d.stats();
    auto now = std::chrono::steady_clock::now();
    auto v = evaluateStall(state, st, now);
    // Debug lines are limited to one every 5 s, even though ticks come more often.
    if (settings.debug && now - lastDebug > 5s) {
      common::logf(
          "[device-agent] watchdog tick inbound_pk_delta={} tun_ok_pk_delta={} (total_inbound={} total_tun_ok={} "
          "inbound_age={} tun_ok_age={})",
          v.inboundDelta, v.tunOKDelta, st.InboundPackets, st.TunWriteOKPackets,
          common::formatDuration(counterAge(now, st.LastInboundMono, false)),
          common::formatDuration(counterAge(now, st.LastTunWriteOKMono, false)));
      lastDebug = now;
    }
    if (!v.exit) return false;
    exit(1, fmt::format("[device-agent] dataplane stall detected (inbound_pk_delta={} tun_ok_pk_delta={} "
                        "inbound_age={} tun_ok_age={}); exiting for systemd restart",
                        v.inboundDelta, v.tunOKDelta, common::formatDuration(counterAge(now, st.LastInboundMono, true)),
                        common::formatDuration(counterAge(now, st.LastTunWriteOKMono, true))));
    return true;
  };

  while (!ctx.done()) {
    // Errors are drained before each wait and again right after it, ahead of the stall test, so a
    // queued EINVAL is acted on before any stall verdict.
    if (drainErrors()) co_return;
    if (ticker) {
      // With an injected ticker, each tick drains and tests once, and pollEvery is not used.
      if (!co_await ticker(ctx)) co_return;
      if (drainErrors() || tick()) co_return;
      continue;
    }
    // Errors are looked at every pollEvery so an EINVAL ends the process
    // without waiting for the tick; the stall test runs every 2 s.
    if (!co_await common::sleepFor(ctx, pollEvery)) co_return;
    if (std::chrono::steady_clock::now() >= nextTick) {
      // nextTick advances from its own previous value rather than from now, which keeps a fixed
      // cadence; after a long pause, the test fires on consecutive polls until the schedule has
      // caught up.
      nextTick += kWatchdogTick;
      if (drainErrors() || tick()) co_return;
    }
  }
}

asio::awaitable<void> runTunWriteErrorExitLoop(common::Context ctx, wg::Runner* runner, TunWatchdogSettings settings) {
  // A runner without a TUN error queue gets no watchdog at all, even when stall exits are turned
  // on.
  if (!runner || !runner->TunWriteErrors()) co_return;
  TunWatchdogDeps d;
  d.errors = runner->TunWriteErrors();
  d.stats = [runner] { return runner->DataPlaneStats(); };
  co_await runTunWriteErrorExitLoopWith(ctx, std::move(d), settings, WatchdogTicker{}, 250ms);
}

}  // namespace agent
