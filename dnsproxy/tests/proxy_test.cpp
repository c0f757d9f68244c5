// The proxy against a stand-in Resolver (the upstreams have tests of their
// own), with real UDP and TCP clients on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "dnsproxy/message.h"
#include "dnsproxy/proxy.h"
#include "fake_resolver.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using dnstest::FakeResolver;
namespace asio = boost::asio;

common::Status probe(dnsproxy::Proxy& p, common::Context ctx = common::Context::background()) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, p.Probe(ctx), asio::use_future);
  ioc.run();
  return fut.get();
}

struct Fixture : ::testing::Test {
  std::shared_ptr<FakeResolver> fake = std::make_shared<FakeResolver>();
  std::unique_ptr<dnsproxy::Proxy> proxy;
  std::vector<std::string> logs;

  void start(std::vector<std::string> allowed = {"127.0.0.1/32"}, std::chrono::nanoseconds timeout = 2s,
             int limit = 0, std::string listen = "127.0.0.1:0") {
    auto r = dnsproxy::Start(common::Context::background(), listen, allowed, fake, timeout, limit,
                             [this](std::string_view l) { logs.emplace_back(l); });
    ASSERT_TRUE(r) << r.error().message();
    proxy = std::move(*r);
  }
  std::string addr() const { return proxy->ListenAddress(); }
};

TEST(AllowedPrefixes, ParsedMaskedAndDeduplicated) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;  // empty: an error
    std::string err;
  } cases[] = {
      {{"10.8.0.5/24", "10.8.0.0/24"}, {"10.8.0.0/24"}, ""},
      {{" 10.1.2.3/8 ", "fd00::5/64", "10.0.0.0/8"}, {"10.0.0.0/8", "fd00::/64"}, ""},
      {{"10.8.0.5"}, {}, "parse DNS proxy allowed prefix \"10.8.0.5\": netip.ParsePrefix(\"10.8.0.5\"): no '/'"},
      {{}, {}, "DNS proxy requires at least one allowed client prefix"},
  };
  for (const auto& c : cases) {
    auto r = dnsproxy::parseAllowedPrefixes(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> got;
    for (auto& p : *r) got.push_back(p.toString());
    EXPECT_EQ(got, c.want);
  }
}

TEST(StartErrors, RefusedWithTheirTexts) {
  auto fake = std::make_shared<FakeResolver>();
  auto bg = common::Context::background();
  auto r = dnsproxy::Start(bg, "127.0.0.1:0", {"127.0.0.1/32"}, nullptr, 1s, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DNS proxy resolver is required");
  r = dnsproxy::Start(bg, "127.0.0.1:0", {"127.0.0.1"}, fake, 1s, 1);
  ASSERT_FALSE(r);
  r = dnsproxy::Start(bg, "127.0.0.1", {"127.0.0.1/32"}, fake, 1s, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("resolve DNS proxy listen address: ")) << r.error().message();
  // The port is taken (by another proxy): the UDP listen fails.
  auto first = dnsproxy::Start(bg, "127.0.0.1:0", {"127.0.0.1/32"}, fake, 1s, 1);
  ASSERT_TRUE(first);
  r = dnsproxy::Start(bg, (*first)->ListenAddress(), {"127.0.0.1/32"}, fake, 1s, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("listen DNS proxy UDP: ")) << r.error().message();
  EXPECT_EQ(r.error().sysErrno(), EADDRINUSE);
}

TEST_F(Fixture, UdpAnswerIsTheUpstreamsBytesAndOthersAreIgnored) {
  start();
  auto q = dnstest::query(0x1234);
  auto a = dnstest::udpExchange(addr(), q);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, FakeResolver::answerFor(q));

  // Not in the allowed prefixes: no answer, never sent upstream.
  EXPECT_FALSE(dnstest::udpExchange(addr(), dnstest::query(1), 300ms, "127.0.0.2:0"));
  auto s = proxy->Snapshot();
  EXPECT_EQ(s.Queries, 1u);
  EXPECT_EQ(s.Responses, 1u);
  EXPECT_EQ(s.Rejected, 1u);
  EXPECT_EQ(s.Failures, 0u);
  EXPECT_EQ(s.LastUpstream, "fake");
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(fake->calls, 1);
}

TEST_F(Fixture, MappedIPv4ClientIsAllowedOnDualStackListener) {
  start({"127.0.0.0/8"}, 2s, 0, "[::]:0");
  auto port = common::splitHostPort(addr())->port;
  auto q = dnstest::query(7);
  auto a = dnstest::udpExchange("127.0.0.1:" + port, q);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, FakeResolver::answerFor(q));
  // Over TCP too.
  auto fd = dnstest::tcpConnect("127.0.0.1:" + port);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(dnstest::sendAll(fd.get(), dnstest::framed(q)));
  EXPECT_EQ(dnstest::readFramed(fd.get()), FakeResolver::answerFor(q));
}

TEST_F(Fixture, MalformedQueriesAreRejectedUnanswered) {
  start();
  auto withQR = dnstest::query(2);
  withQR[2] = char(0x81);
  auto noQuestion = dnstest::query(3);
  noQuestion[5] = 0;
  std::string cases[] = {std::string(), std::string("\x01\x02\x03", 3), dnstest::query(1).substr(0, 11), withQR,
                         noQuestion};
  for (const auto& m : cases) EXPECT_FALSE(dnstest::udpExchange(addr(), m, 200ms));
  // A good query afterwards still works: nothing was wedged.
  EXPECT_TRUE(dnstest::udpExchange(addr(), dnstest::query(9)));
  auto s = proxy->Snapshot();
  EXPECT_EQ(s.Rejected, 5u);
  EXPECT_EQ(s.Failures, 0u);
  EXPECT_EQ(fake->calls, 1);
}

TEST_F(Fixture, BadUpstreamAnswersAreFailuresAndTheNextSuccessClearsTheText) {
  start();
  struct Case {
    FakeResolver::Mode mode;
    std::string text;
  } cases[] = {
      {FakeResolver::Mode::WrongID, "DNS response transaction ID does not match query"},
      {FakeResolver::Mode::NotResponse, "DNS response bit is not set"},
      {FakeResolver::Mode::Short, "DNS response is shorter than its header"},
      {FakeResolver::Mode::Fail, "fake upstream down"},
  };
  uint64_t n = 0;
  for (const auto& c : cases) {
    fake->mode = c.mode;
    EXPECT_FALSE(dnstest::udpExchange(addr(), dnstest::query(uint16_t(100 + n)), 300ms));
    auto s = proxy->Snapshot();
    EXPECT_EQ(s.Failures, ++n);
    EXPECT_EQ(s.LastFailure, c.text);
    EXPECT_TRUE(s.LastFailureAt);
  }
  fake->mode = FakeResolver::Mode::Answer;
  EXPECT_TRUE(dnstest::udpExchange(addr(), dnstest::query(5)));
  auto s = proxy->Snapshot();
  EXPECT_EQ(s.LastFailure, "");
  EXPECT_TRUE(s.LastFailureAt);
  EXPECT_TRUE(s.LastSuccessAt);
  auto j = dnsproxy::toJSON(s);
  EXPECT_FALSE(j.contains("last_failure"));
  EXPECT_TRUE(j.contains("last_failure_at"));
  EXPECT_TRUE(j.at("last_failure_at").as_string().ends_with("Z"));
}

TEST_F(Fixture, InFlightLimitDropsUdpAndClosesTcpWhileASlotIsHeld) {
  start({"127.0.0.1/32"}, 1500ms, 1);
  fake->mode = FakeResolver::Mode::Slow;
  auto slow = std::async(std::launch::async, [&] { return dnstest::udpExchange(addr(), dnstest::query(1), 3s); });
  for (int i = 0; i < 200 && fake->calls == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fake->calls, 1);
  EXPECT_FALSE(dnstest::udpExchange(addr(), dnstest::query(2), 200ms));
  auto fd = dnstest::tcpConnect(addr());
  ASSERT_TRUE(fd);
  EXPECT_TRUE(dnstest::peerClosed(fd.get()));
  EXPECT_EQ(proxy->Snapshot().Rejected, 2u);
  EXPECT_FALSE(slow.get());  // the slow query times out upstream: no answer
  EXPECT_EQ(proxy->Snapshot().Failures, 1u);
  EXPECT_TRUE(proxy->Snapshot().LastFailure.find("deadline") != std::string::npos) << proxy->Snapshot().LastFailure;
  // The slot is free again.
  fake->mode = FakeResolver::Mode::Answer;
  EXPECT_TRUE(dnstest::udpExchange(addr(), dnstest::query(3)));
}

TEST_F(Fixture, TcpFramingTwoQueriesShortLengthIdleAndOversizedAnswers) {
  start({"127.0.0.1/32"}, 500ms);
  {
    auto fd = dnstest::tcpConnect(addr());
    ASSERT_TRUE(fd);
    auto q1 = dnstest::query(11), q2 = dnstest::query(12, "b.test");
    // Both queries in one write: framing, not packet boundaries, separates them.
    ASSERT_TRUE(dnstest::sendAll(fd.get(), dnstest::framed(q1) + dnstest::framed(q2)));
    EXPECT_EQ(dnstest::readFramed(fd.get()), FakeResolver::answerFor(q1));
    EXPECT_EQ(dnstest::readFramed(fd.get()), FakeResolver::answerFor(q2));
  }
  {
    auto fd = dnstest::tcpConnect(addr());
    ASSERT_TRUE(dnstest::sendAll(fd.get(), std::string("\x00\x05", 2) + "abcde"));
    EXPECT_TRUE(dnstest::peerClosed(fd.get()));
    EXPECT_EQ(proxy->Snapshot().Rejected, 1u);
  }
  {
    // Half a message, then silence: closed after the query timeout.
    auto fd = dnstest::tcpConnect(addr());
    ASSERT_TRUE(dnstest::sendAll(fd.get(), std::string("\x00\x20", 2) + "abc"));
    EXPECT_TRUE(dnstest::peerClosed(fd.get()));
  }
  {
    fake->mode = FakeResolver::Mode::Huge;
    auto fd = dnstest::tcpConnect(addr());
    ASSERT_TRUE(dnstest::sendAll(fd.get(), dnstest::framed(dnstest::query(13))));
    EXPECT_TRUE(dnstest::peerClosed(fd.get()));
    EXPECT_EQ(proxy->Snapshot().LastFailure, "DNS response exceeds DNS message limit");
    // Over UDP the datagram cannot be sent either; the failure is counted.
    EXPECT_FALSE(dnstest::udpExchange(addr(), dnstest::query(14), 300ms));
    EXPECT_EQ(proxy->Snapshot().Failures, 2u);
  }
  EXPECT_EQ(proxy->Snapshot().Responses, 2u);
}

TEST_F(Fixture, ConnectionCapHoldsUnderAFloodAndFreesSlotsAsConnectionsEnd) {
  start({"127.0.0.1/32"}, 5s, 8);
  // 8 idle connections take every slot; a bounded flood of 40 more is shut
  // out at once, as is UDP meanwhile.
  std::vector<common::UniqueFd> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(dnstest::tcpConnect(addr()));
    ASSERT_TRUE(held.back());
    // A round trip makes sure the proxy has taken this connection's slot.
    ASSERT_TRUE(dnstest::sendAll(held.back().get(), dnstest::framed(dnstest::query(uint16_t(i)))));
    ASSERT_TRUE(dnstest::readFramed(held.back().get()));
  }
  for (int i = 0; i < 40; ++i) {
    auto fd = dnstest::tcpConnect(addr());
    ASSERT_TRUE(fd);
    EXPECT_TRUE(dnstest::peerClosed(fd.get()));
  }
  EXPECT_FALSE(dnstest::udpExchange(addr(), dnstest::query(99), 200ms));
  EXPECT_EQ(proxy->Snapshot().Rejected, 41u);
  // Listening and accepted sockets alike never leak into child processes.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (!std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) continue;
    int fd = std::stoi(e.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " -> "
                                                     << std::filesystem::read_symlink(e.path());
  }
  // Held connections keep working; closing one frees one slot.
  ASSERT_TRUE(dnstest::sendAll(held[0].get(), dnstest::framed(dnstest::query(100))));
  EXPECT_TRUE(dnstest::readFramed(held[0].get()));
  held.pop_back();
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) answered = dnstest::udpExchange(addr(), dnstest::query(101), 100ms).has_value();
  EXPECT_TRUE(answered);
}

TEST_F(Fixture, MalformedQueriesOverTcpCloseTheConnectionUnanswered) {
  start();
  auto withQR = dnstest::query(2);
  withQR[2] = char(0x81);
  auto noQuestion = dnstest::query(3);
  noQuestion[5] = 0;
  std::string garbage(300, '\xff');  // QR set, counts of 65535
  for (const auto& m : {withQR, noQuestion, garbage}) {
    auto fd = dnstest::tcpConnect(addr());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(dnstest::sendAll(fd.get(), dnstest::framed(m)));
    EXPECT_FALSE(dnstest::readFramed(fd.get()));
  }
  // A frame announced at 65535 bytes but cut short by the client's close.
  {
    auto fd = dnstest::tcpConnect(addr());
    ASSERT_TRUE(dnstest::sendAll(fd.get(), std::string("\xff\xff", 2) + dnstest::query(4)));
  }
  EXPECT_TRUE(dnstest::udpExchange(addr(), dnstest::query(9)));
  auto s = proxy->Snapshot();
  EXPECT_EQ(s.Rejected, 3u);
  EXPECT_EQ(fake->calls, 1);
}

// A flood of the largest datagrams while every slot is held by a slow
// upstream: all beyond the limit are dropped unanswered, and the heap grows
// by no more than the slots' share instead of one copy per datagram.
TEST_F(Fixture, UdpFloodBeyondTheLimitIsDroppedWithBoundedMemory) {
  start({"127.0.0.1/32"}, 3s, 4);
  fake->mode = FakeResolver::Mode::Slow;
  auto big = dnstest::query(5);
  big.resize(65507, 'x');  // the largest UDP payload over IPv4
  socklen_t len = 0;
  auto ss = dnstest::sockaddrOf(addr(), len);
  common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::size_t before = mallinfo2().uordblks;
  int sent = 0;
  for (int i = 0; i < 2000; ++i) {
    if (::sendto(fd.get(), big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) > 0) ++sent;
    if (i % 4 == 0) std::this_thread::sleep_for(1ms);  // let the proxy read rather than the kernel drop
  }
  // Wait until the proxy has read what reached it (the count stops moving).
  uint64_t last = 0;
  for (int i = 0, still = 0; i < 200 && still < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    auto now = proxy->Snapshot().Rejected;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  auto s = proxy->Snapshot();
  EXPECT_EQ(fake->calls, 4);
  EXPECT_GT(s.Rejected, 200u) << "sent " << sent;
  EXPECT_EQ(s.Responses, 0u);
  // Four held queries of 64 KiB and the receive buffer: well under 4 MiB;
  // a copy per datagram read would be over 30 MiB.
  EXPECT_LT(mallinfo2().uordblks, before + (4u << 20));
}

// Bursts from several clients at once, more datagrams than one read takes,
// interleaved with a sender outside the allowed prefixes: every allowed
// query is answered once, to its own sender, with its own answer; the other
// sender gets nothing.
TEST_F(Fixture, UdpBurstsFromSeveralClientsAreEachAnsweredToTheirSender) {
  start({"127.0.0.1/32"});
  constexpr int kClients = 3, kPerClient = 50, kOutsiders = 20;
  socklen_t len = 0;
  auto ss = dnstest::sockaddrOf(addr(), len);
  std::vector<common::UniqueFd> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    dnstest::setTimeout(clients.back().get(), 3000ms);
  }
  common::UniqueFd outsider(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  socklen_t olen = 0;
  auto os = dnstest::sockaddrOf("127.0.0.2:0", olen);
  ASSERT_EQ(::bind(outsider.get(), reinterpret_cast<sockaddr*>(&os), olen), 0);
  dnstest::setTimeout(outsider.get(), 300ms);
  auto idFor = [](int c, int i) { return uint16_t(c * 1000 + i); };
  for (int i = 0; i < kPerClient; ++i) {
    for (int c = 0; c < kClients; ++c) {
      auto q = dnstest::query(idFor(c, i));
      ASSERT_GT(::sendto(clients[size_t(c)].get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len), 0);
    }
    if (i < kOutsiders) {
      auto q = dnstest::query(uint16_t(60000 + i));
      ASSERT_GT(::sendto(outsider.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len), 0);
    }
  }
  for (int c = 0; c < kClients; ++c) {
    std::set<uint16_t> seen;
    for (int i = 0; i < kPerClient; ++i) {
      std::string buf(512, '\0');
      ssize_t n = ::recv(clients[size_t(c)].get(), buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0) << "client " << c << " got " << i << " answers";
      buf.resize(size_t(n));
      auto id = dnstest::idOf(buf);
      EXPECT_EQ(buf, FakeResolver::answerFor(dnstest::query(id))) << c;
      EXPECT_EQ(id / 1000, c);
      EXPECT_TRUE(seen.insert(id).second) << "answered twice: " << id;
    }
    EXPECT_EQ(seen.size(), size_t(kPerClient));
  }
  char extra[512];
  EXPECT_LT(::recv(outsider.get(), extra, sizeof extra, 0), 0);
  auto s = proxy->Snapshot();
  EXPECT_EQ(s.Responses, uint64_t(kClients * kPerClient));
  EXPECT_EQ(s.Rejected, uint64_t(kOutsiders));
  EXPECT_EQ(fake->calls, kClients * kPerClient);
}

// A client that sends its query a byte at a time cannot hold a slot past the
// query timeout, and gets no answer for the part it sent.
TEST_F(Fixture, TrickleTcpClientIsCutOffAtTheQueryTimeout) {
  start({"127.0.0.1/32"}, 400ms, 1);
  auto fd = dnstest::tcpConnect(addr());
  ASSERT_TRUE(fd);
  auto msg = dnstest::framed(dnstest::query(6));
  bool closed = false;
  for (std::size_t i = 0; i < msg.size() && !closed; ++i) {
    // A byte every 100 ms: the whole query would take over 2 s.
    if (::send(fd.get(), &msg[i], 1, MSG_NOSIGNAL) != 1) closed = true;
    std::this_thread::sleep_for(100ms);
    char c;
    ssize_t n = ::recv(fd.get(), &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(fake->calls, 0);
  // Its slot is free again.
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) answered = dnstest::udpExchange(addr(), dnstest::query(7), 100ms).has_value();
  EXPECT_TRUE(answered);
}

TEST_F(Fixture, ProbeRecordsSuccessWithoutCountingQueries) {
  start();
  auto before = dnsproxy::toJSON(proxy->Snapshot());
  for (const char* k : {"last_success_at", "last_failure_at", "last_failure", "last_upstream", "last_probe_success_at"})
    EXPECT_FALSE(before.contains(k)) << k;
  EXPECT_EQ(before.at("listen_address").as_string(), addr());

  ASSERT_TRUE(probe(*proxy));
  auto s = proxy->Snapshot();
  EXPECT_EQ(s.Queries, 0u);
  EXPECT_EQ(s.Responses, 0u);
  EXPECT_TRUE(s.LastProbeSuccess);
  EXPECT_TRUE(s.LastSuccessAt);
  EXPECT_EQ(s.LastUpstream, "fake");

  fake->mode = FakeResolver::Mode::WrongID;
  auto bad = probe(*proxy);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "DNS response transaction ID does not match query");
  EXPECT_EQ(proxy->Snapshot().Failures, 1u);

  ASSERT_TRUE(proxy->Close());
  ASSERT_TRUE(proxy->Close());  // idempotent
  auto closed = probe(*proxy);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "DNS proxy is not running");
  EXPECT_FALSE(proxy->Snapshot().Ready);
  EXPECT_EQ(proxy->Snapshot().Failures, 1u);
}

TEST(ProbeQuery, IsARecursiveExampleQueryWithRandomIDs) {
  auto a = dnsproxy::buildProbeQuery(), b = dnsproxy::buildProbeQuery();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(dnsproxy::queryProblem(*a), nullptr);
  EXPECT_EQ(a->substr(2), b->substr(2));
  EXPECT_EQ(a->substr(2), dnstest::query(0, "example.com").substr(2));
  // Two random 16-bit IDs collide rarely; ten in a row never in practice.
  bool differ = false;
  for (int i = 0; i < 10 && !differ; ++i) differ = dnsproxy::buildProbeQuery()->substr(0, 2) != a->substr(0, 2);
  EXPECT_TRUE(differ);
}

TEST(Lifecycle, EndOfStartContextClosesThePort) {
  auto fake = std::make_shared<FakeResolver>();
  auto [ctx, cancel] = common::Context::background().withCancel();
  auto p = dnsproxy::Start(ctx, "127.0.0.1:0", {"127.0.0.1/32"}, fake, 2s, 4);
  ASSERT_TRUE(p);
  auto addr = (*p)->ListenAddress();
  // An open idle TCP connection does not keep the proxy alive.
  auto idle = dnstest::tcpConnect(addr);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(dnstest::udpExchange(addr, dnstest::query(1)));
  cancel();
  EXPECT_TRUE(dnstest::peerClosed(idle.get()));
  EXPECT_FALSE((*p)->Snapshot().Ready);
  EXPECT_FALSE(dnstest::udpExchange(addr, dnstest::query(2), 200ms));
  EXPECT_FALSE(dnstest::tcpConnect(addr));
  EXPECT_TRUE((*p)->Close());
}

}  // namespace
