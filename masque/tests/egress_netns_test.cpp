// Relay egress end to end in network namespaces of the test's own: the
// device (this process, with the test relay on its loopback) and an
// "internet" behind a veth pair, whose targets hold documentation addresses
// that the target policy counts as public. The packet path's TUN, routes and
// NAT live in the device namespace. Needs root; both namespaces are removed
// when the program ends.
//
// The whole process enters the device namespace in main(), before any thread
// exists, so every thread and every child command (ip, iptables, sysctl)
// runs there and nothing touches the host's interfaces or rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <cstring>

#include "common/command.h"
#include "harness.h"
#include "internal.h"
#include "masque/wire.h"
#include "targets.h"
#include "tunnelprobe/responder.h"

namespace masquetest {
namespace {

// Namespace names, set in main from the process ID; gReady is true only when both namespaces were
// built and this process moved into the device one.
std::string gDev, gInet;
bool gReady = false;

// On failure the command line and its output go to stderr; the result says whether the command
// succeeded.
bool ipCmd(std::vector<std::string> args) {
  auto r = common::runCommand(common::Context::background(), "ip", args);
  if (r.error) std::fprintf(stderr, "%s: %s\n", common::commandLine("ip", args).c_str(), r.output.c_str());
  return !r.error;
}

// Only the output is kept; a failed command just gives whatever it printed.
std::string run(const std::string& prog, std::vector<std::string> args) {
  return common::runCommand(common::Context::background(), prog, args).output;
}

// Counts every occurrence of needle, not lines; the search restarts one past each hit.
int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Runs fn on a thread that entered the internet namespace.
template <class F>
auto inInternet(F fn) {
  decltype(fn()) out;
  // setns affects only the calling thread, so a fresh thread moves into the internet namespace and
  // the test thread stays in the device one. The thread aborts if it cannot enter; out must be
  // default-constructible and is read only after join.
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + gInet).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    out = fn();
  });
  t.join();
  return out;
}

// Empty when the key is missing or not a string.
std::string str(const json::object& o, const char* k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

masque::IPv4 v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

class EgressNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gReady) GTEST_SKIP() << "needs root to create network namespaces";
    // Targets is constructed on a thread inside the internet namespace.
    targets = inInternet([] { return std::make_unique<Targets>("::")  /* both families */; });
  }
  std::unique_ptr<Targets> targets;
};

TEST_F(EgressNetnsTest, PolicyJudgesTheAddressThatIsDialled) {
  Harness h;
  auto c = h.baseConfig();
  c.Resolver = [](common::Context, std::string, std::string host) -> masque::Task<common::Result<std::vector<common::IP>>> {
    auto ips = [](std::initializer_list<const char*> l) {
      std::vector<common::IP> v;
      for (auto* s : l) v.push_back(*common::parseIP(s));
      return v;
    };
    if (host == "public.test") co_return ips({"10.9.0.2", "198.51.100.2"});
    if (host == "private.test") co_return ips({"10.9.0.2", "127.0.0.1", "192.168.1.1"});
    if (host == "metadata.test") co_return ips({"169.254.169.254"});
    if (host == "own.test") co_return ips({"100.96.0.1"});
    co_return common::fail("lookup " + host + ": no such host");
  };
  c.DeniedTargetPrefixes = {*common::Prefix::parse("100.96.0.0/24")};
  c.DenyLocalAddresses = true;
  h.startRunner(std::move(c));
  ASSERT_TRUE(h.relay->waitSession(0, 10s));
  struct Case {
    std::string flow, type, host;
    int64_t port;
    std::string want;  // "ok" or an error category
  } cases[] = {
      {"p-public-name", "open_tcp", "public.test", targets->echoPort(), "ok"},
      {"p-public-ip", "open_tcp", "198.51.100.2", targets->echoPort(), "ok"},
      {"p-public-v6", "open_tcp", "[2001:db8:51::2]", targets->echoPort(), "ok"},
      {"p-public-udp", "open_udp", "198.51.100.2", targets->udpPort(), "ok"},
      // 10.9.0.2 is reachable from the device, but private.
      {"p-private-ip", "open_tcp", "10.9.0.2", targets->echoPort(), "target_rejected"},
      {"p-private-name", "open_tcp", "private.test", targets->echoPort(), "target_rejected"},
      {"p-metadata-ip", "open_tcp", "169.254.169.254", 80, "target_rejected"},
      {"p-metadata-name", "open_udp", "metadata.test", 53, "target_rejected"},
      {"p-loopback", "open_tcp", "127.0.0.1", h.relay->port(), "target_rejected"},
      {"p-mapped-loopback", "open_tcp", "::ffff:127.0.0.1", h.relay->port(), "target_rejected"},
      {"p-multicast", "open_udp", "224.0.0.251", 5353, "target_rejected"},
      {"p-ula", "open_tcp", "fd00::1", 80, "target_rejected"},
      {"p-own-net", "open_tcp", "own.test", 80, "target_rejected"},
      {"p-own-ip", "open_tcp", "100.96.0.1", 80, "target_rejected"},
      // The device's own uplink address is public, but its own.
      {"p-own-uplink", "open_tcp", "198.51.100.1", 51822, "target_rejected"},
      {"p-own-uplink-v6", "open_tcp", "2001:db8:51::1", 51822, "target_rejected"},
  };
  // Every open is sent before any result is awaited, so they are in flight together.
  for (const auto& cs : cases) ASSERT_TRUE(h.open(cs.type, cs.flow, cs.host, cs.port));
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.flow);
    auto r = h.waitOpenResult(cs.flow);
    ASSERT_TRUE(r);
    if (cs.want == "ok") {
      EXPECT_EQ(str(*r, "status"), "ok");
    } else {
      EXPECT_EQ(str(*r, "status"), "error");
      EXPECT_EQ(str(*r, "error_category"), cs.want);
    }
  }
  // Only the public targets were reached: three TCP connections.
  EXPECT_TRUE(eventually([&] { return targets->tcpAccepted() == 3; }));
  // The pause and second check catch a rejected target that is reached late.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(targets->tcpAccepted(), 3);
  // Bytes move on the public flows.
  ASSERT_TRUE(h.relay->waitFlow("p-public-name", [](const auto& f) { return f.attached; }, 10s));
  ASSERT_TRUE(h.relay->sendFlow("p-public-name", "across the veth"));
  // 15 is the length of across the veth.
  auto f = h.relay->waitFlow("p-public-name", [](const auto& f) { return f.receivedBytes >= 15; }, 10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->receivedHead, "across the veth");
  ASSERT_TRUE(h.relay->waitFlow("p-public-udp", [](const auto& f) { return f.attached; }, 10s));
  // UDP flow data travels as a datagram capsule, and the relay must receive the same capsule bytes
  // back.
  auto cap = masque::encodeDatagramCapsule(masque::Bytes{'u', 'd', 'p'});
  ASSERT_TRUE(h.relay->sendFlow("p-public-udp", std::string(cap.begin(), cap.end())));
  auto u = h.relay->waitFlow("p-public-udp", [&](const auto& f) { return f.receivedBytes >= cap.size(); }, 10s);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->receivedHead, std::string(cap.begin(), cap.end()));
}

// A fixed probe payload; the reply it should get is computed by tunnelprobe::ResponseForPayload in
// the test.
masque::Bytes probeRequest() {
  masque::Bytes p{'T', 'O', 'V', 'E', 'K', 'H', 'P', 'B', 1, 1, 1, 2, 3, 4, 5, 6, 7, 8};
  return p;
}

class PacketPathTest : public EgressNetnsTest {
 protected:
  void TearDown() override {
    // Rules persist by design; remove them so each test starts clean.
    for (const auto& rule : masque::connectIPNatRulePairs("tvkcip0", {"100.96.0.0/24", "100.97.0.0/20"}, "veth-d")) {
      // Each rule becomes a delete by inserting -D before the first argument that is neither -t
      // nor the table after it: a rule starting -t nat POSTROUTING becomes -t nat -D POSTROUTING.
      std::vector<std::string> del;
      bool placed = false;
      for (std::size_t i = 0; i < rule.size(); ++i) {
        if (!placed && rule[i] != "-t" && (i == 0 || rule[i - 1] != "-t")) {
          del.push_back("-D");
          placed = true;
        }
        del.push_back(rule[i]);
      }
      // Three tries remove up to three copies; a delete of a missing rule just fails, and its
      // result is ignored.
      for (int k = 0; k < 3; ++k) common::runCommand(common::Context::background(), "iptables", del);
    }
  }
  // Packet egress on, in the given mode, with NAT out through veth-d, the device's end of the veth
  // pair.
  masque::Config packetConfig(Harness& h, const std::string& mode) {
    auto c = h.baseConfig();
    c.ConnectIPPacketEgressEnabled = true;
    c.ConnectIPPacketEgressMode = mode;
    c.ConnectIPPacketNatOutInterface = "veth-d";
    return c;
  }
};

TEST_F(PacketPathTest, TunModeSendsPacketsThroughNATAndAnswersProbesInBand) {
  // A TUN interface of the name, held open as a killed agent's would be:
  // the forwarder deletes it and takes over.
  common::UniqueFd stale(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(stale);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "tvkcip0");
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // TUNSETIFF creates the interface and attaches it to stale, which stays open for the whole test.
  ASSERT_EQ(::ioctl(stale.get(), TUNSETIFF, &ifr), 0);

  Harness h;
  h.startRunner(packetConfig(h, "TUN"));
  ASSERT_TRUE(h.relay->waitSession(0, 10s));
  // The status must reach active within 20 s; otherwise its last error is printed.
  ASSERT_TRUE(eventually([&] { return h.status().connect_ip_packet_session.state == "active"; }, 20s))
      << h.status().connect_ip_packet_session.last_error;
  auto nat = run("iptables", {"-t", "nat", "-S", "POSTROUTING"});
  EXPECT_EQ(countLines(nat, "-s 100.96.0.0/24 -o veth-d -j MASQUERADE"), 1) << nat;
  EXPECT_EQ(countLines(nat, "-s 100.97.0.0/20 -o veth-d -j MASQUERADE"), 1) << nat;
  EXPECT_NE(run("ip", {"route", "show", "100.97.0.0/20"}).find("tvkcip0"), std::string::npos);

  // A relay client's UDP packet leaves through the TUN and the NAT; the echo's
  // answer comes back framed.
  std::string payload = "through the tunnel";
  masque::ByteView pv(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto pkt = masque::buildIPv4UDPPacket(v4(100, 96, 0, 2), 40000, v4(198, 51, 100, 2), targets->udpPort(), pv);
  ASSERT_TRUE(h.relay->sendPacket(*pkt));
  std::optional<masque::IPv4UDP> answer;
  std::optional<masque::Bytes> got;
  // Up to 50 waits of 200 ms, about 10 s in all; every tenth empty wait sends the packet again.
  for (int i = 0; i < 50 && !answer; ++i) {
    got = h.relay->waitPacket(200ms);
    if (got) answer = masque::parseIPv4UDPPacket(*got);
    else if (i % 10 == 9) h.relay->sendPacket(*pkt);  // the first may race the interface coming up
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->src, v4(198, 51, 100, 2));
  EXPECT_EQ(answer->dst, v4(100, 96, 0, 2));
  EXPECT_EQ(answer->dstPort, 40000);
  EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()), payload);

  // An in-tunnel probe to the device's own packet address is answered on the
  // packet path, without the TUN.
  auto req = probeRequest();
  auto want = tunnelprobe::ResponseForPayload(req);
  ASSERT_TRUE(want);
  auto probe = masque::buildIPv4UDPPacket(v4(100, 96, 0, 9), 41000, v4(100, 96, 0, 1), tunnelprobe::kPort, req);
  ASSERT_TRUE(h.relay->sendPacket(*probe));
  std::optional<masque::IPv4UDP> pr;
  for (int i = 0; i < 25 && !pr; ++i) {
    got = h.relay->waitPacket(400ms);
    if (got) {
      auto u = masque::parseIPv4UDPPacket(*got);
      // Replies are picked by the probe port as their source, since other packets can arrive in
      // between.
      if (u && u->srcPort == tunnelprobe::kPort) pr = u;
    }
  }
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->src, v4(100, 96, 0, 1));
  EXPECT_EQ(pr->dst, v4(100, 96, 0, 9));
  EXPECT_EQ(pr->dstPort, 41000);
  EXPECT_EQ(masque::Bytes(pr->payload.begin(), pr->payload.end()), masque::Bytes(want->begin(), want->end()));

  // A new attempt sets everything up again without adding a rule twice.
  uint64_t attempts = h.status().connect_ip_packet_session.attempt_count;
  // The relay ends the packet stream; the status must show retrying with EOF, then a later attempt
  // active.
  ASSERT_TRUE(h.relay->endPacketStream());
  ASSERT_TRUE(eventually([&] {
    auto p = h.status().connect_ip_packet_session;
    return p.state == "retrying" && p.last_error == "EOF" && p.last_error_at.has_value();
  }, 20s));
  ASSERT_TRUE(eventually([&] {
    auto p = h.status().connect_ip_packet_session;
    return p.attempt_count > attempts && p.state == "active";
  }, 20s));
  nat = run("iptables", {"-t", "nat", "-S", "POSTROUTING"});
  // After the second set-up the two NAT rules and the FORWARD accept still appear once each.
  EXPECT_EQ(countLines(nat, "MASQUERADE"), 2) << nat;
  auto fwd = run("iptables", {"-S", "FORWARD"});
  EXPECT_EQ(countLines(fwd, "-i tvkcip0 -j ACCEPT"), 1) << fwd;

  // A zero-length frame ends the attempt with its error.
  ASSERT_TRUE(h.relay->sendPacketFrame(std::string(2, '\0')));
  ASSERT_TRUE(eventually([&] {
    return h.status().connect_ip_packet_session.last_error == "connect-ip packet stream: empty packet";
  }, 20s));
}

TEST_F(PacketPathTest, UDPModeForwardsOnlyUDP) {
  Harness h;
  h.startRunner(packetConfig(h, "udp"));
  ASSERT_TRUE(h.relay->waitSession(0, 10s));
  ASSERT_TRUE(eventually([&] { return h.status().connect_ip_packet_session.state == "active"; }, 20s));
  // No interface is made in this mode.
  EXPECT_EQ(run("ip", {"link", "show", "tvkcip0"}).find("tvkcip0:"), std::string::npos);
  std::string payload = "udp only";
  masque::ByteView pv(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto pkt = masque::buildIPv4UDPPacket(v4(100, 97, 3, 4), 42000, v4(198, 51, 100, 2), targets->udpPort(), pv);
  auto tcp = *pkt;
  tcp[9] = 6;  // not UDP: dropped
  ASSERT_TRUE(h.relay->sendPacket(tcp));
  ASSERT_TRUE(h.relay->sendPacket(*pkt));
  auto got = h.relay->waitPacket(10s);
  ASSERT_TRUE(got);
  auto u = masque::parseIPv4UDPPacket(*got);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->src, v4(198, 51, 100, 2));
  EXPECT_EQ(u->srcPort, targets->udpPort());
  EXPECT_EQ(u->dst, v4(100, 97, 3, 4));
  EXPECT_EQ(u->dstPort, 42000);
  EXPECT_EQ(std::string(u->payload.begin(), u->payload.end()), payload);
  // Nothing more arrives, so the TCP copy produced no reply.
  EXPECT_FALSE(h.relay->waitPacket(300ms));
}

}  // namespace
}  // namespace masquetest

int main(int argc, char** argv) {
  using masquetest::gDev;
  using masquetest::gInet;
  using masquetest::ipCmd;
  ::testing::InitGoogleTest(&argc, argv);
  int original = -1;
  // Setup runs only as root and not when just listing tests; the process ID in the names keeps
  // concurrent runs apart.
  if (::geteuid() == 0 && !::testing::GTEST_FLAG(list_tests)) {
    gDev = "tvkeg-dev-" + std::to_string(::getpid());
    gInet = "tvkeg-inet-" + std::to_string(::getpid());
    // The veth pair is created with each end already in place: veth-d in the device namespace,
    // veth-i in the internet one.
    bool ok = ipCmd({"netns", "add", gDev}) && ipCmd({"netns", "add", gInet}) &&
              ipCmd({"link", "add", "veth-d", "netns", gDev, "type", "veth", "peer", "name", "veth-i", "netns", gInet});
    for (auto& [ns, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {gDev, {"link", "set", "lo", "up"}},
             {gDev, {"addr", "add", "198.51.100.1/24", "dev", "veth-d"}},
             {gDev, {"addr", "add", "2001:db8:51::1/64", "dev", "veth-d", "nodad"}},
             {gDev, {"link", "set", "veth-d", "up"}},
             {gDev, {"route", "add", "default", "via", "198.51.100.2"}},
             {gDev, {"route", "add", "10.9.0.0/24", "via", "198.51.100.2"}},
             {gInet, {"link", "set", "lo", "up"}},
             {gInet, {"addr", "add", "198.51.100.2/24", "dev", "veth-i"}},
             {gInet, {"addr", "add", "2001:db8:51::2/64", "dev", "veth-i", "nodad"}},
             {gInet, {"addr", "add", "10.9.0.2/24", "dev", "lo"}},
             {gInet, {"link", "set", "veth-i", "up"}},
         }) {
      if (!ok) break;
      args.insert(args.begin(), {"-n", ns});
      ok = ipCmd(args);
    }
    // The starting namespace is kept open so the process can return to it before the namespaces
    // are deleted.
    original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + gDev).c_str(), O_RDONLY | O_CLOEXEC);
    masquetest::gReady = ok && original >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  int rc = RUN_ALL_TESTS();
  // Return to the starting namespace first, then delete both; deletion runs even when setup failed
  // part way.
  if (original >= 0) {
    [[maybe_unused]] int r = ::setns(original, CLONE_NEWNET);
    ::close(original);
  }
  if (!gDev.empty()) {
    ipCmd({"netns", "del", gDev});
    ipCmd({"netns", "del", gInet});
  }
  return rc;
}
