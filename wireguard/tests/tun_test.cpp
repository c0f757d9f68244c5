// The TUN device's read paths against the kernel's own TUN driver, in a network namespace
// created and removed by each test: batched reads through io_uring and one read per packet
// deliver the same packets in the order the kernel queued them, super-packets cut into
// segments with valid checksums, and Close() wakes a blocked reader. Needs root.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../src/tun_uring.h"
#include "wireguard/errors.h"
#include "wireguard/fd.h"
#include "wireguard/tun.h"
#include "wireguard/tun_offload.h"

using namespace wireguard;

namespace {

int Sh(const std::string& cmd) {
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool KernelAllowsRings() {
  std::ifstream f("/proc/sys/kernel/io_uring_disabled");
  int v = 0;
  return !(f >> v) || v == 0;
}

// --- The ring alone, on a datagram socket pair: no namespace needed. ---

TEST(TunRing, ReadsRunInOrderAndEmptyReadsCompleteAtOnce) {
  auto ring = TunRing::Create(128);
  if (!ring) GTEST_SKIP() << "no io_uring here: " << ring.error().message();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  // The ring descriptor must not leak into children.
  EXPECT_TRUE(::fcntl((*ring)->RingFd(), F_GETFD) & FD_CLOEXEC);
  for (int round = 0; round < 3; ++round) {
    size_t queued = size_t(37 + round * 40);  // fewer, then as many, as reads submitted
    for (uint32_t i = 0; i < queued; ++i) {
      uint32_t v = uint32_t(round * 1000) + i;
      ASSERT_EQ(::send(b.get(), &v, sizeof v, 0), ssize_t(sizeof v));
    }
    std::vector<std::array<uint32_t, 4>> dst(100);
    std::vector<TunRing::Req> reqs;
    for (auto& d : dst) reqs.push_back({reinterpret_cast<uint8_t*>(d.data()), sizeof d});
    std::vector<int> res(reqs.size(), 12345);
    ASSERT_FALSE((*ring)->Read(a.get(), reqs, res));
    size_t got = std::min<size_t>(queued, reqs.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
      if (i < got) {
        ASSERT_EQ(res[i], 4) << "read " << i;
        EXPECT_EQ(dst[i][0], uint32_t(round * 1000) + i) << "out of order at " << i;
      } else {
        EXPECT_EQ(res[i], -EAGAIN) << "read " << i;
      }
    }
    char drain[16];
    while (::recv(a.get(), drain, sizeof drain, 0) > 0) {
    }
  }
}

// Once enabled by the first read, the ring takes no registration of anything else
// (buffers, files, a probe): it stays a ring of reads.
TEST(TunRing, IsRestrictedOnceEnabled) {
  auto ring = TunRing::Create(4);
  if (!ring) GTEST_SKIP() << "no io_uring here: " << ring.error().message();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  uint8_t buf[8];
  TunRing::Req req{buf, sizeof buf};
  int res = 0;
  ASSERT_FALSE((*ring)->Read(a.get(), std::span(&req, 1), std::span(&res, 1)));
  EXPECT_EQ(res, -EAGAIN);
  io_uring_probe probe{};
  EXPECT_EQ(::syscall(__NR_io_uring_register, (*ring)->RingFd(), IORING_REGISTER_PROBE, &probe, 0), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST(TunRing, RefusedSetupIsReported) {
  TunRing::SetSetupForTest([](unsigned, io_uring_params*) {
    errno = EPERM;  // what kernel.io_uring_disabled or a seccomp filter returns
    return -1;
  });
  auto ring = TunRing::Create(8);
  TunRing::SetSetupForTest(nullptr);
  ASSERT_FALSE(ring);
  EXPECT_EQ(ring.error(), std::errc::operation_not_permitted);
}

// --- The TUN device in a namespace of its own. ---

constexpr uint16_t kPort = 4790;
constexpr size_t kSlot = 65535 + 2 * 16 + 64;  // what the device's packet batches hold
constexpr size_t kOffset = 16;

class TunNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    static int seq = 0;
    tag_ = std::to_string(getpid() % 100000) + "x" + std::to_string(seq++);
    ns_ = "twt" + tag_;
    ifname_ = "tut" + tag_;
    ASSERT_EQ(Sh("ip netns add " + ns_), 0);
    created_ = true;
  }
  void TearDown() override {
    if (tun_) tun_->Close();
    tun_.reset();
    if (created_) Sh("ip netns del " + ns_);
  }

  // Runs f on this thread inside the namespace: interfaces and sockets made there stay
  // there.
  void InNs(const std::function<void()>& f) { InNs(ns_, f); }
  static void InNs(const std::string& ns, const std::function<void()>& f) {
    UniqueFd self(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    UniqueFd target(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(self && target);
    ASSERT_EQ(::setns(target.get(), CLONE_NEWNET), 0);
    f();
    ASSERT_EQ(::setns(self.get(), CLONE_NEWNET), 0);
  }

  void MakeTun(const TunOptions& o) {
    InNs([&] {
      auto t = CreateTun(ifname_, o);
      ASSERT_TRUE(t) << t.error().message();
      tun_ = std::move(*t);
      sock_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    });
    ASSERT_TRUE(tun_ && sock_);
    // A queue deep enough for every packet the tests send before reading.
    ASSERT_EQ(Sh("ip -n " + ns_ + " link set " + ifname_ + " txqueuelen 8000 up"), 0);
    ASSERT_EQ(Sh("ip -n " + ns_ + " addr add 10.77.0.1/24 dev " + ifname_), 0);
    int big = 8 << 20;
    ::setsockopt(sock_.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  }

  // Sends count datagrams (segments of gso-size bytes in one send when gso > 0), each
  // payload starting with the next sequence number.
  void Send(uint32_t& seq, size_t count, size_t size, size_t gso) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
    if (gso) {
      int s = int(gso);
      ASSERT_EQ(::setsockopt(sock_.get(), SOL_UDP, UDP_SEGMENT, &s, sizeof s), 0);
    }
    std::vector<uint8_t> buf((gso ? count : 1) * size);
    for (size_t sent = 0; sent < count;) {
      size_t in_one = gso ? count : 1;
      for (size_t i = 0; i < in_one; ++i) {
        uint32_t v = htonl(seq++);
        std::memset(buf.data() + i * size, int(v & 0xff), size);
        std::memcpy(buf.data() + i * size, &v, 4);
      }
      ASSERT_EQ(::sendto(sock_.get(), buf.data(), in_one * size, 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof to),
                ssize_t(in_one * size))
          << strerror(errno);
      sent += in_one;
    }
    if (gso) {
      int zero = 0;
      ::setsockopt(sock_.get(), SOL_UDP, UDP_SEGMENT, &zero, sizeof zero);
    }
  }

  // Reads until `expected` test datagrams came, checking each is whole, in sequence and
  // carries a valid checksum. A watchdog closes the device if they never all come.
  void ExpectInOrder(uint32_t expected, size_t slots, size_t slot_size, uint32_t first = 0) {
    std::vector<uint8_t> mem(slots * slot_size);
    std::vector<std::span<uint8_t>> bufs;
    for (size_t i = 0; i < slots; ++i) bufs.emplace_back(mem.data() + i * slot_size, slot_size);
    std::vector<size_t> sizes(slots);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!done) tun_->Close();
    });
    struct Join {
      std::atomic<bool>& done;
      std::thread& t;
      ~Join() {
        done = true;
        t.join();
      }
    } join{done, watchdog};
    uint32_t next = first;
    expected += first;
    while (next < expected) {
      auto r = tun_->Read(bufs, sizes, kOffset);
      if (!r) {
        ADD_FAILURE() << "read failed after " << next << " of " << expected << ": "
                      << r.error().message();
        break;
      }
      ASSERT_GE(*r, 1u);
      for (size_t i = 0; i < *r; ++i) {
        const uint8_t* p = bufs[i].data() + kOffset;
        size_t len = sizes[i];
        if (len < 28 || (p[0] >> 4) != 4 || p[9] != IPPROTO_UDP) continue;  // e.g. IPv6 chatter
        size_t ihl = size_t(p[0] & 15) * 4;
        const uint8_t* udp = p + ihl;
        if (((udp[2] << 8) | udp[3]) != kPort) continue;
        ASSERT_EQ(size_t((p[2] << 8) | p[3]), len) << "IP length of datagram " << next;
        ASSERT_EQ(size_t((udp[4] << 8) | udp[5]), len - ihl) << "UDP length of datagram " << next;
        EXPECT_EQ(ChecksumFold(ChecksumAdd(p, ihl, 0)), 0xffff) << "IP checksum of " << next;
        uint64_t acc = PseudoHeaderSum(p, 4, IPPROTO_UDP, len - ihl);
        EXPECT_EQ(ChecksumFold(ChecksumAdd(udp, len - ihl, acc)), 0xffff)
            << "UDP checksum of datagram " << next;
        uint32_t v;
        std::memcpy(&v, udp + 8, 4);
        ASSERT_EQ(ntohl(v), next) << "datagram missing or out of order";
        ++next;
      }
    }
  }

  std::string tag_, ns_, ifname_;
  bool created_ = false;
  std::unique_ptr<Tun> tun_;
  UniqueFd sock_;
};

struct PathCase {
  const char* name;
  bool vnet;
  bool batched;
  bool refuse_ring;  // stands in for a kernel that refuses io_uring (sysctl or seccomp)
  size_t slots;
  size_t slot_size;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

const PathCase kPaths[] = {
    {"plain_batched", false, true, false, 128, kSlot},
    {"plain_one_by_one", false, false, false, 128, kSlot},
    {"plain_ring_refused", false, true, true, 128, kSlot},
    {"vnet_batched", true, true, false, 128, kSlot},
    {"vnet_one_by_one", true, false, false, 128, kSlot},
    {"vnet_ring_refused", true, true, true, 128, kSlot},
    // Few slots: super-packets leave segments pending across reads.
    {"vnet_batched_few_slots", true, true, false, 7, kSlot},
    // Slots too small for a super-packet: reads go through the staging buffer.
    {"vnet_batched_small_slots", true, true, false, 128, 2048},
    {"plain_batched_few_slots", false, true, false, 5, 2048},
};

class TunPaths : public TunNetns, public ::testing::WithParamInterface<PathCase> {
 protected:
  void MakeFor(const PathCase& c) {
    if (c.refuse_ring)
      TunRing::SetSetupForTest([](unsigned, io_uring_params*) {
        errno = EPERM;
        return -1;
      });
    TunOptions o;
    o.vnet_hdr = c.vnet;
    o.uso = c.vnet;
    o.batched_reads = c.batched;
    MakeTun(o);
    TunRing::SetSetupForTest(nullptr);
    if (!tun_) return;
    if (c.batched && !c.refuse_ring && KernelAllowsRings()) {
      EXPECT_TRUE(tun_->BatchedReads()) << "the ring was refused on a kernel that allows it";
    }
    if (!c.batched || c.refuse_ring) {
      EXPECT_FALSE(tun_->BatchedReads());
    }
  }
};

// A burst of numbered datagrams queued before the first read: every one arrives once,
// whole and in order, whichever path reads them.
TEST_P(TunPaths, BurstArrivesWholeAndInOrder) {
  const PathCase& c = GetParam();
  MakeFor(c);
  if (HasFatalFailure()) return;
  uint32_t seq = 0;
  for (size_t sz : {1300, 4, 101, 1372}) Send(seq, 500, sz, 0);
  ExpectInOrder(seq, c.slots, c.slot_size);
}

// Super-packets (UDP segmentation, cut by us with the virtio-net header and by the kernel
// without it) interleaved with single datagrams, all queued at once: a batch meets
// super-packets amid single packets, and segments that do not fit the slots carry over.
TEST_P(TunPaths, SuperPacketsAmidSinglesStayInOrder) {
  const PathCase& c = GetParam();
  MakeFor(c);
  if (HasFatalFailure()) return;
  uint32_t seq = 0;
  for (int round = 0; round < 40; ++round) {
    Send(seq, 3, 900, 0);
    Send(seq, 20 + size_t(round % 7), 1200, 1200);
    Send(seq, 1, 333, 0);
    Send(seq, 9, 1000, 1000);
  }
  ExpectInOrder(seq, c.slots, c.slot_size);
}

// Traffic that turns from single datagrams to super-packets and back, read to the end each
// time: the device changes how it reads with the traffic and loses nothing on the way.
TEST_P(TunPaths, ReadingFollowsTheTrafficBackAndForth) {
  const PathCase& c = GetParam();
  MakeFor(c);
  if (HasFatalFailure()) return;
  uint32_t seq = 0;
  for (int round = 0; round < 6; ++round) {
    uint32_t from = seq;
    if (round % 2 == 0) {
      Send(seq, 300, 700, 0);
    } else {
      for (int i = 0; i < 10; ++i) {
        Send(seq, 30, 1100, 1100);
        Send(seq, 2, 64, 0);
      }
    }
    ExpectInOrder(seq - from, c.slots, c.slot_size, from);
    if (HasFatalFailure()) return;
  }
}

// Close() wakes a reader blocked on an idle device, whichever path it waits in.
TEST_P(TunPaths, CloseWakesABlockedReader) {
  const PathCase& c = GetParam();
  MakeFor(c);
  if (HasFatalFailure()) return;
  std::vector<uint8_t> mem(c.slots * c.slot_size);
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < c.slots; ++i) bufs.emplace_back(mem.data() + i * c.slot_size, c.slot_size);
  std::vector<size_t> sizes(c.slots);
  // Drain what the interface said when it came up, then block.
  auto reader = std::async(std::launch::async, [&] {
    for (;;) {
      auto r = tun_->Read(bufs, sizes, kOffset);
      if (!r) return r.error();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  tun_->Close();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "reader still blocked after Close()";
  EXPECT_TRUE(IsClosed(reader.get()));
}

INSTANTIATE_TEST_SUITE_P(Paths, TunPaths, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// Two devices joined back to back by a forwarder that reads one and writes the other: a
// TCP stream from one namespace to the other crosses our read path as super-packets (the
// kernel's segmentation offload) and our write path as coalesced ones. The forwarder
// stands in for the tunnel; every packet it reads must carry valid checksums, and the
// stream must arrive intact.
class TunWire : public TunPaths {
 protected:
  void SetUp() override {
    TunPaths::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ns2_ = "twu" + tag_;
    if2_ = "tuu" + tag_;
    ASSERT_EQ(Sh("ip netns add " + ns2_), 0);
    created2_ = true;
  }
  void TearDown() override {
    if (tun2_) tun2_->Close();
    TunPaths::TearDown();
    tun2_.reset();
    if (created2_) Sh("ip netns del " + ns2_);
  }

  // Forwards until either device is closed; counts packets read with a bad checksum.
  void Forward(Tun& from, Tun& to, size_t slots, std::atomic<size_t>& bad,
               std::atomic<size_t>& tcp) {
    std::vector<uint8_t> mem(slots * kSlot);
    std::vector<std::span<uint8_t>> bufs, out;
    for (size_t i = 0; i < slots; ++i) bufs.emplace_back(mem.data() + i * kSlot, kSlot);
    std::vector<size_t> sizes(slots);
    for (;;) {
      auto r = from.Read(bufs, sizes, kOffset);
      if (!r) return;
      out.clear();
      for (size_t i = 0; i < *r; ++i) {
        const uint8_t* p = bufs[i].data() + kOffset;
        size_t len = sizes[i];
        if (len >= 40 && (p[0] >> 4) == 4 && p[9] == IPPROTO_TCP) {
          ++tcp;
          uint64_t acc = PseudoHeaderSum(p, 4, IPPROTO_TCP, len - 20);
          if (ChecksumFold(ChecksumAdd(p, 20, 0)) != 0xffff ||
              ChecksumFold(ChecksumAdd(p + 20, len - 20, acc)) != 0xffff)
            ++bad;
        }
        out.push_back(bufs[i].first(kOffset + len));
      }
      (void)to.Write(out, kOffset);
    }
  }

  std::string ns2_, if2_;
  bool created2_ = false;
  std::unique_ptr<Tun> tun2_;
};

TEST_P(TunWire, TcpStreamCrossesIntact) {
  const PathCase& c = GetParam();
  MakeFor(c);
  if (HasFatalFailure()) return;
  TunOptions o;
  o.vnet_hdr = c.vnet;
  o.uso = c.vnet;
  o.batched_reads = c.batched;
  InNs(ns2_, [&] {
    auto t = CreateTun(if2_, o);
    ASSERT_TRUE(t) << t.error().message();
    tun2_ = std::move(*t);
  });
  ASSERT_TRUE(tun2_);
  ASSERT_EQ(Sh("ip -n " + ns2_ + " link set " + if2_ + " txqueuelen 8000 up"), 0);
  ASSERT_EQ(Sh("ip -n " + ns2_ + " addr add 10.77.0.2/24 dev " + if2_), 0);
  ASSERT_EQ(Sh("ip -n " + ns2_ + " link set lo up"), 0);

  UniqueFd listener, client;
  InNs(ns2_, [&] {
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
  });
  InNs([&] { client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); });
  ASSERT_TRUE(listener && client);

  std::atomic<size_t> bad{0}, tcp{0}, bad2{0}, tcp2{0};
  std::thread ab([&] { Forward(*tun_, *tun2_, c.slots, bad, tcp); });
  std::thread ba([&] { Forward(*tun2_, *tun_, c.slots, bad2, tcp2); });
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::shutdown(listener.get(), SHUT_RDWR);
    ::shutdown(client.get(), SHUT_RDWR);
    tun_->Close();
    tun2_->Close();
  });

  constexpr size_t kBytes = 16 << 20;
  auto pattern = [](size_t i) { return uint8_t(i * 131 + (i >> 12)); };
  auto server = std::async(std::launch::async, [&] {
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return size_t(0);
    std::vector<uint8_t> buf(1 << 16);
    size_t got = 0;
    for (;;) {
      ssize_t r = ::recv(conn.get(), buf.data(), buf.size(), 0);
      if (r <= 0) break;
      for (ssize_t i = 0; i < r; ++i)
        if (buf[size_t(i)] != pattern(got + size_t(i))) return got + size_t(i);  // corrupted here
      got += size_t(r);
    }
    return got;
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
  bool connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  EXPECT_TRUE(connected) << strerror(errno);
  if (connected) {
    std::vector<uint8_t> chunk(1 << 18);
    for (size_t sent = 0; sent < kBytes;) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(sent + i);
      ssize_t w = ::send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (w <= 0) break;
      // A short send leaves the rest of the chunk for the next round's regenerated copy.
      sent += size_t(w);
    }
    ::shutdown(client.get(), SHUT_WR);
  }
  EXPECT_EQ(server.get(), kBytes) << "stream cut short or corrupted at that byte";
  done = true;
  watchdog.join();
  ab.join();
  ba.join();
  EXPECT_GT(tcp.load(), 0u);
  EXPECT_EQ(bad.load(), 0u) << "segments with bad checksums, of " << tcp.load();
  EXPECT_EQ(bad2.load(), 0u) << "acknowledgements with bad checksums, of " << tcp2.load();
}

// The forwarder writes whole super-packets, so only paths with full-size slots apply.
std::vector<PathCase> FullSlotPaths() {
  std::vector<PathCase> v;
  for (const auto& c : kPaths)
    if (c.slot_size >= kSlot) v.push_back(c);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Paths, TunWire, ::testing::ValuesIn(FullSlotPaths()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
