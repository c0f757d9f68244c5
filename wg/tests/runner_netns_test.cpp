// Runner::Start for real: TUN, address, forwarding and NAT rules, inside a
// network namespace this test creates and removes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "common/command.h"
#include "common/strings.h"
#include "wg/keys.h"
#include "common/testing.h"
#include "wg/runner.h"

using namespace wg;

namespace {

common::Status ensureSystemNetworking(Runner& r, const std::string& nat) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, r.EnsureSystemNetworking(common::Context::background(), nat),
                                 boost::asio::use_future);
  io.run();
  return f.get();
}

std::string sh(const std::string& cmd) {
  auto r = common::runCommand(common::Context::background(), "sh", {"-c", cmd});
  return r.output;
}

// Moves the test's main thread (and so the commands and device threads it
// starts) into a fresh namespace; moves it back and deletes the namespace after.
class RunnerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    name = "twgr" + std::to_string(getpid());
    ASSERT_FALSE(common::runCommand(common::Context::background(), "ip", {"netns", "add", name}).error);
    home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    dir = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    if (home >= 0) {
      ::setns(home, CLONE_NEWNET);
      ::close(home);
    }
    if (!name.empty()) common::runCommand(common::Context::background(), "ip", {"netns", "del", name});
    std::filesystem::remove_all(dir);
  }
  std::string keyFile(const std::string& text) {
    auto p = dir / ("k" + std::to_string(++files));
    std::ofstream(p) << text;
    return p.string();
  }
  int ruleCount() {
    return std::stoi(sh("{ iptables -S FORWARD; iptables -t nat -S POSTROUTING; } | grep -c -e 'tvk0 -j ACCEPT' -e "
                        "'-o up0 -j MASQUERADE'"));
  }
  std::string name;
  int home = -1;
  int files = 0;
  std::filesystem::path dir;
};

}  // namespace

TEST_F(RunnerNetns, StartsWithHexOrBase64KeysAndRestartsWithoutDuplicates) {
  const std::string privB64 = "YI3xbUx6q7lLBVmkHfwP0xz4pd8+a9m0oZxvl6sJSXg=";
  auto privHex = normalizeKeyToHex(privB64);
  ASSERT_TRUE(privHex);
  struct Case {
    std::string key;
    bool disableVnetHdr, disableOffload;
    int mtu;
    std::string wantMTU;
  } cases[] = {
      {common::toUpper(*privHex) + "\n", true, true, 0, "1340"},
      {privB64, false, false, 1400, "1400"},
      {privB64.substr(0, 43), false, true, 0, "1340"},
  };
  for (const auto& c : cases) {
    auto r = Runner::Start({.ifaceName = "tvk0",
                            .addressCIDR = "10.77.0.1/24",
                            .listenPort = 51820,
                            .privateKeyFile = keyFile(c.key),
                            .natOutIface = "up0",
                            .mtu = c.mtu,
                            .disableVnetHdr = c.disableVnetHdr,
                            .disableUDPOffload = c.disableOffload});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(sh("ip -o link show tvk0").find("mtu " + c.wantMTU + " "), std::string::npos) << sh("ip -o link show tvk0");
    EXPECT_NE(sh("ip -o -4 addr show dev tvk0").find("10.77.0.1/24"), std::string::npos);
    EXPECT_EQ(common::trimSpace(sh("sysctl -n net.ipv4.ip_forward")), "1");
    EXPECT_EQ(ruleCount(), 3);
    auto dump = (*r)->DumpPeers();
    ASSERT_TRUE(dump);
    EXPECT_TRUE(dump->empty());
    // The UAPI socket answers wg(8).
    EXPECT_NE(sh("wg show tvk0 public-key"), "");
    EXPECT_EQ(common::trimSpace(sh("wg show tvk0 public-key")), *PublicKeyFromPrivateKey(privB64));
    // Repairing system networking is idempotent and may switch the NAT interface.
    ASSERT_TRUE(ensureSystemNetworking(**r, ""));
    EXPECT_EQ(ruleCount(), 3);
    (*r)->Close();
    EXPECT_EQ(sh("ip link show tvk0 2>/dev/null"), "");
  }

  // A second runner on an interface in use fails cleanly and leaves the first working.
  RunnerConfig cfg{.ifaceName = "tvk0",
                   .addressCIDR = "10.77.0.1/24",
                   .listenPort = 51820,
                   .privateKeyFile = keyFile(privB64),
                   .natOutIface = "up0",
                   .disableVnetHdr = true,
                   .disableUDPOffload = true};
  auto first = Runner::Start(cfg);
  ASSERT_TRUE(first);
  cfg.listenPort = 51821;
  auto second = Runner::Start(cfg);
  EXPECT_FALSE(second);
  EXPECT_TRUE((*first)->DumpPeers());
  (*first)->Close();
}

TEST_F(RunnerNetns, FailingCommandsAreReportedWithTheirOutput) {
  // An address the kernel refuses: the runner closes the device and says why.
  auto r = Runner::Start({.ifaceName = "tvk0",
                          .addressCIDR = "10.77.0.1/99",
                          .listenPort = 51820,
                          .privateKeyFile = keyFile("YI3xbUx6q7lLBVmkHfwP0xz4pd8+a9m0oZxvl6sJSXg="),
                          .disableVnetHdr = true,
                          .disableUDPOffload = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("ip address replace 10.77.0.1/99 dev tvk0: exit status ", 0), 0u)
      << r.error().message();
  EXPECT_NE(r.error().message().find("("), std::string::npos);
  EXPECT_EQ(sh("ip link show tvk0 2>/dev/null"), "");
}

// An iptables stuck on the xtables lock, stood in for by a script named
// "iptables" first in the search path that sleeps (after a real start-up).
// The NAT repair the route follower awaits fails with a deadline error, a
// timer on the same loop keeps firing while the script is alive, and the
// script is reaped.
TEST_F(RunnerNetns, HungIptablesFailsTheRepairWithDeadlineWhileTheLoopRuns) {
  auto r = Runner::Start({.ifaceName = "tvk0",
                          .addressCIDR = "10.77.0.1/24",
                          .listenPort = 51820,
                          .privateKeyFile = keyFile("YI3xbUx6q7lLBVmkHfwP0xz4pd8+a9m0oZxvl6sJSXg="),
                          .natOutIface = "up0",
                          .disableVnetHdr = true,
                          .disableUDPOffload = true,
                          .commands = commandRunnerWithin(std::chrono::milliseconds(300))});
  ASSERT_TRUE(r) << r.error().message();
  common::test::HungCommandShim iptables(dir.string(), "iptables");

  boost::asio::io_context io;
  std::optional<common::Status> result;
  boost::asio::co_spawn(io, (*r)->EnsureSystemNetworking(common::Context::background(), "up1"),
                        [&](std::exception_ptr, common::Status st) { result = std::move(st); });
  int ticksWhileHung = common::test::runCountingTicks(
      io, [&] { return result.has_value(); }, [&] { return iptables.latestAlive(); });

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().isDeadline()) << result->error().message();
  EXPECT_EQ(result->error().message().rfind("iptables -A FORWARD -i tvk0 -j ACCEPT: signal: killed", 0), 0u)
      << result->error().message();
  EXPECT_GT(ticksWhileHung, 0) << "the loop was blocked while iptables hung";
  EXPECT_FALSE(iptables.latestAlive());
  (*r)->Close();
}
