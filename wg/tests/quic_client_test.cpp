// The QUIC relay client's own decisions: which endpoints it keeps and in what
// order, what it dials, when it probes and when it takes a send, how refused
// tokens reach the credential-failure queue, and what a session's end
// forgets. The relay is stood in for by a scripted session behind the
// client's dial hook (the relay tests run the same client against the real
// QUIC relay); everything else is the client's real code on its own thread.
// The reconnect back-off is seen against a real HTTP/3 server (QuicRelayDrop,
// in a network namespace, so labelled netns).
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/command.h"
#include "common/testing.h"
#include "h3/h3.h"
#include "wg/quic.h"
#include "wg/runner.h"

namespace wg {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using common::test::eventually;

DerpKey key(uint8_t b) {
  DerpKey k{};
  k.fill(b);
  return k;
}

const std::string kNode(64, 'a');

// A relay session as the client sees it: records what is sent, delivers what
// the test queues, ends when closed or when the test ends it.
class ScriptedSession final : public h3::Session {
 public:
  explicit ScriptedSession(h3::ClientConfig cfg) : cfg(std::move(cfg)) {
    auto [c, cancel] = common::Context::background().withCancel();
    doneCtx = c;
    end = cancel;
  }
  common::Status sendUrgentDatagram(std::span<const uint8_t> p) override { return sendDatagram(p); }
  common::Status sendDatagrams(std::span<const std::span<const uint8_t>> ps) override {
    for (const auto& p : ps)
      if (auto st = sendDatagram(p); !st) return st;
    return {};
  }
  common::Status sendDatagram(std::span<const uint8_t> p) override {
    if (doneCtx.done()) return common::fail("session ended");
    if (failSends) return common::fail("peer refuses datagrams");
    std::lock_guard lk(mu);
    sent.emplace_back(p.begin(), p.end());
    return {};
  }
  asio::awaitable<common::Result<std::vector<uint8_t>>> receiveDatagram(common::Context ctx) override {
    auto [c, cancel] = ctx.withCancel();
    auto reg = doneCtx.onDone([cc = cancel] { cc(); });
    auto d = co_await in.pop(c);
    cancel();
    if (!d) co_return common::fail("session ended");
    co_return std::move(*d);
  }
  // As the real session: once a sink is set, what is delivered goes to it
  // (here on the test's thread, one call at a time).
  void setDatagramSink(DatagramSink s) override {
    std::lock_guard lk(mu);
    while (auto d = in.tryPop()) s(*d);
    sink = std::move(s);
  }
  void close() override { end(); }
  common::Context done() const override { return doneCtx; }
  int status() const override { return 200; }
  const h3::Request& request() const override { return req; }
  h3::SessionStats stats() const override { return {}; }
  size_t maxDatagramPayload() const override { return 1200; }

  std::vector<std::vector<uint8_t>> takeSent() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
  // What was sent apart from readiness probes.
  std::vector<std::vector<uint8_t>> takeData() {
    auto all = takeSent();
    std::erase_if(all, [](const auto& d) { return d.size() == 33 && d[0] == kQuicRelayReady; });
    return all;
  }
  void deliver(std::vector<uint8_t> d) {
    std::lock_guard lk(mu);
    if (sink)
      sink(d);
    else
      in.tryPush(std::move(d));
  }
  void ready(const DerpKey& k, uint8_t flag) {
    std::vector<uint8_t> d{kQuicRelayReady};
    d.insert(d.end(), k.begin(), k.end());
    d.push_back(flag);
    deliver(std::move(d));
  }

  h3::ClientConfig cfg;
  std::atomic<bool> failSends{false};

 private:
  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
  DatagramSink sink;
  AsyncQueue<std::vector<uint8_t>> in{64};
  h3::Request req;
  common::Context doneCtx = common::Context::background();
  common::CancelFunc end;
};

// The client on a thread of its own, with a dial hook that answers from a
// script: a status to refuse with, else a new scripted session.
struct QuicClientTest : ::testing::Test {
  void SetUp() override {
    auto [c, cancel] = common::Context::background().withCancel();
    closed = c;
    close = cancel;
  }
  void TearDown() override {
    close();
    if (thread.joinable()) thread.join();
  }

  std::shared_ptr<quicRelayClient> start(std::vector<std::string> urls, std::string token = "tok",
                                         std::function<void(QuicRelayOptions&)> tune = {}) {
    QuicRelayOptions o;
    if (tune) tune(o);
    o.initialBackoff = 20ms;
    o.maxBackoff = 80ms;
    o.unconfiguredRecheck = 50ms;
    o.dialer = [this](common::Context, h3::ClientConfig cfg) -> asio::awaitable<h3::DialResult> {
      h3::DialResult r;
      std::lock_guard lk(mu);
      dialled.push_back(cfg);
      if (refuse) {
        r.status = refuse;
        r.session = common::fail(common::errorf("HTTP {}", refuse));
        co_return r;
      }
      auto s = std::make_shared<ScriptedSession>(cfg);
      sessions.push_back(s);
      r.status = 200;
      r.session = s;
      co_return r;
    };
    client = quicRelayClient::newQUICRelayClient(recv, auth, closed, true, " " + std::string(64, 'A') + " ", o);
    client->SetEndpoints(urls);
    client->SetToken(token);
    asio::co_spawn(io, client->Run(common::Context::background()), [](std::exception_ptr) {});
    thread = std::thread([this] { io.run(); });
    return client;
  }
  std::shared_ptr<ScriptedSession> session(size_t i) {
    std::lock_guard lk(mu);
    return i < sessions.size() ? sessions[i] : nullptr;
  }
  size_t dials() {
    std::lock_guard lk(mu);
    return dialled.size();
  }
  h3::ClientConfig dial(size_t i) {
    std::lock_guard lk(mu);
    return dialled.at(i);
  }

  std::shared_ptr<common::BoundedQueue<derpPacket>> recv = std::make_shared<common::BoundedQueue<derpPacket>>(16);
  std::shared_ptr<DerpAuthQueue> auth = std::make_shared<DerpAuthQueue>(1);
  common::Context closed = common::Context::background();
  common::CancelFunc close;
  std::shared_ptr<quicRelayClient> client;
  asio::io_context io;
  std::thread thread;
  std::mutex mu;
  int refuse = 0;
  std::vector<h3::ClientConfig> dialled;
  std::vector<std::shared_ptr<ScriptedSession>> sessions;
};

TEST(QuicEndpoints, ExtraEndpointsFirstThenTheListHttpsOnlyNoRepeats) {
  QuicRelayOptions o;
  o.extraEndpoints = {" https://u1.example/relay ", "https://u2.example/relay", "https://u1.example/relay"};
  auto [closedCtx, closeClient] = common::Context::background().withCancel();
  auto client = quicRelayClient::newQUICRelayClient(std::make_shared<common::BoundedQueue<derpPacket>>(4),
                                                    std::make_shared<DerpAuthQueue>(1), closedCtx, false, kNode, o);
  client->SetEndpoints({"https://u3.example/relay", "https://u2.example/relay"});
  EXPECT_EQ(client->endpoints(), (std::vector<std::string>{"https://u1.example/relay", "https://u2.example/relay",
                                                           "https://u3.example/relay"}));
  closeClient();

  auto list = normalizeQUICEndpoints({"http://plain.example/relay", "https://", "wss://ws.example/derp", "not a url",
                                 "", "  https://ok.example:8443/q  ", "HTTPS://upper.example/x",
                                 "https://[fd00::1]/relay", "https://ok.example:8443/q"});
  EXPECT_EQ(list, (std::vector<std::string>{"https://ok.example:8443/q", "https://upper.example/x",
                                            "https://[fd00::1]/relay"}));
}

TEST(QuicEndpoints, AddressAndRequestURL) {
  struct Case {
    std::string url, address;
  } cases[] = {
      {"https://relay.example:8443/relay", "relay.example:8443"},
      {"https://relay.example/relay", "relay.example:443"},
      {"https://10.0.0.1/relay", "10.0.0.1:443"},
      {"https://[fd00::1]:9443/relay", "[fd00::1]:9443"},
      {"https://[fd00::1]/relay", "[fd00::1]:443"},
  };
  for (const auto& c : cases) {
    auto a = quicRelayAddress(c.url);
    ASSERT_TRUE(a) << c.url;
    EXPECT_EQ(*a, c.address);
  }
  auto bad = quicRelayAddress("http://relay.example/relay");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "QUIC relay endpoint must use https");

  auto u = quicRelayDialURL("https://relay.example:8443/relay?z=1&node_pubkey=old&a=b%2Bc", kNode);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "https://relay.example:8443/relay?a=b%2Bc&node_pubkey=" + kNode + "&z=1");
}

TEST_F(QuicClientTest, DialsTheFirstEndpointWithBearerTokenAndNodeKey) {
  start({"https://r1.test:8443/relay", "https://r2.test/relay"}, " secret ");
  ASSERT_TRUE(eventually([&] { return client->connected(); }));
  auto cfg = dial(0);
  EXPECT_EQ(cfg.url, "https://r1.test:8443/relay?node_pubkey=" + kNode);
  EXPECT_EQ(cfg.method, "POST");
  EXPECT_EQ(cfg.headers, (h3::Fields{{"authorization", "Bearer secret"}}));
  EXPECT_EQ(cfg.initialPacketSize, 1452u);
  EXPECT_EQ(cfg.keepAlive, 15s);
}

TEST_F(QuicClientTest, RefusedTokensLeaveOneSignalAndRotate) {
  refuse = 401;
  start({"https://r1.test/relay", "https://r2.test/relay"});
  ASSERT_TRUE(eventually([&] { return dials() >= 4; }));
  EXPECT_EQ(auth->size(), 1u);
  EXPECT_EQ(dial(0).url.substr(0, 14), "https://r1.tes");
  EXPECT_EQ(dial(1).url.substr(0, 14), "https://r2.tes");
  EXPECT_EQ(dial(2).url.substr(0, 14), "https://r1.tes");
  EXPECT_FALSE(client->connected());
  // Another refusal (503) is not a credential failure. A dial refused with
  // 401 may still be under way: let one more dial start before draining.
  {
    std::lock_guard lk(mu);
    refuse = 503;
  }
  size_t m = dials();
  ASSERT_TRUE(eventually([&] { return dials() >= m + 1; }));
  while (auth->tryPop()) {
  }
  size_t n = dials();
  ASSERT_TRUE(eventually([&] { return dials() >= n + 3; }));
  EXPECT_EQ(auth->size(), 0u);
  // A new token ends the wait and the next dial succeeds.
  {
    std::lock_guard lk(mu);
    refuse = 0;
  }
  client->SetToken("fresh");
  ASSERT_TRUE(eventually([&] { return client->connected(); }));
  EXPECT_EQ(session(0)->cfg.headers[0].second, "Bearer fresh");
}

TEST_F(QuicClientTest, UnconfiguredWaitsUntilEndpointsArrive) {
  start({});
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(dials(), 0u);
  client->SetEndpoints({"http://plain.test/relay"});
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(dials(), 0u);
  client->SetEndpoints({"https://r.test/relay"});
  ASSERT_TRUE(eventually([&] { return client->connected(); }));
}

TEST_F(QuicClientTest, PeerUsedOnlyAfterTheRelayConfirmsIt) {
  start({"https://r.test/relay"});
  ASSERT_TRUE(eventually([&] { return client->connected(); }));
  auto s = session(0);
  std::vector<uint8_t> small(148, 4), big(968, 4);
  std::span<const uint8_t> one[] = {small};
  const auto peer = key(0x42);

  EXPECT_FALSE(client->TrySend(one, peer));
  auto sent = s->takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], buildQuicRelayProbe(peer));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(client->TrySend(one, peer));
  EXPECT_TRUE(s->takeSent().empty()) << "a second probe within a second";

  s->ready(peer, 0);  // not ready: still probing, once a second
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(client->TrySend(one, peer));
  EXPECT_EQ(s->takeSent().size(), 1u);

  s->ready(peer, 1);
  ASSERT_TRUE(eventually([&] { return client->peerIsReady(peer); }));
  std::span<const uint8_t> two[] = {small, {}, big};
  EXPECT_TRUE(client->TrySend(two, peer));
  sent = s->takeData();
  ASSERT_EQ(sent.size(), 3u);  // two fragments (the full one first), one whole, the empty one skipped
  EXPECT_EQ(sent[0].size(), 1000u);
  EXPECT_EQ(sent[1].size(), 33u + 148);
  EXPECT_EQ(sent[2].size(), 50u);
  EXPECT_FALSE(client->TrySend(one, key(0x43)));  // readiness is per peer

  std::vector<uint8_t> huge(128 * 959 + 1, 4);
  std::span<const uint8_t> h[] = {huge};
  s->takeSent();
  EXPECT_FALSE(client->TrySend(h, peer));
  EXPECT_TRUE(s->takeSent().empty());
  EXPECT_TRUE(client->peerIsReady(peer));

  // A failing send marks the peer not ready: the WebSocket carries it until
  // the relay confirms again.
  s->failSends = true;
  EXPECT_FALSE(client->TrySend(one, peer));
  EXPECT_FALSE(client->peerIsReady(peer));
}

TEST_F(QuicClientTest, ReadyPeerWithoutFreshAnswersFallsBackUntilConfirmedAgain) {
  start({"https://r.test/relay"}, "tok", [](QuicRelayOptions& o) {
    o.probeInterval = 100ms;
    o.readyTTL = 400ms;
  });
  ASSERT_TRUE(eventually([&] { return client->connected(); }));
  auto s = session(0);
  const auto peer = key(9);
  std::vector<uint8_t> d(100, 4);
  std::span<const uint8_t> one[] = {d};
  EXPECT_FALSE(client->TrySend(one, peer));
  s->ready(peer, 1);
  ASSERT_TRUE(eventually([&] { return client->peerIsReady(peer); }));
  // In use and answered: stays on QUIC, probing about every interval.
  int probes = 0;
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(client->TrySend(one, peer));
    for (const auto& x : s->takeSent())
      if (x.size() == 33) {
        ++probes;
        s->ready(peer, 1);
      }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(probes, 3);
  // The relay goes quiet (answers lost): after readyTTL the send is declined.
  ASSERT_TRUE(eventually([&] { return !client->TrySend(one, peer); }, 3s));
  EXPECT_FALSE(client->peerIsReady(peer));
  s->ready(peer, 1);
  ASSERT_TRUE(eventually([&] { return client->TrySend(one, peer); }, 3s));
}

TEST_F(QuicClientTest, ReceivedDatagramsAndFragmentsReachTheQueue) {
  start({"https://r.test/relay"});
  ASSERT_TRUE(eventually([&] { return client->connected(); }));
  auto s = session(0);
  const auto src = key(7);
  std::vector<uint8_t> whole{kQuicRelayDatagram};
  whole.insert(whole.end(), src.begin(), src.end());
  whole.insert(whole.end(), {4, 0, 0, 0, 9});
  s->deliver(whole);
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
  std::atomic<uint32_t> seq{41};
  auto frags = framesForPayload(payload, src, seq);
  ASSERT_EQ(frags.size(), 4u);
  s->deliver({0x09, 1, 2});  // unknown type: ignored
  for (int i : {3, 1, 1, 0, 2}) s->deliver(frags[size_t(i)]);
  auto [ctx, cancel] = common::Context::background().withTimeout(10s);
  auto a = recv->pop(ctx);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->SrcKeyRaw, src);
  EXPECT_EQ(a->Payload, (std::vector<uint8_t>{4, 0, 0, 0, 9}));
  auto b = recv->pop(ctx);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Payload, payload);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recv->size(), 0u);
}

// A batch's full fragments leave first, as one run of equal datagrams, and
// its packets still arrive whole and in their order.
TEST_F(QuicClientTest, FullFragmentsOfABatchLeadAndPacketsCompleteInOrder) {
  start({"https://r.test/relay"});
  ASSERT_TRUE(eventually([&] { return client->connected(); }));
  auto s = session(0);
  const auto peer = key(0x21);
  std::vector<uint8_t> probe(10, 1);
  std::span<const uint8_t> first[] = {probe};
  EXPECT_FALSE(client->TrySend(first, peer));
  s->ready(peer, 1);
  ASSERT_TRUE(eventually([&] { return client->peerIsReady(peer); }));
  s->takeSent();

  std::vector<std::vector<uint8_t>> packets;
  for (size_t len : {1452u, 120u, 1452u, 2100u, 967u, 968u}) {
    auto& p = packets.emplace_back(len);
    for (size_t i = 0; i < len; ++i) p[i] = uint8_t(i * 7 + packets.size());
  }
  std::vector<std::span<const uint8_t>> batch(packets.begin(), packets.end());
  ASSERT_TRUE(client->TrySend(batch, peer));
  auto sent = s->takeData();
  // 1452, 1452, 2100 (twice) and 968 bytes need more than one datagram:
  // their five full fragments come first, then every last or only frame.
  std::vector<size_t> sizes;
  for (const auto& d : sent) sizes.push_back(d.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 1000, 1000, 1000, 534, 153, 534, 223, 1000, 50}));

  // What the relay hands the peer comes back here as if from that peer.
  for (auto& d : sent) s->deliver(std::move(d));
  auto [ctx, cancel] = common::Context::background().withTimeout(10s);
  for (size_t i = 0; i < packets.size(); ++i) {
    auto got = recv->pop(ctx);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->Payload, packets[i]) << i;
  }
}

TEST_F(QuicClientTest, SessionEndForgetsReadinessAndRedialsAtOnce) {
  start({"https://r.test/relay"});
  ASSERT_TRUE(eventually([&] { return client->connected(); }));
  auto s = session(0);
  const auto peer = key(1);
  std::vector<uint8_t> d(100, 4);
  std::span<const uint8_t> one[] = {d};
  (void)client->TrySend(one, peer);
  s->ready(peer, 1);
  ASSERT_TRUE(eventually([&] { return client->peerIsReady(peer); }));

  s->close();  // the relay (or the network) ended the session
  ASSERT_TRUE(eventually([&] { return session(1) != nullptr && client->connected(); }));
  EXPECT_FALSE(client->peerIsReady(peer));
  EXPECT_FALSE(client->TrySend(one, peer));
  EXPECT_EQ(session(1)->takeSent().size(), 1u);  // a fresh probe on the new session

  // ForceReconnect and a changed token do the same; an unchanged token does not.
  client->SetToken("tok");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(session(2), nullptr);
  client->ForceReconnect();
  ASSERT_TRUE(eventually([&] { return session(2) != nullptr; }));
  EXPECT_TRUE(session(1)->done().done());
  client->SetToken("other");
  ASSERT_TRUE(eventually([&] { return session(3) != nullptr; }));
  EXPECT_TRUE(session(2)->done().done());
}

TEST_F(QuicClientTest, CloseSignalEndsRunAndTheSession) {
  start({"https://r.test/relay"});
  ASSERT_TRUE(eventually([&] { return client->connected(); }));
  close();
  thread.join();  // Run returned: nothing is left on the io_context
  EXPECT_TRUE(session(0)->done().done());
  EXPECT_FALSE(client->connected());
  std::vector<uint8_t> d(100, 4);
  std::span<const uint8_t> one[] = {d};
  EXPECT_FALSE(client->TrySend(one, key(1)));
}

TEST(QuicRunner, QuicEndpointsReachTheRelayClientExtraOnesFirst) {
  auto bare = Runner::forTesting();
  auto st = bare->ApplyRelayCredential({"tok", {}, {"https://q.test/relay"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "derp not configured");

  auto r = Runner::forTesting();
  DerpClientOptions o;
  o.debug = false;
  auto qo = std::make_shared<QuicRelayOptions>();
  qo->extraEndpoints = {"https://extra.test/relay"};
  o.quic = qo;
  auto c = derpClient::newDerpClient("wss://ws.test/derp", "tok", kNode, o);
  r->setDerpClientForTesting(c);
  ASSERT_TRUE(r->ApplyRelayCredential(
      {"", {}, {"https://q1.test/relay", "", "http://q2.test/relay", "https://q3.test/relay"}}));
  EXPECT_EQ(c->quicClient()->endpoints(), (std::vector<std::string>{"https://extra.test/relay", "https://q1.test/relay",
                                                                    "https://q3.test/relay"}));
  EXPECT_EQ(c->currentEndpoint(), "wss://ws.test/derp");  // a blank list keeps the WebSocket's
  c->Close();
}

// Against a real HTTP/3 relay (h3::listen with a self-signed certificate made
// by openssl, on loopback in a network namespace of the test thread's own)
// that admits every session and drops it 20 ms later. Handshakes are counted
// at the relay in fixed windows:
//   1. 4 s of drops from the first handshake: a few handshakes, the
//      back-off growing after each short session (at once: dozens);
//   2. the next session is held 1.5 s and then dropped;
//   3. the 1.5 s after it: the back-off starts again from its first step, so
//      several handshakes, not the one the grown back-off would allow.
TEST(QuicRelayDrop, ShortSessionsBackOffAndALongOneResetsTheBackOff) {
  const char* ci = std::getenv("CI");
  const bool inCI = ci && std::string_view(ci) == "true";
  if (::geteuid() != 0) {
    if (inCI) FAIL() << "needs root for its network namespace";
    GTEST_SKIP() << "needs root for its network namespace";
  }
  char tmpl[] = "/tmp/quic-drop-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      ::unsetenv("SSL_CERT_FILE");
    }
  } cleanup{dir};
  auto gen = common::runCommand(common::Context::background(), "openssl",
                                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                 "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "1", "-subj",
                                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  if (gen.error) {
    if (inCI) FAIL() << "openssl: " << gen.output;
    GTEST_SKIP() << "cannot make a certificate with openssl: " << gen.output;
  }
  ::setenv("SSL_CERT_FILE", (dir + "/cert.pem").c_str(), 1);
  // Only the test CA: a directory of roots from the caller's environment is
  // loaded on every dial, seconds under a sanitizer, which the windows below
  // would count as back-off.
  ::unsetenv("SSL_CERT_DIR");

  using Clock = std::chrono::steady_clock;
  constexpr auto kDropPhase = 4000ms, kLongSession = 1500ms, kAfterLong = 3000ms, kDropAfter = 20ms;
  std::vector<Clock::time_point> handshakes;
  std::optional<Clock::time_point> longEnded;
  std::string failure;

  // The namespace is the thread's: sockets made on it (and processes it
  // starts) live there, the rest of the process stays where it is.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare: " + std::string(std::strerror(errno));
      return;
    }
    if (auto r = common::runCommand(common::Context::background(), "ip", {"link", "set", "lo", "up"}); r.error) {
      failure = "ip link set lo up: " + r.output;
      return;
    }
    asio::io_context io;
    h3::ServerConfig sc;
    sc.listen = {asio::ip::make_address("127.0.0.1"), 0};
    sc.certFile = dir + "/cert.pem";
    sc.keyFile = dir + "/key.pem";
    bool longGiven = false;
    std::vector<std::shared_ptr<h3::Session>> held;
    auto server = h3::listen(
        io.get_executor(), sc,
        [&](const h3::Request&) {
          handshakes.push_back(Clock::now());
          return 200;
        },
        [&](std::shared_ptr<h3::Session> s) {
          held.push_back(s);
          bool hold = !longGiven && Clock::now() - handshakes.front() >= kDropPhase;
          longGiven = longGiven || hold;
          auto timer = std::make_shared<asio::steady_timer>(io, hold ? kLongSession : kDropAfter);
          timer->async_wait([&, s, timer, hold](boost::system::error_code) {
            s->close();
            if (hold) longEnded = Clock::now();
          });
        });
    if (!server) {
      failure = "listen: " + server.error().message();
      return;
    }
    auto [closedCtx, closeClient] = common::Context::background().withCancel();
    QuicRelayOptions o;
    o.initialBackoff = 100ms;
    o.maxBackoff = 5s;
    auto client = quicRelayClient::newQUICRelayClient(std::make_shared<common::BoundedQueue<derpPacket>>(16),
                                                      std::make_shared<DerpAuthQueue>(1), closedCtx, false, kNode, o);
    client->SetEndpoints({fmt::format("https://127.0.0.1:{}/relay/quic", (*server)->port())});
    client->SetToken("tok");
    asio::co_spawn(io, client->Run(common::Context::background()), [](std::exception_ptr) {});
    // Ends the run once the last window has passed; bounded in time and in
    // handshakes whatever the client does.
    const auto deadline = Clock::now() + 20s;
    asio::steady_timer tick(io);
    std::function<void(boost::system::error_code)> check = [&](boost::system::error_code) {
      auto now = Clock::now();
      if ((longEnded && now >= *longEnded + kAfterLong) || now >= deadline || handshakes.size() >= 300) {
        closeClient();
        (*server)->close();
        for (auto& s : held) s->close();
        return;
      }
      tick.expires_after(20ms);
      tick.async_wait(check);
    };
    check({});
    io.run_for(25s);
    io.stop();
  });
  t.join();
  ASSERT_EQ(failure, "");
  ASSERT_FALSE(handshakes.empty());
  ASSERT_TRUE(longEnded.has_value()) << handshakes.size() << " handshakes, no long session";
  const auto t0 = handshakes.front();
  auto count = [&](Clock::time_point from, Clock::time_point to) {
    return std::count_if(handshakes.begin(), handshakes.end(), [&](auto t) { return t >= from && t < to; });
  };
  auto dropPhase = count(t0, t0 + kDropPhase);
  auto afterLong = count(*longEnded, *longEnded + kAfterLong);
  // Back-off 100, 200, 400, 800, 1600 ms: about six; at once it would be a
  // handshake every few tens of milliseconds.
  EXPECT_GE(dropPhase, 2);
  EXPECT_LE(dropPhase, 8);
  // Reset to 100 ms: at once, then after 100, 200, 400, 800 ms. The grown
  // back-off (1.6 s or more) would delay the first and allow at most two;
  // handshakes slow on a loaded machine, so the window is generous.
  auto firstAfter = std::find_if(handshakes.begin(), handshakes.end(), [&](auto t) { return t >= *longEnded; });
  ASSERT_NE(firstAfter, handshakes.end()) << "no handshake after the long session";
  EXPECT_LT(*firstAfter - *longEnded, 1000ms) << "the long session did not reset the back-off";
  EXPECT_GE(afterLong, 2);
  EXPECT_LE(afterLong, 12);
}

}  // namespace
}  // namespace wg
