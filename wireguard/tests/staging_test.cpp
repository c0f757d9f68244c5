// The peer's lazily made staging queue and the readers' uninitialised packet
// batches: same behaviour as the eager containers they replace.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include "../src/peer.h"
#include "mem_net.h"
#include "test_util.h"

namespace wireguard {
namespace {

// A three-byte packet filled with v, identified by its first byte in Firsts.
std::vector<uint8_t> Bytes(uint8_t v) { return std::vector<uint8_t>(3, v); }

std::vector<uint8_t> Firsts(StagedQueue& q) {
  std::vector<uint8_t> out;
  for (auto& v : q) out.push_back(v.at(0));
  return out;
}

// Each case starts from fresh queues, so "never used" and "pop on unmade" act on a queue that has
// never had a packet pushed; kSwapOut moves q's packets into out and leaves q empty and still
// usable.
TEST(StagedQueue, BehavesAsAQueueWhetherOrNotItWasEverMade) {
  enum Op { kPush, kPop, kClear, kSwapOut };
  struct Case {
    const char* name;
    std::vector<std::pair<Op, uint8_t>> ops;
    std::vector<uint8_t> want;  // the first byte of each staged packet, in order
    std::vector<uint8_t> want_swapped;
  } cases[] = {
      {"never used", {}, {}, {}},
      {"pop on unmade", {{kPop, 0}}, {}, {}},
      {"fifo", {{kPush, 1}, {kPush, 2}, {kPush, 3}, {kPop, 0}}, {2, 3}, {}},
      {"clear then reuse", {{kPush, 1}, {kClear, 0}, {kPush, 4}}, {4}, {}},
      {"swap hands everything over", {{kPush, 1}, {kPush, 2}, {kSwapOut, 0}}, {}, {1, 2}},
      {"staging again after a hand-over", {{kPush, 1}, {kSwapOut, 0}, {kPush, 5}}, {5}, {1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StagedQueue q, out;
    for (auto [op, v] : c.ops) {
      switch (op) {
        case kPush: q.push_back(Bytes(v)); break;
        case kPop: q.pop_front(); break;
        case kClear: q.clear(); break;
        case kSwapOut: out.swap(q); break;
      }
    }
    EXPECT_EQ(Firsts(q), c.want);
    EXPECT_EQ(q.size(), c.want.size());
    EXPECT_EQ(q.empty(), c.want.empty());
    EXPECT_EQ(Firsts(out), c.want_swapped);
  }
}

// Each span is filled with its own byte and then all kBufSize bytes are recounted, so any overlap
// between spans would change a count.
TEST(PacketBatch, BuffersAreWholeAndDisjoint) {
  PacketBatch b(3);
  auto spans = b.Spans();
  ASSERT_EQ(spans.size(), 3u);
  for (size_t i = 0; i < spans.size(); ++i) {
    ASSERT_EQ(spans[i].size(), kBufSize);
    std::fill(spans[i].begin(), spans[i].end(), uint8_t(0x10 + i));
  }
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].front(), 0x10 + i);
    EXPECT_EQ(spans[i].back(), 0x10 + i);
    EXPECT_EQ(std::count(spans[i].begin(), spans[i].end(), uint8_t(0x10 + i)), ptrdiff_t(kBufSize));
  }
}

// Monotonic time starts at 1000 s and moves only through Advance; Unix time is a fixed base plus
// the same value, so both move together. The atomic lets device threads read it while the test
// advances it.
class FakeClock : public Clock {
 public:
  int64_t MonoNs() override { return mono_.load(); }
  int64_t UnixNs() override { return 1'700'000'000LL * kSecond + mono_.load(); }
  void Advance(int64_t ns) { mono_ += ns; }

 private:
  std::atomic<int64_t> mono_{1000 * kSecond};
};

template <class F>
bool WaitFor(F pred) {
  // Polls every millisecond for up to 5000 tries, then evaluates once more so a condition met on
  // the last try still counts.
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

// A 20-byte IPv4 header with protocol 17, correct total length and a zero header checksum; every
// later byte is fill, so the length and fill values tell packets apart.
test::Packet Udp4(size_t payload, uint8_t fill) {
  test::Packet p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = uint8_t((20 + payload) >> 8);
  p[3] = uint8_t(20 + payload);
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  inet_pton(AF_INET, "10.0.0.1", &p[12]);
  inet_pton(AF_INET, "10.0.0.2", &p[16]);
  return p;
}

struct Side {
  // The device runs without a timer thread, so the test drives timers itself through TickTimers
  // under the shared fake clock.
  Side(test::MemNet& net, const char* ip, FakeClock& clock, size_t max_staged)
      : tun(std::make_shared<test::MemTun>()), bind(std::make_shared<test::MemBind>(net, ip)) {
    DeviceOptions opts;
    opts.clock = &clock;
    opts.timer_thread = false;
    opts.max_staged_packets = max_staged;
    dev = std::make_unique<Device>(tun, bind, Logger{}, opts);
    priv = GeneratePrivateKey();
    pub = PublicKeyOf(priv);
  }
  std::shared_ptr<test::MemTun> tun;
  std::shared_ptr<test::MemBind> bind;
  std::unique_ptr<Device> dev;
  Key priv, pub;
};

// While the handshake cannot complete (the network drops everything A sends),
// A keeps only the newest max_staged_packets; once a retransmitted handshake
// gets through, exactly those arrive at B, in the order they were sent.
TEST(Staging, BoundedWhileTheHandshakeIsLostThenDeliveredInOrder) {
  // Ten packets against a limit of four: six count as staged-overflow drops, and B must receive
  // exactly packets 6 to 9.
  constexpr size_t kMax = 4, kSent = 10;
  FakeClock clock;
  test::MemNet net;
  Side a(net, "192.0.2.1", clock, kMax), b(net, "192.0.2.2", clock, 256);
  std::atomic<bool> cut{true};
  std::atomic<int> lost_initiations{0};
  net.SetTap([&](test::Datagram& d) {
    // While cut, every datagram from port 1001 (A's listen port) is dropped, and initiations are
    // counted by the little-endian message type in the first four bytes; returning true lets a
    // datagram through.
    if (!cut || test::PortOf(d.from) != 1001) return true;
    if (LoadLe32(d.data.data()) == kMessageInitiation) ++lost_initiations;
    return false;
  });
  // IpcSet returns a falsy value on success. B has no endpoint for A and learns it from the
  // initiation that gets through.
  ASSERT_FALSE(a.dev->IpcSet("private_key=" + test::ToHex(a.priv) + "\nlisten_port=1001\npublic_key=" +
                             test::ToHex(b.pub) + "\nallowed_ip=10.0.0.2/32\nendpoint=192.0.2.2:1002\n"));
  ASSERT_FALSE(b.dev->IpcSet("private_key=" + test::ToHex(b.priv) + "\nlisten_port=1002\npublic_key=" +
                             test::ToHex(a.pub) + "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());

  std::vector<test::Packet> sent;
  for (size_t i = 0; i < kSent; ++i) {
    sent.push_back(Udp4(40 + i, uint8_t(i)));
    a.tun->Inject(sent.back());
  }
  ASSERT_TRUE(WaitFor([&] { return a.dev->Drops(DropReason::kTxStagedOverflow) == kSent - kMax; }));
  ASSERT_TRUE(WaitFor([&] { return lost_initiations > 0; }));

  // The timer thread's part: tick until a retransmitted initiation gets
  // through (the first tick may come before the lost one armed its timer).
  cut = false;
  for (int i = 0; i < 5 && b.tun->DeliveredCount() < kMax; ++i) {
    // Each step passes the rekey timeout plus the largest jitter, so a retransmission armed by an
    // earlier initiation is due at the tick.
    clock.Advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
    a.dev->TickTimers();
    WaitFor([&] { return b.tun->DeliveredCount() >= kMax; });
  }
  ASSERT_EQ(b.tun->DeliveredCount(), kMax);
  std::vector<test::Packet> want(sent.end() - kMax, sent.end());
  EXPECT_EQ(b.tun->Delivered(), want);
  EXPECT_EQ(a.dev->Drops(DropReason::kTxStagedOverflow), kSent - kMax);
  a.dev->Close();
  b.dev->Close();
}

}  // namespace
}  // namespace wireguard
