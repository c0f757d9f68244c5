// Interception with the real iptables and ip6tables, run inside a network
// namespace of each test's own through `ip netns exec`.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "common/command.h"
#include "common/testing.h"
#include "common/files.h"
#include "common/strings.h"
#include "dnsproxy/intercept.h"
#include "net_test_util.h"

namespace {

namespace asio = boost::asio;
using Interceptor = dnsproxy::Interceptor;
using common::Context;

// Runs an operation to its end on a loop of its own.
template <class T>
T sync(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

asio::awaitable<common::Status> refused() { co_return common::fail("refused"); }

TEST(NewInterceptor, ValidatesDestinationAndInterfaces) {
  auto noop = [](const Context&, const std::string&, const std::vector<std::string>&) -> asio::awaitable<common::Status> {
    co_return common::Status{};
  };
  struct Case {
    std::vector<std::string> ifaces;
    std::string dest;
    std::string err;  // empty: accepted
    std::string wantDest;
  } cases[] = {
      {{"wg0", " wlan0 ", "wg0"}, "10.8.0.1:53", "", "10.8.0.1:53"},
      {{"tovek0"}, " [fd00::1]:53 ", "", "[fd00::1]:53"},
      {{"tovek0"}, "10.8.0.1:5353", "DNS interceptor destination must be an IP on port 53", ""},
      {{"tovek0"}, "dns.example:53", "DNS interceptor destination must be an IP on port 53", ""},
      {{"tovek0"}, "0.0.0.0:53", "DNS interceptor destination must be an IP on port 53", ""},
      {{"tovek0"}, "[::]:53", "DNS interceptor destination must be an IP on port 53", ""},
      {{"tovek0"}, "10.8.0.1", "parse DNS interceptor destination: address 10.8.0.1: missing port in address", ""},
      {{"abcdefghijklmnop"}, "10.8.0.1:53", "invalid DNS interceptor interface \"abcdefghijklmnop\"", ""},
      {{"a/b"}, "10.8.0.1:53", "invalid DNS interceptor interface \"a/b\"", ""},
      {{"eth0:1"}, "10.8.0.1:53", "invalid DNS interceptor interface \"eth0:1\"", ""},
      {{}, "10.8.0.1:53", "DNS interceptor requires at least one interface", ""},
  };
  for (const auto& c : cases) {
    auto r = dnsproxy::newInterceptor(c.ifaces, c.dest, noop);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.dest;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->destination(), c.wantDest);
  }
  EXPECT_EQ((*dnsproxy::newInterceptor({"wg0", " wlan0 ", "wg0"}, "10.8.0.1:53", noop))->interfaces(),
            (std::vector<std::string>{"wg0", "wlan0"}));
  auto none = dnsproxy::newInterceptor({"wg0"}, "10.8.0.1:53", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "DNS interceptor command runner is required");
}

TEST(RunInterceptCommand, FailureNamesTheCommandAndItsOutput) {
  auto st = sync(dnsproxy::runInterceptCommand(Context::background(), "sh", {"-c", "echo ' no such chain '; exit 3"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sh -c echo ' no such chain '; exit 3: exit status 3: no such chain");
}

class InterceptNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    ns = std::make_unique<nettest::Netns>();
    ASSERT_TRUE(ns->ok());
  }
  dnsproxy::CommandRunner runner() {
    return [name = ns->name()](const Context& ctx, const std::string& prog, const std::vector<std::string>& args) {
      std::vector<std::string> full{"netns", "exec", name, prog};
      full.insert(full.end(), args.begin(), args.end());
      return dnsproxy::runInterceptCommand(ctx, "ip", full);  // copies its arguments before returning
    };
  }
  // The nat table's rules that mention the chain, as `-S` prints them.
  std::vector<std::string> rules(const std::string& prog = "iptables") {
    auto r = common::runCommand(common::Context::background(), "ip",
                                {"netns", "exec", ns->name(), prog, "-w", "2", "-t", "nat", "-S"});
    std::vector<std::string> out;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
      if (line.find("TOVEK_DNS") != std::string::npos) out.push_back(line);
    return out;
  }
  void sh(const std::string& prog, std::vector<std::string> args) {
    ASSERT_TRUE(sync(runner()(Context::background(), prog, args))) << "setup command failed";
  }
  std::unique_ptr<nettest::Netns> ns;
};

const std::vector<std::string> kWant = {
    "-N TOVEK_DNS",
    "-A PREROUTING -i wg0 -j TOVEK_DNS",
    "-A PREROUTING -i wlan0 -j TOVEK_DNS",
    "-A TOVEK_DNS -p udp -m udp --dport 53 -j DNAT --to-destination 10.8.0.1:53",
    "-A TOVEK_DNS -p tcp -m tcp --dport 53 -j DNAT --to-destination 10.8.0.1:53",
};

TEST_F(InterceptNetns, EnableTwiceEnsureRepairsAndDisableRemovesAll) {
  auto i = dnsproxy::newInterceptor({"wg0", "wlan0"}, "10.8.0.1:53", runner());
  ASSERT_TRUE(i);
  auto& ic = **i;
  auto disabled = sync(ic.Ensure(Context::background()));
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message(), "DNS interception is disabled");
  ASSERT_TRUE(sync(ic.Disable(Context::background())));  // the chain never existed
  ASSERT_TRUE(sync(ic.Enable(Context::background())));
  ASSERT_TRUE(sync(ic.Enable(Context::background())));
  EXPECT_EQ(rules(), kWant);

  // An operator deleted the UDP redirect: only that comes back (appended,
  // so compared without regard to order).
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  sh("iptables", {"-t", "nat", "-D", "TOVEK_DNS", "-p", "udp", "--dport", "53", "-j", "DNAT", "--to-destination",
                  "10.8.0.1:53"});
  ASSERT_TRUE(sync(ic.Ensure(Context::background())));
  EXPECT_EQ(sorted(rules()), sorted(kWant));
  ASSERT_TRUE(sync(ic.Ensure(Context::background())));
  EXPECT_EQ(sorted(rules()), sorted(kWant));

  ASSERT_TRUE(sync(ic.Disable(Context::background())));
  EXPECT_TRUE(rules().empty());
  EXPECT_FALSE(sync(ic.Ensure(Context::background())));
}

TEST_F(InterceptNetns, TakesOverWhatACrashedRunLeft) {
  // A crashed run left three copies of one jump and a redirect elsewhere.
  sh("iptables", {"-t", "nat", "-N", "TOVEK_DNS"});
  sh("iptables", {"-t", "nat", "-A", "TOVEK_DNS", "-p", "udp", "--dport", "53", "-j", "DNAT", "--to-destination",
                  "10.9.9.9:53"});
  for (int k = 0; k < 3; ++k) sh("iptables", {"-t", "nat", "-A", "PREROUTING", "-i", "wg0", "-j", "TOVEK_DNS"});
  auto i = dnsproxy::newInterceptor({"wg0", "wlan0"}, "10.8.0.1:53", runner());
  ASSERT_TRUE(i);
  ASSERT_TRUE(sync((*i)->Enable(Context::background())));
  EXPECT_EQ(rules(), kWant);
  ASSERT_TRUE(sync((*i)->Disable(Context::background())));
  EXPECT_TRUE(rules().empty());
}

// A start that cannot bring the proxy up removes what an earlier run left,
// in both families, and is content when there is nothing to remove.
TEST_F(InterceptNetns, LeftoverInterceptionIsRemovedWithoutADestination) {
  auto v4 = dnsproxy::newInterceptor({"wg0", "wlan0"}, "10.8.0.1:53", runner());
  auto v6 = dnsproxy::newInterceptor({"wg0"}, "[fd00::1]:53", runner());
  ASSERT_TRUE(v4 && v6);
  ASSERT_TRUE(sync((*v4)->Enable(Context::background())));
  ASSERT_TRUE(sync((*v6)->Enable(Context::background())));
  sh("iptables", {"-t", "nat", "-A", "PREROUTING", "-i", "wg0", "-j", "TOVEK_DNS"});  // a crashed run's copy
  ASSERT_FALSE(rules().empty());
  ASSERT_FALSE(rules("ip6tables").empty());

  const std::vector<std::string> ifaces{"wg0", "wlan0"};
  const auto run = runner();
  auto st = sync(dnsproxy::RemoveLeftoverInterception(Context::background(), ifaces, run));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(rules().empty());
  EXPECT_TRUE(rules("ip6tables").empty());
  EXPECT_TRUE(dnsproxy::RemoveLeftoverInterceptionBlocking({"wg0", "wlan0"}, runner()));
  EXPECT_FALSE(dnsproxy::RemoveLeftoverInterceptionBlocking({"bad name!"}, runner()));
}

TEST_F(InterceptNetns, FailedInstallLeavesNoRules) {
  // A runner that refuses the second interface's jump.
  auto base = runner();
  auto failing = [base](const Context& ctx, const std::string& prog, const std::vector<std::string>& args) {
    bool addWlan = std::find(args.begin(), args.end(), "-A") != args.end() &&
                   std::find(args.begin(), args.end(), "wlan0") != args.end();
    if (addWlan) return refused();
    return base(ctx, prog, args);
  };
  auto i = dnsproxy::newInterceptor({"wg0", "wlan0"}, "10.8.0.1:53", failing);
  ASSERT_TRUE(i);
  auto st = sync((*i)->Enable(Context::background()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused");
  EXPECT_TRUE(rules().empty());
  EXPECT_FALSE(sync((*i)->Ensure(Context::background())));  // still disabled
}

TEST_F(InterceptNetns, IPv6DestinationGoesToIp6tables) {
  auto i = dnsproxy::newInterceptor({"wg0"}, "[fd00::1]:53", runner());
  ASSERT_TRUE(i);
  ASSERT_TRUE(sync((*i)->Enable(Context::background())));
  EXPECT_EQ(rules("ip6tables"), (std::vector<std::string>{
                                    "-N TOVEK_DNS",
                                    "-A PREROUTING -i wg0 -j TOVEK_DNS",
                                    "-A TOVEK_DNS -p udp -m udp --dport 53 -j DNAT --to-destination [fd00::1]:53",
                                    "-A TOVEK_DNS -p tcp -m tcp --dport 53 -j DNAT --to-destination [fd00::1]:53",
                                }));
  EXPECT_TRUE(rules("iptables").empty());
  ASSERT_TRUE(sync((*i)->Disable(Context::background())));
  EXPECT_TRUE(rules("ip6tables").empty());
}

// The health loop and the shutdown clean-up share one interceptor on one
// loop: a Disable that arrives while an Enable is between its commands waits
// for it, and so leaves no rules behind, whichever order they reach iptables.
TEST_F(InterceptNetns, OperationsOnOneLoopRunOneAtATime) {
  auto i = dnsproxy::newInterceptor({"wg0", "wlan0"}, "10.8.0.1:53", runner());
  ASSERT_TRUE(i);
  for (int round = 0; round < 3; ++round) {
    asio::io_context io;
    auto enabled = asio::co_spawn(io, (*i)->Enable(Context::background()), asio::use_future);
    auto disabled = asio::co_spawn(io, (*i)->Disable(Context::background()), asio::use_future);
    auto ensured = asio::co_spawn(io, (*i)->Ensure(Context::background()), asio::use_future);
    io.run();
    EXPECT_TRUE(enabled.get());
    EXPECT_TRUE(disabled.get());
    EXPECT_FALSE(ensured.get());  // after the Disable: disabled
    EXPECT_TRUE(rules().empty()) << "round " << round;
  }
}

// An iptables stuck on the xtables lock (or anywhere else), stood in for by
// a script named "iptables" first in the search path that sleeps. With a
// short time limit each command is killed: Enable fails with a deadline
// error, a timer on the same loop keeps firing meanwhile, and every child is
// reaped. Runs in the test's namespace, so nothing real could be touched.
TEST_F(InterceptNetns, HungIptablesFailsWithDeadlineWhileTheLoopRuns) {
  auto dir = std::filesystem::temp_directory_path() / ("tovek-intercept-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct RemoveDir {
    std::filesystem::path d;
    ~RemoveDir() { std::filesystem::remove_all(d); }
  } removeDir{dir};
  common::test::HungCommandShim iptables(dir.string(), "iptables");

  ns->inside([&] {
    auto i = dnsproxy::newInterceptor({"wg0"}, "10.8.0.1:53",
                                      dnsproxy::interceptCommandRunnerWithin(std::chrono::milliseconds(200)));
    ASSERT_TRUE(i);
    asio::io_context io;
    std::optional<common::Status> result;
    asio::co_spawn(io, (*i)->Enable(Context::background()),
                   [&](std::exception_ptr, common::Status st) { result = std::move(st); });
    int ticksWhileHung = common::test::runCountingTicks(
        io, [&] { return result.has_value(); }, [&] { return iptables.latestAlive(); });

    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().isDeadline()) << result->error().message();
    EXPECT_TRUE(common::hasPrefix(result->error().message(), "iptables -w 2 -t nat -N TOVEK_DNS: signal: killed"))
        << result->error().message();
    EXPECT_GT(ticksWhileHung, 0) << "the loop was blocked while iptables hung";
    auto started = iptables.pids();
    EXPECT_GE(started.size(), 2u);
    for (pid_t p : started) EXPECT_FALSE(common::test::HungCommandShim::alive(p)) << "child " << p << " left behind";
  });
}

}  // namespace
