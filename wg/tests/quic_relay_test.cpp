// The relay client with its QUIC side against the test relay's HTTP/3
// listener over real QUIC and TLS, inside a network namespace this process
// creates for itself (and that goes away with it).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/command.h"
#include "common/random.h"
#include "common/testing.h"
#include "testbackend/relaytoken.h"
#include "testrelay/testrelay.h"
#include "wg/derp.h"
#include "wg/keys.h"
#include "wg/quic.h"

namespace wg {
namespace {

using namespace std::chrono_literals;
const std::string kSecret = "quic-relay-test-secret";

struct Node {
  DerpKey key{};
  std::string hex;
  std::string token;
};

Node newNode() {
  Node n;
  (void)common::randomBytes(n.key);
  n.hex = rawKeyToHex(n.key);
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  n.token = testbackend::mintRelayToken(kSecret, n.hex, exp.count() + 3600);
  return n;
}

using common::test::eventually;

std::vector<uint8_t> wgMessage(size_t n, uint8_t seed) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(seed + i * 7);
  d[0] = 4;  // transport data
  return d;
}

class QuicRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespace";
    startRelay(0);
  }
  void TearDown() override {
    for (auto& c : clients) c->Close();
    if (relay) relay->stop();
  }
  void startRelay(uint16_t quicPort) {
    if (relay) relay->stop();
    testrelay::Options o;
    o.secret = kSecret;
    o.quicPort = quicPort;
    auto s = testrelay::Server::start(o);
    ASSERT_TRUE(s) << s.error().message();
    relay = std::move(*s);
    ::setenv("SSL_CERT_FILE", relay->caFile().c_str(), 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  }

  std::shared_ptr<derpClient> client(const Node& n, std::string ws = "", std::vector<std::string> quic = {},
                                     std::vector<std::string> extraQuic = {}) {
    DerpClientOptions o;
    o.debug = true;
    o.idleTimeout = 3s;
    if (!extraQuic.empty()) {
      auto qo = std::make_shared<QuicRelayOptions>();
      qo->extraEndpoints = std::move(extraQuic);
      o.quic = std::move(qo);
    }
    auto c = derpClient::newDerpClient(ws.empty() ? relay->wsURLs()[0] : ws, n.token, n.hex, o);
    c->SetQUICEndpoints(quic.empty() ? std::vector<std::string>{relay->quicURL()} : quic);
    c->Start(common::Context::background());
    clients.push_back(c);
    return c;
  }

  // Sends d from a to b until b receives it; true when it arrived intact.
  bool deliver(derpClient& a, derpClient& b, const Node& to, const std::vector<uint8_t>& d) {
    std::span<const uint8_t> one[] = {d};
    if (!a.SendMany(one, to.key)) return false;
    auto [ctx, cancel] = common::Context::background().withTimeout(2s);
    auto p = b.Recv()->pop(ctx);
    return p && p->Payload == d;
  }

  std::unique_ptr<testrelay::Server> relay;
  std::vector<std::shared_ptr<derpClient>> clients;
};

TEST_F(QuicRelayTest, PeerConfirmedByProbeThenDatagramsAndFragmentsTravelOverQuic) {
  Node a = newNode(), b = newNode();
  auto ca = client(a), cb = client(b);
  ASSERT_TRUE(eventually([&] { return relay->quicConnected(a.hex) && relay->quicConnected(b.hex); }));
  ASSERT_TRUE(eventually([&] { return ca->quicClient()->connected() && relay->connected(a.hex); }));

  auto d = wgMessage(148, 1);
  std::span<const uint8_t> one[] = {d};
  EXPECT_FALSE(ca->quicClient()->TrySend(one, b.key));
  ASSERT_TRUE(eventually([&] { return relay->stats().probes == 1; }));
  ASSERT_TRUE(eventually([&] { return ca->quicClient()->peerIsReady(b.key); }));
  // Answered within the second: the next offer within it sends no probe.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(relay->stats().probes, 1u);

  auto before = relay->stats();
  std::vector<std::vector<uint8_t>> data = {wgMessage(148, 2), wgMessage(967, 3), wgMessage(968, 4),
                                            wgMessage(9000, 5), wgMessage(60000, 6)};
  std::vector<std::span<const uint8_t>> views(data.begin(), data.end());
  ASSERT_TRUE(ca->quicClient()->TrySend(views, b.key));
  auto [ctx, cancel] = common::Context::background().withTimeout(10s);
  for (const auto& want : data) {
    auto p = cb->Recv()->pop(ctx);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->SrcKeyRaw, a.key);
    EXPECT_EQ(p->Payload, want) << want.size();
  }
  auto after = relay->stats();
  // 1 + 1 + 2 + 10 + 63 relay datagrams, nothing over the WebSocket.
  EXPECT_EQ(after.quicReceived - before.quicReceived, 77u);
  EXPECT_EQ(after.frames, before.frames);
  // The clients' own records: WireGuard datagrams, not relay fragments, and
  // b listed as carried over QUIC.
  auto sa = ca->stats();
  EXPECT_TRUE(sa.quic.connected);
  EXPECT_EQ(sa.quic.connects, 1u);
  EXPECT_EQ(sa.quic.datagramsSent, 5u);
  EXPECT_EQ(sa.websocket.datagramsSent, 0u);
  EXPECT_EQ(sa.quicPeers, std::vector<std::string>{b.hex});
  EXPECT_EQ(cb->stats().quic.datagramsReceived, 5u);

  // Through the WebSocket client's own send path: QUIC is offered first.
  before = relay->stats();
  ASSERT_TRUE(deliver(*ca, *cb, b, wgMessage(500, 7)));
  EXPECT_EQ(relay->stats().frames, before.frames);
  EXPECT_GE(relay->stats().quicReceived, before.quicReceived + 1);
}

TEST_F(QuicRelayTest, PeerNotOnQuicGoesOverTheWebSocket) {
  Node a = newNode(), b = newNode();
  auto ca = client(a);
  // b has no QUIC endpoint: the relay answers a's probe with "not ready".
  auto cb = client(b, "", {"http://not-https.test/"});
  ASSERT_TRUE(eventually([&] { return ca->quicClient()->connected() && relay->connected(b.hex); }));
  ASSERT_TRUE(eventually([&] { return relay->connected(a.hex); }));
  auto before = relay->stats();
  ASSERT_TRUE(deliver(*ca, *cb, b, wgMessage(300, 1)));
  ASSERT_TRUE(eventually([&] { return relay->stats().probes > before.probes; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ca->quicClient()->peerIsReady(b.key));
  EXPECT_GT(relay->stats().frames, before.frames);
}

TEST_F(QuicRelayTest, DroppedDatagramsFallBackToTheWebSocketAndReturn) {
  Node a = newNode(), b = newNode();
  auto ca = client(a), cb = client(b);
  ASSERT_TRUE(eventually([&] { return relay->quicConnected(a.hex) && relay->quicConnected(b.hex); }));
  ASSERT_TRUE(eventually([&] { return relay->connected(a.hex) && relay->connected(b.hex); }));
  int seq = 0;
  ASSERT_TRUE(eventually([&] {
    (void)deliver(*ca, *cb, b, wgMessage(200, uint8_t(seq++)));
    return ca->quicClient()->peerIsReady(b.key);
  }));
  ASSERT_TRUE(deliver(*ca, *cb, b, wgMessage(200, 1)));

  relay->setDropQuic(true);
  // Datagrams sent into the void until the missing ready answers tell; then
  // the WebSocket carries them.
  auto framesBefore = relay->stats().frames;
  ASSERT_TRUE(eventually([&] { return deliver(*ca, *cb, b, wgMessage(200, uint8_t(seq++))); }, 15s));
  EXPECT_GT(relay->stats().frames, framesBefore);
  EXPECT_FALSE(ca->quicClient()->peerIsReady(b.key));
  EXPECT_GT(relay->stats().quicDropped, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(deliver(*ca, *cb, b, wgMessage(200, uint8_t(seq++))));

  relay->setDropQuic(false);
  ASSERT_TRUE(eventually([&] {
    (void)deliver(*ca, *cb, b, wgMessage(200, uint8_t(seq++)));
    return ca->quicClient()->peerIsReady(b.key);
  }));
  auto before = relay->stats();
  ASSERT_TRUE(deliver(*ca, *cb, b, wgMessage(200, 2)));
  EXPECT_EQ(relay->stats().frames, before.frames);
  EXPECT_GT(relay->stats().quicReceived, before.quicReceived);
}

TEST_F(QuicRelayTest, SessionEndForgetsReadinessAndTheClientComesBack) {
  Node a = newNode(), b = newNode();
  auto ca = client(a), cb = client(b);
  ASSERT_TRUE(eventually([&] { return relay->quicConnected(a.hex) && relay->quicConnected(b.hex); }));
  int seq = 0;
  ASSERT_TRUE(eventually([&] {
    (void)deliver(*ca, *cb, b, wgMessage(200, uint8_t(seq++)));
    return ca->quicClient()->peerIsReady(b.key);
  }));
  auto accepted = relay->stats().quicAccepted;
  ca->ForceReconnect();
  EXPECT_FALSE(ca->quicClient()->peerIsReady(b.key));
  ASSERT_TRUE(eventually([&] { return relay->stats().quicAccepted > accepted && ca->quicClient()->connected(); }));
  // Traffic meanwhile goes over the WebSocket; QUIC takes over once confirmed.
  ASSERT_TRUE(eventually([&] {
    (void)deliver(*ca, *cb, b, wgMessage(200, uint8_t(seq++)));
    return ca->quicClient()->peerIsReady(b.key);
  }));
}

TEST_F(QuicRelayTest, TokenRefusedOverQuicSignalsTheCredentialQueueOnce) {
  Node a = newNode();
  // The WebSocket endpoint is dead (nothing listens), so any credential
  // failure can only come from the QUIC side.
  relay->setRejectTokens(true);
  auto ca = client(a, "wss://127.0.0.1:1/derp");
  ASSERT_TRUE(eventually([&] { return relay->stats().quicRejected >= 3; }));
  EXPECT_EQ(ca->AuthFailures()->size(), 1u);
  EXPECT_EQ(relay->stats().rejected, 0u);
  ASSERT_TRUE(eventually([&] { return ca->stats().quic.refusals >= 3; }));
  auto refused = ca->stats();
  EXPECT_TRUE(refused.quic.tokenRefused);
  EXPECT_FALSE(refused.quic.connected);
  EXPECT_NE(refused.quic.lastRefusalAt, std::chrono::system_clock::time_point{});
  EXPECT_EQ(refused.websocket.refusals, 0u);  // the dead WebSocket fails without a refusal
  EXPECT_GT(refused.websocket.dialFailures, 0u);
  ASSERT_TRUE(ca->AuthFailures()->tryPop());
  relay->setRejectTokens(false);
  ca->SetToken(a.token + " ");  // the same token once trimmed: the back-off runs on
  ASSERT_TRUE(eventually([&] { return relay->quicConnected(a.hex); }, 20s));
  ASSERT_TRUE(eventually([&] { return ca->stats().quic.connected; }));
  EXPECT_FALSE(ca->stats().quic.tokenRefused);
}

TEST_F(QuicRelayTest, EndpointWithoutPortIsDialledOn443AndExtraEndpointsComeFirst) {
  startRelay(443);
  Node a = newNode();
  std::string url = relay->quicURL();
  ASSERT_NE(url.find(":443/"), std::string::npos) << url;
  std::string bare = url;
  bare.erase(bare.find(":443/"), 4);
  // A dead endpoint first in the backend's list: the configured extra one,
  // which works, is tried before it.
  auto ca = client(a, "", {"https://127.0.0.1:9/relay/quic"}, {bare});
  EXPECT_EQ(ca->quicClient()->endpoints(), (std::vector<std::string>{bare, "https://127.0.0.1:9/relay/quic"}));
  ASSERT_TRUE(eventually([&] { return relay->quicConnected(a.hex); }));
  EXPECT_EQ(ca->quicClient()->currentEndpoint(), bare);
}

}  // namespace
}  // namespace wg

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A namespace of this process's own: its loopback only, removed when the process ends.
  if (!common::test::enterPrivateNetnsAsRoot()) return 1;
  return RUN_ALL_TESTS();
}
