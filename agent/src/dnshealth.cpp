#include "agent/dnshealth.h"

#include "common/asio.h"
#include "common/log.h"
#include "dnsproxy/intercept.h"
#include "dnsproxy/proxy.h"

namespace agent {

namespace asio = boost::asio;

asio::awaitable<void> runDNSProxyHealthLoopWith(common::Context ctx, DNSHealthTargets t,
                                                std::atomic<bool>& ready, std::chrono::nanoseconds interval,
                                                std::chrono::nanoseconds probeTimeout, DNSHealthTicker ticker) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(15);
  if (probeTimeout <= std::chrono::nanoseconds::zero()) probeTimeout = dnsproxy::kDefaultQueryTimeout;
  if (!ticker) {
    ticker = [interval](common::Context c) -> asio::awaitable<bool> {
      co_return bool(co_await common::sleepFor(c, interval));
    };
  }
  // Interceptor commands block on iptables: never on the control-plane executor.
  auto blocking = [](const std::function<common::Status()>& f) { return common::offload([f] { return f(); }); };

  int failures = 0;
  while (co_await ticker(ctx)) {
    if (ctx.done()) break;
    auto [pctx, cancel] = ctx.withTimeout(probeTimeout);
    auto probed = co_await t.probe(pctx);
    cancel();
    if (ctx.done()) break;

    if (!probed) {
      ++failures;
      if (failures == 1 || failures % 4 == 0)
        common::logf("[device-agent] DNS proxy health probe failed (consecutive={}): {}", failures,
                     probed.error().message());
      if (failures >= 2 && ready.load()) {
        // Fail open: clients fall back to their own resolvers.
        if (auto st = co_await blocking(t.disable); !st)
          common::logf("[device-agent] DNS interception fail-open cleanup failed: {}", st.error().message());
        ready = false;
        common::logLine("[device-agent] DNS interception disabled after upstream health failures");
      }
      continue;
    }

    failures = 0;
    if (ready.load()) {
      // Someone may have flushed the nat table: put back what is missing.
      auto st = co_await blocking(t.ensure);
      if (st) continue;
      common::logf("[device-agent] DNS interception repair failed: {}", st.error().message());
      (void)co_await blocking(t.disable);
      ready = false;
    }
    if (auto st = co_await blocking(t.enable); st) {
      ready = true;
      common::logLine("[device-agent] DNS interception recovered after healthy upstream probe");
    } else {
      common::logf("[device-agent] DNS interception recovery failed: {}", st.error().message());
    }
  }
}

asio::awaitable<void> runDNSProxyHealthLoop(common::Context ctx, dnsproxy::Proxy* proxy,
                                            dnsproxy::Interceptor* interceptor, std::atomic<bool>* ready,
                                            config cfg) {
  if (!proxy || !interceptor || !ready) co_return;
  DNSHealthTargets t;
  t.probe = [proxy](common::Context c) { return proxy->Probe(c); };
  t.enable = [interceptor] { return interceptor->Enable(); };
  t.ensure = [interceptor] { return interceptor->Ensure(); };
  t.disable = [interceptor] { return interceptor->Disable(); };
  co_await runDNSProxyHealthLoopWith(ctx, std::move(t), *ready, cfg.DNSProxyHealthInterval, cfg.DNSProxyQueryTimeout);
}

}  // namespace agent
