// The test relay's QUIC side with this tree's HTTP/3 client as the nodes,
// and a plain Beast WebSocket client as a node on the WebSocket side, all
// over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "common/random.h"
#include "common/testing.h"
#include "h3/h3.h"
#include "testbackend/relaytoken.h"
#include "testrelay/testrelay.h"
#include "wg/derp_frame.h"
#include "wg/keys.h"
#include "wg/quic_frame.h"

namespace testrelay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The relay under test is started with this secret, so tokens minted with it are accepted.
const std::string kSecret = "quic-relay-secret";

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Node {
  wg::DerpKey key{};
  std::string hex;
  std::string token;
};

// A random 32-byte key, with a token bound to its hex form that stays valid for an hour.
Node newNode() {
  Node n;
  (void)common::randomBytes(n.key);
  n.hex = wg::rawKeyToHex(n.key);
  n.token = testbackend::mintRelayToken(kSecret, n.hex, nowUnix() + 3600);
  return n;
}

// Lays out a QUIC relay datagram: a type byte, a 32-byte key, then the payload. The tests build
// both what they send and what they expect with it, since the relay only swaps the key.
Bytes relayDatagram(uint8_t type, const wg::DerpKey& key, const std::string& payload) {
  Bytes d{type};
  d.insert(d.end(), key.begin(), key.end());
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// A node on the WebSocket side, speaking the relay's frames directly.
class WsNode {
 public:
  // A blocking client on its own io_context that trusts only the relay's CA. It puts node_pubkey
  // and token in the upgrade query, as the relay's session expects.
  WsNode(const std::string& url, const Node& n, const std::string& caFile) : ssl_(asio::ssl::context::tls_client) {
    ssl_.load_verify_file(caFile);
    ssl_.set_verify_mode(asio::ssl::verify_peer);
    auto u = boost::urls::parse_uri(url).value();
    asio::ip::tcp::resolver r(io_);
    ws_ = std::make_unique<websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>>>(io_, ssl_);
    asio::connect(beast::get_lowest_layer(*ws_), r.resolve(u.host(), u.port()));
    ws_->next_layer().handshake(asio::ssl::stream_base::client);
    ws_->binary(true);
    ws_->handshake(u.host() + ":" + std::string(u.port()), "/derp?node_pubkey=" + n.hex + "&token=" + n.token);
    beast::get_lowest_layer(*ws_).non_blocking(false);
  }
  void send(const std::string& frame) { ws_->write(asio::buffer(frame)); }
  // The next relay frame (blocking; the test's timeout catches a hang).
  std::optional<wg::DerpFrame> next(std::string& storage) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws_->read(b, ec);
    if (ec) return std::nullopt;
    storage = beast::buffers_to_string(b.data());
    return wg::parseDerpFrame(storage);
  }

 private:
  asio::io_context io_;
  asio::ssl::context ssl_;
  std::unique_ptr<websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>>> ws_;
};

using common::test::eventually;

class QuicRelay : public ::testing::Test {
 protected:
  // Default options with the test secret; the assertion below needs QUIC to be enabled.
  // SSL_CERT_FILE makes the HTTP/3 client trust the relay's CA, and work_ keeps io_ running
  // between dials.
  void SetUp() override {
    Options o;
    o.secret = kSecret;
    auto s = Server::start(o);
    ASSERT_TRUE(s) << s.error().message();
    relay_ = std::move(*s);
    ::setenv("SSL_CERT_FILE", relay_->caFile().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");  // only the test CA, not the caller's roots on every dial
    ASSERT_FALSE(relay_->quicURL().empty());
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  // Closes the client sessions first and sleeps briefly so their close work can run on io_ before
  // it stops. The relay is stopped last.
  void TearDown() override {
    for (auto& s : sessions_) s->close();
    sessions_.clear();
    std::this_thread::sleep_for(50ms);
    work_.reset();
    io_.stop();
    thread_.join();
    if (relay_) relay_->stop();
  }

  // An empty path dials the relay's QUIC URL with the node's key. Otherwise everything from /relay
  // onward is replaced by path, keeping the host and port. The token defaults to the node's own.
  h3::DialResult dial(const Node& n, const std::string& path = "", const std::string& token = "") {
    h3::ClientConfig cfg;
    cfg.url = path.empty() ? relay_->quicURL() + "?node_pubkey=" + n.hex
                           : relay_->quicURL().substr(0, relay_->quicURL().find("/relay")) + path;
    cfg.headers = {{"authorization", "Bearer " + (token.empty() ? n.token : token)}};
    auto fut = asio::co_spawn(io_, h3::dial(common::Context::background(), cfg), asio::use_future);
    EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
    return fut.get();
  }

  // Waits for the relay to register the key, since it does so on its own thread, possibly after
  // the dial has returned.
  std::shared_ptr<h3::Session> connect(const Node& n) {
    auto d = dial(n);
    EXPECT_TRUE(d.session) << d.session.error().message();
    if (!d.session) return nullptr;
    sessions_.push_back(*d.session);
    EXPECT_TRUE(eventually([&] { return relay_->quicConnected(n.hex); }));
    return *d.session;
  }

  // The timeout runs through the context, and nullopt means nothing arrived before it expired.
  std::optional<Bytes> receive(h3::Session& s, std::chrono::milliseconds timeout = 5s) {
    auto [ctx, cancel] = common::Context::background().withTimeout(timeout);
    auto fut = asio::co_spawn(io_, s.receiveDatagram(ctx), asio::use_future);
    auto r = fut.get();
    cancel();
    if (!r) return std::nullopt;
    return *r;
  }

  std::unique_ptr<Server> relay_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::vector<std::shared_ptr<h3::Session>> sessions_;
};

TEST_F(QuicRelay, ProbesAnswerWhetherTheDestinationIsOnQuic) {
  Node a = newNode(), b = newNode(), w = newNode(), absent = newNode();
  auto sa = connect(a);
  auto sb = connect(b);
  ASSERT_TRUE(sa && sb);
  WsNode ws(relay_->wsURLs()[0], w, relay_->caFile());
  ASSERT_TRUE(eventually([&] { return relay_->connected(w.hex); }));
  // b is on QUIC and answers 1; w is only on the WebSocket side and absent never connected, so
  // both answer 0.
  struct Case {
    const Node* dst;
    uint8_t ready;
  } cases[] = {{&b, 1}, {&w, 0}, {&absent, 0}};
  for (const auto& c : cases) {
    auto probe = wg::buildQuicRelayProbe(c.dst->key);
    // A probe is a type byte plus the 32-byte key, and the answer is the probe with one ready byte
    // appended, 34 bytes in all.
    ASSERT_EQ(probe.size(), 33u);
    ASSERT_TRUE(sa->sendDatagram(probe));
    auto answer = receive(*sa);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 34u);
    EXPECT_EQ((*answer)[0], 0x02);
    EXPECT_TRUE(std::equal(c.dst->key.begin(), c.dst->key.end(), answer->begin() + 1));
    EXPECT_EQ((*answer)[33], c.ready) << c.dst->hex;
  }
  EXPECT_EQ(relay_->stats().probes, 3u);
  // A probe must be exactly 33 bytes; a 34-byte one gets no answer.
  auto longProbe = wg::buildQuicRelayProbe(b.key);
  longProbe.push_back(0);
  ASSERT_TRUE(sa->sendDatagram(longProbe));
  EXPECT_FALSE(receive(*sa, 300ms));
}

// The relay rewrites the key to the sender's on everything it forwards between QUIC nodes.
TEST_F(QuicRelay, ForwardsBetweenQuicNodesWithTheSourceKey) {
  Node a = newNode(), b = newNode();
  auto sa = connect(a);
  auto sb = connect(b);
  ASSERT_TRUE(sa && sb);
  // One whole datagram, then a fragmented one: both arrive tagged with a's key.
  ASSERT_TRUE(sa->sendDatagram(relayDatagram(0x01, b.key, "hello-b")));
  auto got = receive(*sb);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, relayDatagram(0x01, a.key, "hello-b"));

  std::atomic<uint32_t> seq{0};
  Bytes big(2000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  auto frags = wg::framesForPayload(big, b.key, seq);
  // 2000 bytes split into 3 fragments. The relay passes them through unchanged apart from the key,
  // so b reassembles them itself.
  ASSERT_EQ(frags.size(), 3u);
  for (const auto& f : frags) ASSERT_TRUE(sa->sendDatagram(f));
  wg::quicRelayReassembler reasm;
  std::optional<wg::QuicRelayPacket> whole;
  for (size_t i = 0; i < frags.size() && !whole; ++i) {
    auto f = receive(*sb);
    ASSERT_TRUE(f) << i;
    ASSERT_EQ((*f)[0], 0x03);
    whole = reasm.receiveFragment(*f);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->source, a.key);
  EXPECT_EQ(whole->payload, big);
  // And back the other way.
  ASSERT_TRUE(sb->sendDatagram(relayDatagram(0x01, a.key, "hello-a")));
  got = receive(*sa);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, relayDatagram(0x01, b.key, "hello-a"));
  // 5 = 1 whole datagram + 3 fragments, each counted as it is forwarded + 1 reply.
  EXPECT_EQ(relay_->stats().quicForwarded, 5u);
}

// Checks both directions between the sides: the relay reassembles fragments for the WebSocket node
// and splits large WebSocket datagrams for the QUIC node.
TEST_F(QuicRelay, BridgesQuicAndWebSocketNodes) {
  Node q = newNode(), w = newNode();
  auto sq = connect(q);
  ASSERT_TRUE(sq);
  WsNode ws(relay_->wsURLs()[0], w, relay_->caFile());
  ASSERT_TRUE(eventually([&] { return relay_->connected(w.hex); }));

  // QUIC -> WebSocket: a whole datagram, then one sent in fragments, which
  // the relay reassembles for the WebSocket node.
  ASSERT_TRUE(sq->sendDatagram(relayDatagram(0x01, w.key, "to-ws")));
  std::string storage;
  auto f = ws.next(storage);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->key, q.key);
  ASSERT_EQ(f->datagrams.size(), 1u);
  EXPECT_EQ(std::string(f->datagrams[0].begin(), f->datagrams[0].end()), "to-ws");
  std::atomic<uint32_t> seq{0};
  Bytes big(1500, 0x5a);
  for (const auto& frag : wg::framesForPayload(big, w.key, seq)) ASSERT_TRUE(sq->sendDatagram(frag));
  f = ws.next(storage);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->key, q.key);
  ASSERT_EQ(f->datagrams.size(), 1u);
  EXPECT_EQ(Bytes(f->datagrams[0].begin(), f->datagrams[0].end()), big);

  // WebSocket -> QUIC: small datagrams as 0x01, a large one as fragments.
  Bytes small(100, 0x11), large(1400, 0x22);
  std::vector<std::span<const uint8_t>> views{small, large};
  // One relay frame carries both datagrams. The relay sends the 100-byte one whole as 0x01 and
  // splits the 1400-byte one into 0x03 fragments, none longer than kQuicRelayMaxDatagram.
  ws.send(wg::buildDerpFrame(views, q.key));
  auto first = receive(*sq);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, relayDatagram(0x01, w.key, std::string(100, 0x11)));
  wg::quicRelayReassembler reasm;
  std::optional<wg::QuicRelayPacket> whole;
  while (!whole) {
    auto d = receive(*sq);
    ASSERT_TRUE(d);
    ASSERT_EQ((*d)[0], 0x03);
    EXPECT_LE(d->size(), wg::kQuicRelayMaxDatagram);
    whole = reasm.receiveFragment(*d);
  }
  EXPECT_EQ(whole->source, w.key);
  EXPECT_EQ(whole->payload, large);
}

// A bad token, another key's token and the reject switch each give 401 and count in quicRejected.
// The wrong path is refused with 404 before any token check and is not counted, hence the total of
// 3.
TEST_F(QuicRelay, RefusesWithTheSameTokenRulesAsTheWebSocket) {
  Node a = newNode();
  auto bad = dial(a, "", "not-a-token");
  EXPECT_EQ(bad.status, 401);
  Node other = newNode();
  auto wrongKey = dial(a, "", other.token);  // token minted for another key
  EXPECT_EQ(wrongKey.status, 401);
  auto wrongPath = dial(a, "/derp?node_pubkey=" + a.hex);
  EXPECT_EQ(wrongPath.status, 404);
  relay_->setRejectTokens(true);
  auto refused = dial(a);
  EXPECT_EQ(refused.status, 401);
  ASSERT_FALSE(refused.session);
  EXPECT_EQ(refused.session.error().message(), "HTTP 401");
  relay_->setRejectTokens(false);
  auto ok = dial(a);
  ASSERT_TRUE(ok.session) << ok.session.error().message();
  sessions_.push_back(*ok.session);
  EXPECT_EQ(relay_->stats().quicRejected, 3u);
  // The relay counts a session once its own loop takes it up, which may be
  // just after the client's dial has returned.
  EXPECT_TRUE(eventually([&] { return relay_->stats().quicAccepted == 1u; })) << relay_->stats().quicAccepted;
}

// 5 datagrams and 1 probe make 6 drops. No datagram reaches b and the probe gets no answer, yet
// both sessions stay registered.
TEST_F(QuicRelay, DropSwitchSwallowsQuicDatagrams) {
  Node a = newNode(), b = newNode();
  auto sa = connect(a);
  auto sb = connect(b);
  ASSERT_TRUE(sa && sb);
  relay_->setDropQuic(true);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sa->sendDatagram(relayDatagram(0x01, b.key, "x")));
  ASSERT_TRUE(sa->sendDatagram(wg::buildQuicRelayProbe(b.key)));
  EXPECT_FALSE(receive(*sb, 500ms));
  EXPECT_FALSE(receive(*sa, 100ms));
  EXPECT_TRUE(eventually([&] { return relay_->stats().quicDropped == 6; }));
  EXPECT_TRUE(relay_->quicConnected(a.hex));  // sessions stay up
  relay_->setDropQuic(false);
  ASSERT_TRUE(sa->sendDatagram(relayDatagram(0x01, b.key, "again")));
  auto got = receive(*sb);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, relayDatagram(0x01, a.key, "again"));
}

// Once b's session ends, its reader removes b from the registry, so a probe for b answers 0.
TEST_F(QuicRelay, ClosedSessionLeavesTheRegistry) {
  Node a = newNode(), b = newNode();
  auto sa = connect(a);
  auto sb = connect(b);
  ASSERT_TRUE(sa && sb);
  sb->close();
  ASSERT_TRUE(eventually([&] { return !relay_->quicConnected(b.hex); }));
  ASSERT_TRUE(sa->sendDatagram(wg::buildQuicRelayProbe(b.key)));
  auto answer = receive(*sa);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[33], 0);
}

// dropQuicSessions closes the sessions on the relay's side. The clients must see their sessions
// end, and fresh dials for the same keys are admitted and routed as before.
TEST_F(QuicRelay, DroppedSessionsEndAtTheNodesWhichMayDialAgain) {
  Node a = newNode(), b = newNode();
  auto sa = connect(a);
  auto sb = connect(b);
  ASSERT_TRUE(sa && sb);
  relay_->dropQuicSessions();
  ASSERT_TRUE(eventually([&] { return !relay_->quicConnected(a.hex) && !relay_->quicConnected(b.hex); }));
  // The nodes see their sessions end, not just go quiet.
  EXPECT_TRUE(eventually([&] { return sa->done().done() && sb->done().done(); }));
  auto again = connect(a);
  auto bAgain = connect(b);
  ASSERT_TRUE(again && bAgain);
  ASSERT_TRUE(again->sendDatagram(relayDatagram(0x01, b.key, "back")));
  auto got = receive(*bAgain);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, relayDatagram(0x01, a.key, "back"));
}

}  // namespace
}  // namespace testrelay
