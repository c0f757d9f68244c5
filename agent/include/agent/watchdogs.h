#pragma once
// The system-networking health loop (follows the default-route interface and
// re-applies NAT and forwarding, reconnecting the relay when it moves) and
// the TUN watchdog (ends the process for a restart on an EINVAL TUN write or
// a data-plane stall).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/plannedexit.h"
#include "common/context.h"
#include "common/error.h"
#include "wg/dataplane.h"
#include "wg/runner.h"

namespace agent {

inline constexpr auto kWatchdogTick = std::chrono::seconds(2);

// Waits for the next tick; false when the context ended first.
using WatchdogTicker = std::function<boost::asio::awaitable<bool>(common::Context)>;

// ---- system networking ----

// What the networking loop drives. detect and ensure await their commands
// under the loop's context, arguments by reference (see wg::CommandRunner);
// reconnect may be empty (no relay client).
struct NetworkingTargets {
  std::function<boost::asio::awaitable<std::string>(const common::Context&)> detect;
  std::function<boost::asio::awaitable<common::Status>(const common::Context&, const std::string& iface)> ensure;
  std::function<void()> reconnect;
};

// Returns at once without a runner. Ticks every 2 s; natOutIface is the NAT
// interface start-up settled on.
boost::asio::awaitable<void> runSystemNetworkingHealthLoop(common::Context ctx, wg::Runner* runner,
                                                           std::string natOutIface);
// The loop with its targets and ticker; knownIface is the NAT interface
// startup settled on. A null ticker waits kWatchdogTick.
boost::asio::awaitable<void> runSystemNetworkingHealthLoopWith(common::Context ctx, NetworkingTargets targets,
                                                               std::string knownIface, WatchdogTicker ticker);

// ---- TUN watchdog ----

// The watchdog's memory between ticks.
struct StallState {
  uint64_t prevInbound = 0;
  uint64_t prevTunOK = 0;
  int stalledTicks = 0;
};

struct StallVerdict {
  bool stalled = false;  // this tick looked stalled
  bool exit = false;     // the second stalled tick in a row
  uint64_t inboundDelta = 0;
  uint64_t tunOKDelta = 0;
};

// Below this many inbound packets in one tick, no silence of the TUN counts
// as a stall: keepalives and handshakes arrive without ever reaching the TUN.
inline constexpr uint64_t kStallMinInbound = 50;

// One tick of the stall test over a counter snapshot taken at `now` (the
// monotonic clock: it reads the snapshot's *Mono stamps); updates the state
// as the watchdog keeps it.
StallVerdict evaluateStall(StallState& state, const wg::DataPlaneStats& stats,
                           std::chrono::steady_clock::time_point now);

// now - t, or zero (for the debug line) / the largest span (for the exit
// line) when t is unset.
std::chrono::nanoseconds counterAge(std::chrono::steady_clock::time_point now,
                                    std::chrono::steady_clock::time_point t, bool unsetIsMax);

// Which exits the watchdog may take, from the configuration (tunWatchdogSettings).
struct TunWatchdogSettings {
  bool exitOnWriteError = false;  // an EINVAL TUN write
  bool exitOnStall = false;       // two stalled ticks in a row
  bool debug = false;             // a counter line every 5 s
};

struct TunWatchdogDeps {
  std::shared_ptr<wg::TunWriteErrQueue> errors;
  std::function<wg::DataPlaneStats()> stats;
  ExitFn exit;  // empty: the process ends
};

// Returns at once without a runner or its error queue, or when neither exit
// is switched on.
boost::asio::awaitable<void> runTunWriteErrorExitLoop(common::Context ctx, wg::Runner* runner,
                                                      TunWatchdogSettings settings);
// The watchdog with its inputs given. A null ticker waits kWatchdogTick;
// the error queue is looked at between ticks as well, every pollEvery.
boost::asio::awaitable<void> runTunWriteErrorExitLoopWith(common::Context ctx, TunWatchdogDeps deps,
                                                          TunWatchdogSettings settings,
                                                          WatchdogTicker ticker, std::chrono::nanoseconds pollEvery);

}  // namespace agent
