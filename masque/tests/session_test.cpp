// The control session and flows against the test egress relay on loopback,
// with real TCP and UDP targets (loopback targets need AllowPrivateTargets;
// the public-address rule has its own namespace test).
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "common/log.h"
#include "pop/pop.h"
#include "harness.h"
#include "masque/wire.h"
#include "targets.h"

namespace masquetest {
namespace {

std::string str(const json::object& o, const char* k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

class SessionTest : public ::testing::Test {
 protected:
  void start(std::function<void(masque::Config&)> tweak = {}) {
    auto c = h.baseConfig();
    c.AllowPrivateTargets = true;
    if (tweak) tweak(c);
    h.startRunner(std::move(c));
  }
  Harness h;
};

TEST_F(SessionTest, HelloPingPongAndStatus) {
  start();
  auto s = h.relay->waitSession(0, 10s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->deviceID, "dev-egress");
  EXPECT_EQ(s->protocol, "h2");
  EXPECT_EQ(s->token, "egress-token-1");
  ASSERT_EQ(s->deviceSessionID.size(), 7u + 32u);
  EXPECT_EQ(s->deviceSessionID.rfind("device-", 0), 0u);

  ASSERT_TRUE(h.relay->sendFrame({{"type", "hello_ack"}}));
  ASSERT_TRUE(h.relay->sendFrame({{"type", "something_new"}, {"extra", 1}}));
  ASSERT_TRUE(h.relay->sendFrame({{"type", "ping"}, {"nonce", "n-<1>&"}}));
  // Frames need no line feed between them, and keys match in any case.
  ASSERT_TRUE(h.relay->sendRaw(R"({"TYPE":"ping"} {"type":"ping","Nonce":"n2"})"));
  auto p1 = h.waitFrameType("pong");
  auto p2 = h.waitFrameType("pong");
  auto p3 = h.waitFrameType("pong");
  ASSERT_TRUE(p1 && p2 && p3);
  EXPECT_EQ(str(*p1, "nonce"), "n-<1>&");
  EXPECT_EQ(str(*p1, "device_session_id"), s->deviceSessionID);
  EXPECT_FALSE(p2->contains("nonce"));
  EXPECT_EQ(str(*p3, "nonce"), "n2");

  ASSERT_TRUE(eventually([&] { return h.status().connected; }));
  auto st = h.status();
  EXPECT_EQ(st.current_session_id, s->deviceSessionID);
  EXPECT_EQ(st.relay_url, h.relay->origin());
  EXPECT_EQ(st.reconnect_count, 0u);
  ASSERT_TRUE(st.token_expires_at && st.refresh_deadline && st.connected_at);
  auto j = masque::toJSON(st);
  std::vector<std::string> keys;
  for (auto& kv : j) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "current_session_id", "relay_url", "connected_at",
                                            "token_expires_at", "refresh_deadline", "reconnect_count",
                                            "connect_ip_packet_session"}));
  EXPECT_EQ(json::serialize(j.at("connect_ip_packet_session")),
            R"({"enabled":false,"connected":false,"state":"disabled","attempt_count":0})");
}

// Every way a relay can end a session leads to a new session with a fresh
// token and session id; the status shows why the last one ended.
TEST_F(SessionTest, ReconnectsAfterEveryKindOfSessionEnd) {
  std::vector<std::string> lines;
  std::mutex linesMu;
  common::setLogSink([&](std::string_view l) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(l);
  });
  start();
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string errorPart;
  } cases[] = {
      {"relay ends the stream", [&] { h.relay->endSession(); }, "EOF"},
      {"relay error frame", [&] { h.relay->sendFrame({{"type", "error"}, {"error", "  going away \n"}}); },
       "relay error: going away"},
      {"stream reset", [&] { h.relay->resetSession(); }, ""},
      {"garbage", [&] { h.relay->sendRaw("{\"type\":\"ping\"}\n}}}not json"); }, "decode control frame"},
      {"wrong value type", [&] { h.relay->sendRaw(R"({"type":"open_tcp","target_port":"80"})"); },
       "target_port is not an integer"},
      {"oversized frame", [&] { h.relay->sendRaw("{\"type\":\"" + std::string(70000, 'x')); },
       "control frame exceeds 65536 bytes"},
  };
  uint64_t last = 0;
  std::set<std::string> sessionIDs, tokens;
  auto s = h.relay->waitSession(last, 10s);
  ASSERT_TRUE(s);
  last = s->id;
  sessionIDs.insert(s->deviceSessionID);
  tokens.insert(s->token);
  uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    auto next = h.relay->waitSession(last, 10s);
    ASSERT_TRUE(next);
    last = next->id;
    EXPECT_TRUE(sessionIDs.insert(next->deviceSessionID).second);
    EXPECT_TRUE(tokens.insert(next->token).second);
    ++n;
    ASSERT_TRUE(eventually([&] { return h.status().connected && h.status().reconnect_count == n; }));
    std::lock_guard lk(linesMu);
    bool found = false;
    for (const auto& l : lines)
      if (l.find("[device-agent] masque session ended: ") != std::string::npos &&
          l.find(c.errorPart) != std::string::npos)
        found = true;
    EXPECT_TRUE(found);
    lines.clear();
  }
  common::setLogSink({});
}

TEST_F(SessionTest, RefusedSessionsAndBadTokensAreRetried) {
  h.relay->failNextSession(503, "  relay busy \n");
  h.setRelayURL("http://127.0.0.1:1");  // the first token names a plain-http relay
  start();
  ASSERT_TRUE(eventually([&] { return h.status().last_session_error.find("invalid MASQUE relay URL") != std::string::npos; }));
  h.setRelayURL("");
  ASSERT_TRUE(eventually([&] { return h.status().last_session_error == "device session HTTP 503: relay busy"; }));
  auto s = h.relay->waitSession(0, 10s);
  ASSERT_TRUE(s);
  EXPECT_GE(h.tokenCalls(), 3);
  ASSERT_TRUE(eventually([&] { return h.status().connected; }));
  EXPECT_EQ(h.status().last_session_error, "");
}

TEST_F(SessionTest, RefreshDeadlineEndsSessionAndItsFlows) {
  Targets targets("127.0.0.1");
  start([](masque::Config& c) {
    c.SessionRefreshInterval = 1500ms;
    c.MinSessionLife = 1500ms;
  });
  auto s = h.relay->waitSession(0, 10s);
  ASSERT_TRUE(s);
  ASSERT_TRUE(h.open("open_tcp", "f-refresh", "127.0.0.1", targets.echoPort()));
  auto r = h.waitOpenResult("f-refresh");
  ASSERT_TRUE(r);
  EXPECT_EQ(str(*r, "status"), "ok");
  ASSERT_TRUE(h.relay->waitFlow("f-refresh", [](const auto& f) { return f.attached; }, 10s));
  auto next = h.relay->waitSession(s->id, 15s);
  ASSERT_TRUE(next);
  EXPECT_NE(next->token, s->token);
  // The flow of the old session ended with it, and so did its target connection.
  EXPECT_TRUE(h.relay->waitFlow("f-refresh", [](const auto& f) { return f.closed; }, 10s));
  EXPECT_TRUE(eventually([&] { return targets.tcpClosed() == 1; }));
}

TEST_F(SessionTest, TCPFlowCarriesBytesBothWaysAndHundredMegabytesIntact) {
  Targets targets("127.0.0.1");
  start();
  ASSERT_TRUE(h.relay->waitSession(0, 10s));
  ASSERT_TRUE(h.open("open_tcp", "f-echo", "127.0.0.1", targets.echoPort(), "nonce-echo"));
  auto r = h.waitOpenResult("f-echo");
  ASSERT_TRUE(r);
  EXPECT_EQ(str(*r, "status"), "ok");
  EXPECT_FALSE(r->contains("error_category"));
  auto f = h.relay->waitFlow("f-echo", [](const auto& f) { return f.attached; }, 10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->nonce, "nonce-echo");
  EXPECT_EQ(f->deviceSessionID, h.status().current_session_id);
  ASSERT_TRUE(h.relay->sendFlow("f-echo", "hello target"));
  ASSERT_TRUE(h.relay->waitFlow("f-echo", [](const auto& f) { return f.receivedBytes >= 12; }, 10s));
  EXPECT_EQ(h.relay->flow("f-echo")->receivedHead, "hello target");

  // 100 MB through the echo target and back, checked by SHA-256.
  constexpr uint64_t kBulk = 100ull << 20;
  ASSERT_TRUE(h.open("open_tcp", "f-bulk", "127.0.0.1", targets.echoPort()));
  ASSERT_EQ(str(*h.waitOpenResult("f-bulk"), "status"), "ok");
  ASSERT_TRUE(h.relay->waitFlow("f-bulk", [](const auto& f) { return f.attached; }, 10s));
  ASSERT_TRUE(h.relay->sendFlowPattern("f-bulk", kBulk));
  ASSERT_TRUE(h.relay->endFlow("f-bulk"));
  // The relay's end reaches the target as a half-close; the echo ends its
  // side and the device ends the request body.
  auto done = h.relay->waitFlow("f-bulk", [](const auto& f) { return f.requestEnded; }, 300s);
  ASSERT_TRUE(done) << "transfer did not finish";
  EXPECT_EQ(done->receivedBytes, kBulk);
  EXPECT_EQ(done->receivedSha256, testegress::patternSha256(kBulk));
}

TEST_F(SessionTest, HalfCloseLetsTheTargetAnswerAfterItsEnd) {
  Targets targets("127.0.0.1");
  start();
  ASSERT_TRUE(h.relay->waitSession(0, 10s));
  ASSERT_TRUE(h.open("open_tcp", "f-half", "127.0.0.1", targets.afterEofPort()));
  ASSERT_EQ(str(*h.waitOpenResult("f-half"), "status"), "ok");
  ASSERT_TRUE(h.relay->waitFlow("f-half", [](const auto& f) { return f.attached; }, 10s));
  ASSERT_TRUE(h.relay->sendFlow("f-half", std::string(1000, 'q')));
  ASSERT_TRUE(h.relay->endFlow("f-half"));
  auto f = h.relay->waitFlow("f-half", [](const auto& f) { return f.requestEnded; }, 10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->receivedHead, "got 1000");
  EXPECT_TRUE(h.relay->waitFlow("f-half", [](const auto& f) { return f.closed && f.closeCode == 0; }, 10s));
}

TEST_F(SessionTest, OpenErrorsCarryTheirCategories) {
  Targets targets("127.0.0.1");
  start([](masque::Config& c) {
    c.Resolver = [](common::Context, std::string, std::string host) -> masque::Task<common::Result<std::vector<common::IP>>> {
      if (host == "nowhere.example") co_return common::fail("lookup nowhere.example: no such host");
      co_return std::vector<common::IP>{*common::parseIP("127.0.0.1")};
    };
  });
  ASSERT_TRUE(h.relay->waitSession(0, 10s));
  // A port nobody listens on: bind one, note it, close it.
  uint16_t closedPort;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closedPort = a.local_endpoint().port();
  }
  struct Case {
    std::string flow, type, host;
    int64_t port;
    std::string nonce, category;
  } cases[] = {
      {"e-nononce", "open_tcp", "127.0.0.1", targets.echoPort(), "", "bad_open"},
      {"e-port0", "open_tcp", "127.0.0.1", 0, "n", "target_rejected"},
      {"e-port65536", "open_udp", "127.0.0.1", 65536, "n", "target_rejected"},
      {"e-port25", "open_tcp", "127.0.0.1", 25, "n", "target_rejected"},
      {"e-emptyhost", "open_tcp", " [] ", 80, "n", "target_rejected"},
      {"e-unresolvable", "open_tcp", "nowhere.example", 80, "n", "target_rejected"},
      {"e-refused", "open_tcp", "127.0.0.1", closedPort, "n", "target_dial_failed"},
      {"e-name-ok", "open_tcp", "Echo.Example.", targets.echoPort(), "n", "ok"},
  };
  for (const auto& c : cases) ASSERT_TRUE(h.open(c.type, c.flow, c.host, c.port, c.nonce));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flow);
    auto r = h.waitOpenResult(c.flow);
    ASSERT_TRUE(r);
    if (c.category == "ok") {
      EXPECT_EQ(str(*r, "status"), "ok");
    } else {
      EXPECT_EQ(str(*r, "status"), "error");
      EXPECT_EQ(str(*r, "error_category"), c.category);
    }
    EXPECT_FALSE(r->contains("error_code"));
  }
  // The target counts its accept on its own thread, which may trail the
  // relay's "ok"; only the one good flow may ever reach it.
  EXPECT_TRUE(eventually([&] { return targets.tcpAccepted() >= 1; }));
  EXPECT_EQ(targets.tcpAccepted(), 1);
}

masque::Bytes udpCapsule(const std::string& payload) {
  return masque::encodeDatagramCapsule(masque::ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}
std::string asString(const masque::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(SessionTest, UDPFlowCarriesDatagramsInCapsulesAndSkipsUnknownOnes) {
  Targets targets("127.0.0.1");
  start();
  ASSERT_TRUE(h.relay->waitSession(0, 10s));
  ASSERT_TRUE(h.open("open_udp", "u-1", "127.0.0.1", targets.udpPort()));
  ASSERT_EQ(str(*h.waitOpenResult("u-1"), "status"), "ok");
  ASSERT_TRUE(h.relay->waitFlow("u-1", [](const auto& f) { return f.attached; }, 10s));
  std::string stream;
  stream += asString(masque::encodeCapsule(0x2a, masque::Bytes(5000, 1)));  // unknown: skipped
  stream += asString(masque::encodeCapsule(0, masque::Bytes{0x02, 'x'}));    // context 2: dropped
  stream += asString(udpCapsule("first"));
  stream += asString(masque::encodeCapsule(0, masque::Bytes{0x40, 0x00, 's', 'e', 'c'}));  // 2-byte context id
  ASSERT_TRUE(h.relay->sendFlow("u-1", stream));
  // The echo answers each datagram; each comes back as one capsule.
  std::string want = asString(udpCapsule("first")) + asString(udpCapsule("sec"));
  auto f = h.relay->waitFlow("u-1", [&](const auto& f) { return f.receivedBytes >= want.size(); }, 10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->receivedHead, want);

  // An oversized capsule ends the flow but not the session.
  masque::Bytes head;
  masque::appendQUICVarint(head, 0);
  masque::appendQUICVarint(head, masque::kMaxDatagramCapsule + 1);
  ASSERT_TRUE(h.relay->sendFlow("u-1", asString(head)));
  EXPECT_TRUE(h.relay->waitFlow("u-1", [](const auto& f) { return f.closed; }, 10s));
  EXPECT_TRUE(h.status().connected);
  ASSERT_TRUE(h.relay->sendFrame({{"type", "ping"}, {"nonce", "still"}}));
  EXPECT_TRUE(h.waitFrameType("pong"));
}

TEST_F(SessionTest, FloodOfOpensMeetsTheFlowBoundAndLeaksNoDescriptors) {
  Targets targets("127.0.0.1");
  int before = openDescriptors();
  start([](masque::Config& c) { c.MaxSessionFlows = 32; });
  auto s = h.relay->waitSession(0, 10s);
  ASSERT_TRUE(s);
  h.relay->failNextFlows(0, 200, "");
  constexpr int kOpens = 400;
  for (int i = 0; i < kOpens; ++i) ASSERT_TRUE(h.open("open_tcp", "flood-" + std::to_string(i), "127.0.0.1", targets.echoPort()));
  int ok = 0, limited = 0;
  for (int i = 0; i < kOpens; ++i) {
    auto r = h.waitOpenResult("flood-" + std::to_string(i), 30s);
    ASSERT_TRUE(r) << i;
    if (str(*r, "status") == "ok") ok++;
    else if (str(*r, "error_category") == "flow_limit") limited++;
  }
  EXPECT_EQ(ok + limited, kOpens);
  EXPECT_LE(ok, 32 + 0);
  EXPECT_GT(limited, 0);
  EXPECT_LE(h.runner->counters().activeFlows.load(), 32);
  // Ending the session ends every flow; descriptors return to where they were
  // (the pools keep at most one connection per client).
  h.relay->endSession();
  ASSERT_TRUE(h.relay->waitSession(s->id, 10s));
  EXPECT_TRUE(eventually([&] { return h.runner->counters().activeFlows.load() == 0; }, 20s));
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before + 3 + 2 * 3; }, 20s))
      << "descriptors before " << before << ", now " << openDescriptors();
}

TEST_F(SessionTest, RefusedAttachEndsTheFlowAndClosesTheTarget) {
  Targets targets("127.0.0.1");
  start([](masque::Config& c) { c.FlowLoggingEnabled = true; });
  ASSERT_TRUE(h.relay->waitSession(0, 10s));
  h.relay->failNextFlows(1, 410, "flow gone");
  ASSERT_TRUE(h.open("open_tcp", "f-410", "127.0.0.1", targets.echoPort()));
  ASSERT_EQ(str(*h.waitOpenResult("f-410"), "status"), "ok");
  EXPECT_TRUE(eventually([&] { return targets.tcpClosed() == 1; }));
  EXPECT_TRUE(eventually([&] { return h.runner->counters().activeFlows.load() == 0; }));
}

// The token comes from the test backend through the device's real backend
// client; the relay admits exactly the tokens the backend issued.
TEST(BackendToken, RelayAdmitsOnlyTokensTheBackendIssued) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovek-egress-backend-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string dir = tmpl;
  testbackend::ServerOptions bo;
  bo.certDir = dir + "/certs";
  auto server = testbackend::Server::start(bo);
  ASSERT_TRUE(server) << server.error().message();
  auto kp = pop::loadOrCreateKeypair(dir + "/keys");
  ASSERT_TRUE(kp);
  (*server)->registerDevice({"dev-egress", kp->publicKey, "rt-initial"});
  std::filesystem::create_directories(dir + "/state");
  std::ofstream(dir + "/state/refresh_token") << "rt-initial\n";
  {
    Harness h("127.0.0.1", (*server)->certs());
    (*server)->setMasqueRelayURL(h.relay->origin());
    h.acceptToken = [s = server->get()](const std::string& t) { return s->masqueTokenIssued(t); };
    backend::Client client;
    client.BaseURL = (*server)->baseURL();
    client.DeviceID = "dev-egress";
    client.KeyDir = dir + "/keys";
    client.RefreshTokenFile = dir + "/state/refresh_token";
    client.LockFile = dir + "/refresh.lock";
    auto c = h.baseConfig();
    c.tokenProvider = [&client](common::Context ctx) { return client.GetMasqueToken(ctx); };
    h.startRunner(std::move(c));
    auto s = h.relay->waitSession(0, 20s);
    ASSERT_TRUE(s);
    EXPECT_TRUE((*server)->masqueTokenIssued(s->token));
    EXPECT_EQ(h.relay->counters().tokenRejected, 0u);
    ASSERT_TRUE(eventually([&] { return h.status().token_expires_at.has_value(); }));

    // A token the backend never issued is refused by the relay.
    (*server)->setRecord("masque_token", json::object{{"ok", true},
                                                      {"http2_relay_url", h.relay->origin()},
                                                      {"auth_header", {{"name", "X-Tovek-Egress-Token"}, {"value", "forged"}}}});
    h.relay->endSession();
    ASSERT_TRUE(eventually([&] { return h.status().last_session_error == "device session HTTP 403: bad egress token"; }, 20s));
    EXPECT_GE(h.relay->counters().tokenRejected, 1u);
    h.stopRunner();
  }
  (*server)->stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace masquetest
