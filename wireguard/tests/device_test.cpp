// Two devices joined by an in-memory network, with a hand-driven clock.

#include "wireguard/device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "mem_net.h"
#include "test_util.h"

namespace wireguard {
namespace {

using test::MemBind;
using test::MemNet;
using test::MemTun;
using test::Packet;

// Time moves only when Advance is called. Monotonic time starts at 1000 s, and Unix time is a
// fixed base plus the monotonic value.
class FakeClock : public Clock {
 public:
  int64_t MonoNs() override { return mono_.load(); }
  int64_t UnixNs() override { return 1'700'000'000LL * kSecond + mono_.load(); }
  void Advance(int64_t ns) { mono_ += ns; }

 private:
  std::atomic<int64_t> mono_{1000 * kSecond};
};

// Checks pred once per millisecond of real time for up to ms tries, then once more, so a condition
// that turns true at the deadline still counts. Each sleep lasts at least 1 ms, so the real wait
// can be longer than ms.
template <class F>
bool WaitFor(F pred, int ms = 5000) {
  for (int i = 0; i < ms; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Builds a minimal IPv4 packet whose payload is all fill bytes. 0x45 means version 4 with a
// 20-byte header. The total length is big-endian at bytes 2..3, so payload 100 gives 120 = 0x0078.
// TTL is 64, protocol is 17 (UDP), the checksum is left zero, and the addresses sit at offsets 12
// and 16.
Packet Ipv4(const char* src, const char* dst, size_t payload, uint8_t fill = 0xab) {
  Packet p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = uint8_t((20 + payload) >> 8);
  p[3] = uint8_t(20 + payload);
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  return p;
}

std::string Hex(const Key& k) { return test::ToHex(k); }

// Each node owns its MemTun and a MemBind at the given address and shares the test clock. With the
// timer thread off, timers run only when TickTimers is called. The keys are generated here and
// configured later through IpcSet.
struct Node {
  Node(MemNet& net, const char* ip, FakeClock& clock, DeviceOptions opts = {})
      : tun(std::make_shared<MemTun>()), bind(std::make_shared<MemBind>(net, ip)) {
    opts.clock = &clock;
    opts.timer_thread = false;
    // A negative crypto_workers is replaced by 2.
    if (opts.crypto_workers < 0) opts.crypto_workers = 2;  // exercise the fork-join path
    dev = std::make_unique<Device>(tun, bind, Logger{}, opts);
    priv = GeneratePrivateKey();
    pub = PublicKeyOf(priv);
  }
  std::shared_ptr<MemTun> tun;
  std::shared_ptr<MemBind> bind;
  std::unique_ptr<Device> dev;
  Key priv, pub;
};

// Counts datagrams per (sender port, message type) and can drop or keep copies.
struct Counter {
  // Guards every field below, because the network tap runs on threads other than the test's.
  std::mutex mu;
  // Keyed by (sender port, message type).
  std::map<std::pair<uint16_t, uint32_t>, int> n;
  // Copies of the transport messages sent from port 1001, kept so tests can replay or alter them.
  std::vector<test::Datagram> transport_from_a;
  int keepalives_from[65536 / 1024] = {};
  // operator[] inserts a missing pair, so a pair never seen reads as 0.
  int Get(uint16_t port, uint32_t type) {
    std::lock_guard l(mu);
    return n[{port, type}];
  }
};

class DeviceTest : public ::testing::Test {
 protected:
  // B is rebuilt on every call with opts_b. A listens on 1001 and knows B's endpoint. B listens on
  // 1002 and is given no endpoint for A, so it must learn A's address from A's first packet. A
  // preshared key line is added for a side only when one is passed in.
  void Configure(const std::string& psk_a = "", const std::string& psk_b = "",
                 DeviceOptions opts_b = {}) {
    b_ = std::make_unique<Node>(net_, "192.0.2.2", clock_, opts_b);
    std::string pa = psk_a.empty() ? "" : "preshared_key=" + psk_a + "\n";
    std::string pb = psk_b.empty() ? "" : "preshared_key=" + psk_b + "\n";
    ASSERT_FALSE(a_.dev->IpcSet("private_key=" + Hex(a_.priv) + "\nlisten_port=1001\n" +
                                "public_key=" + Hex(b_->pub) + "\n" + pa +
                                "allowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"
                                "endpoint=192.0.2.2:1002\n"));
    ASSERT_FALSE(b_->dev->IpcSet("private_key=" + Hex(b_->priv) + "\nlisten_port=1002\n" +
                                 "public_key=" + Hex(a_.pub) + "\n" + pb +
                                 "allowed_ip=10.0.0.1/32\n"));
    ASSERT_FALSE(a_.dev->Up());
    ASSERT_FALSE(b_->dev->Up());
    // The tap sees every datagram and reads its first four bytes, little-endian, as the message
    // type. It counts the datagram by sender port and type, and keeps A's transport messages. It
    // returns false, which drops the datagram, when the sender port equals drop_; a drop_ of 0
    // drops nothing.
    net_.SetTap([this](test::Datagram& d) {
      uint32_t type = LoadLe32(d.data.data());
      std::lock_guard l(count_.mu);
      count_.n[{test::PortOf(d.from), type}]++;
      if (type == kMessageTransport && test::PortOf(d.from) == 1001)
        count_.transport_from_a.push_back(d);
      return drop_ == 0 || test::PortOf(d.from) != drop_;
    });
  }
  // b_ is null when Configure never ran.
  void TearDown() override {
    a_.dev->Close();
    if (b_) b_->dev->Close();
  }
  // A sends one packet to B and waits for it to come out of B's TUN.
  bool Ping(size_t payload = 100) {
    // The count is taken before injecting, so Ping succeeds on any new delivery, not on a
    // particular packet.
    size_t before = b_->tun->DeliveredCount();
    a_.tun->Inject(test::Packet(Ipv4("10.0.0.1", "10.0.0.2", payload)));
    return WaitFor([&] { return b_->tun->DeliveredCount() > before; });
  }

  FakeClock clock_;
  MemNet net_;
  // Declared after clock_ and net_, which it takes by reference, so both exist when it is built.
  Node a_{net_, "192.0.2.1", clock_};
  std::unique_ptr<Node> b_;
  Counter count_;
  std::atomic<uint16_t> drop_{0};
};

// Matching keys, or no keys on either side, must carry data both ways. A key on one side only, or
// two different keys, must deliver nothing within 200 ms.
TEST_F(DeviceTest, HandshakeAndDataWithAndWithoutPresharedKey) {
  std::string k1 = Hex(GeneratePrivateKey()), k2 = Hex(GeneratePrivateKey());
  struct Case {
    std::string psk_a, psk_b;
    bool works;
  } cases[] = {{"", "", true}, {k1, k1, true}, {k1, "", false}, {k1, k2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.psk_a + "/" + c.psk_b);
    // Closes both devices of the previous case before A's device is rebuilt over a fresh TUN on
    // the same bind and Configure rebuilds B.
    TearDown();
    a_.tun = std::make_shared<MemTun>();
    a_.dev = std::make_unique<Device>(a_.tun, a_.bind, Logger{},
                                      DeviceOptions{.clock = &clock_, .timer_thread = false});
    Configure(c.psk_a, c.psk_b);
    clock_.Advance(10 * kSecond);  // past any handshake rate limit of the previous case
    Packet p = Ipv4("10.0.0.1", "10.0.0.2", 333, 0x5a);
    size_t before = b_->tun->DeliveredCount();
    a_.tun->Inject(p);
    if (!c.works) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(b_->tun->DeliveredCount(), before);
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return b_->tun->DeliveredCount() > before; }));
    EXPECT_EQ(b_->tun->Delivered().back(), p) << "padding and header are stripped";
    // And back, over the learnt endpoint.
    Packet r = Ipv4("10.0.0.2", "10.0.0.1", 1, 0x11);
    size_t a_before = a_.tun->DeliveredCount();
    b_->tun->Inject(r);
    ASSERT_TRUE(WaitFor([&] { return a_.tun->DeliveredCount() > a_before; }));
    EXPECT_EQ(a_.tun->Delivered().back(), r);
    // B has learnt A's endpoint from the traffic it received, and shows a nonzero handshake time.
    std::string get = b_->dev->IpcGet();
    EXPECT_NE(get.find("endpoint=192.0.2.1:1001\n"), std::string::npos) << get;
    EXPECT_EQ(get.find("last_handshake_time_sec=0\n"), std::string::npos) << get;
  }
}

// The five packets are injected before any session exists. They are held until the handshake
// completes and then delivered in injection order, and one initiation serves all five.
TEST_F(DeviceTest, PacketsStagedDuringHandshakeArriveInOrder) {
  Configure();
  std::vector<Packet> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(Ipv4("10.0.0.1", "10.0.0.2", 50 + size_t(i), uint8_t(i)));
    a_.tun->Inject(sent.back());
  }
  ASSERT_TRUE(WaitFor([&] { return b_->tun->DeliveredCount() == 5; }));
  EXPECT_EQ(b_->tun->Delivered(), sent);
  EXPECT_EQ(count_.Get(1001, kMessageInitiation), 1);
}

// After the first Ping sets up the session, 400 packets of 40 to 1339 bytes (40 + i % 1300) go
// through two crypto workers. B's TUN sees 401 packets including the ping, so the comparison
// starts one past the first.
TEST_F(DeviceTest, LargeBurstsKeepOrderAcrossCryptoWorkers) {
  Configure();
  ASSERT_TRUE(Ping());
  std::vector<Packet> sent;
  for (int i = 0; i < 400; ++i) {
    sent.push_back(Ipv4("10.0.0.1", "10.0.0.2", 40 + size_t(i % 1300), uint8_t(i)));
    a_.tun->Inject(sent.back());
  }
  ASSERT_TRUE(WaitFor([&] { return b_->tun->DeliveredCount() == 401; }));
  auto got = b_->tun->Delivered();
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin() + 1));
}

TEST_F(DeviceTest, ReplayedForgedAndSpoofedPacketsAreDropped) {
  Configure();
  ASSERT_TRUE(Ping());
  ASSERT_TRUE(Ping());
  size_t delivered = b_->tun->DeliveredCount();
  std::vector<test::Datagram> captured;
  {
    std::lock_guard l(count_.mu);
    captured = count_.transport_from_a;
  }
  ASSERT_GE(captured.size(), 2u);
  // Each captured message is received three times: as an exact replay, with a byte flipped in the
  // middle, and with a bit flipped in byte 8 of the counter. With two captures this gives two
  // replays and four authentication failures, which are the counts checked below.
  for (auto d : captured) {
    b_->bind->Receive(d);  // replay
    auto forged = d;
    forged.data[forged.data.size() / 2] ^= 0x01;
    b_->bind->Receive(forged);
    auto wrong_counter = d;
    wrong_counter.data[8] ^= 0x80;  // counter is authenticated through the nonce
    b_->bind->Receive(wrong_counter);
  }
  // Inner source outside what B allows for A: decrypts fine, still dropped.
  a_.tun->Inject(Ipv4("10.9.9.9", "10.0.0.2", 10));
  // Garbage and a transport message for a session that does not exist.
  test::Datagram junk = captured[0];
  // Three bytes cannot even hold the four-byte message type, so the datagram is counted as
  // malformed.
  junk.data.resize(3);
  b_->bind->Receive(junk);
  test::Datagram stranger = captured[0];
  // The receiver index is replaced with one no session uses, so the message is counted under
  // kTransportUnknownIndex.
  StoreLe32(stranger.data.data() + kTransportReceiverOffset, 0xdeadbeef);
  b_->bind->Receive(stranger);
  ASSERT_TRUE(Ping());  // a marker that everything before it was processed
  // Only the marker reached B's TUN, so every altered or refused packet above was dropped.
  EXPECT_EQ(b_->tun->DeliveredCount(), delivered + 1);
  EXPECT_EQ(b_->tun->Delivered().back(), Ipv4("10.0.0.1", "10.0.0.2", 100));

  // Each drop is counted under its own reason.
  const Device& b = *b_->dev;
  EXPECT_EQ(b.Drops(DropReason::kTransportReplayed), captured.size());
  EXPECT_EQ(b.Drops(DropReason::kTransportAuthFailed), 2 * captured.size());
  EXPECT_EQ(b.Drops(DropReason::kTransportWrongSource), 1u);
  EXPECT_EQ(b.Drops(DropReason::kRxMalformed), 1u);
  EXPECT_EQ(b.Drops(DropReason::kTransportUnknownIndex), 1u);
  EXPECT_EQ(b.Drops(DropReason::kTunWriteFailed), 0u);
  EXPECT_EQ(DropReasonName(DropReason::kTransportReplayed), "transport_replayed");
}

// Handshake messages that fail a check are counted under the check that refused them.
TEST_F(DeviceTest, RefusedHandshakesAreCountedByReason) {
  // Configure's tap is replaced here, so count_ stops counting. The new tap keeps only the first
  // initiation and lets every datagram through.
  Configure();
  std::mutex mu;
  std::optional<test::Datagram> init;
  net_.SetTap([&](test::Datagram& d) {
    std::lock_guard l(mu);
    if (!init && LoadLe32(d.data.data()) == kMessageInitiation) init = d;
    return true;
  });
  ASSERT_TRUE(Ping());
  test::Datagram replay;
  {
    std::lock_guard l(mu);
    ASSERT_TRUE(init);
    replay = *init;
  }
  const Device& b = *b_->dev;
  // Handshake messages go through B's handshake thread: wait for each count.
  b_->bind->Receive(replay);  // its timestamp is no newer than the accepted one
  EXPECT_TRUE(WaitFor([&] { return b.Drops(DropReason::kHandshakeReplayed) == 1; }));

  auto bad_mac = replay;
  // Flips a byte inside the MAC1 field, which starts kMac1FromEnd bytes before the end of the
  // initiation.
  bad_mac.data[kInitiationSize - kMac1FromEnd] ^= 1;
  b_->bind->Receive(bad_mac);
  EXPECT_TRUE(WaitFor([&] { return b.Drops(DropReason::kHandshakeBadMac1) == 1; }));

  // A response with a correct MAC1 for B that names no handshake of B's.
  test::Datagram resp = replay;
  resp.data.assign(kResponseSize, 0);
  StoreLe32(resp.data.data(), kMessageResponse);
  StoreLe32(resp.data.data() + kResponseReceiverOffset, 0x12345678);
  std::string label(kLabelMac1);
  // The MAC1 key is BLAKE2s over the label and then B's public key. The MAC covers the message up
  // to the MAC1 field, so this response passes the MAC1 check and is refused only for its receiver
  // index.
  Hash mac1_key = Blake2s({Bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size()),
                           Bytes(b_->pub)});
  Mac mac1 = Blake2sMac(mac1_key, {Bytes(resp.data.data(), kResponseSize - kMac1FromEnd)});
  std::memcpy(resp.data.data() + kResponseSize - kMac1FromEnd, mac1.data(), kMacSize);
  b_->bind->Receive(resp);
  EXPECT_TRUE(WaitFor([&] { return b.Drops(DropReason::kHandshakeUnknownIndex) == 1; }));
  EXPECT_EQ(b.Drops(DropReason::kHandshakeBadMac1), 1u);
  // The MAC1 drop count is still 1, showing the forged response did not fail on MAC1, and nothing
  // was dropped because the handshake queue was full.
  EXPECT_EQ(b.Drops(DropReason::kHandshakeQueueFull), 0u);
}

// After A's listen port changes, A's packets come from port 1003. B moves A's endpoint to that new
// source, and B's reply reaches A there.
TEST_F(DeviceTest, PeerRoamsToNewSourcePort) {
  Configure();
  ASSERT_TRUE(Ping());
  ASSERT_FALSE(a_.dev->IpcSet("listen_port=1003\n"));
  EXPECT_NE(a_.dev->IpcGet().find("listen_port=1003\n"), std::string::npos);
  ASSERT_TRUE(Ping());
  EXPECT_NE(b_->dev->IpcGet().find("endpoint=192.0.2.1:1003\n"), std::string::npos);
  size_t before = a_.tun->DeliveredCount();
  b_->tun->Inject(Ipv4("10.0.0.2", "10.0.0.1", 10));
  EXPECT_TRUE(WaitFor([&] { return a_.tun->DeliveredCount() > before; }));
}

// B knows A only by key (no endpoint, as after a restart); given where A was last
// reached, B initiates and the session comes up without A sending anything.
TEST_F(DeviceTest, InitiateHandshakeToAGivenEndpoint) {
  // Configure gave B no endpoint for A. An unknown key, an empty endpoint and an endpoint without
  // a port are each refused, and none of them sends an initiation from port 1002.
  Configure();
  Device& b = *b_->dev;
  using HS = Device::HandshakeStart;
  EXPECT_EQ(b.InitiateHandshake(GeneratePrivateKey(), "192.0.2.1:1001"), HS::kUnknownPeer);
  EXPECT_EQ(b.InitiateHandshake(a_.pub, ""), HS::kNoEndpoint);
  EXPECT_EQ(b.InitiateHandshake(a_.pub, "192.0.2.1"), HS::kInvalidEndpoint);
  EXPECT_EQ(count_.Get(1002, kMessageInitiation), 0);
  EXPECT_EQ(b.IpcGet().find("endpoint="), std::string::npos) << "failed attempts set nothing";

  // The initiation reaches A, A responds from 1001, and B records both the handshake time and A's
  // endpoint.
  EXPECT_EQ(b.InitiateHandshake(a_.pub, "192.0.2.1:1001"), HS::kSent);
  ASSERT_TRUE(WaitFor([&] { return count_.Get(1001, kMessageResponse) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return b.IpcGet().find("last_handshake_time_sec=0\n") == std::string::npos; }));
  EXPECT_NE(b.IpcGet().find("endpoint=192.0.2.1:1001\n"), std::string::npos);
  size_t before = a_.tun->DeliveredCount();
  b_->tun->Inject(Ipv4("10.0.0.2", "10.0.0.1", 10));
  EXPECT_TRUE(WaitFor([&] { return a_.tun->DeliveredCount() > before; }));

  // An endpoint the peer already has is newer than the one given: it is kept
  // and the initiation goes there.
  clock_.Advance(kRekeyTimeout + kSecond);
  // A already holds B's endpoint from the earlier exchange. The endpoint passed in is ignored, the
  // initiation goes to 1002, and B's response comes back to A.
  EXPECT_EQ(a_.dev->InitiateHandshake(b_->pub, "192.0.2.9:1009"), HS::kSent);
  EXPECT_TRUE(WaitFor([&] { return count_.Get(1001, kMessageInitiation) == 1; }));
  EXPECT_TRUE(WaitFor([&] { return count_.Get(1002, kMessageResponse) == 1; }));
  EXPECT_NE(a_.dev->IpcGet().find("endpoint=192.0.2.2:1002\n"), std::string::npos);

  // Once A is down, InitiateHandshake reports kDown.
  a_.dev->Down();
  EXPECT_EQ(a_.dev->InitiateHandshake(b_->pub, ""), HS::kDown);
}

// With force_under_load, B answers the first initiation with a cookie reply instead of a response.
// After 6 s, A's retransmission carries MAC2, B responds, and the packet is delivered. Only one
// cookie reply is sent in total.
TEST_F(DeviceTest, UnderLoadRequiresCookieThenCompletes) {
  DeviceOptions opts;
  opts.force_under_load = true;
  Configure("", "", opts);
  a_.tun->Inject(Ipv4("10.0.0.1", "10.0.0.2", 10));
  ASSERT_TRUE(WaitFor([&] { return count_.Get(1002, kMessageCookieReply) == 1; }));
  EXPECT_EQ(count_.Get(1002, kMessageResponse), 0);
  // Real time for A to take in the cookie reply before the clock moves and A's timers fire.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clock_.Advance(6 * kSecond);
  a_.dev->TickTimers();  // retransmission now carries MAC2 from the cookie
  ASSERT_TRUE(WaitFor([&] { return b_->tun->DeliveredCount() == 1; }));
  EXPECT_EQ(count_.Get(1002, kMessageResponse), 1);
  EXPECT_EQ(count_.Get(1002, kMessageCookieReply), 1);
}

// Every datagram from A is dropped. Each of the 40 rounds advances by the largest timeout
// including jitter, so every tick finds a retry due. Retries stop after kMaxTimerHandshakes, so
// the total is 1 + kMaxTimerHandshakes even though there are more rounds.
TEST_F(DeviceTest, UnansweredHandshakeRetriesForRekeyAttemptTimeThenGivesUp) {
  Configure();
  drop_ = 1001;  // nothing from A arrives
  a_.tun->Inject(Ipv4("10.0.0.1", "10.0.0.2", 10));
  ASSERT_TRUE(WaitFor([&] { return count_.Get(1001, kMessageInitiation) == 1; }));
  for (int i = 0; i < 40; ++i) {
    clock_.Advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
    a_.dev->TickTimers();
  }
  EXPECT_EQ(count_.Get(1001, kMessageInitiation), 1 + kMaxTimerHandshakes);
}

TEST_F(DeviceTest, KeepaliveAfterReceivingDataWithoutReply) {
  Configure();
  ASSERT_TRUE(Ping());
  // B owes A an acknowledgement; after KEEPALIVE_TIMEOUT it sends an empty packet.
  int before = count_.Get(1002, kMessageTransport);
  // One second short of the timeout nothing is sent; two more seconds cross it.
  clock_.Advance(kKeepaliveTimeout - kSecond);
  b_->dev->TickTimers();
  EXPECT_EQ(count_.Get(1002, kMessageTransport), before);
  clock_.Advance(2 * kSecond);
  b_->dev->TickTimers();
  EXPECT_TRUE(WaitFor([&] { return count_.Get(1002, kMessageTransport) == before + 1; }));
}

// B's replies are dropped, so A's second ping arrives but gets no answer. Once the keepalive
// timeout plus the rekey timeout has passed, A's timer tick sends a second initiation.
TEST_F(DeviceTest, SentDataWithoutAnswerTriggersNewHandshake) {
  Configure();
  ASSERT_TRUE(Ping());
  drop_ = 1002;  // B's answers are lost
  clock_.Advance(6 * kSecond);
  ASSERT_TRUE(Ping());
  clock_.Advance(kKeepaliveTimeout + kRekeyTimeout + kSecond);
  a_.dev->TickTimers();
  EXPECT_TRUE(WaitFor([&] { return count_.Get(1001, kMessageInitiation) == 2; }));
}

// Past kRekeyAfterTime, the next ping still goes through on the old session and also starts a new
// handshake, which B's second response shows.
TEST_F(DeviceTest, InitiatorRekeysAfterRekeyAfterTime) {
  Configure();
  ASSERT_TRUE(Ping());
  clock_.Advance(kRekeyAfterTime + kSecond);
  ASSERT_TRUE(Ping()) << "the old session still carries data";
  EXPECT_TRUE(WaitFor([&] { return count_.Get(1002, kMessageResponse) == 2; }));
  // After REJECT_AFTER_TIME the new session is in use; the old one would be refused.
  clock_.Advance(kRejectAfterTime - kRekeyAfterTime);
  EXPECT_TRUE(Ping());
}

// Setting the interval to 25 sends one keepalive at once. Each later advance of 25 s plus 1 ns
// followed by a tick must add at least one more.
TEST_F(DeviceTest, PersistentKeepaliveKeepsSending) {
  Configure();
  ASSERT_TRUE(Ping());
  int before = count_.Get(1001, kMessageTransport);
  ASSERT_FALSE(a_.dev->IpcSet("public_key=" + Hex(b_->pub) + "\npersistent_keepalive_interval=25\n"));
  EXPECT_TRUE(WaitFor([&] { return count_.Get(1001, kMessageTransport) == before + 1; }))
      << "turning it on sends one at once";
  for (int i = 1; i <= 3; ++i) {
    clock_.Advance(25 * kSecond + 1);
    a_.dev->TickTimers();
    EXPECT_TRUE(WaitFor([&] { return count_.Get(1001, kMessageTransport) >= before + 1 + i; }));
  }
}

}  // namespace
}  // namespace wireguard

namespace wireguard {
namespace {

// A TUN device whose kernel refuses every write with one errno.
class FailingTun : public test::MemTun {
 public:
  explicit FailingTun(int err) : err_(err) {}
  // Every write fails with err_ in system_category, so B never delivers a packet.
  std::expected<size_t, std::error_code> Write(std::span<const std::span<uint8_t>>,
                                               size_t) override {
    return std::unexpected(std::error_code(err_, std::system_category()));
  }

 private:
  int err_;
};

// Every failed TUN write reaches the owner's callback with its error, recognisable by value,
// and the log with the format an owner may still watch; the packets count as dropped.
TEST(DeviceTunWrite, FailuresReachCallbackByValueAndLog) {
  // Runs for EINVAL and for EIO. B logs through log and reports through the on_tun_write_error
  // callback, and both collect under mu.
  for (int err : {EINVAL, EIO}) {
    SCOPED_TRACE(err);
    FakeClock clock;
    MemNet net;
    std::mutex mu;
    std::vector<std::error_code> reported;
    std::vector<std::pair<std::string, std::vector<std::string>>> logged;
    Logger log;
    log.errorf = [&](std::string_view f, std::span<const std::string> args) {
      std::lock_guard l(mu);
      logged.emplace_back(std::string(f), std::vector<std::string>(args.begin(), args.end()));
    };
    auto ta = std::make_shared<MemTun>();
    auto tb = std::make_shared<FailingTun>(err);
    auto ba = std::make_shared<MemBind>(net, "192.0.2.1");
    auto bb = std::make_shared<MemBind>(net, "192.0.2.2");
    DeviceOptions oa{.clock = &clock, .timer_thread = false};
    DeviceOptions ob = oa;
    // Called from a device thread, hence the lock.
    ob.on_tun_write_error = [&](const std::error_code& ec) {
      std::lock_guard l(mu);
      reported.push_back(ec);
    };
    Device a(ta, ba, Logger{}, oa), b(tb, bb, log, ob);
    Key ka = GeneratePrivateKey(), kb = GeneratePrivateKey();
    ASSERT_FALSE(a.IpcSet("private_key=" + Hex(ka) + "\nlisten_port=1001\npublic_key=" +
                          Hex(PublicKeyOf(kb)) +
                          "\nallowed_ip=10.0.0.2/32\nendpoint=192.0.2.2:1002\n"));
    ASSERT_FALSE(b.IpcSet("private_key=" + Hex(kb) + "\nlisten_port=1002\npublic_key=" +
                          Hex(PublicKeyOf(ka)) + "\nallowed_ip=10.0.0.1/32\n"));
    ASSERT_FALSE(a.Up());
    ASSERT_FALSE(b.Up());
    auto count = [&] {
      std::lock_guard l(mu);
      return reported.size();
    };
    // One write per packet, each after the previous failed: one report each.
    for (size_t i = 1; i <= 3; ++i) {
      ta->Inject(Ipv4("10.0.0.1", "10.0.0.2", 20));
      // Waits until the i-th report arrives before injecting the next packet.
      ASSERT_TRUE(WaitFor([&] { return count() >= i; }));
    }
    // A short pause, so any extra report would show up before the counts are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard l(mu);
    ASSERT_EQ(reported.size(), 3u);
    for (auto& ec : reported) EXPECT_EQ(ec, std::error_code(err, std::system_category()));
    if (err == EINVAL) {
      // An errno in system_category compares equal to the matching std::errc condition, which is
      // how a caller can test for a known error by value.
      EXPECT_EQ(reported[0], std::errc::invalid_argument);
    }
    ASSERT_EQ(logged.size(), 3u);
    // The log gets the format string and the error's message as its only argument.
    EXPECT_EQ(logged[0].first, "Failed to write packets to TUN device: %v");
    ASSERT_EQ(logged[0].second.size(), 1u);
    EXPECT_EQ(logged[0].second[0], reported[0].message());
    EXPECT_EQ(b.Drops(DropReason::kTunWriteFailed), 3u);
  }
}

// Each verb takes the next argument: %v and %d insert it unchanged, %q wraps it in double quotes
// and %% gives a literal percent sign. A verb with no argument left becomes %!v(MISSING).
TEST(DeviceLog, FormatMessageVerbs) {
  std::vector<std::string> args = {"a", "7", "x"};
  EXPECT_EQ(FormatMessage("%v-%d %q 100%%", args), "a-7 \"x\" 100%");
  EXPECT_EQ(FormatMessage("%v %v", std::span(args).first(1)), "a %!v(MISSING)");
}

}  // namespace
}  // namespace wireguard
