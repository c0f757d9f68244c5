// The stall test as a pure function over counter snapshots, and the TUN
// watchdog and networking loop with scripted inputs. Real routes and a real
// EINVAL from the kernel are in watchdogs_netns_test.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/watchdogs.h"
#include "common/log.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using agent::StallState;

struct LogCapture {
  LogCapture() {
    common::setLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { common::setLogSink(nullptr); }
  size_t count(std::string_view needle) {
    std::lock_guard lk(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Counters that grow by (inbound, ok) per tick, with fresh stamps for each
// kind that grew.
struct Traffic {
  wg::DataPlaneStats st;
  Clock::time_point now = Clock::now();
  void tick(uint64_t inbound, uint64_t ok) {
    now += 2s;
    st.InboundPackets += inbound;
    st.TunWriteOKPackets += ok;
    if (inbound) st.LastInboundMono = now - 10ms;
    if (ok) st.LastTunWriteOKMono = now - 10ms;
  }
};

TEST(StallTest, TableOfTickSequences) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> ticks;  // (inbound, ok) per tick
    std::vector<bool> wantStalled;
    int wantExitAt;  // index of the tick that ends the process, -1 none
  } cases[] = {
      {"500 in, 5 written, twice", {{500, 5}, {500, 5}}, {true, true}, 1},
      {"500 in, 20 written: 1000 >= 500", {{500, 20}, {500, 20}, {500, 20}}, {false, false, false}, -1},
      {"150 in, none written: too few for B", {{150, 0}, {150, 0}}, {false, false}, -1},
      {"200 in, none written", {{200, 0}, {200, 0}}, {true, true}, 1},
      {"stall, recovery, stall: no exit", {{500, 5}, {500, 400}, {500, 5}, {500, 400}}, {true, false, true, false}, -1},
      {"healthy then a stall that lasts", {{300, 300}, {600, 0}, {600, 0}}, {false, true, true}, 2},
      // A: the TUN worked, then went silent while a flow keeps arriving.
      {"TUN silent under a flow", {{100, 100}, {0, 0}, {0, 0}, {60, 0}, {60, 0}}, {false, false, false, true, true}, 4},
      // Keepalives alone after the TUN went quiet are no stall.
      {"keepalives on an idle tunnel", {{100, 100}, {0, 0}, {0, 0}, {1, 0}, {1, 0}, {2, 0}}, {false, false, false, false, false, false}, -1},
      {"nothing at all", {{0, 0}, {0, 0}}, {false, false}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallState state;
    Traffic t;
    int exitAt = -1;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      t.tick(c.ticks[i].first, c.ticks[i].second);
      auto v = agent::evaluateStall(state, t.st, t.now);
      EXPECT_EQ(v.stalled, c.wantStalled[i]) << "tick " << i;
      EXPECT_EQ(v.inboundDelta, c.ticks[i].first);
      EXPECT_EQ(v.tunOKDelta, c.ticks[i].second);
      if (v.exit && exitAt < 0) exitAt = static_cast<int>(i);
    }
    EXPECT_EQ(exitAt, c.wantExitAt);
  }
}

TEST(StallTest, GoesByTheMonotonicStampsNotTheWallTimes) {
  // The wall times shown in /status jump with the clock; the verdict must
  // not. Each case sets the wall stamps to what a 6 h step would make of
  // them and the monotonic stamps to what really happened.
  const auto wall = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    bool tunWrittenRecently;  // the truth, on the monotonic clock
    std::chrono::hours wallShift;
    bool wantStalled;
  } cases[] = {
      {"TUN writing, wall clock stepped ahead", true, 6h, false},
      {"TUN writing, wall clock stepped back", true, -6h, false},
      {"TUN silent, wall stamps look fresh after a step back", false, -6h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallState state{.prevInbound = 1000, .prevTunOK = 1000};
    wg::DataPlaneStats st;
    const auto now = Clock::now();
    st.InboundPackets = 1100;  // a flow's worth since the last tick
    st.TunWriteOKPackets = c.tunWrittenRecently ? 1100 : 1000;
    st.LastInboundMono = now - 10ms;
    st.LastTunWriteOKMono = c.tunWrittenRecently ? now - 10ms : now - 30s;
    // Inbound stamped after the step, the TUN write before it.
    st.LastInboundAt = wall;
    st.LastTunWriteOKAt = wall - c.wallShift + (c.tunWrittenRecently ? 0s : 1h);
    EXPECT_EQ(agent::evaluateStall(state, st, now).stalled, c.wantStalled);
  }
}

TEST(StallTest, CountersThatRestartAreNoTraffic) {
  StallState state{.prevInbound = 10'000, .prevTunOK = 10'000, .stalledTicks = 1};
  wg::DataPlaneStats st;
  st.InboundPackets = 5;
  auto v = agent::evaluateStall(state, st, Clock::now());
  EXPECT_EQ(v.inboundDelta, 0u);
  EXPECT_FALSE(v.stalled);
  EXPECT_EQ(state.stalledTicks, 0);
}

TEST(CounterAge, UnsetTimes) {
  auto now = Clock::now();
  EXPECT_EQ(agent::counterAge(now, {}, false), 0ns);
  EXPECT_EQ(agent::counterAge(now, {}, true), std::chrono::nanoseconds::max());
  EXPECT_EQ(agent::counterAge(now, now - 3s, true), 3s);
}

struct Exit {
  int calls = 0;
  int status = -1;
  std::string line;
};

// Runs the watchdog with a ticker that counts ticks and ends after `ticks`.
Exit runWatchdog(agent::TunWatchdogSettings settings, std::shared_ptr<wg::TunWriteErrQueue> q, std::function<wg::DataPlaneStats()> stats,
                 int ticks) {
  Exit ex;
  agent::TunWatchdogDeps d;
  d.errors = std::move(q);
  d.stats = std::move(stats);
  d.exit = [&](int status, std::string_view line) {
    ++ex.calls;
    ex.status = status;
    ex.line = line;
  };
  int n = 0;
  agent::WatchdogTicker ticker = [&](common::Context) -> asio::awaitable<bool> { co_return n++ < ticks; };
  asio::io_context io;
  auto f = asio::co_spawn(
      io, agent::runTunWriteErrorExitLoopWith(common::Context::background(), d, settings, ticker, 1ms), asio::use_future);
  io.run_for(20s);
  EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
  return ex;
}

TEST(TunWatchdog, EINVALEndsTheProcessOnlyWhenEnabled) {
  struct Case {
    const char* name;
    bool exitOnWriteErr;
    int err;
    bool wantExit;
  } cases[] = {
      {"EINVAL, enabled", true, EINVAL, true},
      {"EINVAL, only the stall exit enabled", false, EINVAL, false},
      {"EIO, enabled", true, EIO, false},
      {"ENOBUFS, enabled", true, ENOBUFS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    agent::TunWatchdogSettings settings;
    settings.exitOnWriteError = c.exitOnWriteErr;
    settings.exitOnStall = true;
    auto q = std::make_shared<wg::TunWriteErrQueue>(8);
    // The device's sink, as the runner wires it: the errno is kept.
    wg::tunWriteErrorSink(q)(std::error_code(c.err, std::system_category()));
    auto ex = runWatchdog(settings, q, [] { return wg::DataPlaneStats{}; }, 3);
    EXPECT_EQ(ex.calls, c.wantExit ? 1 : 0);
    if (c.wantExit) {
      EXPECT_EQ(ex.status, 1);
      EXPECT_TRUE(ex.line.starts_with("[device-agent] TUN write returned EINVAL; exiting for systemd restart: "))
          << ex.line;
    } else {
      EXPECT_EQ(logs.count("[device-agent] TUN write error observed (ignored): "), 1u);
    }
  }
}

TEST(TunWatchdog, WrappedEINVALIsRecognised) {
  agent::TunWatchdogSettings settings;
  settings.exitOnWriteError = true;
  auto q = std::make_shared<wg::TunWriteErrQueue>(8);
  q->tryPush(common::Error::wrap("tun write", common::systemError("write", EINVAL)));
  auto ex = runWatchdog(settings, q, nullptr, 1);
  EXPECT_EQ(ex.calls, 1);
}

TEST(TunWatchdog, TwoStalledTicksEndTheProcessWithOneLine) {
  LogCapture logs;
  agent::TunWatchdogSettings settings;
  settings.exitOnStall = true;
  settings.debug = true;
  Traffic t;
  t.now = Clock::now();
  // Live counters: every read finds 500 more arrivals and 5 more writes.
  auto stats = [&] {
    t.st.InboundPackets += 500;
    t.st.TunWriteOKPackets += 5;
    t.st.LastInboundMono = Clock::now();
    t.st.LastTunWriteOKMono = Clock::now();
    return t.st;
  };
  auto ex = runWatchdog(settings, std::make_shared<wg::TunWriteErrQueue>(8), stats, 10);
  ASSERT_EQ(ex.calls, 1);
  EXPECT_EQ(ex.status, 1);
  EXPECT_TRUE(ex.line.starts_with("[device-agent] dataplane stall detected (inbound_pk_delta=500 tun_ok_pk_delta=5 "))
      << ex.line;
  EXPECT_TRUE(ex.line.ends_with("; exiting for systemd restart")) << ex.line;
  // One debug line at the first tick (then at most one per 5 s).
  EXPECT_EQ(logs.count("[device-agent] watchdog tick inbound_pk_delta=500 tun_ok_pk_delta=5 (total_inbound=500 "
                       "total_tun_ok=5 inbound_age="),
            1u);
}

TEST(TunWatchdog, StallTestOffOrNothingToWatch) {
  agent::TunWatchdogSettings settings;
  settings.exitOnWriteError = true;  // stall exit off: ticks read nothing
  int reads = 0;
  auto ex = runWatchdog(settings, std::make_shared<wg::TunWriteErrQueue>(8), [&] {
    ++reads;
    return wg::DataPlaneStats{};
  }, 3);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(ex.calls, 0);
  // Neither switch: returns at once, whatever arrives.
  agent::TunWatchdogSettings off;
  auto q = std::make_shared<wg::TunWriteErrQueue>(8);
  q->tryPush(common::systemError("write", EINVAL));
  EXPECT_EQ(runWatchdog(off, q, nullptr, 1000000).calls, 0);
  EXPECT_EQ(q->size(), 1u);
}

// ---- networking loop with a scripted route ----

struct NetRun {
  std::vector<std::string> ensured;
  int reconnects = 0;
};

NetRun runNetworking(std::string known, std::vector<std::string> routes, bool ensureFails = false) {
  NetRun out;
  size_t i = 0;
  agent::NetworkingTargets t;
  t.detect = [&](const common::Context&) -> asio::awaitable<std::string> { co_return routes[i - 1]; };
  t.ensure = [&](const common::Context&, const std::string& iface) -> asio::awaitable<common::Status> {
    out.ensured.push_back(iface);
    if (ensureFails) co_return common::fail("iptables: exit status 1");
    co_return common::Status{};
  };
  t.reconnect = [&] { ++out.reconnects; };
  agent::WatchdogTicker ticker = [&](common::Context) -> asio::awaitable<bool> { co_return i++ < routes.size(); };
  asio::io_context io;
  auto f = asio::co_spawn(
      io, agent::runSystemNetworkingHealthLoopWith(common::Context::background(), t, known, ticker), asio::use_future);
  io.run_for(20s);
  EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
  return out;
}

TEST(NetworkingLoop, RouteMovesDisappearsAndReturns) {
  LogCapture logs;
  auto r = runNetworking("eth0", {"eth0", " wlan0\n", "wlan0", "", "", "wlan0", "wlan0"});
  EXPECT_EQ(r.ensured, (std::vector<std::string>{"eth0", "wlan0", "wlan0", "wlan0", "wlan0", "wlan0", "wlan0"}));
  EXPECT_EQ(r.reconnects, 2);  // the move and the return
  EXPECT_EQ(logs.count(R"(default route iface changed (old="eth0" new="wlan0"); refreshing NAT and DERP)"), 1u);
  EXPECT_EQ(logs.count(R"(default route restored (iface="wlan0"); refreshing NAT and DERP)"), 1u);
  EXPECT_EQ(logs.lines.size(), 2u);
}

TEST(NetworkingLoop, FailuresAreLoggedAndNothingReconnects) {
  LogCapture logs;
  auto r = runNetworking("eth0", {"eth0", "eth1", "eth1"}, true);
  EXPECT_EQ(r.reconnects, 0);
  EXPECT_EQ(logs.count("[device-agent] networking refresh on route change failed: iptables: exit status 1"), 1u);
  EXPECT_EQ(logs.count("[device-agent] networking health check failed: iptables: exit status 1"), 2u);
}

TEST(NetworkingLoop, StartWithoutAnInterfaceCountsAsNoRoute) {
  LogCapture logs;
  auto r = runNetworking("", {"", "eth0"});
  EXPECT_EQ(r.reconnects, 1);
  EXPECT_EQ(logs.count(R"(default route restored (iface="eth0"))"), 1u);
}

}  // namespace
