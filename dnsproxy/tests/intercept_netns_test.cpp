// Interception with the real iptables and ip6tables, run inside a network
// namespace of each test's own through `ip netns exec`.
#include <gtest/gtest.h>

#include <sstream>

#include "common/command.h"
#include "dnsproxy/intercept.h"
#include "net_test_util.h"

namespace {

using Interceptor = dnsproxy::Interceptor;

TEST(NewInterceptor, ValidatesDestinationAndInterfaces) {
  auto noop = [](const std::string&, const std::vector<std::string>&) -> common::Status { return {}; };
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
  auto st = dnsproxy::runInterceptCommand("sh", {"-c", "echo ' no such chain '; exit 3"});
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
    return [name = ns->name()](const std::string& prog, const std::vector<std::string>& args) {
      std::vector<std::string> full{"netns", "exec", name, prog};
      full.insert(full.end(), args.begin(), args.end());
      return dnsproxy::runInterceptCommand("ip", full);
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
    ASSERT_TRUE(runner()(prog, args)) << "setup command failed";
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
  auto disabled = ic.Ensure();
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message(), "DNS interception is disabled");
  ASSERT_TRUE(ic.Disable());  // the chain never existed
  ASSERT_TRUE(ic.Enable());
  ASSERT_TRUE(ic.Enable());
  EXPECT_EQ(rules(), kWant);

  // An operator deleted the UDP redirect: only that comes back (appended,
  // so compared without regard to order).
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  sh("iptables", {"-t", "nat", "-D", "TOVEK_DNS", "-p", "udp", "--dport", "53", "-j", "DNAT", "--to-destination",
                  "10.8.0.1:53"});
  ASSERT_TRUE(ic.Ensure());
  EXPECT_EQ(sorted(rules()), sorted(kWant));
  ASSERT_TRUE(ic.Ensure());
  EXPECT_EQ(sorted(rules()), sorted(kWant));

  ASSERT_TRUE(ic.Disable());
  EXPECT_TRUE(rules().empty());
  EXPECT_FALSE(ic.Ensure());
}

TEST_F(InterceptNetns, TakesOverWhatACrashedRunLeft) {
  // A crashed run left three copies of one jump and a redirect elsewhere.
  sh("iptables", {"-t", "nat", "-N", "TOVEK_DNS"});
  sh("iptables", {"-t", "nat", "-A", "TOVEK_DNS", "-p", "udp", "--dport", "53", "-j", "DNAT", "--to-destination",
                  "10.9.9.9:53"});
  for (int k = 0; k < 3; ++k) sh("iptables", {"-t", "nat", "-A", "PREROUTING", "-i", "wg0", "-j", "TOVEK_DNS"});
  auto i = dnsproxy::newInterceptor({"wg0", "wlan0"}, "10.8.0.1:53", runner());
  ASSERT_TRUE(i);
  ASSERT_TRUE((*i)->Enable());
  EXPECT_EQ(rules(), kWant);
  ASSERT_TRUE((*i)->Disable());
  EXPECT_TRUE(rules().empty());
}

// A start that cannot bring the proxy up removes what an earlier run left,
// in both families, and is content when there is nothing to remove.
TEST_F(InterceptNetns, LeftoverInterceptionIsRemovedWithoutADestination) {
  auto v4 = dnsproxy::newInterceptor({"wg0", "wlan0"}, "10.8.0.1:53", runner());
  auto v6 = dnsproxy::newInterceptor({"wg0"}, "[fd00::1]:53", runner());
  ASSERT_TRUE(v4 && v6);
  ASSERT_TRUE((*v4)->Enable());
  ASSERT_TRUE((*v6)->Enable());
  sh("iptables", {"-t", "nat", "-A", "PREROUTING", "-i", "wg0", "-j", "TOVEK_DNS"});  // a crashed run's copy
  ASSERT_FALSE(rules().empty());
  ASSERT_FALSE(rules("ip6tables").empty());

  auto st = dnsproxy::RemoveLeftoverInterception({"wg0", "wlan0"}, runner());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(rules().empty());
  EXPECT_TRUE(rules("ip6tables").empty());
  EXPECT_TRUE(dnsproxy::RemoveLeftoverInterception({"wg0", "wlan0"}, runner()));
  EXPECT_FALSE(dnsproxy::RemoveLeftoverInterception({"bad name!"}, runner()));
}

TEST_F(InterceptNetns, FailedInstallLeavesNoRules) {
  // A runner that refuses the second interface's jump.
  auto base = runner();
  auto failing = [base](const std::string& prog, const std::vector<std::string>& args) -> common::Status {
    bool addWlan = std::find(args.begin(), args.end(), "-A") != args.end() &&
                   std::find(args.begin(), args.end(), "wlan0") != args.end();
    if (addWlan) return common::fail("refused");
    return base(prog, args);
  };
  auto i = dnsproxy::newInterceptor({"wg0", "wlan0"}, "10.8.0.1:53", failing);
  ASSERT_TRUE(i);
  auto st = (*i)->Enable();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused");
  EXPECT_TRUE(rules().empty());
  EXPECT_FALSE((*i)->Ensure());  // still disabled
}

TEST_F(InterceptNetns, IPv6DestinationGoesToIp6tables) {
  auto i = dnsproxy::newInterceptor({"wg0"}, "[fd00::1]:53", runner());
  ASSERT_TRUE(i);
  ASSERT_TRUE((*i)->Enable());
  EXPECT_EQ(rules("ip6tables"), (std::vector<std::string>{
                                    "-N TOVEK_DNS",
                                    "-A PREROUTING -i wg0 -j TOVEK_DNS",
                                    "-A TOVEK_DNS -p udp -m udp --dport 53 -j DNAT --to-destination [fd00::1]:53",
                                    "-A TOVEK_DNS -p tcp -m tcp --dport 53 -j DNAT --to-destination [fd00::1]:53",
                                }));
  EXPECT_TRUE(rules("iptables").empty());
  ASSERT_TRUE((*i)->Disable());
  EXPECT_TRUE(rules("ip6tables").empty());
}

}  // namespace
