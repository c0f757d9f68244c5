/*
 * Keeps a local DNS proxy and its traffic interception in step with the health of the upstream
 * resolvers. startDNSProxy builds the resolver, listener and interceptor in order, and turns
 * interception on only after one probe succeeds; if any step fails, it removes leftover
 * interception rules. runDNSProxyHealthLoop wraps a proxy and an interceptor in DNSHealthTargets
 * callbacks for runDNSProxyHealthLoopWith. That loop probes on each tick, turns interception off
 * after two failures in a row, and repairs or re-enables it after a healthy probe. A shared atomic
 * ready flag records whether interception is taken to be on, and runDNSInterceptionCleanup clears
 * it and removes interception once its context ends.
 */
#include "agent/dnshealth.h"

#include "common/asio.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "dnsproxy/intercept.h"
#include "dnsproxy/proxy.h"
#include "dnsproxy/upstream.h"

namespace agent {

namespace asio = boost::asio;

// The loop ends when the ticker yields false or ctx is done. Between ticks, failures counts
// consecutive failed probes and ready is the only other state.
asio::awaitable<void> runDNSProxyHealthLoopWith(common::Context ctx, DNSHealthTargets t,
                                                std::atomic<bool>& ready, std::chrono::nanoseconds interval,
                                                std::chrono::nanoseconds probeTimeout, DNSHealthTicker ticker) {
  // A zero or negative interval becomes 15 seconds, and a zero or negative probe timeout becomes
  // the proxy's default query timeout.
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(15);
  if (probeTimeout <= std::chrono::nanoseconds::zero()) probeTimeout = dnsproxy::kDefaultQueryTimeout;
  if (!ticker) {
    ticker = [interval](common::Context c) -> asio::awaitable<bool> {
      // A false result from the sleep ends the while loop below.
      co_return bool(co_await common::sleepFor(c, interval));
    };
  }
  int failures = 0;
  while (co_await ticker(ctx)) {
    if (ctx.done()) break;
    // Each probe runs under its own child context bounded by probeTimeout, and cancel releases it
    // as soon as the probe returns.
    auto [pctx, cancel] = ctx.withTimeout(probeTimeout);
    auto probed = co_await t.probe(pctx);
    cancel();
    // Checked again after the probe, so that a probe cut short by shutdown is not counted as a
    // failure that could switch interception off.
    if (ctx.done()) break;

    if (!probed) {
      ++failures;
      // Logs failures 1, 4, 8, 12 and so on, so a long outage does not log on every tick.
      if (failures == 1 || failures % 4 == 0)
        common::logf("[device-agent] DNS proxy health probe failed (consecutive={}): {}", failures,
                     probed.error().message());
      // One failed probe is tolerated. The second in a row switches interception off, but only
      // while ready is true, so further failures do not call disable again. ready is cleared even
      // if disable reports an error.
      if (failures >= 2 && ready.load()) {
        // Fail open: clients fall back to their own resolvers.
        if (auto st = co_await t.disable(ctx); !st)
          common::logf("[device-agent] DNS interception fail-open cleanup failed: {}", st.error().message());
        ready = false;
        common::logLine("[device-agent] DNS interception disabled after upstream health failures");
      }
      continue;
    }

    // A healthy probe resets the count, so any later outage again needs two failures before
    // interception is switched off.
    failures = 0;
    if (ready.load()) {
      // Someone may have flushed the nat table: put back what is missing.
      auto st = co_await t.ensure(ctx);
      // Repair worked: skip the enable below until the next tick.
      if (st) continue;
      common::logf("[device-agent] DNS interception repair failed: {}", st.error().message());
      (void)co_await t.disable(ctx);
      ready = false;
    }
    // Reached whenever ready is false here. A failed enable leaves ready false and is tried again
    // on the next healthy tick.
    if (auto st = co_await t.enable(ctx); st) {
      ready = true;
      common::logLine("[device-agent] DNS interception recovered after healthy upstream probe");
    } else {
      common::logf("[device-agent] DNS interception recovery failed: {}", st.error().message());
    }
  }
}

namespace {

// Joins with a bare comma and no spaces, so an empty vector gives an empty string.
std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

}  // namespace

// Errors are only logged, so callers continue either way.
asio::awaitable<void> removeLeftoverDNSInterception(std::vector<std::string> interfaces, dnsproxy::CommandRunner run) {
  // Not under the root context: a start cut short by a signal must still
  // leave no interception behind. Each command has its time limit.
  const common::Context detached = common::Context::background();
  auto st = co_await dnsproxy::RemoveLeftoverInterception(detached, interfaces, run);
  if (!st) common::logf("[device-agent] DNS interception cleanup failed: {}", st.error().message());
}

namespace {

// Runs the start-up steps in order and returns nullopt at the first failure, after logging it. The
// proxy is closed only by failures that happen after it has started.
asio::awaitable<std::optional<DNSProxySetup>> tryStartDNSProxy(common::Context root, const DNSProxyOptions& o,
                                                               bool wireguardRunning, dnsproxy::CommandRunner run) {
  if (!wireguardRunning) {
    common::logLine("[device-agent] DNS proxy disabled: userspace WireGuard is not running");
    co_return std::nullopt;
  }
  auto hp = common::splitHostPort(o.listenAddress);
  if (!hp) {
    common::logf("[device-agent] DNS proxy disabled: invalid listen address: {}", hp.error().message());
    co_return std::nullopt;
  }
  auto resolver = dnsproxy::NewResolver(o.dohURL, o.dohBootstrapIPs, o.resolvConfPath, {hp->host}, o.attemptTimeout);
  if (!resolver) {
    common::logf("[device-agent] DNS proxy disabled: upstream setup failed: {}", resolver.error().message());
    co_return std::nullopt;
  }
  auto proxy = dnsproxy::Start(root, o.listenAddress, o.allowedPrefixes, *resolver, o.queryTimeout, o.maxConcurrent,
                               common::logLine);
  if (!proxy) {
    common::logf("[device-agent] DNS proxy disabled: listener start failed: {}", proxy.error().message());
    co_return std::nullopt;
  }
  auto failed = [&](const common::Error& e) {
    common::logf("[device-agent] DNS proxy disabled: health/interception setup failed: {}", e.message());
    (void)(*proxy)->Close();
  };
  auto ic = dnsproxy::newInterceptor(o.interfaces, o.listenAddress, run);
  if (!ic) {
    failed(ic.error());
    co_return std::nullopt;
  }
  // Interception only ever goes on in front of upstreams that answer.
  if (auto st = co_await (*proxy)->Probe(root); !st) {
    failed(st.error());
    co_return std::nullopt;
  }
  if (auto st = co_await (*ic)->Enable(root); !st) {
    failed(st.error());
    co_return std::nullopt;
  }
  common::logf("[device-agent] DNS proxy ready (listen={} interfaces={} allowed_prefixes={})",
               (*proxy)->ListenAddress(), joinComma(o.interfaces), joinComma(o.allowedPrefixes));
  // The started proxy and interceptor move into the setup, which owns them from here on.
  co_return DNSProxySetup{std::move(*proxy), std::move(*ic)};
}

}  // namespace

// When the start fails for any reason, including WireGuard not running, leftover interception on
// the configured interfaces is removed before nullopt is returned.
asio::awaitable<std::optional<DNSProxySetup>> startDNSProxy(common::Context root, DNSProxyOptions opts,
                                                            bool wireguardRunning, dnsproxy::CommandRunner run) {
  auto setup = co_await tryStartDNSProxy(root, opts, wireguardRunning, run);
  if (!setup) co_await removeLeftoverDNSInterception(opts.interfaces, run);
  co_return setup;
}

asio::awaitable<void> runDNSProxyHealthLoop(common::Context ctx, dnsproxy::Proxy* proxy,
                                            dnsproxy::Interceptor* interceptor, std::atomic<bool>* ready,
                                            std::chrono::nanoseconds healthInterval,
                                            std::chrono::nanoseconds queryTimeout) {
  // Returns at once, without touching ready, if any pointer is null.
  if (!proxy || !interceptor || !ready) co_return;
  DNSHealthTargets t;
  // The lambdas hold raw pointers, so the proxy, interceptor and ready flag must outlive the loop.
  t.probe = [proxy](common::Context c) { return proxy->Probe(c); };
  t.enable = [interceptor](const common::Context& c) { return interceptor->Enable(c); };
  t.ensure = [interceptor](const common::Context& c) { return interceptor->Ensure(c); };
  t.disable = [interceptor](const common::Context& c) { return interceptor->Disable(c); };
  // An empty ticker selects the default sleep of healthInterval.
  co_await runDNSProxyHealthLoopWith(ctx, std::move(t), *ready, healthInterval, queryTimeout, DNSHealthTicker{});
}

// Idles until ctx ends, waking once every 24 hours, then switches interception off a single time.
asio::awaitable<void> runDNSInterceptionCleanup(common::Context ctx, dnsproxy::Interceptor* interceptor,
                                                std::atomic<bool>* interceptionReady) {
  if (!interceptor || !interceptionReady) co_return;
  while (!ctx.done()) co_await common::sleepFor(ctx, std::chrono::hours(24));
  // Cleared before removal, so the flag no longer reports interception as on while it is being
  // taken down.
  interceptionReady->store(false);
  // ctx has ended: the removal runs without it, each command within its limit.
  const common::Context detached = common::Context::background();
  auto st = co_await interceptor->Disable(detached);
  if (!st) common::logf("[device-agent] DNS interception cleanup failed: {}", st.error().message());
}

}  // namespace agent
