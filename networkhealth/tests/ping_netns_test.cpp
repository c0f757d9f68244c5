// The system ping against hosts on a veth link. The whole test process runs
// in a network namespace of its own (unshared before any thread starts, gone
// when the process ends); the far end of the link sits in a second, named
// namespace that the suite removes. No public host is ever reached: the
// namespace has no default route.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/command.h"
#include "networkhealth/monitor.h"

namespace {

using namespace std::chrono_literals;
using namespace networkhealth;
namespace asio = boost::asio;

bool gIsolated = false;
const std::string kPeerNs = "tovek-nh-" + std::to_string(getpid());

::testing::AssertionResult ip(std::vector<std::string> args) {
  auto r = common::runCommand(common::Context::background(), "ip", args);
  if (r.error) return ::testing::AssertionFailure() << common::commandLine("ip", args) << ": " << r.output;
  return ::testing::AssertionSuccess();
}

class PingNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!gIsolated) return;
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(ip({"netns", "add", kPeerNs}));
    ASSERT_TRUE(ip({"link", "add", "nh0", "type", "veth", "peer", "name", "nh1", "netns", kPeerNs}));
    ASSERT_TRUE(ip({"addr", "add", "10.91.0.1/24", "dev", "nh0"}));
    ASSERT_TRUE(ip({"link", "set", "nh0", "up"}));
    ASSERT_TRUE(ip({"-n", kPeerNs, "addr", "add", "10.91.0.2/24", "dev", "nh1"}));
    ASSERT_TRUE(ip({"-n", kPeerNs, "link", "set", "nh1", "up"}));
    ASSERT_TRUE(ip({"-n", kPeerNs, "link", "set", "lo", "up"}));
  }
  static void TearDownTestSuite() {
    if (gIsolated) (void)ip({"netns", "del", kPeerNs});
  }
  void SetUp() override {
    if (!gIsolated) GTEST_SKIP() << "needs root for a network namespace of its own";
  }

  static common::Result<std::chrono::nanoseconds> ping(const std::string& target, std::chrono::nanoseconds timeout) {
    SystemPinger p(timeout);
    asio::io_context io;
    auto f = asio::co_spawn(io, p.Ping(common::Context::background(), target), asio::use_future);
    io.run();
    return f.get();
  }
};

TEST_F(PingNetnsTest, ReachableHostGivesItsRoundTrip) {
  // The link may need a moment to come up: a few tries, bounded.
  common::Result<std::chrono::nanoseconds> r = common::fail("not tried");
  for (int i = 0; i < 10 && !r; ++i) r = ping("10.91.0.2", 2s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(*r, 0ns);
  EXPECT_LT(*r, 2s);
}

TEST_F(PingNetnsTest, SilentHostAndMissingRouteAreFailures) {
  // Nobody holds .3 on the link: no reply within the wait.
  auto silent = ping("10.91.0.3", 1s);
  EXPECT_FALSE(silent);
  // No route at all: ping gives up at once.
  auto unreachable = ping("192.0.2.1", 1s);
  EXPECT_FALSE(unreachable);
  auto blank = ping("  ", 1s);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "empty ping target");
}

TEST_F(PingNetnsTest, ContextEndKillsAPingThatWaits) {
  SystemPinger p(10s);  // ping would wait 10 s for the silent host
  asio::io_context io;
  auto [ctx, cancel] = common::Context::background().withTimeout(300ms);
  auto f = asio::co_spawn(io, p.Ping(ctx, "10.91.0.3"), asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isDeadline()) << r.error().message();
}

TEST_F(PingNetnsTest, MonitorSummarisesARealHostAndASilentOne) {
  auto m = NewMonitor({"10.91.0.2", "10.91.0.3"}, 10ms, std::make_shared<SystemPinger>(1s));
  auto [ctx, cancel] = common::Context::background().withCancel();
  asio::io_context io;
  m->Start(ctx, io.get_executor());
  // Four probes: two replies, two losses. Bounded in time.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (m->sampleCount() < 4 && std::chrono::steady_clock::now() < deadline) io.run_for(100ms);
  cancel();
  io.run_for(5s);
  auto s = m->snapshot();
  const auto& w = s.Windows.at("1m");
  ASSERT_GE(w.Sent, 4);
  EXPECT_EQ(s.Targets, (std::vector<std::string>{"10.91.0.2", "10.91.0.3"}));
  // Round-robin: every second probe went to the silent host.
  EXPECT_GE(w.Received, w.Sent / 2 - 1);
  EXPECT_LE(w.Received, (w.Sent + 1) / 2);
  EXPECT_GT(w.PacketLossPercent, 0);
  ASSERT_TRUE(w.RTTAvgMS.has_value());
  EXPECT_GT(*w.RTTMinMS, 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists, so that every thread and child shares it.
  gIsolated = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
  return RUN_ALL_TESTS();
}
