// The DNS health loop's state machine with scripted probes and interceptor
// operations standing in for the proxy and iptables (both have tests of
// their own in dnsproxy/).
#include <algorithm>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/dnshealth.h"
#include "common/log.h"
#include "dnsproxy/proxy.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One scripted scenario: the ready flag at start, one probe outcome per tick, which interceptor
// operations succeed, and the expected call letters, log lines and final ready flag.
struct Case {
  std::string name;
  bool readyAtStart;
  std::vector<bool> probes;  // one per tick
  bool enableOK = true, ensureOK = true, disableOK = true;
  std::string wantEvents;  // P probe, E enable, N ensure, D disable
  std::vector<std::string> wantLogs;  // in order, each a substring of one line
  bool wantReady;
};

struct Run {
  std::string events;
  std::vector<std::string> logs;
  bool ready;
};

// Builds targets that record each call as a letter, runs the loop on one io_context until the
// ticker returns false, then returns the recorded calls and logs along with the ready flag. The
// mutex guards both the events and the log lines captured by the sink.
Run run(const Case& c) {
  Run out;
  std::mutex mu;
  common::setLogSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    out.logs.emplace_back(line);
  });
  std::atomic<bool> ready{c.readyAtStart};
  // Counts ticker calls. The ticker increments it before the probe of that tick runs, so probe k
  // reads probes[k-1]. For probes {false, true}: 0<2 gives tick 1 and probes[0]; 1<2 gives tick 2
  // and probes[1]; 2<2 ends the loop.
  std::size_t tick = 0;
  agent::DNSHealthTargets t;
  auto note = [&](char e) {
    std::lock_guard lk(mu);
    out.events.push_back(e);
  };
  t.probe = [&](common::Context) -> asio::awaitable<common::Status> {
    note('P');
    if (c.probes[tick - 1]) co_return common::Status{};
    co_return common::fail("all DNS upstreams failed: test");
  };
  auto op = [&](char e, bool ok) {
    // e and ok are captured by value because each call to op returns a separate lambda. note is
    // captured by reference and stays valid because run's frame outlives the loop.
    return [&, e, ok](const common::Context&) -> asio::awaitable<common::Status> {
      note(e);
      if (ok) co_return common::Status{};
      co_return common::fail(std::string("iptables failed ") + e);
    };
  };
  t.enable = op('E', c.enableOK);
  t.ensure = op('N', c.ensureOK);
  t.disable = op('D', c.disableOK);
  // Lets exactly probes.size() ticks through, then ends the loop.
  agent::DNSHealthTicker ticker = [&](common::Context) -> asio::awaitable<bool> { co_return tick++ < c.probes.size(); };

  asio::io_context ioc;
  auto fut = asio::co_spawn(
      ioc, agent::runDNSProxyHealthLoopWith(common::Context::background(), t, ready, 15s, 1s, ticker), asio::use_future);
  ioc.run();
  fut.get();
  // The sink captures out and mu by reference, so it must be cleared before run returns; otherwise
  // later log lines would reach a dead frame.
  common::setLogSink({});
  out.ready = ready;
  return out;
}

TEST(DNSHealthLoop, FailsOpenAfterTwoFailuresAndRecoversAfterOneGoodProbe) {
  const std::string probeFail = "[device-agent] DNS proxy health probe failed (consecutive=";
  const std::string failedOpen = "[device-agent] DNS interception disabled after upstream health failures";
  const std::string recovered = "[device-agent] DNS interception recovered after healthy upstream probe";
  // Reading "four failures": PPDPP means one disable after the second failure. Later failures only
  // probe, and they log at consecutive counts 1 and 4 only.
  Case cases[] = {
      {"one failure then good: rules re-asserted, nothing disabled", true, {false, true}, true, true, true, "PPN",
       {probeFail + "1): all DNS upstreams failed: test"}, true},
      {"two failures: fail-open after the second", true, {false, false}, true, true, true, "PPD",
       {probeFail + "1)", failedOpen}, false},
      {"four failures: lines at 1 and 4, one fail-open", true, {false, false, false, false}, true, true, true,
       "PPDPP", {probeFail + "1)", failedOpen, probeFail + "4)"}, false},
      {"fail-open, then the first good probe enables again", true, {false, false, true}, true, true, true, "PPDPE",
       {probeFail + "1)", failedOpen, recovered}, true},
      {"a failed repair disables and enables again at once", true, {true}, true, false, true, "PNDE",
       {"[device-agent] DNS interception repair failed: iptables failed N", recovered}, true},
      {"a failed recovery is tried again on the next good probe", false, {true, true}, false, true, true, "PEPE",
       {"[device-agent] DNS interception recovery failed: iptables failed E",
        "[device-agent] DNS interception recovery failed: iptables failed E"},
       false},
      {"a failed fail-open cleanup still clears the flag", true, {false, false, false}, true, true, false, "PPDP",
       {probeFail + "1)", "[device-agent] DNS interception fail-open cleanup failed: iptables failed D", failedOpen},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c);
    EXPECT_EQ(r.events, c.wantEvents);
    EXPECT_EQ(r.ready, c.wantReady);
    // Asserting the count first keeps the loop below from indexing past either vector.
    ASSERT_EQ(r.logs.size(), c.wantLogs.size());
    for (std::size_t i = 0; i < c.wantLogs.size(); ++i)
      EXPECT_NE(r.logs[i].find(c.wantLogs[i]), std::string::npos) << r.logs[i];
  }
}

// The call with null targets must return at once. The second loop uses a one-hour interval, so
// only cancellation can end its first wait.
TEST(DNSHealthLoop, ReturnsWithoutTargetsAndEndsWithTheContext) {
  std::atomic<bool> ready{true};
  asio::io_context ioc;
  auto none = asio::co_spawn(ioc, agent::runDNSProxyHealthLoop(common::Context::background(), nullptr, nullptr, &ready, 1s, 1s),
                             asio::use_future);
  ioc.run();
  none.get();

  // The default ticker waits a whole interval; cancelling ends the wait.
  auto [ctx, cancel] = common::Context::background().withCancel();
  agent::DNSHealthTargets t;
  std::atomic<int> probes{0};
  t.probe = [&](common::Context) -> asio::awaitable<common::Status> {
    probes++;
    co_return common::Status{};
  };
  // The io_context stopped when it ran out of work, so it needs restart before it can run again.
  ioc.restart();
  auto loop = asio::co_spawn(ioc, agent::runDNSProxyHealthLoopWith(ctx, t, ready, 1h, 1s, agent::DNSHealthTicker{}), asio::use_future);
  // The cancel comes from another thread because ioc.run blocks this one. After 100 ms it ends the
  // default ticker's wait, before any probe and with ready untouched.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  ioc.run();
  stopper.join();
  loop.get();
  EXPECT_EQ(probes, 0);
  EXPECT_TRUE(ready);
}

// Every recorded command fails, as deleting a rule that is not there would.
asio::awaitable<common::Status> noSuchRule() { co_return common::fail("no such rule"); }

TEST(StartDNSProxy, EachFailurePointLogsAndLeavesNothingRunning) {
  // No case gets as far as installing rules (an interceptor destination off
  // port 53 is refused before any command), but each removes what an earlier
  // run may have left. Commands are recorded, never run: this is the host.
  agent::DNSProxyOptions base;
  // Port 0 makes the base listen address valid, so each case fails only at the stage its change
  // breaks.
  base.listenAddress = "127.0.0.1:0";
  base.interfaces = {"tovek0"};
  base.allowedPrefixes = {"10.8.0.0/24"};
  base.resolvConfPath = "/nonexistent/resolv.conf";
  struct Case {
    std::string name;
    std::function<void(agent::DNSProxyOptions&)> change;
    bool wireguard;
    std::string line;
  } cases[] = {
      {"no WireGuard", [](agent::DNSProxyOptions&) {}, false,
       "[device-agent] DNS proxy disabled: userspace WireGuard is not running"},
      {"listen address", [](agent::DNSProxyOptions& o) { o.listenAddress = "10.8.0.1"; }, true,
       "[device-agent] DNS proxy disabled: invalid listen address: address 10.8.0.1: missing port in address"},
      {"upstream", [](agent::DNSProxyOptions& o) { o.dohURL = "http://dns.example/dns-query"; }, true,
       "[device-agent] DNS proxy disabled: upstream setup failed: DNS-over-HTTPS URL must use https with a hostname"},
      {"listener", [](agent::DNSProxyOptions& o) { o.allowedPrefixes = {"10.8.0.1"}; }, true,
       "[device-agent] DNS proxy disabled: listener start failed: parse DNS proxy allowed prefix \"10.8.0.1\""},
      {"interceptor", [](agent::DNSProxyOptions&) {}, true,
       "[device-agent] DNS proxy disabled: health/interception setup failed: DNS interceptor destination must be "
       "an IP on port 53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = base;
    c.change(opts);
    std::vector<std::string> logs;
    std::mutex mu;
    common::setLogSink([&](std::string_view l) {
      std::lock_guard lk(mu);
      logs.emplace_back(l);
    });
    std::vector<std::string> commands;
    dnsproxy::CommandRunner record = [&](const common::Context&, const std::string& prog,
                                         const std::vector<std::string>& args) {
      // Joins the program and its arguments with single spaces, the form the command strings
      // checked below are written in.
      std::lock_guard lk(mu);
      std::string line = prog;
      for (const auto& a : args) line += " " + a;
      commands.push_back(line);
      return noSuchRule();
    };
    asio::io_context ioc;
    auto fut = asio::co_spawn(ioc, agent::startDNSProxy(common::Context::background(), opts, c.wireguard, record),
                              asio::use_future);
    ioc.run();
    auto r = fut.get();
    common::setLogSink({});
    EXPECT_FALSE(r);
    // Each failure point logs exactly one line, and that line names the stage that failed.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find(c.line), std::string::npos) << logs[0];
    // The jump rule is deleted through both iptables and ip6tables, even when setup stops before
    // the interceptor.
    for (const char* tool : {"iptables", "ip6tables"})
      EXPECT_NE(std::find(commands.begin(), commands.end(),
                          std::string(tool) + " -w 2 -t nat -D PREROUTING -i tovek0 -j TOVEK_DNS"),
                commands.end())
          << tool;
    // No command appends a rule, so nothing was installed in any case.
    for (const auto& cmd : commands) EXPECT_EQ(cmd.find(" -A "), std::string::npos) << cmd;
  }
}

}  // namespace
