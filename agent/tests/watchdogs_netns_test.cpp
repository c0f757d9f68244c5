// The watchdogs against the real system: the default route moved, removed and
// restored with ip in a network namespace, and an EINVAL that the kernel
// itself returns for a TUN write. The process unshares its own network
// namespace before any thread starts; it disappears with the process, and
// with it every link and route made here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/route.h"
#include "agent/watchdogs.h"
#include "common/command.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/strings.h"
#include "wg/keys.h"
#include "wg/runner.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool gIsolated = false;

::testing::AssertionResult ip(std::vector<std::string> args) {
  auto r = common::runCommand(common::Context::background(), "ip", args);
  if (r.error) return ::testing::AssertionFailure() << common::commandLine("ip", args) << ": " << r.output;
  return ::testing::AssertionSuccess();
}

class WatchdogNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gIsolated) GTEST_SKIP() << "needs root for a network namespace of its own";
  }
};

// Two uplinks (veth pairs whose far ends stay here too) and a default route
// on the first.
void makeUplinks() {
  ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
  for (int i = 0; i < 2; ++i) {
    auto a = "up" + std::to_string(i), b = "far" + std::to_string(i);
    ASSERT_TRUE(ip({"link", "add", a, "type", "veth", "peer", "name", b}));
    ASSERT_TRUE(ip({"addr", "add", "10.8" + std::to_string(i + 1) + ".0.1/24", "dev", a}));
    ASSERT_TRUE(ip({"link", "set", a, "up"}));
    ASSERT_TRUE(ip({"link", "set", b, "up"}));
  }
  ASSERT_TRUE(ip({"route", "replace", "default", "via", "10.81.0.2", "dev", "up0"}));
}

TEST_F(WatchdogNetns, DefaultRouteMovesDisappearsAndReturns) {
  makeUplinks();
  std::mutex mu;
  std::vector<std::string> logs;
  common::setLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    logs.emplace_back(l);
  });

  // Before each tick the test changes the routes for real.
  std::vector<std::vector<std::string>> steps = {
      {},                                                          // still on up0
      {"route", "replace", "default", "via", "10.82.0.2", "dev", "up1"},  // moves
      {"route", "del", "default"},                                 // gone
      {},                                                          // still gone
      {"route", "add", "default", "via", "10.82.0.2", "dev", "up1"},      // back
      {},
  };
  std::vector<std::string> ensured;
  int reconnects = 0;
  agent::NetworkingTargets t;
  t.detect = [](const common::Context& c) { return agent::detectDefaultRouteInterfaceAsync(c, agent::kRouteCommandLimit); };
  t.ensure = [&](const common::Context&, const std::string& iface) -> asio::awaitable<common::Status> {
    std::lock_guard lk(mu);
    ensured.push_back(iface);
    co_return common::Status{};
  };
  t.reconnect = [&] { ++reconnects; };
  size_t step = 0;
  agent::WatchdogTicker ticker = [&](common::Context) -> asio::awaitable<bool> {
    if (step >= steps.size()) co_return false;
    if (!steps[step].empty()) EXPECT_TRUE(ip(steps[step]));
    ++step;
    co_return true;
  };
  asio::io_context io;
  auto f = asio::co_spawn(io, agent::runSystemNetworkingHealthLoopWith(common::Context::background(), t, "up0", ticker),
                          asio::use_future);
  io.run_for(60s);
  common::setLogSink(nullptr);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);

  // Stand-in for the runner's NAT refresh and relay reconnect: recorded.
  EXPECT_EQ(ensured, (std::vector<std::string>{"up0", "up1", "up1", "up1", "up1", "up1"}));
  EXPECT_EQ(reconnects, 2);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[0].find(R"([device-agent] default route iface changed (old="up0" new="up1"); refreshing NAT and DERP)"),
            std::string::npos)
      << logs[0];
  EXPECT_NE(logs[1].find(R"([device-agent] default route restored (iface="up1"); refreshing NAT and DERP)"),
            std::string::npos)
      << logs[1];
}

// A TUN device with virtio-net headers; a header whose hdr_len claims more
// than the write holds is refused by the kernel with EINVAL.
int writeBadVnetHeader() {
  common::UniqueFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return errno;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "tvkinval0", IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return errno;
  if (!ip({"link", "set", "tvkinval0", "up"})) return -1;
  // struct virtio_net_hdr: flags, gso_type, hdr_len (LE16), gso_size,
  // csum_start, csum_offset; 10 bytes (the kernel header is not C++-clean).
  constexpr size_t kHdr = 10;
  unsigned char buf[kHdr + 20] = {};
  buf[2] = 0xff;  // hdr_len 0xffff
  buf[3] = 0xff;
  buf[kHdr] = 0x45;  // an IPv4 header follows
  buf[kHdr + 3] = 20;
  if (::write(fd.get(), buf, sizeof buf) >= 0) return 0;
  return errno;
}

struct Exit {
  int calls = 0;
  int status = -1;
  std::string line;
};

Exit runRealWatchdog(agent::TunWatchdogSettings settings, std::shared_ptr<wg::TunWriteErrQueue> q) {
  Exit ex;
  agent::TunWatchdogDeps d;
  d.errors = q;
  d.stats = [] { return wg::DataPlaneStats{}; };
  auto [ctx, cancel] = common::Context::background().withTimeout(3s);
  d.exit = [&, cancel = cancel](int status, std::string_view line) {
    ++ex.calls;
    ex.status = status;
    ex.line = line;
    cancel();
  };
  asio::io_context io;
  // The agent's own pacing: the queue is polled between the 2 s ticks.
  auto f = asio::co_spawn(io, agent::runTunWriteErrorExitLoopWith(ctx, d, settings, agent::WatchdogTicker{}, 50ms),
                          asio::use_future);
  io.run_for(10s);
  EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
  return ex;
}

TEST_F(WatchdogNetns, KernelEINVALFromATunWriteEndsOnlyWhenEnabled) {
  int err = writeBadVnetHeader();
  ASSERT_EQ(err, EINVAL) << std::strerror(err);
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    agent::TunWatchdogSettings settings;
    settings.exitOnWriteError = enabled;
    settings.exitOnStall = true;
    auto q = std::make_shared<wg::TunWriteErrQueue>(8);
    // The runner's sink for the device's failed TUN writes.
    wg::tunWriteErrorSink(q)(std::error_code(err, std::system_category()));
    auto ex = runRealWatchdog(settings, q);
    EXPECT_EQ(ex.calls, enabled ? 1 : 0);
    if (enabled) {
      EXPECT_EQ(ex.status, 1);
      EXPECT_EQ(ex.line, "[device-agent] TUN write returned EINVAL; exiting for systemd restart: " +
                             common::systemError(EINVAL).message());
    }
    EXPECT_EQ(q->size(), 0u);
  }
}

TEST_F(WatchdogNetns, TheProcessReallyEndsWithStatusOneAndOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int err = writeBadVnetHeader();
        agent::TunWatchdogSettings settings;
        settings.exitOnWriteError = true;
        auto q = std::make_shared<wg::TunWriteErrQueue>(8);
        wg::tunWriteErrorSink(q)(std::error_code(err, std::system_category()));
        agent::TunWatchdogDeps d;
        d.errors = q;
        asio::io_context io;
        asio::co_spawn(io,
                       agent::runTunWriteErrorExitLoopWith(common::Context::background(), d, settings,
                                                           agent::WatchdogTicker{}, 50ms),
                       asio::detached);
        io.run_for(10s);
        std::_Exit(3);  // not reached when the watchdog ends the process
      },
      ::testing::ExitedWithCode(1), R"(\[device-agent\] TUN write returned EINVAL; exiting for systemd restart: )");
}

std::string run(const std::string& prog, const std::vector<std::string>& args, const std::string& in = "") {
  common::CommandOptions o;
  o.stdinData = in;
  auto r = common::runCommand(common::Context::background(), prog, args, o);
  EXPECT_FALSE(r.error) << common::commandLine(prog, args) << ": " << r.output;
  return std::string(common::trimSpace(r.output));
}

// A real data-plane stall: the agent's runner on a TUN in this namespace and
// Debian's wireguard-go as the peer in a second one, over a veth link. The
// peer pings through the tunnel; first the runner lets its address in (the
// TUN sees every packet), then the runner's allowed IPs stop matching the
// peer's source, so datagrams keep arriving and decrypting while nothing
// reaches the TUN, and the watchdog ends the process.
TEST_F(WatchdogNetns, RealStallEndsTheProcessAfterTwoStalledTicks) {
  const std::string peerNs = "tovek-wdp-" + std::to_string(getpid());
  struct NsGuard {
    std::string name;
    ~NsGuard() { (void)ip({"netns", "del", name}); }
  } guard{peerNs};
  auto dir = std::filesystem::temp_directory_path() / ("tovek-wdp-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct DirGuard {
    std::filesystem::path p;
    ~DirGuard() { std::filesystem::remove_all(p); }
  } dirGuard{dir};

  ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ip({"netns", "add", peerNs}));
  ASSERT_TRUE(ip({"link", "add", "wan0", "type", "veth", "peer", "name", "wanfar0", "netns", peerNs}));
  ASSERT_TRUE(ip({"addr", "add", "10.83.0.1/24", "dev", "wan0"}));
  ASSERT_TRUE(ip({"link", "set", "wan0", "up"}));
  ASSERT_TRUE(ip({"-n", peerNs, "addr", "add", "10.83.0.2/24", "dev", "wanfar0"}));
  ASSERT_TRUE(ip({"-n", peerNs, "link", "set", "wanfar0", "up"}));
  ASSERT_TRUE(ip({"-n", peerNs, "link", "set", "lo", "up"}));

  std::string ourPriv = run("wg", {"genkey"}), peerPriv = run("wg", {"genkey"});
  std::string ourPub = run("wg", {"pubkey"}, ourPriv + "\n"), peerPub = run("wg", {"pubkey"}, peerPriv + "\n");
  std::ofstream(dir / "our.key") << ourPriv << "\n";
  std::ofstream(dir / "peer.key") << peerPriv << "\n";

  auto started = wg::Runner::Start({.ifaceName = "tvkst0",
                                     .addressCIDR = "10.99.0.1/24",
                                     .listenPort = 51820,
                                     .privateKeyFile = (dir / "our.key").string(),
                                     .natOutIface = "wan0",
                                     .disableVnetHdr = true,
                                     .disableUDPOffload = true});
  ASSERT_TRUE(started) << started.error().message();
  auto& runner = *started;
  ASSERT_TRUE(runner->ApplyPeers({{peerPub, "", "10.99.0.2/32"}}));

  // The peer: wireguard-go in the foreground, ended with the test.
  const std::string wgp = "wgp" + std::to_string(getpid());
  auto [peerCtx, stopPeer] = common::Context::background().withCancel();
  std::thread peer([&, c = peerCtx] {
    common::runCommand(c, "ip", {"netns", "exec", peerNs, "wireguard-go", "-f", wgp});
  });
  struct PeerGuard {
    common::CancelFunc stop;
    std::thread& t;
    std::string sock;
    ~PeerGuard() {
      stop();
      t.join();
      std::filesystem::remove(sock);  // a killed wireguard-go leaves its UAPI socket
    }
  } peerGuard{stopPeer, peer, "/var/run/wireguard/" + wgp + ".sock"};
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = bool(ip({"-n", peerNs, "link", "show", wgp}));
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "wireguard-go did not create its interface";
  run("ip", {"netns", "exec", peerNs, "wg", "set", wgp, "private-key", (dir / "peer.key").string(), "peer", ourPub,
             "allowed-ips", "10.99.0.0/24", "endpoint", "10.83.0.1:51820"});
  ASSERT_TRUE(ip({"-n", peerNs, "addr", "add", "10.99.0.2/24", "dev", wgp}));
  ASSERT_TRUE(ip({"-n", peerNs, "link", "set", wgp, "up"}));

  // Pings through the tunnel at 500 per second, bounded in count.
  auto [pingCtx, stopPing] = common::Context::background().withCancel();
  std::thread pinger([c = pingCtx, &peerNs] {
    common::runCommand(c, "ip", {"netns", "exec", peerNs, "ping", "-q", "-i", "0.002", "-c", "15000", "10.99.0.1"});
  });
  struct PingGuard {
    common::CancelFunc stop;
    std::thread& t;
    ~PingGuard() {
      stop();
      t.join();
    }
  } pingGuard{stopPing, pinger};

  Exit ex;
  std::mutex mu;
  agent::TunWatchdogSettings settings;
  settings.exitOnStall = true;
  agent::TunWatchdogDeps d;
  d.errors = runner->TunWriteErrors();
  d.stats = [r = runner.get()] { return r->DataPlaneStats(); };
  auto [ctx, cancel] = common::Context::background().withTimeout(60s);
  d.exit = [&, cancel = cancel](int status, std::string_view line) {
    std::lock_guard lk(mu);
    ++ex.calls;
    ex.status = status;
    ex.line = line;
    cancel();
  };
  asio::io_context io;
  auto f = asio::co_spawn(io, agent::runTunWriteErrorExitLoopWith(ctx, d, settings, agent::WatchdogTicker{}, 100ms),
                          asio::use_future);
  // Healthy for three ticks: packets reach the TUN.
  io.run_for(6500ms);
  auto healthy = runner->DataPlaneStats();
  EXPECT_EQ(ex.calls, 0) << ex.line;
  EXPECT_GT(healthy.TunWriteOKPackets, 400u);
  // The peer's source no longer matches: decrypted, dropped, never written.
  ASSERT_TRUE(runner->ApplyPeers({{peerPub, "", "10.99.0.200/32"}}));
  io.run_for(30s);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  auto stalled = runner->DataPlaneStats();
  runner->Close();
  ASSERT_EQ(ex.calls, 1) << "inbound " << stalled.InboundPackets << " tun ok " << stalled.TunWriteOKPackets;
  EXPECT_EQ(ex.status, 1);
  EXPECT_TRUE(ex.line.starts_with("[device-agent] dataplane stall detected (inbound_pk_delta=")) << ex.line;
  EXPECT_NE(ex.line.find(" tun_ok_pk_delta=0 "), std::string::npos) << ex.line;
  EXPECT_TRUE(ex.line.ends_with("; exiting for systemd restart")) << ex.line;
  EXPECT_GT(stalled.InboundPackets - healthy.InboundPackets, 400u);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists, so that every thread and child shares it.
  gIsolated = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
  return RUN_ALL_TESTS();
}
