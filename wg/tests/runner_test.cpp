#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/asio.h"
#include "common/base64.h"
#include "common/fd.h"
#include "common/strings.h"
#include "wg/keys.h"
#include "wg/probe.h"
#include "wg/runner.h"
#include "wg/tests/mem_device.h"
#include "wireguard/logger.h"

using namespace wg;
using namespace std::chrono_literals;

namespace {


}  // namespace

namespace {

using testdev::MemDevice;
using testdev::publicKey;
using wireguard::IpPrefix;
using wireguard::Key;

std::string hexOf(const Key& k) { return rawKeyToHex(k); }
std::string b64Of(const Key& k) { return *hexKeyToBase64(hexOf(k)); }
IpPrefix pfx(const char* s) { return *IpPrefix::Parse(s); }

// One peer as the test expects it on the device.
struct Want {
  Key key;
  std::vector<IpPrefix> ips;
  bool psk = false;
};

void expectPeers(MemDevice& d, const std::vector<Want>& want) {
  auto peers = d.peers();
  ASSERT_EQ(peers.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(peers[i].public_key, want[i].key) << i;
    EXPECT_EQ(peers[i].allowed_ips, want[i].ips) << i;
    EXPECT_EQ(peers[i].has_preshared_key, want[i].psk) << i;
  }
}

}  // namespace

// Desired sets applied in turn to one real device: what ends up there, and
// the change the runner computed from the device's state (removals first,
// each wanted peer's allowed IP replacing its old ones, a preshared key
// cleared only where the device has one).
TEST(RunnerPeers, ApplyPeersChangesTheDeviceToTheDesiredSet) {
  MemDevice d;
  const Key A = publicKey('a'), B = publicKey('b'), C = publicKey('c'), D = publicKey('d');
  const Key P = testdev::privateKey('p'), Q = testdev::privateKey('q');
  const Key zero{};
  using PC = wireguard::PeerChange;
  auto change = [](std::vector<PC> peers) { return peers; };
  struct Step {
    const char* name;
    std::vector<Peer> desired;
    std::optional<std::vector<PC>> change;  // none: nothing applied
    std::vector<Want> after;
  } steps[] = {
      {"nothing to do", {}, std::nullopt, {}},
      {"new peers with keys in either notation; blank entries skipped; a later duplicate wins",
       {{b64Of(C), b64Of(P), "10.0.0.4/32"},
        {"", "", "10.0.0.9/32"},
        {hexOf(B), "", " "},
        {common::toUpper(hexOf(C)), hexOf(Q), " 10.0.0.5/32 "},
        {hexOf(A), b64Of(P), "10.0.0.2/32"}},
       change({{.public_key = C, .preshared_key = Q, .replace_allowed_ips = true, .allowed_ips = {pfx("10.0.0.5/32")}},
               {.public_key = A, .preshared_key = P, .replace_allowed_ips = true, .allowed_ips = {pfx("10.0.0.2/32")}}}),
       {{C, {pfx("10.0.0.5/32")}, true}, {A, {pfx("10.0.0.2/32")}, true}}},
      {"old peer removed; preshared key cleared only where the device has one",
       {{b64Of(A), "", " 10.0.0.2/32 "}, {hexOf(B), "", "10.0.0.3/32"}},
       change({{.public_key = C, .remove = true},
               {.public_key = A, .preshared_key = zero, .replace_allowed_ips = true, .allowed_ips = {pfx("10.0.0.2/32")}},
               {.public_key = B, .replace_allowed_ips = true, .allowed_ips = {pfx("10.0.0.3/32")}}}),
       {{A, {pfx("10.0.0.2/32")}}, {B, {pfx("10.0.0.3/32")}}}},
      {"the same set again: allowed IPs put back, nothing else",
       {{b64Of(A), "", "10.0.0.2/32"}, {hexOf(B), "", "10.0.0.3/32"}},
       change({{.public_key = A, .replace_allowed_ips = true, .allowed_ips = {pfx("10.0.0.2/32")}},
               {.public_key = B, .replace_allowed_ips = true, .allowed_ips = {pfx("10.0.0.3/32")}}}),
       {{A, {pfx("10.0.0.2/32")}}, {B, {pfx("10.0.0.3/32")}}}},
      {"an address moves to the peer that is given it; empty set later removes everyone",
       {{hexOf(B), "", "10.0.0.2/32"}},
       change({{.public_key = A, .remove = true},
               {.public_key = B, .replace_allowed_ips = true, .allowed_ips = {pfx("10.0.0.2/32")}}}),
       {{B, {pfx("10.0.0.2/32")}}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    size_t before = d.applyCount();
    ASSERT_TRUE(d.runner->ApplyPeers(s.desired));
    if (!s.change) {
      EXPECT_EQ(d.applyCount(), before);
    } else {
      ASSERT_EQ(d.applyCount(), before + 1);
      const auto last = d.applied().back();
      EXPECT_EQ(last.peers.size(), s.change->size());
      for (size_t i = 0; i < std::min(s.change->size(), last.peers.size()); ++i) {
        const auto& got = last.peers[i];
        const auto& want = (*s.change)[i];
        EXPECT_EQ(got.public_key, want.public_key) << i;
        EXPECT_EQ(got.remove, want.remove) << i;
        EXPECT_EQ(got.preshared_key, want.preshared_key) << i;
        EXPECT_EQ(got.replace_allowed_ips, want.replace_allowed_ips) << i;
        EXPECT_EQ(got.allowed_ips, want.allowed_ips) << i;
        EXPECT_FALSE(got.endpoint) << i;
      }
      EXPECT_FALSE(last.private_key || last.listen_port || last.replace_peers);
    }
    expectPeers(d, s.after);
  }

  // A peer with nothing but its key (added by hand with wg(8), or left after
  // its allowed IPs went to another peer) is not dumped, yet is removed like
  // any other; kept, its preshared key is cleared like any other.
  ASSERT_FALSE(d.dev->Apply({.peers = {{.public_key = C}, {.public_key = D, .preshared_key = P}}}));
  auto dumped = d.runner->DumpPeers();
  ASSERT_TRUE(dumped);
  EXPECT_EQ(dumped->size(), 1u);
  ASSERT_TRUE(d.runner->ApplyPeers({{b64Of(D), "", "10.0.0.4/32"}}));
  expectPeers(d, {{D, {pfx("10.0.0.4/32")}}});
  ASSERT_TRUE(d.runner->ApplyPeers({}));
  expectPeers(d, {});
}

TEST(RunnerPeers, ABadEntryOrARefusalChangesNothing) {
  MemDevice d;
  const Key A = publicKey('a');
  ASSERT_TRUE(d.runner->ApplyPeers({{b64Of(A), "", "10.0.0.2/32"}}));
  const auto before = d.peers();
  const size_t applies = d.applyCount();
  struct Case {
    const char* name;
    std::vector<Peer> desired;
    std::string errorPrefix;
  } cases[] = {
      {"bad key anywhere in the set",
       {{b64Of(publicKey('b')), "", "10.0.0.3/32"}, {"not a key!", "", "10.0.0.4/32"}},
       "invalid peer public key: invalid base64 key: "},
      {"bad preshared key", {{hexOf(publicKey('b')), "short", "10.0.0.3/32"}}, "invalid preshared key: "},
      {"bad allowed IP", {{hexOf(publicKey('b')), "", "10.0.0.3/33"}}, "invalid allowed ip 10.0.0.3/33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = d.runner->ApplyPeers(c.desired);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.errorPrefix, 0), 0u) << st.error().message();
    EXPECT_EQ(d.applyCount(), applies);
    EXPECT_EQ(d.peers(), before);
  }
  d.refuseApplies(1);
  auto refused = d.runner->ApplyPeers({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "device refused the change");
  EXPECT_EQ(d.peers(), before);

  // Without a device (closed, or never started) every peer operation fails.
  d.runner->Close();
  EXPECT_EQ(d.runner->ApplyPeers({}).error().message(), "device not started");
  EXPECT_EQ(d.runner->DumpPeers().error().message(), "device not started");
  EXPECT_EQ(d.runner->PeerHandshakes().error().message(), "device not started");
  EXPECT_EQ(d.peers(), before) << "the test's device stays open";
}

// Dumps and handshake reports read the device's state: peers with nothing
// but a key are left out of dumps, handshakes are reported to the nanosecond.
TEST(RunnerPeers, DumpAndHandshakesReadTheDeviceState) {
  MemDevice d;
  const Key A = publicKey('a'), B = publicKey('b'), C = publicKey('c'), D = publicKey('d');
  ASSERT_FALSE(d.dev->Apply({.peers = {{.public_key = A, .preshared_key = testdev::privateKey('p'),
                                        .allowed_ips = {pfx("10.0.0.2/32"), pfx("fd00::2/128")}},
                                       {.public_key = B},
                                       {.public_key = C, .persistent_keepalive = 25},
                                       {.public_key = D, .endpoint = "derp:" + std::string(64, 'e')}}}));
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(5);
  ASSERT_TRUE(d.handshake(testdev::privateKey('c'), "192.0.2.1", 51821, at));

  auto dump = d.runner->DumpPeers();
  ASSERT_TRUE(dump) << dump.error().message();
  ASSERT_EQ(dump->size(), 3u);
  EXPECT_EQ((*dump)[0], (DumpPeer{b64Of(A), true, std::nullopt, std::vector<std::string>{"10.0.0.2/32", "fd00::2/128"},
                                  std::nullopt, 0, 0, 0}));
  // The handshake's own datagrams, counted as they went.
  ASSERT_GT((*dump)[1].RxBytes.value_or(0), 0);
  ASSERT_GT((*dump)[1].TxBytes.value_or(0), 0);
  EXPECT_EQ((*dump)[1], (DumpPeer{b64Of(C), false, std::string("192.0.2.1:51821"), std::nullopt, 1700000000,
                                  (*dump)[1].RxBytes, (*dump)[1].TxBytes, 25}));
  EXPECT_EQ((*dump)[2], (DumpPeer{b64Of(D), false, "derp:" + std::string(64, 'e'), std::nullopt, std::nullopt, 0, 0, 0}));

  auto hs = d.runner->PeerHandshakes();
  ASSERT_TRUE(hs);
  ASSERT_EQ(hs->size(), 1u);
  EXPECT_EQ((*hs)[0].PeerPublicKey, b64Of(C));
  EXPECT_EQ((*hs)[0].LastHandshakeAt.time_since_epoch(), 1700000000s + 5ns);

  // A read the device does not answer.
  d.setOnRead([] { return common::Status(common::fail("device busy")); });
  EXPECT_EQ(d.runner->DumpPeers().error().message(), "device busy");
}

TEST(TunWriteErrors, QueuedWithErrnoWithoutBlocking) {
  auto q = std::make_shared<TunWriteErrQueue>(8);
  auto sink = tunWriteErrorSink(q);
  sink(std::error_code(EINVAL, std::system_category()));
  for (int i = 0; i < 11; ++i) sink(std::error_code(EIO, std::system_category()));  // beyond 8: dropped
  EXPECT_EQ(q->size(), 8u);
  auto first = q->tryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message(), "invalid argument");
  EXPECT_EQ(first->sysErrno(), EINVAL);  // the watchdog recognises EINVAL by number
  EXPECT_EQ(q->tryPop()->sysErrno(), EIO);

  // The log text plays no part any more.
  auto log = newDeviceLogger("tovek0", 0);
  while (q->tryPop()) {
  }
  log.Errorf("Failed to write packets to TUN device: %v", std::string("invalid argument"));
  EXPECT_EQ(q->size(), 0u);
}

TEST(PunchPause, Schedule) {
  struct Case {
    std::chrono::nanoseconds elapsed, remaining, duration, want;
  } cases[] = {
      {0s, 3s, 3s, 250ms},       {2900ms, 100ms, 3s, 100ms}, {0s, 10s, 10s, 250ms},
      {2999ms, 7s, 10s, 250ms},  {3s, 7s, 10s, 500ms},       {8999ms, 1s, 10s, 500ms},
      {9s, 1s, 10s, 1s},         {9500ms, 500ms, 10s, 500ms}, {1s, 1s, 2s, 250ms},
      {2s, 10s, 2s, 1s},  // past a short duration: the slowest pace
  };
  for (const auto& c : cases)
    EXPECT_EQ(punchPause(c.elapsed, c.remaining, c.duration), c.want)
        << c.elapsed.count() << " " << c.remaining.count();
}

// The WireGuard socket stack (basic bind under the demultiplexer) driven
// by a runner, with a STUN server answering on loopback.
class SocketRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    stun = std::make_shared<STUNQueue>(64);
    inner = std::make_shared<basicBind>();
    demux = std::make_shared<demuxBind>(inner, stun, DemuxCallbacks{});
    auto open = demux->Open(0);
    ASSERT_TRUE(open);
    port = open->port;
    for (auto& fn : open->receivers) {
      receivers.emplace_back([fn] {
        std::vector<uint8_t> storage(2048);
        std::vector<std::span<uint8_t>> bufs = {storage};
        std::vector<size_t> sizes(1);
        std::vector<wireguard::EndpointPtr> eps(1);
        while (fn(bufs, sizes, eps)) {
        }
      });
    }
    runner = Runner::forTesting({}, demux, stun);
  }
  void TearDown() override {
    demux->Close();
    for (auto& t : receivers) t.join();
  }
  std::shared_ptr<STUNQueue> stun;
  std::shared_ptr<basicBind> inner;
  std::shared_ptr<demuxBind> demux;
  std::vector<std::thread> receivers;
  std::unique_ptr<Runner> runner;
  uint16_t port = 0;
};

// Runs one coroutine on its own single-threaded loop until it returns.
template <class T>
T runOn(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.restart();
  while (!out) io.run_one_for(10s);
  return std::move(*out);
}

// A plain UDP socket on 127.0.0.1 for the server or peer side of a test.
struct LoopbackSocket {
  common::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in addr{};
  LoopbackSocket() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t alen = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &alen);
  }
  uint16_t port() const { return ntohs(addr.sin_port); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port()); }
  // The next datagram within the wait, with its sender's port.
  std::optional<std::pair<std::vector<uint8_t>, sockaddr_in>> receive(std::chrono::milliseconds wait) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return std::make_pair(std::move(buf), from);
  }
};

// A Binding success for req's transaction (its first byte flipped when
// stale) mapping 203.0.113.7:40000.
std::vector<uint8_t> bindingSuccess(const std::vector<uint8_t>& req, bool stale) {
  std::vector<uint8_t> resp = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
  resp.insert(resp.end(), req.begin() + 8, req.begin() + 20);
  if (stale) resp[8] ^= 0xFF;
  uint16_t xport = 40000 ^ 0x2112;
  uint8_t ip[4] = {203, 0, 113, 7};
  uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  std::vector<uint8_t> attr = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(xport >> 8), uint8_t(xport)};
  for (int i = 0; i < 4; ++i) attr.push_back(ip[i] ^ cookie[i]);
  resp.insert(resp.end(), attr.begin(), attr.end());
  return resp;
}

// A STUN server of our own for the cases a real one will not produce: an
// answer to another transaction first, then the right one.
TEST_F(SocketRunner, STUNBindingSkipsAnswersToOtherTransactionsAndTimesOut) {
  LoopbackSocket srv;
  std::vector<uint8_t> request;
  std::thread server([&] {
    auto req = srv.receive(5000ms);
    if (!req || req->first.size() != 20) return;
    request = req->first;
    // The request left from the WireGuard socket.
    EXPECT_EQ(ntohs(req->second.sin_port), port);
    for (bool stale : {true, false}) {
      auto resp = bindingSuccess(req->first, stale);
      ::sendto(srv.fd.get(), resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&req->second),
               sizeof req->second);
    }
  });
  boost::asio::io_context io(1);
  auto [ctx, cancel] = common::Context::background().withTimeout(5s);
  auto res = runOn(io, runner->STUNBindingAsync(ctx, srv.endpoint()));
  server.join();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->ip, "203.0.113.7");
  EXPECT_EQ(res->port, 40000);
  EXPECT_EQ(res->server, srv.endpoint());
  // The other transaction's answer was not taken for ours.
  auto unclaimed = stun->tryPop();
  ASSERT_TRUE(unclaimed);
  EXPECT_EQ(*unclaimed, bindingSuccess(request, true));
  EXPECT_EQ(stun->pending(), 0u);

  // Nobody answers: the caller's context bounds the wait.
  auto [short_, c2] = common::Context::background().withTimeout(100ms);
  auto none = runOn(io, runner->STUNBindingAsync(short_, "127.0.0.1:9"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().isDeadline());
}

// Bindings waiting on a silent server hold no thread: with more of them than
// the blocking pool has threads, a task on the pool still runs at once, and
// one binding answered meanwhile gets its own answer. Without a deadline of
// their own, the silent ones end at the binding's own limit.
TEST_F(SocketRunner, SilentServersHoldNoThreadAndAnswersReachTheirOwnBinding) {
  LoopbackSocket silent, answering;
  boost::asio::io_context io(1);
  auto ctx = common::Context::background();
  constexpr int kSilent = 12;  // more than the blocking pool's eight threads
  int silentDone = 0;
  std::optional<common::Result<STUNBindingResult>> answered;
  bool poolTaskDone = false;
  bool poolTaskBeforeSilentEnd = false;
  for (int i = 0; i < kSilent; ++i)
    boost::asio::co_spawn(io, runner->STUNBindingAsync(ctx, silent.endpoint()),
                          [&](std::exception_ptr, common::Result<STUNBindingResult> r) {
                            EXPECT_TRUE(!r && r.error().isDeadline());
                            ++silentDone;
                          });
  boost::asio::co_spawn(io, runner->STUNBindingAsync(ctx, answering.endpoint()),
                        [&](std::exception_ptr, common::Result<STUNBindingResult> r) { answered = std::move(r); });
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        int v = co_await common::offload([] { return 7; });
        poolTaskDone = v == 7;
        poolTaskBeforeSilentEnd = silentDone == 0;
      },
      boost::asio::detached);
  std::thread server([&] {
    auto req = answering.receive(5000ms);
    if (!req) return;
    auto resp = bindingSuccess(req->first, false);
    ::sendto(answering.fd.get(), resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&req->second),
             sizeof req->second);
  });
  auto until = std::chrono::steady_clock::now() + 10s;
  while ((silentDone < kSilent || !answered || !poolTaskDone) && std::chrono::steady_clock::now() < until)
    io.run_for(20ms);
  server.join();
  EXPECT_TRUE(poolTaskDone);
  EXPECT_TRUE(poolTaskBeforeSilentEnd);
  EXPECT_EQ(silentDone, kSilent);
  ASSERT_TRUE(answered && *answered) << (answered ? answered->error().message() : "no result");
  EXPECT_EQ((*answered)->port, 40000);
  EXPECT_EQ(stun->pending(), 0u);
  // Every silent request did leave, from the WireGuard port.
  int seen = 0;
  while (auto d = silent.receive(100ms)) {
    EXPECT_EQ(ntohs(d->second.sin_port), port);
    ++seen;
  }
  EXPECT_EQ(seen, kSilent);
}

// A 1 s burst is four rounds (0, 250, 500, 750 ms), each one probe per
// target, all from the WireGuard socket's own port.
TEST_F(SocketRunner, PunchRoundsLeaveFromTheWireGuardPort) {
  LoopbackSocket peerA, peerB;
  boost::asio::io_context io(1);
  auto st = runOn(io, runner->PunchEndpoints(common::Context::background(),
                                             {" ", "no-such-host.invalid:1", peerA.endpoint(), peerB.endpoint()}, 1s));
  EXPECT_TRUE(st) << st.error().message();
  for (auto* peer : {&peerA, &peerB}) {
    int probes = 0;
    std::set<std::vector<uint8_t>> tokens;
    while (auto d = peer->receive(100ms)) {
      ASSERT_EQ(d->first.size(), kProbeSize);
      auto m = parseProbeMessage(d->first);
      EXPECT_EQ(m.type, kProbeRequest);
      tokens.insert(std::vector<uint8_t>(m.token.begin(), m.token.end()));
      EXPECT_EQ(ntohs(d->second.sin_port), port);
      ++probes;
    }
    EXPECT_EQ(probes, 4);
    EXPECT_EQ(tokens.size(), 1u);  // one probe for the whole burst
  }
  auto counts = runner->PunchProbes();
  EXPECT_EQ(counts.sent, 8u);
  EXPECT_EQ(counts.wouldBlock, 0u);
}

TEST_F(SocketRunner, PunchFailuresAndCancellation) {
  boost::asio::io_context io(1);
  auto none = runOn(io, runner->PunchEndpoints(common::Context::background(), {" ", "no-such-host.invalid:1"}, 1s));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no valid endpoints to punch");
  EXPECT_TRUE(runOn(io, runner->PunchEndpoints(common::Context::background(), {}, 1s)));

  auto [ctx, cancel] = common::Context::background().withCancel();
  cancel();
  auto cancelled = runOn(io, runner->PunchEndpoints(ctx, {"127.0.0.1:9"}, 1s));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().isCanceled());

  // Cancelled in a pause: the burst ends then, with the cancellation.
  auto [ctx2, cancel2] = common::Context::background().withCancel();
  std::thread later([c = cancel2] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  const auto started = std::chrono::steady_clock::now();
  auto mid = runOn(io, runner->PunchEndpoints(ctx2, {"127.0.0.1:9"}, 60s));
  later.join();
  ASSERT_FALSE(mid);
  EXPECT_TRUE(mid.error().isCanceled());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // catches a hang only
}

TEST_F(SocketRunner, PunchProbesAreAnsweredByPeersAndNeverReachTheirDevice) {
  // A second demultiplexed socket stands for the remote peer: it answers our
  // probe requests, and its replies are consumed without reaching anyone.
  auto peerStun = std::make_shared<STUNQueue>(4);
  auto peerInner = std::make_shared<basicBind>();
  std::atomic<int> peerWG{0};
  auto peer = std::make_shared<demuxBind>(peerInner, peerStun, DemuxCallbacks{[&] { ++peerWG; }});
  auto open = peer->Open(0);
  ASSERT_TRUE(open);
  std::thread t([fn = open->receivers[0]] {
    std::vector<uint8_t> storage(2048);
    std::vector<std::span<uint8_t>> bufs = {storage};
    std::vector<size_t> sizes(1);
    std::vector<wireguard::EndpointPtr> eps(1);
    while (fn(bufs, sizes, eps)) {
    }
  });
  boost::asio::io_context io(1);
  auto st = runOn(io, runner->PunchEndpoints(common::Context::background(),
                                             {"127.0.0.1:" + std::to_string(open->port)}, 600ms));
  EXPECT_TRUE(st) << st.error().message();
  peer->Close();
  t.join();
  EXPECT_EQ(peerWG.load(), 0);  // probes never reach the device
}

TEST(RunnerStart, ValidatesInOrder) {
  auto dir = std::filesystem::temp_directory_path() / ("wg-start-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "empty.key") << "  \n";
  std::ofstream(dir / "bad.key") << "not a key";
  struct Case {
    std::string iface, cidr, keyFile;
    int port;
    std::string want;
  } cases[] = {
      {"", "", "", 0, "missing interface name"},
      {"tv0", "", "", 0, "invalid listen port: 0"},
      {"tv0", "", "", 65536, "invalid listen port: 65536"},
      {"tv0", "", "", 65535, "missing private key file"},
      {"tv0", "", "/k", 51820, "missing address CIDR"},
      {"tv0", "10.0.0.1/24", (dir / "empty.key").string(), 51820, "empty private key"},
      {"tv0", "10.0.0.1/24", (dir / "bad.key").string(), 51820,
       "invalid private key format: invalid base64 key: illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto r = Runner::Start({.ifaceName = c.iface, .addressCIDR = c.cidr, .listenPort = c.port, .privateKeyFile = c.keyFile});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto missing = Runner::Start(
      {.ifaceName = "tv0", .addressCIDR = "10.0.0.1/24", .listenPort = 51820, .privateKeyFile = (dir / "nope.key").string()});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
  std::filesystem::remove_all(dir);
}

#include "stun/tests/turnserver.h"

// A real STUN server (coturn) answering over the WireGuard socket, for both
// the plain and the batched bind under the demultiplexer.
TEST(STUNOverWireGuardSocket, CoturnSeesTheSocketsOwnPort) {
  stun::testing::Turnserver turn;
  turn.start();
  ASSERT_TRUE(turn.running());
  for (bool batched : {false, true}) {
    auto stunQ = std::make_shared<STUNQueue>(64);
    std::shared_ptr<wireguard::Bind> base =
        batched ? std::shared_ptr<wireguard::Bind>(wireguard::CreateStdBind()) : std::make_shared<basicBind>();
    auto demux = std::make_shared<demuxBind>(base, stunQ, DemuxCallbacks{});
    auto open = demux->Open(0);
    ASSERT_TRUE(open) << open.error().message();
    std::vector<std::thread> rx;
    for (auto& fn : open->receivers) {
      rx.emplace_back([fn, n = base->BatchSize()] {
        std::vector<std::vector<uint8_t>> storage(n, std::vector<uint8_t>(65536));
        std::vector<std::span<uint8_t>> bufs;
        for (auto& s : storage) bufs.emplace_back(s);
        std::vector<size_t> sizes(n);
        std::vector<wireguard::EndpointPtr> eps(n);
        while (fn(bufs, sizes, eps)) {
        }
      });
    }
    auto runner = Runner::forTesting({}, demux, stunQ);
    auto [ctx, cancel] = common::Context::background().withTimeout(5s);
    boost::asio::io_context io(1);
    auto res = runOn(io, runner->STUNBindingAsync(ctx, "127.0.0.1:" + std::to_string(turn.port())));
    demux->Close();
    for (auto& t : rx) t.join();
    ASSERT_TRUE(res) << (batched ? "batched: " : "plain: ") << res.error().message();
    EXPECT_EQ(res->ip, "127.0.0.1");
    EXPECT_EQ(res->port, open->port);
  }
  turn.stop();
}
