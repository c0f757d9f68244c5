#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include "common/fd.h"
#include "wg/binds.h"
#include "wg/probe.h"
#include "wireguard/errors.h"

using namespace wg;
using wireguard::EndpointPtr;

namespace {

using Batch = std::vector<std::pair<std::vector<uint8_t>, std::string>>;  // datagram, sender

// An inner bind that serves scripted batches and records what is sent.
class ScriptedBind : public wireguard::Bind {
 public:
  std::deque<Batch> batches;
  std::vector<std::pair<std::vector<std::vector<uint8_t>>, std::string>> sent;
  std::vector<std::error_code> sendResults;  // consumed in order; empty = success

  std::expected<wireguard::BindOpenResult, std::error_code> Open(uint16_t) override {
    wireguard::BindOpenResult r;
    r.port = 51820;
    r.receivers.push_back([this](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<EndpointPtr> eps) -> std::expected<size_t, std::error_code> {
      if (batches.empty()) return std::unexpected(make_error_code(wireguard::Errc::kClosed));
      Batch b = std::move(batches.front());
      batches.pop_front();
      for (size_t i = 0; i < b.size(); ++i) {
        std::copy(b[i].first.begin(), b[i].first.end(), bufs[i].begin());
        sizes[i] = b[i].first.size();
        eps[i] = *ParseEndpoint(b[i].second);
      }
      return b.size();
    });
    return r;
  }
  std::error_code Close() override { return {}; }
  std::error_code SetMark(uint32_t) override { return {}; }
  std::error_code Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override {
    std::vector<std::vector<uint8_t>> copy;
    for (auto b : bufs) copy.emplace_back(b.begin(), b.end());
    sent.emplace_back(std::move(copy), ep->DstToString());
    if (sendResults.empty()) return {};
    auto e = sendResults.front();
    sendResults.erase(sendResults.begin());
    return e;
  }
  std::expected<EndpointPtr, std::error_code> ParseEndpoint(std::string_view s) override {
    auto ss = wireguard::ParseSockaddr(s);
    if (!ss) return std::unexpected(ss.error());
    return std::make_shared<wireguard::UdpEndpoint>(*ss);
  }
  size_t BatchSize() override { return 8; }
};

std::vector<uint8_t> wgMsg(uint8_t type, size_t len) {
  std::vector<uint8_t> d(len, 0xAB);
  d[0] = type;
  d[1] = d[2] = d[3] = 0;
  return d;
}

std::vector<uint8_t> stunMsg() {
  std::vector<uint8_t> d = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  d.resize(20, 7);
  return d;
}

struct Fixture {
  std::shared_ptr<ScriptedBind> inner = std::make_shared<ScriptedBind>();
  std::shared_ptr<STUNQueue> stun = std::make_shared<STUNQueue>(64);
  int wgCount = 0;
  uint64_t outPackets = 0, outBytes = 0;
  int sendErrs = 0;
  std::shared_ptr<demuxBind> demux = std::make_shared<demuxBind>(
      inner, stun,
      DemuxCallbacks{[this] { ++wgCount; },
                     [this](uint64_t p, uint64_t b) {
                       outPackets += p;
                       outBytes += b;
                     },
                     [this](const std::error_code&) { ++sendErrs; }});
  // Storage the device would own.
  std::vector<std::vector<uint8_t>> storage = std::vector<std::vector<uint8_t>>(8, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes = std::vector<size_t>(8);
  std::vector<EndpointPtr> eps = std::vector<EndpointPtr>(8);
  Fixture() {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  std::expected<size_t, std::error_code> receive() {
    auto r = demux->Open(0);
    return r->receivers[0](bufs, sizes, eps);
  }
};

}  // namespace

TEST(Demux, SortsABatchAndCompactsWireGuardSlots) {
  Fixture f;
  auto third = wgMsg(4, 100);
  f.inner->batches.push_back({{wgMsg(1, 148), "10.0.0.1:1000"}, {stunMsg(), "192.0.2.9:3478"}, {third, "10.0.0.3:3000"}});
  auto n = f.receive();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(f.sizes[0], 148u);
  EXPECT_EQ(f.sizes[1], 100u);
  EXPECT_EQ(std::vector<uint8_t>(f.bufs[1].begin(), f.bufs[1].begin() + 100), third);
  EXPECT_EQ(f.eps[1]->DstToString(), "10.0.0.3:3000");
  EXPECT_EQ(f.wgCount, 2);
  auto queued = f.stun->tryPop();
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, stunMsg());
}

TEST(Demux, AnswersProbeRequestsAndDropsJunkThenReadsAgain) {
  Fixture f;
  ProbeToken tok = {9, 8, 7, 6, 5, 4, 3, 2};
  auto ping = buildProbeMessage(kProbeRequest, tok);
  auto pong = buildProbeMessage(kProbeReply, tok);
  std::vector<uint8_t> shortMagic(ping.begin(), ping.begin() + 16);
  f.inner->batches.push_back({{{ping.begin(), ping.end()}, "1.2.3.4:5555"},
                              {{pong.begin(), pong.end()}, "1.2.3.4:5555"},
                              {shortMagic, "1.2.3.4:5555"},
                              {{1, 0, 0, 1, 5}, "1.2.3.4:5555"},
                              {{}, "1.2.3.4:5555"}});
  f.inner->batches.push_back({{wgMsg(2, 92), "[fd00::1]:51820"}});
  auto n = f.receive();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);  // the whole first batch was consumed; the second was read in the same call
  EXPECT_EQ(f.sizes[0], 92u);
  EXPECT_EQ(f.eps[0]->DstToString(), "[fd00::1]:51820");
  ASSERT_EQ(f.inner->sent.size(), 1u);  // only the request is answered
  EXPECT_EQ(f.inner->sent[0].second, "1.2.3.4:5555");
  EXPECT_EQ(f.inner->sent[0].first[0], std::vector<uint8_t>(pong.begin(), pong.end()));
  EXPECT_EQ(f.outPackets, 1u);  // the reply goes through the counting send path
}

TEST(Demux, ClosedInnerEndsTheReceiveAndFullSTUNQueueDrops) {
  Fixture f;
  f.stun = std::make_shared<STUNQueue>(1);
  f.demux = std::make_shared<demuxBind>(f.inner, f.stun, DemuxCallbacks{});
  f.inner->batches.push_back({{stunMsg(), "192.0.2.9:3478"}, {stunMsg(), "192.0.2.9:3478"}});
  auto r = f.receive();  // both consumed, then the scripted bind reports closed
  ASSERT_FALSE(r);
  EXPECT_TRUE(wireguard::IsClosed(r.error()));
  EXPECT_EQ(f.stun->size(), 1u);
}

TEST(Demux, SendCountsAndRetriesOneByOneOnMessageTooLong) {
  auto ep = std::make_shared<wireguard::UdpEndpoint>(*wireguard::ParseSockaddr("10.0.0.1:51820"));
  std::vector<uint8_t> a(100), b(50), empty;
  std::vector<std::span<const uint8_t>> batch = {a, empty, b};

  Fixture ok;
  EXPECT_FALSE(ok.demux->Send(batch, ep));
  EXPECT_EQ(ok.outPackets, 3u);
  EXPECT_EQ(ok.outBytes, 150u);

  Fixture tooLong;
  tooLong.inner->sendResults = {std::error_code(EMSGSIZE, std::system_category())};
  EXPECT_FALSE(tooLong.demux->Send(batch, ep));
  EXPECT_EQ(tooLong.inner->sent.size(), 3u);  // the batch, then the two non-empty datagrams alone
  EXPECT_EQ(tooLong.outPackets, 2u);
  EXPECT_EQ(tooLong.outBytes, 150u);
  EXPECT_EQ(tooLong.sendErrs, 1);

  Fixture singleFails;
  singleFails.inner->sendResults = {std::error_code(EMSGSIZE, std::system_category()), {},
                                    std::error_code(EHOSTUNREACH, std::system_category())};
  auto err = singleFails.demux->Send(batch, ep);
  EXPECT_EQ(err, std::error_code(EMSGSIZE, std::system_category()));  // the batch's error
  EXPECT_EQ(singleFails.sendErrs, 2);
  EXPECT_EQ(singleFails.outPackets, 0u);

  Fixture other;
  other.inner->sendResults = {std::error_code(ENETUNREACH, std::system_category())};
  EXPECT_EQ(other.demux->Send(batch, ep), std::error_code(ENETUNREACH, std::system_category()));
  EXPECT_EQ(other.inner->sent.size(), 1u);

  // Recognised by number, not by wording: an error of another kind whose
  // text happens to read "Message too long" is not retried.
  struct LookAlike : std::error_category {
    const char* name() const noexcept override { return "look-alike"; }
    std::string message(int) const override { return "Message too long"; }
  };
  static const LookAlike lookAlike;
  Fixture wording;
  wording.inner->sendResults = {std::error_code(1, lookAlike)};
  EXPECT_EQ(wording.demux->Send(batch, ep), std::error_code(1, lookAlike));
  EXPECT_EQ(wording.inner->sent.size(), 1u);
}

TEST(BasicBind, LoopbackRoundTripCloseAndErrors) {
  basicBind b;
  auto open = b.Open(0);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_GE(open->receivers.size(), 1u);
  EXPECT_NE(open->port, 0);
  auto again = b.Open(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "bind is already open");

  auto ep = b.ParseEndpoint("127.0.0.1:" + std::to_string(open->port));
  ASSERT_TRUE(ep);
  std::vector<uint8_t> msg = {1, 0, 0, 0, 42};
  std::span<const uint8_t> one(msg);
  EXPECT_FALSE(b.Send(std::span<const std::span<const uint8_t>>(&one, 1), *ep));
  std::vector<uint8_t> storage(1500);
  std::vector<std::span<uint8_t>> bufs = {storage};
  std::vector<size_t> sizes(1);
  std::vector<EndpointPtr> eps(1);
  auto n = open->receivers[0](bufs, sizes, eps);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(sizes[0], 5u);
  EXPECT_EQ(eps[0]->DstToString(), "127.0.0.1:" + std::to_string(open->port));

  EXPECT_EQ(b.Send(std::span<const std::span<const uint8_t>>(&one, 1), nullptr).message(), "nil endpoint");
  EXPECT_FALSE(b.ParseEndpoint("not an endpoint"));

  // Close wakes a blocked receiver with the closed-connection error.
  std::expected<size_t, std::error_code> blocked;
  std::thread t([&] { blocked = open->receivers[0](bufs, sizes, eps); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(b.Close());
  t.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(wireguard::IsClosed(blocked.error()));
  EXPECT_EQ(b.Send(std::span<const std::span<const uint8_t>>(&one, 1), *ep).message(), "address family not supported");
  // Reopen on the same port works after close.
  auto reopened = b.Open(open->port);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(reopened->port, open->port);
}

// One oversized datagram must not hide the others' fate: every datagram is
// tried, every failure is reported, and the code handed to the device says
// "message too long" so the demultiplexer can retry.
TEST(BasicBind, SendTriesEveryDatagramAndJoinsEveryFailure) {
  basicBind b;
  auto open = b.Open(0);
  ASSERT_TRUE(open) << open.error().message();
  auto ep = *b.ParseEndpoint("127.0.0.1:" + std::to_string(open->port));
  std::vector<uint8_t> big(70000, 1), small = {1, 0, 0, 0, 7}, big2(66000, 2);
  std::vector<std::span<const uint8_t>> batch = {big, small, big2};

  auto st = b.sendBatch(batch, ep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "message too long\nmessage too long");
  ASSERT_EQ(st.error().joined().size(), 2u);
  for (const auto& e : st.error().joined()) EXPECT_EQ(e.sysErrno(), EMSGSIZE);
  EXPECT_EQ(b.Send(batch, ep), std::errc::message_size);

  // The datagram between the failures went out, both times.
  std::vector<uint8_t> storage(1500);
  std::vector<std::span<uint8_t>> bufs = {storage};
  std::vector<size_t> sizes(1);
  std::vector<EndpointPtr> eps(1);
  for (int i = 0; i < 2; ++i) {
    auto n = open->receivers[0](bufs, sizes, eps);
    ASSERT_TRUE(n);
    EXPECT_EQ(sizes[0], small.size());
  }
  EXPECT_TRUE(b.sendBatch(std::span<const std::span<const uint8_t>>(&batch[1], 1), ep));
  EXPECT_EQ(b.sendBatch(batch, nullptr).error().message(), "nil endpoint");
  b.Close();
}

// Every descriptor the bind opens is close-on-exec, also the ones that stand
// in for closed sockets until the last receiver lets go.
TEST(BasicBind, DescriptorsAreCloseOnExec) {
  auto openFds = [] {
    std::map<int, bool> fds;  // descriptor -> close-on-exec
    for (int fd = 0; fd < 1024; ++fd) {
      int f = fcntl(fd, F_GETFD);
      if (f >= 0) fds[fd] = f & FD_CLOEXEC;
    }
    return fds;
  };
  auto before = openFds();
  basicBind b;
  auto open = b.Open(0);
  ASSERT_TRUE(open);
  auto keep = open->receivers;  // receivers keep the numbers alive past Close
  for (int round = 0; round < 2; ++round) {
    size_t added = 0;
    for (auto [fd, cloexec] : openFds()) {
      if (before.count(fd)) continue;
      ++added;
      EXPECT_TRUE(cloexec) << "descriptor " << fd << (round ? " after Close" : "");
    }
    EXPECT_GE(added, 2u);  // at least one socket and the wake-up eventfd
    b.Close();
  }
}

namespace wg {
namespace {

// The receive slot's endpoint object is reused only while nobody else holds it: a peer
// that kept the endpoint of an earlier datagram must not see it rewritten by the next
// datagram from somewhere else. And a burst sent while nobody reads (the receiver busy
// decrypting) is still there to read: the socket buffer holds far more than the default.
TEST(BasicBind, HeldEndpointsStayAndBurstsAreKept) {
  basicBind b;
  auto open = b.Open(0);
  ASSERT_TRUE(open) << open.error().message();
  auto to = *b.ParseEndpoint("127.0.0.1:" + std::to_string(open->port));
  int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(open->port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<uint8_t> storage(1500);
  std::vector<std::span<uint8_t>> bufs = {storage};
  std::vector<size_t> sizes(1);
  std::vector<wireguard::EndpointPtr> eps(1);
  std::vector<uint8_t> msg(1400, 7);
  std::span<const uint8_t> one(msg);
  ASSERT_FALSE(b.Send(std::span<const std::span<const uint8_t>>(&one, 1), to));
  ASSERT_TRUE(open->receivers[0](bufs, sizes, eps));
  wireguard::EndpointPtr kept = eps[0];  // as a peer keeps its endpoint
  std::string first = kept->DstToString();
  ASSERT_EQ(::sendto(other, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
            ssize_t(msg.size()));
  ASSERT_TRUE(open->receivers[0](bufs, sizes, eps));
  EXPECT_EQ(kept->DstToString(), first);
  EXPECT_NE(eps[0]->DstToString(), first);
  kept.reset();
  ::close(other);

  // 1000 datagrams of 1400 bytes: about 2 MB in flight, ten times the default buffer.
  // A lost datagram would leave the receiver waiting: the watchdog closes the bind.
  constexpr int kBurst = 1000;
  std::vector<std::span<const uint8_t>> burst(50, one);
  for (int i = 0; i < kBurst / 50; ++i) ASSERT_FALSE(b.Send(burst, to));
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) b.Close();
  });
  int got = 0;
  for (; got < kBurst; ++got)
    if (!open->receivers[0](bufs, sizes, eps)) break;
  done = true;
  watchdog.join();
  EXPECT_EQ(got, kBurst);
  b.Close();
}

// What is queued comes in one call, up to the slots given: each datagram with
// its own size and sender, in arrival order. One slot still takes one.
TEST(BasicBind, ReadsWhatIsQueuedAsOneBatchEachWithItsSenderAndSize) {
  basicBind b;
  auto open = b.Open(0);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(b.BatchSize(), kBasicBindBatch);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(open->port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  common::UniqueFd senders[2] = {common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
                                 common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))};
  std::string from[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(senders[i]);
    ASSERT_EQ(::connect(senders[i].get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(senders[i].get(), reinterpret_cast<sockaddr*>(&me), &len);
    from[i] = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
  }
  constexpr int kQueued = 7;
  for (int i = 0; i < kQueued; ++i) {
    std::vector<uint8_t> d(100 + i, uint8_t(i));
    ASSERT_EQ(::send(senders[i % 2].get(), d.data(), d.size(), 0), ssize_t(d.size()));
  }

  auto receive = [&](size_t slots) {
    std::vector<std::vector<uint8_t>> storage(slots, std::vector<uint8_t>(1500));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(slots);
    std::vector<EndpointPtr> eps(slots);
    auto n = open->receivers[0](bufs, sizes, eps);
    EXPECT_TRUE(n);
    std::vector<std::pair<size_t, std::string>> got;
    for (size_t i = 0; n && i < *n; ++i) {
      EXPECT_EQ(storage[i][0], uint8_t(sizes[i] - 100));
      got.emplace_back(sizes[i], eps[i]->DstToString());
    }
    return got;
  };
  auto one = receive(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], std::make_pair(size_t(100), from[0]));
  auto rest = receive(kBasicBindBatch);
  ASSERT_EQ(rest.size(), size_t(kQueued - 1));
  for (int i = 1; i < kQueued; ++i) EXPECT_EQ(rest[i - 1], std::make_pair(size_t(100 + i), from[i % 2])) << i;
  b.Close();
}

}  // namespace
}  // namespace wg
