// The relay client and bind against the test relay over real TLS, inside a
// network namespace this process creates for itself (and that goes away
// with it).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/command.h"
#include "common/random.h"
#include "common/testing.h"
#include "net/dialer.h"
#include "net/websocket.h"
#include "testbackend/relaytoken.h"
#include "testrelay/testrelay.h"
#include "wg/derp.h"
#include "wg/keys.h"
#include "wg/probe.h"
#include "wireguard/errors.h"

namespace wg {
namespace {

using namespace std::chrono_literals;
const std::string kSecret = "relay-test-secret";

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Node {
  DerpKey key{};
  std::string hex;
  std::string token;
};

Node newNode(std::chrono::seconds ttl = 1h) {
  Node n;
  (void)common::randomBytes(n.key);
  n.hex = rawKeyToHex(n.key);
  n.token = testbackend::mintRelayToken(kSecret, n.hex, nowUnix() + ttl.count());
  return n;
}

using common::test::eventually;

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespace";
    testrelay::Options o;
    o.secret = kSecret;
    o.ports = {0, 0, 0};
    auto s = testrelay::Server::start(o);
    ASSERT_TRUE(s) << s.error().message();
    relay = std::move(*s);
    ::setenv("SSL_CERT_FILE", relay->caFile().c_str(), 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
    urls = relay->wsURLs();
  }
  void TearDown() override {
    for (auto& c : clients) c->Close();
    if (relay) relay->stop();
  }

  std::shared_ptr<derpClient> client(const Node& n, std::vector<std::string> list = {}, DerpClientOptions o = {}) {
    if (list.empty()) list = {urls[0]};
    o.debug = true;
    if (o.idleTimeout == DerpClientOptions{}.idleTimeout) o.idleTimeout = 3s;
    auto c = derpClient::newDerpClient(list[0], n.token, n.hex, o);
    c->SetWSEndpoints(list);
    clients.push_back(c);
    return c;
  }

  std::unique_ptr<testrelay::Server> relay;
  std::vector<std::string> urls;
  std::vector<std::shared_ptr<derpClient>> clients;
};

std::vector<uint8_t> wgMessage(size_t n, uint8_t fill) {
  std::vector<uint8_t> d(n, fill);
  d[0] = 4;  // transport data
  return d;
}

TEST_F(RelayTest, DatagramsTravelBetweenNodesByKeyInBatches) {
  Node a = newNode(), b = newNode();
  auto ca = client(a), cb = client(b);
  ca->Start(common::Context::background());
  cb->Start(common::Context::background());
  ASSERT_TRUE(eventually([&] { return relay->connected(a.hex) && relay->connected(b.hex); }));
  auto framesBefore = relay->stats().frames;
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::span<const uint8_t>> views;
  for (int i = 0; i < 100; ++i) data.push_back(wgMessage(1000, uint8_t(i)));
  for (auto& d : data) views.emplace_back(d);
  ASSERT_TRUE(ca->SendMany(views, b.key));
  std::vector<derpPacket> got;
  auto [ctx, cancel] = common::Context::background().withTimeout(10s);
  while (got.size() < 100) {
    auto p = cb->Recv()->pop(ctx);
    ASSERT_TRUE(p) << "received " << got.size();
    got.push_back(std::move(*p));
  }
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].SrcKeyRaw, a.key);
    EXPECT_EQ(got[i].Payload, data[i]) << i;
  }
  // One SendMany of 100 x 1000 bytes is three frames (49 + 49 + 2).
  EXPECT_EQ(relay->stats().frames - framesBefore, 3u);
  // The clients count WireGuard datagrams, not frames.
  EXPECT_TRUE(eventually([&] { return ca->stats().websocket.datagramsSent == 100; }));
  auto sb = cb->stats().websocket;
  EXPECT_EQ(sb.datagramsReceived, 100u);
  EXPECT_TRUE(sb.connected);
  EXPECT_EQ(sb.connects, 1u);
  EXPECT_EQ(sb.endpoint, redactURL(urls[0]));
}

TEST_F(RelayTest, QueuedSendsToOneKeyShareAFrameAndAnotherKeyWaitsItsTurn) {
  Node a = newNode(), b = newNode(), c = newNode();
  auto ca = client(a), cb = client(b), cc = client(c);
  cb->Start(common::Context::background());
  cc->Start(common::Context::background());
  ASSERT_TRUE(eventually([&] { return relay->connected(b.hex) && relay->connected(c.hex); }));
  // Queued before a connects: three to b, then one to c.
  auto d = wgMessage(100, 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ca->Send(d, b.key));
  ASSERT_TRUE(ca->Send(d, c.key));
  ca->Start(common::Context::background());
  ASSERT_TRUE(eventually([&] { return relay->stats().forwarded >= 4; }));
  EXPECT_EQ(relay->stats().frames, 2u);
  EXPECT_TRUE(eventually([&] { return cb->Recv()->size() == 3 && cc->Recv()->size() == 1; }));
}

TEST_F(RelayTest, RefusedTokenSignalsOnceWithoutRotatingAndRecoversWithANewToken) {
  Node a = newNode();
  Node stale = a;
  stale.token = testbackend::mintRelayToken("another-secret", a.hex, nowUnix() + 3600);
  auto c = client(stale, {urls[0], urls[1]});
  c->Start(common::Context::background());
  auto [ctx, cancel] = common::Context::background().withTimeout(10s);
  ASSERT_TRUE(eventually([&] { return relay->stats().rejected >= 3; }));
  EXPECT_EQ(c->AuthFailures()->size(), 1u);  // a second failure adds nothing while one is pending
  // What the client saw: the relay's 401 as a kind, not a text.
  {
    boost::asio::io_context ioc;
    net::Dialer dialer;
    std::optional<common::Result<std::unique_ptr<net::WebSocket>>> refused;
    std::string url = urls[0] + (urls[0].find('?') == std::string::npos ? "?" : "&") + "node_pubkey=" + a.hex +
                      "&token=" + stale.token + "&batch=1";
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          refused.emplace(co_await net::WebSocket::connect(common::Context::background(), dialer, url));
        },
        boost::asio::detached);
    ioc.run();
    ASSERT_TRUE(refused && !*refused);
    EXPECT_TRUE((*refused).error().is(common::ErrorKind::Unauthorized)) << (*refused).error().message();
    EXPECT_EQ((*refused).error().httpStatus(), 401);
    EXPECT_TRUE(isDerpAuthError((*refused).error()));
  }
  EXPECT_EQ(c->currentEndpoint(), urls[0]);  // refusals do not rotate
  ASSERT_TRUE(eventually([&] { return c->stats().websocket.refusals >= 3; }));
  auto refused = c->stats().websocket;
  EXPECT_TRUE(refused.tokenRefused);
  EXPECT_FALSE(refused.connected);
  EXPECT_EQ(refused.connects, 0u);
  EXPECT_NE(refused.lastRefusalAt, std::chrono::system_clock::time_point{});
  ASSERT_TRUE(c->AuthFailures()->tryPop());
  c->SetToken(a.token);
  c->ForceReconnect();
  ASSERT_TRUE(eventually([&] { return relay->connected(a.hex); }));
  ASSERT_TRUE(eventually([&] { return c->stats().websocket.connected; }));
  auto after = c->stats().websocket;
  EXPECT_FALSE(after.tokenRefused);
  EXPECT_EQ(after.connects, 1u);
  EXPECT_GE(after.refusals, refused.refusals);
}

TEST_F(RelayTest, DeadFirstEndpointMovesToAFallbackReportedOnce) {
  relay->stopEndpoint(0);
  Node a = newNode(), b = newNode();
  DerpClientOptions o;
  o.rotateEvery = 300ms;
  auto ca = client(a, {urls[0], urls[1], urls[2]}, o);
  auto cb = client(b, {urls[2]});
  ca->Start(common::Context::background());
  cb->Start(common::Context::background());
  ASSERT_TRUE(eventually([&] { return relay->connected(a.hex) && relay->connected(b.hex); }));
  EXPECT_EQ(relay->endpointOf(a.hex), std::optional<size_t>(1));
  // The client reports the endpoint just after its upgrade completes.
  std::optional<std::string> ep;
  ASSERT_TRUE(eventually([&] { return (ep = ca->EndpointChanges()->tryPop()).has_value(); }));
  EXPECT_EQ(*ep, urls[1]);
  // A dropped connection comes back to the same relay: not reported again.
  auto accepted = relay->stats().accepted;
  relay->dropConnections();
  ASSERT_TRUE(eventually([&] { return relay->stats().accepted >= accepted + 2 && relay->connected(a.hex); }));
  EXPECT_FALSE(ca->EndpointChanges()->tryPop());
  // Traffic flows again.
  auto d = wgMessage(64, 3);
  ASSERT_TRUE(eventually([&] {
    (void)ca->Send(d, b.key);
    return cb->Recv()->size() > 0;
  }));
}

TEST_F(RelayTest, RotationWaitsBetweenFailedDials) {
  relay->stopEndpoint(0);
  relay->stopEndpoint(1);
  relay->stopEndpoint(2);
  Node a = newNode();
  DerpClientOptions o;
  o.rotateEvery = 1s;
  o.initialBackoff = 20ms;
  o.maxBackoff = 40ms;
  auto c = client(a, {urls[0], urls[1], urls[2]}, o);
  c->Start(common::Context::background());
  // Many dials fail within the first second, yet the URL moves only once per second:
  // sampled every 100 ms for 2.5 s, at most three distinct changes.
  std::vector<std::string> seen;
  for (int i = 0; i < 25; ++i) {
    auto cur = c->currentEndpoint();
    if (seen.empty() || seen.back() != cur) seen.push_back(cur);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(seen.size(), 4u);
  ASSERT_GE(seen.size(), 2u);
  for (size_t i = 1; i < seen.size(); ++i) {
    auto prev = std::find(urls.begin(), urls.end(), seen[i - 1]) - urls.begin();
    EXPECT_EQ(seen[i], urls[(prev + 1) % 3]);  // A -> B -> C -> A
  }
}

TEST_F(RelayTest, SilentRelayIsLeftAndRejoinedWhenItSpeaksAgain) {
  Node a = newNode();
  DerpClientOptions o;
  o.idleTimeout = 1s;
  auto c = client(a, {}, o);
  c->Start(common::Context::background());
  // The relay counts a node as connected once it has written its upgrade
  // answer, which may still be on its way (loopback delivery is deferred
  // under load). Silencing the relay then would catch the client inside its
  // upgrade, where the 10 s upgrade timeout applies rather than the idle
  // timeout, so wait for the client's own report of the connection.
  ASSERT_TRUE(eventually([&] { return c->EndpointChanges()->tryPop().has_value(); }));
  ASSERT_TRUE(relay->connected(a.hex));
  auto accepted = relay->stats().accepted;
  // The relay goes silent the way a dead path does: nothing of it arrives,
  // not even the answers to pings (iptables in this test's own namespace).
  std::string port = urls[0].substr(urls[0].rfind(':') + 1);
  port = port.substr(0, port.find('/'));
  std::vector<std::string> rule = {"INPUT", "-p", "tcp", "--sport", port, "-j", "DROP"};
  auto add = rule, del = rule;
  add.insert(add.begin(), "-I");
  del.insert(del.begin(), "-D");
  auto r = common::runCommand(common::Context::background(), "iptables", add);
  ASSERT_FALSE(r.error) << r.output;
  // The client notices within its idle timeout (1 s) and drops the
  // connection; its redials fail while the rule stands.
  std::this_thread::sleep_for(3s);
  // Checked while the rule stands: once it goes, a handshake retransmitted
  // meanwhile may complete at once.
  EXPECT_EQ(relay->stats().accepted, accepted);
  r = common::runCommand(common::Context::background(), "iptables", del);
  ASSERT_FALSE(r.error) << r.output;
  EXPECT_TRUE(eventually([&] { return relay->stats().accepted > accepted && relay->connected(a.hex); }, 30s));
}

TEST_F(RelayTest, BadFramesAndFloodsAreDroppedWithoutHarm) {
  Node a = newNode(), b = newNode();
  DerpClientOptions o;
  o.maxMessageBytes = 64 * 1024;
  auto ca = client(a, {}, o);
  ca->Start(common::Context::background());
  ASSERT_TRUE(eventually([&] { return relay->connected(a.hex); }));
  std::string k(reinterpret_cast<const char*>(b.key.data()), 32);
  relay->sendRaw(a.hex, "");
  relay->sendRaw(a.hex, std::string(1, '\0'));
  relay->sendRaw(a.hex, "\x09" + k + "junk");
  relay->sendRaw(a.hex, "\x01" + k);  // exactly 33 bytes
  relay->sendRaw(a.hex, "\x02" + k + std::string("\x00\x03\x00\x02", 4) + "\x04x" + std::string("\x00\x00", 2));
  relay->sendRaw(a.hex, "\x01" + k + "\x04" "abc");
  ASSERT_TRUE(eventually([&] { return ca->Recv()->size() == 2; }));
  auto first = ca->Recv()->tryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Payload, (std::vector<uint8_t>{4, 'x'}));
  EXPECT_EQ(first->SrcKeyRaw, b.key);
  ca->Recv()->tryPop();
  // A flood larger than the receive queue: the queue stays at its capacity.
  for (int i = 0; i < 3000; ++i) relay->sendRaw(a.hex, "\x01" + k + "\x04" "flood");
  ASSERT_TRUE(eventually([&] { return ca->Recv()->size() == kDerpRecvQueueCapacity; }));
  // An oversized message ends the connection; the client comes back.
  auto accepted = relay->stats().accepted;
  relay->sendRaw(a.hex, "\x01" + k + std::string(100 * 1024, '\x04'));
  EXPECT_TRUE(eventually([&] { return relay->stats().accepted > accepted && relay->connected(a.hex); }));
}

TEST_F(RelayTest, BindDeliversWireGuardAnswersProbesAndSendsByKey) {
  Node a = newNode(), b = newNode();
  auto ca = client(a), cb = client(b);
  std::atomic<int> inbound{0};
  std::atomic<uint64_t> outPackets{0};
  DemuxCallbacks cbs{[&] { inbound++; }, [&](uint64_t p, uint64_t) { outPackets += p; }, nullptr};
  auto bind = std::make_shared<derpBind>(std::make_shared<basicBind>(), ca, cbs);
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  ASSERT_FALSE(opened->receivers.empty());
  auto recvFn = opened->receivers.back();
  cb->Start(common::Context::background());
  ASSERT_TRUE(eventually([&] { return relay->connected(a.hex) && relay->connected(b.hex); }));

  // Shared with the relay's thread, which may still call the hook after this
  // body has returned (the relay stops in TearDown).
  struct Seen {
    std::string from, to;
    std::mutex mu;
    std::vector<std::string> pongs;
  };
  auto seen = std::make_shared<Seen>();
  seen->from = a.hex;
  seen->to = b.hex;
  relay->onDatagram([seen](const std::string& src, const std::string& dst, const std::string& payload) {
    std::lock_guard lk(seen->mu);
    if (src == seen->from && dst == seen->to && payload.size() == kProbeSize && payload[8] == char(kProbeReply))
      seen->pongs.push_back(payload);
  });
  ProbeToken tok{1, 2, 3, 4, 5, 6, 7, 8};
  auto ping = buildProbeMessage(kProbeRequest, tok);
  ASSERT_TRUE(cb->Send(ping, a.key));
  std::vector<uint8_t> junk{0x09, 1, 2, 3, 4};
  ASSERT_TRUE(cb->Send(junk, a.key));
  auto msg = wgMessage(148, 7);
  ASSERT_TRUE(cb->Send(msg, a.key));

  std::vector<uint8_t> buf(2000);
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1] = {0};
  wireguard::EndpointPtr eps[1];
  size_t n = 0;
  for (int i = 0; i < 5 && n == 0; ++i) {
    auto r = recvFn(bufs, sizes, eps);
    ASSERT_TRUE(r);
    n = *r;
  }
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(sizes[0], 148u);
  EXPECT_EQ(eps[0]->DstToString(), "derp:" + b.hex);
  EXPECT_EQ(inbound.load(), 1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(seen->mu);
    return seen->pongs.size() == 1;
  }));

  // The device answers through the relay to the endpoint it learned.
  std::span<const uint8_t> out[] = {msg};
  EXPECT_FALSE(bind->Send(out, eps[0]));
  EXPECT_EQ(outPackets.load(), 1u);
  EXPECT_TRUE(eventually([&] { return cb->Recv()->size() >= 1; }));

  // Close ends the generation's receive function.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    bind->Close();
  });
  auto r = recvFn(bufs, sizes, eps);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(wireguard::IsClosed(r.error()));
}

}  // namespace
}  // namespace wg

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A namespace of this process's own: its loopback only, removed when the process ends.
  if (!common::test::enterPrivateNetnsAsRoot()) return 1;
  return RUN_ALL_TESTS();
}
