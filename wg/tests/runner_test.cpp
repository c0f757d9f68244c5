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
#include "wireguard/logger.h"

using namespace wg;
using namespace std::chrono_literals;

namespace {

std::string hexKey(char c) { return std::string(64, c); }
std::string b64Key(char c) { return *hexKeyToBase64(hexKey(c)); }

}  // namespace

TEST(ApplyPeersText, GoldenTexts) {
  const std::string A = hexKey('a'), B = hexKey('b'), C = hexKey('c'), P = hexKey('1');
  DumpPeer onDevA{b64Key('a'), true};
  DumpPeer onDevB{b64Key('b'), false};
  struct Case {
    const char* name;
    std::vector<Peer> desired;
    std::vector<DumpPeer> current;
    std::string want;
  } cases[] = {
      {"nothing to do", {}, {}, ""},
      {"empty set removes every device peer", {}, {onDevA, onDevB},
       "public_key=" + A + "\nremove=true\npublic_key=" + B + "\nremove=true"},
      {"psk cleared only where the device has one",
       {{b64Key('a'), "", " 10.0.0.2/32 "}, {B, "", "10.0.0.3/32"}},
       {onDevA, onDevB},
       "public_key=" + A + "\nreplace_allowed_ips=true\npreshared_key=" + std::string(64, '0') +
           "\nallowed_ip=10.0.0.2/32\npublic_key=" + B + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.3/32"},
      {"new peer with psk, old removed, blank entries skipped, later duplicate wins",
       {{C, b64Key('1'), "10.0.0.4/32"}, {"", "", "10.0.0.9/32"}, {B, "", " "}, {common::toUpper(C), P, "10.0.0.5/32"}},
       {onDevB},
       "public_key=" + B + "\nremove=true\npublic_key=" + C + "\nreplace_allowed_ips=true\npreshared_key=" + P +
           "\nallowed_ip=10.0.0.5/32"},
  };
  for (const auto& c : cases) {
    auto t = applyPeersText(c.desired, c.current);
    ASSERT_TRUE(t) << c.name << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.name;
  }
  auto badKey = applyPeersText({{"not a key!", "", "10.0.0.1/32"}}, {});
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().message().rfind("invalid peer public key: invalid base64 key: ", 0), 0u);
  auto badPSK = applyPeersText({{A, "short", "10.0.0.1/32"}}, {});
  ASSERT_FALSE(badPSK);
  EXPECT_EQ(badPSK.error().message().rfind("invalid preshared key: ", 0), 0u);
}

TEST(ParseDump, FoldsPeersLikeTheDeviceReportsThem) {
  std::string text =
      "private_key=" + hexKey('9') + "\nlisten_port=51820\n"
      "public_key=" + hexKey('a') + "\npreshared_key=" + std::string(64, '0') + "\nendpoint=(none)\n"
      "allowed_ip=10.0.0.2/32\nallowed_ip=\nlast_handshake_time_sec=0\nrx_bytes=12\ntx_bytes=-1\n"
      "persistent_keepalive_interval=0\n"
      "public_key=" + hexKey('b') + "\n"  // nothing useful: dropped
      "public_key=not-hex\nallowed_ip=10.9.9.9/32\n"  // no key: dropped
      "  public_key = " + hexKey('c') + "  \npreshared_key=" + hexKey('1') + "\nendpoint=192.0.2.1:51820\n"
      "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\njunk line\n"
      "errno=0\n";
  auto peers = parseDump(text);
  ASSERT_EQ(peers.size(), 2u);
  DumpPeer a{b64Key('a'), false, std::nullopt, std::vector<std::string>{"10.0.0.2/32"}, std::nullopt, 12, std::nullopt, 0};
  EXPECT_EQ(peers[0], a);
  DumpPeer c{b64Key('c'), true, std::string("192.0.2.1:51820"), std::nullopt, 1700000000};
  EXPECT_EQ(peers[1], c);

  auto hs = parseHandshakes(text);
  ASSERT_EQ(hs.size(), 0u);  // "  public_key " does not match as it stands; a's handshake is 0
  auto hs2 = parseHandshakes("public_key=" + hexKey('c') + "\nlast_handshake_time_sec=1700000000\n"
                             "last_handshake_time_nsec=5\npublic_key=" + hexKey('d') +
                             "\nlast_handshake_time_sec=1\npublic_key=" + hexKey('e') + "\nlast_handshake_time_nsec=7\n");
  ASSERT_EQ(hs2.size(), 2u);
  EXPECT_EQ(hs2[0].PeerPublicKey, b64Key('c'));
  EXPECT_EQ(hs2[0].LastHandshakeAt.time_since_epoch(), 1700000000s + 5ns);
  EXPECT_EQ(hs2[1].LastHandshakeAt.time_since_epoch(), 1s);
}

TEST(RunnerIPC, ApplyPeersDumpsThenSetsOnceAndNeverHalfApplies) {
  std::string device = "public_key=" + hexKey('a') + "\npreshared_key=" + hexKey('2') + "\nallowed_ip=10.0.0.2/32\n";
  std::vector<std::string> sets;
  int gets = 0;
  auto r = Runner::forTesting({[&]() -> common::Result<std::string> {
                                 ++gets;
                                 return device;
                               },
                               [&](std::string_view t) -> common::Status {
                                 sets.emplace_back(t);
                                 return {};
                               }});
  ASSERT_TRUE(r->ApplyPeers({{b64Key('a'), "", "10.0.0.2/32"}}));
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0], "public_key=" + hexKey('a') + "\nreplace_allowed_ips=true\npreshared_key=" + std::string(64, '0') +
                         "\nallowed_ip=10.0.0.2/32");
  // A bad key anywhere in the set: nothing is written.
  auto bad = r->ApplyPeers({{b64Key('b'), "", "10.0.0.3/32"}, {"bad", "", "10.0.0.4/32"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(sets.size(), 1u);
  // Empty desired set and empty device: no set at all.
  device.clear();
  ASSERT_TRUE(r->ApplyPeers({}));
  EXPECT_EQ(sets.size(), 1u);
}

// A peer with nothing but its key (added by hand with wg(8), or left after
// its allowed IPs were taken by another peer) is not shown in dumps, yet
// ApplyPeers must remove it like any other.
TEST(RunnerIPC, ApplyPeersRemovesBarePeers) {
  std::string device = "private_key=" + hexKey('9') + "\nlisten_port=51820\n"
                       "public_key=" + hexKey('a') + "\nallowed_ip=10.0.0.2/32\n"
                       "public_key=" + hexKey('b') + "\npreshared_key=" + std::string(64, '0') +
                       "\nlast_handshake_time_sec=0\nrx_bytes=0\ntx_bytes=0\n"
                       "public_key=" + hexKey('c') + "\npreshared_key=" + hexKey('3') + "\nendpoint=(none)\n"
                       "errno=0\n";
  std::vector<std::string> sets;
  auto r = Runner::forTesting({[&]() -> common::Result<std::string> { return device; },
                               [&](std::string_view t) -> common::Status {
                                 sets.emplace_back(t);
                                 return {};
                               }});
  auto dumped = r->DumpPeers();
  ASSERT_TRUE(dumped);
  EXPECT_EQ(dumped->size(), 1u);  // the bare peers stay out of the dump

  ASSERT_TRUE(r->ApplyPeers({{b64Key('a'), "", "10.0.0.2/32"}}));
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0], "public_key=" + hexKey('b') + "\nremove=true\npublic_key=" + hexKey('c') +
                         "\nremove=true\npublic_key=" + hexKey('a') + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.2/32");

  // Kept bare peer with a preshared key: the key is cleared like any other.
  ASSERT_TRUE(r->ApplyPeers({{hexKey('c'), "", "10.0.0.4/32"}}));
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[1], "public_key=" + hexKey('a') + "\nremove=true\npublic_key=" + hexKey('b') +
                         "\nremove=true\npublic_key=" + hexKey('c') + "\nreplace_allowed_ips=true\npreshared_key=" +
                         std::string(64, '0') + "\nallowed_ip=10.0.0.4/32");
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
    auto r = Runner::Start(c.iface, c.cidr, c.port, c.keyFile, "", 0, false, false, 0, std::nullopt);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto missing = Runner::Start("tv0", "10.0.0.1/24", 51820, (dir / "nope.key").string(), "", 0, false, false, 0,
                               std::nullopt);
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
