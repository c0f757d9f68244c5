#pragma once
// The DNS proxy health loop: probes the upstreams through the proxy, fails
// interception open after two failed probes in a row so that tunnel clients
// fall back to their own DNS, re-asserts the rules while healthy, and turns
// interception back on after the first good probe.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context.h"
#include "common/error.h"
#include "dnsproxy/intercept.h"
#include "dnsproxy/proxy.h"


namespace agent {

// The proxy's settings, built from the configuration (dnsProxyOptions).
struct DNSProxyOptions {
  std::string listenAddress;  // "ip:port"
  std::vector<std::string> interfaces;       // where port 53 is intercepted
  std::vector<std::string> allowedPrefixes;  // client networks answered
  std::string dohURL;                        // empty: no DNS-over-HTTPS
  std::vector<std::string> dohBootstrapIPs;
  std::string resolvConfPath;                // the system resolvers to fail over to
  std::chrono::nanoseconds queryTimeout{};
  std::chrono::nanoseconds attemptTimeout{};  // one upstream try
  std::chrono::nanoseconds healthInterval{};
  int maxConcurrent = 0;
};

// The DNS proxy and its interceptor once both are up and interception is in force.
struct DNSProxySetup {
  std::unique_ptr<dnsproxy::Proxy> proxy;
  std::unique_ptr<dnsproxy::Interceptor> interceptor;
};

// Start-up of the DNS proxy: the upstream resolver (never the proxy's own
// listen host), the listeners, the interceptor, one probe, then interception.
// Any failure is logged as "DNS proxy disabled: ..." and gives nullopt with
// nothing left running and no rules installed, also none from an earlier run. The caller then fills its
// holder, sets the interception flag, registers the exit steps and starts
// runDNSProxyHealthLoop.
// `run` executes the iptables commands (dnsproxy::runInterceptCommand in the agent).
boost::asio::awaitable<std::optional<DNSProxySetup>> startDNSProxy(common::Context root, DNSProxyOptions opts,
                                                                   bool wireguardRunning, dnsproxy::CommandRunner run);

// Removes interception an earlier run left on the configured interfaces;
// for starts that end before the proxy is up. Failures are logged.
boost::asio::awaitable<void> removeLeftoverDNSInterception(std::vector<std::string> interfaces,
                                                          dnsproxy::CommandRunner run);

// What the loop drives. The interceptor operations await their commands
// under the loop's context, passed by reference (see dnsproxy::CommandRunner).
struct DNSHealthTargets {
  std::function<boost::asio::awaitable<common::Status>(common::Context)> probe;
  std::function<boost::asio::awaitable<common::Status>(const common::Context&)> enable;
  std::function<boost::asio::awaitable<common::Status>(const common::Context&)> ensure;
  std::function<boost::asio::awaitable<common::Status>(const common::Context&)> disable;
};

// Waits for the next tick; false when the context ended first.
using DNSHealthTicker = std::function<boost::asio::awaitable<bool>(common::Context)>;

// Returns at once when the proxy, the interceptor or the flag is absent.
// Ticks every healthInterval (15 s when not positive); each probe is
// limited to queryTimeout.
boost::asio::awaitable<void> runDNSProxyHealthLoop(common::Context ctx, dnsproxy::Proxy* proxy,
                                                   dnsproxy::Interceptor* interceptor,
                                                   std::atomic<bool>* interceptionReady,
                                                   std::chrono::nanoseconds healthInterval,
                                                   std::chrono::nanoseconds queryTimeout);

// The loop itself, with its targets and ticker given (a null ticker waits
// `interval` between ticks). No default arguments: GCC 12 destroys a
// defaulted class-type argument of a coroutine twice.
boost::asio::awaitable<void> runDNSProxyHealthLoopWith(common::Context ctx, DNSHealthTargets targets,
                                                       std::atomic<bool>& interceptionReady,
                                                       std::chrono::nanoseconds interval,
                                                       std::chrono::nanoseconds probeTimeout,
                                                       DNSHealthTicker ticker);

// Waits for the context to end, then clears the interception flag and
// removes interception, logging "[device-agent] DNS interception cleanup
// failed: %v" when that fails.
boost::asio::awaitable<void> runDNSInterceptionCleanup(common::Context ctx, dnsproxy::Interceptor* interceptor,
                                                       std::atomic<bool>* interceptionReady);

}  // namespace agent
