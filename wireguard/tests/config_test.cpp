// The typed configuration operations: a change applied and the state read back as values,
// and the UAPI "get" text written from that state.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "mem_net.h"
#include "test_util.h"
#include "wireguard/device.h"

namespace wireguard {
namespace {

// The parse result is dereferenced without a check, so only literals that parse may be passed in.
IpPrefix Pfx(const char* s) { return *IpPrefix::Parse(s); }

// The fixture runs the device over an in-memory TUN and a MemBind on one MemNet, with the timer
// thread off. k1_ and k2_ are public keys of fresh private keys, and psk_ is a random key used as
// a preshared key.
class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override { dev_.Close(); }
  test::MemNet net_;
  std::shared_ptr<test::MemTun> tun_ = std::make_shared<test::MemTun>();
  std::shared_ptr<test::MemBind> bind_ = std::make_shared<test::MemBind>(net_, "192.0.2.9");
  // Members are initialised in declaration order, so tun_ and bind_ already exist when dev_ is
  // built from them.
  Device dev_{tun_, bind_, Logger{}, DeviceOptions{.timer_thread = false}};
  const Key k1_ = PublicKeyOf(GeneratePrivateKey());
  const Key k2_ = PublicKeyOf(GeneratePrivateKey());
  const Key psk_ = GeneratePrivateKey();
};

// Each step is applied to the device left by the steps before it; the peers read back
// must be exactly the ones listed.
TEST_F(ConfigTest, ChangesAppliedInTurnGiveTheStateReadBack) {
  // Builds the expected state of one peer. Any field not given here keeps its default value.
  auto peer = [](const Key& k, std::vector<IpPrefix> ips, std::optional<std::string> ep = {},
                 bool psk = false, uint16_t keepalive = 0) {
    PeerState p;
    p.public_key = k;
    p.allowed_ips = std::move(ips);
    p.endpoint = std::move(ep);
    p.has_preshared_key = psk;
    p.persistent_keepalive = keepalive;
    return p;
  };
  const Key zero{};
  struct Step {
    const char* name;
    ConfigChange change;
    // 0 means the change was applied; any other value is the errno the change was refused with.
    int code;                      // 0: applied
    std::vector<PeerState> peers;  // afterwards
  } steps[] = {
      {"add two peers",
       {.peers = {{.public_key = k1_, .endpoint = "192.0.2.1:51820", .persistent_keepalive = 25,
                   .allowed_ips = {Pfx("fd00::1/128"), Pfx("10.0.0.1/32"), Pfx("10.1.0.0/16")}},
                  {.public_key = k2_, .allowed_ips = {Pfx("10.0.0.2/32")}}}},
       0,
       {peer(k1_, {Pfx("10.0.0.1/32"), Pfx("10.1.0.0/16"), Pfx("fd00::1/128")}, "192.0.2.1:51820", false, 25),
        peer(k2_, {Pfx("10.0.0.2/32")})}},
      {"update: preshared key set, allowed IP added, endpoint moved",
       {.peers = {{.public_key = k2_, .preshared_key = psk_, .endpoint = "[fd00::9]:7",
                   .allowed_ips = {Pfx("10.0.0.3/32")}}}},
       0,
       {peer(k1_, {Pfx("10.0.0.1/32"), Pfx("10.1.0.0/16"), Pfx("fd00::1/128")}, "192.0.2.1:51820", false, 25),
        peer(k2_, {Pfx("10.0.0.2/32"), Pfx("10.0.0.3/32")}, "[fd00::9]:7", true)}},
      {"replace allowed IPs; an address claimed by another peer moves to it",
       {.peers = {{.public_key = k1_, .replace_allowed_ips = true, .allowed_ips = {Pfx("10.0.0.2/32")}}}},
       0,
       {peer(k1_, {Pfx("10.0.0.2/32")}, "192.0.2.1:51820", false, 25),
        peer(k2_, {Pfx("10.0.0.3/32")}, "[fd00::9]:7", true)}},
      {"preshared key cleared with zeros, keepalive off",
       {.peers = {{.public_key = k2_, .preshared_key = zero, .persistent_keepalive = 0}}},
       0,
       {peer(k1_, {Pfx("10.0.0.2/32")}, "192.0.2.1:51820", false, 25),
        peer(k2_, {Pfx("10.0.0.3/32")}, "[fd00::9]:7")}},
      {"a bad endpoint refuses the whole change",
       {.peers = {{.public_key = k1_, .remove = true}, {.public_key = k2_, .endpoint = "192.0.2.1"}}},
       EINVAL,
       {peer(k1_, {Pfx("10.0.0.2/32")}, "192.0.2.1:51820", false, 25),
        peer(k2_, {Pfx("10.0.0.3/32")}, "[fd00::9]:7")}},
      {"update_only leaves unknown peers out",
       {.peers = {{.public_key = PublicKeyOf(GeneratePrivateKey()), .update_only = true,
                   .allowed_ips = {Pfx("10.9.0.0/16")}}}},
       0,
       {peer(k1_, {Pfx("10.0.0.2/32")}, "192.0.2.1:51820", false, 25),
        peer(k2_, {Pfx("10.0.0.3/32")}, "[fd00::9]:7")}},
      {"remove one, and a removal of a peer never added",
       {.peers = {{.public_key = k1_, .remove = true}, {.public_key = PublicKeyOf(GeneratePrivateKey()), .remove = true}}},
       0,
       {peer(k2_, {Pfx("10.0.0.3/32")}, "[fd00::9]:7")}},
      {"replace peers", {.replace_peers = true, .peers = {{.public_key = k1_}}}, 0, {peer(k1_, {})}},
  };
  // Each step runs against the state the previous steps left. Allowed IPs given without replace
  // are added to the existing ones. Replacing k1's set with an address k2 held moves that address
  // to k1. The refused step also leaves k1 in place, even though its removal came before the bad
  // endpoint.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    IpcError e = dev_.Apply(s.change);
    EXPECT_EQ(e.code, s.code) << e.message;
    // The expected values show peers in the order they were added, and allowed IPs sorted with
    // IPv4 first. For example, fd00::1/128 is given first in the first step but reads back last.
    EXPECT_EQ(dev_.Snapshot().peers, s.peers);
  }
}

// Without Secrets::kInclude, Snapshot reports that a private key and a preshared key exist but
// returns them zeroed. With kInclude it returns the real keys, and IpcGet is exactly FormatUapiGet
// of that full snapshot.
TEST_F(ConfigTest, SecretsOnlyWhenAskedForAndTheTextIsWrittenFromTheState) {
  Key priv = GeneratePrivateKey();
  ASSERT_FALSE(dev_.Apply({.private_key = priv, .listen_port = 51999, .fwmark = 7,
                           .peers = {{.public_key = k1_, .preshared_key = psk_, .allowed_ips = {Pfx("10.0.0.1/32")}},
                                     {.public_key = k2_}}}));
  DeviceState plain = dev_.Snapshot();
  EXPECT_TRUE(plain.has_private_key);
  EXPECT_EQ(plain.private_key, Key{});
  EXPECT_EQ(plain.public_key, PublicKeyOf(priv));
  EXPECT_EQ(plain.listen_port, 51999);
  EXPECT_EQ(plain.fwmark, 7u);
  ASSERT_EQ(plain.peers.size(), 2u);
  EXPECT_TRUE(plain.peers[0].has_preshared_key);
  EXPECT_EQ(plain.peers[0].preshared_key, Key{});
  EXPECT_FALSE(plain.peers[1].has_preshared_key);  // a bare peer is read back like any other

  DeviceState secret = dev_.Snapshot(Device::Secrets::kInclude);
  EXPECT_EQ(secret.private_key, priv);
  EXPECT_EQ(secret.peers[0].preshared_key, psk_);
  EXPECT_EQ(dev_.IpcGet(), FormatUapiGet(secret));
  // "preshared_key=" is 14 characters long, so the hex value must start right after the key name.
  EXPECT_EQ(dev_.IpcGet().find(test::ToHex(psk_)), dev_.IpcGet().find("preshared_key=") + 14);

  // An empty device: the text the socket has always answered.
  EXPECT_EQ(FormatUapiGet(DeviceState{}), "errno=0\n");
  // With replace_peers and no peers listed, the peer list is emptied. The text then holds only the
  // listen port, the fwmark and the errno line.
  ASSERT_FALSE(dev_.Apply({.private_key = Key{}, .replace_peers = true}));
  EXPECT_EQ(dev_.IpcGet(), "listen_port=51999\nfwmark=7\nerrno=0\n");
}

// Monotonic time is whatever mono_ holds, and it stays 0 in this test. Unix time is a fixed base
// of 1'700'000'000 s plus 120'000'000 ns plus the monotonic value, so an event at mono 0 reads as
// sec=1700000000 and nsec=120000000.
class StepClock : public Clock {
 public:
  int64_t MonoNs() override { return mono_.load(); }
  int64_t UnixNs() override { return 1'700'000'000LL * kSecond + 120'000'000 + mono_.load(); }
  // Atomic, because device threads read the clock while the test thread owns it.
  std::atomic<int64_t> mono_{0};
};

// A real handshake between two devices: its time and the bytes it moved are read back,
// and the text shows the same values.
TEST(ConfigHandshake, HandshakeTimeAndCountersReadBack) {
  StepClock clock;
  test::MemNet net;
  // Both devices share one MemNet and one clock, and neither runs a timer thread.
  auto mk = [&](const char* ip) {
    return std::make_unique<Device>(std::make_shared<test::MemTun>(), std::make_shared<test::MemBind>(net, ip),
                                    Logger{}, DeviceOptions{.clock = &clock, .timer_thread = false});
  };
  auto a = mk("192.0.2.1"), b = mk("192.0.2.2");
  Key pa = GeneratePrivateKey(), pb = GeneratePrivateKey();
  ASSERT_FALSE(a->Apply({.private_key = pa, .listen_port = 2001, .peers = {{.public_key = PublicKeyOf(pb)}}}));
  ASSERT_FALSE(b->Apply({.private_key = pb, .listen_port = 2002, .peers = {{.public_key = PublicKeyOf(pa)}}}));
  ASSERT_FALSE(a->Up());
  ASSERT_FALSE(b->Up());
  // The initiation goes to the given endpoint. The loop then polls for up to five seconds of real
  // time until A records a handshake time.
  ASSERT_EQ(a->InitiateHandshake(PublicKeyOf(pb), "192.0.2.2:2002"), Device::HandshakeStart::kSent);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (a->Snapshot().peers[0].last_handshake_unix_ns == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PeerState p = a->Snapshot().peers[0];
  // The clock never moves, so the handshake time is exactly the fixed base.
  EXPECT_EQ(p.last_handshake_unix_ns, 1'700'000'000LL * kSecond + 120'000'000);
  EXPECT_EQ(p.endpoint, "192.0.2.2:2002");
  EXPECT_GT(p.tx_bytes, 0u);
  EXPECT_GT(p.rx_bytes, 0u);
  std::string text = a->IpcGet();
  // The text splits the handshake time into seconds and nanoseconds, and lists tx_bytes and
  // rx_bytes right after, each on its own line and in that order.
  EXPECT_NE(text.find("last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=120000000\ntx_bytes=" +
                      std::to_string(p.tx_bytes) + "\nrx_bytes=" + std::to_string(p.rx_bytes) + "\n"),
            std::string::npos)
      << text;
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace wireguard
