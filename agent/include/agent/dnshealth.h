#pragma once
// The DNS proxy health loop: probes the upstreams through the proxy, fails
// interception open after two failed probes in a row so that tunnel clients
// fall back to their own DNS, re-asserts the rules while healthy, and turns
// interception back on after the first good probe.
#include <atomic>
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "agent/config.h"
#include "common/context.h"
#include "common/error.h"

namespace dnsproxy {
class Proxy;
class Interceptor;
}  // namespace dnsproxy

namespace agent {

// What the loop drives. The interceptor operations run system commands and
// are called on the blocking pool.
struct DNSHealthTargets {
  std::function<boost::asio::awaitable<common::Status>(common::Context)> probe;
  std::function<common::Status()> enable;
  std::function<common::Status()> ensure;
  std::function<common::Status()> disable;
};

// Waits for the next tick; false when the context ended first.
using DNSHealthTicker = std::function<boost::asio::awaitable<bool>(common::Context)>;

// Returns at once when the proxy, the interceptor or the flag is absent.
// Ticks every DNSProxyHealthInterval (15 s when not positive); each probe is
// limited to DNSProxyQueryTimeout.
boost::asio::awaitable<void> runDNSProxyHealthLoop(common::Context ctx, dnsproxy::Proxy* proxy,
                                                   dnsproxy::Interceptor* interceptor,
                                                   std::atomic<bool>* interceptionReady, config cfg);

// The loop itself, with its targets and ticker given (a null ticker waits
// `interval` between ticks).
boost::asio::awaitable<void> runDNSProxyHealthLoopWith(common::Context ctx, DNSHealthTargets targets,
                                                       std::atomic<bool>& interceptionReady,
                                                       std::chrono::nanoseconds interval,
                                                       std::chrono::nanoseconds probeTimeout,
                                                       DNSHealthTicker ticker = {});

}  // namespace agent
