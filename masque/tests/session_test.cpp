// The control session and flows against the test egress relay on loopback,
// with real TCP and UDP targets (loopback targets need AllowPrivateTargets;
// the public-address rule has its own namespace test).
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "common/asio.h"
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

// Sends bytes on a flow and waits until the relay has received `total`
// bytes of echo on it.
bool echoes(Harness& h, const std::string& flow, const std::string& bytes, uint64_t total) {
  if (!h.relay->sendFlow(flow, bytes)) return false;
  return h.relay->waitFlow(flow, [&](const auto& f) { return f.receivedBytes >= total; }, 10s).has_value();
}

masque::Bytes udpCapsule(const std::string& payload) {
  return masque::encodeDatagramCapsule(masque::ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}
std::string asString(const masque::Bytes& b) { return std::string(b.begin(), b.end()); }

// Session renewals, a short refresh interval and a reconnect backoff far
// beyond every wait below: only a renewal that does not wait out the backoff
// meets them.
void renewQuickly(masque::Config& c) {
  c.SessionRefreshInterval = 1500ms;
  c.MinSessionLife = 1500ms;
  c.ReconnectInitialDelay = 60s;
  c.ReconnectMaxDelay = 60s;
}

// A renewal replaces only the control session used for new opens: TCP and
// UDP flows opened before it keep carrying bytes both ways on their own
// streams through several renewals, and end only when the relay ends them.
TEST_F(SessionTest, FlowsOutliveSessionRenewals) {
  Targets targets("127.0.0.1");
  start(renewQuickly);
  auto s = h.relay->waitSession(0, 10s);
  ASSERT_TRUE(s);
  ASSERT_TRUE(h.open("open_tcp", "f-keep", "127.0.0.1", targets.echoPort()));
  ASSERT_TRUE(h.open("open_udp", "u-keep", "127.0.0.1", targets.udpPort()));
  for (const char* id : {"f-keep", "u-keep"}) {
    auto r = h.waitOpenResult(id);
    ASSERT_TRUE(r) << id;
    ASSERT_EQ(str(*r, "status"), "ok") << id;
    ASSERT_TRUE(h.relay->waitFlow(id, [](const auto& f) { return f.attached; }, 10s)) << id;
  }
  uint64_t tcpTotal = 0, udpTotal = 0;
  auto exchange = [&](int round) {
    std::string msg = "round " + std::to_string(round);
    std::string capsule = asString(udpCapsule(msg));
    tcpTotal += msg.size();
    udpTotal += capsule.size();
    EXPECT_TRUE(echoes(h, "f-keep", msg, tcpTotal)) << "tcp, round " << round;
    EXPECT_TRUE(echoes(h, "u-keep", capsule, udpTotal)) << "udp, round " << round;
  };
  exchange(0);
  uint64_t last = s->id;
  for (int round = 1; round <= 3; ++round) {
    auto next = h.relay->waitSession(last, 10s);
    ASSERT_TRUE(next) << "no renewal " << round;
    last = next->id;
    exchange(round);
  }
  EXPECT_EQ(h.relay->flow("f-keep")->receivedHead, "round 0round 1round 2round 3");
  EXPECT_FALSE(h.relay->flow("f-keep")->closed);
  EXPECT_FALSE(h.relay->flow("u-keep")->closed);
  EXPECT_EQ(targets.tcpClosed(), 0);
  EXPECT_EQ(h.runner->counters().activeFlows.load(), 2);
  // The relay's end still ends them, cleanly.
  ASSERT_TRUE(h.relay->endFlow("f-keep"));
  ASSERT_TRUE(h.relay->endFlow("u-keep"));
  EXPECT_TRUE(h.relay->waitFlow("f-keep", [](const auto& f) { return f.closed && f.closeCode == 0; }, 10s));
  EXPECT_TRUE(h.relay->waitFlow("u-keep", [](const auto& f) { return f.closed; }, 10s));
  EXPECT_TRUE(eventually([&] { return targets.tcpClosed() == 1; }));
  EXPECT_TRUE(eventually([&] { return h.runner->counters().activeFlows.load() == 0; }));
}

// Opens in progress when the session's time is up get a definite answer on
// that session before it closes: one that finishes within the grace is
// served, one still stuck when the grace ends is refused, and one the relay
// sends during the handover is refused at once. The flow served in the
// handover then works across the renewal.
TEST_F(SessionTest, OpensInFlightAtRenewalAreAnsweredBeforeTheSessionCloses) {
  Targets targets("127.0.0.1");
  // Stands in for slow name lookups: "late.test" answers once released,
  // "stuck.test" never.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto lookups = std::make_shared<std::atomic<int>>(0);
  start([&](masque::Config& c) {
    renewQuickly(c);
    c.RenewalOpenGrace = 3s;
    c.Resolver = [released, lookups](common::Context ctx, std::string,
                                     std::string host) -> masque::Task<common::Result<std::vector<common::IP>>> {
      ++*lookups;
      while (!(host == "late.test" && released->load()))
        if (!co_await common::sleepFor(ctx, 10ms)) co_return common::fail(ctx.err().value_or(common::canceledError()));
      co_return std::vector<common::IP>{*common::parseIP("127.0.0.1")};
    };
  });
  auto s = h.relay->waitSession(0, 10s);
  ASSERT_TRUE(s);
  ASSERT_TRUE(h.open("open_tcp", "f-late", "late.test", targets.echoPort()));
  ASSERT_TRUE(h.open("open_tcp", "f-stuck", "stuck.test", targets.echoPort()));
  ASSERT_TRUE(eventually([&] { return lookups->load() == 2; }));
  ASSERT_TRUE(eventually([&] { return h.status().refresh_deadline.has_value(); }));
  auto deadline = *h.status().refresh_deadline;
  while (std::chrono::system_clock::now() < deadline + 300ms) std::this_thread::sleep_for(20ms);
  // Past the deadline: the old session still stands, waiting for its opens.
  EXPECT_FALSE(h.relay->waitSession(s->id, 0ms));
  ASSERT_TRUE(h.open("open_tcp", "f-during", "127.0.0.1", targets.echoPort()));
  auto during = h.waitOpenResult("f-during", 5s);
  ASSERT_TRUE(during);
  EXPECT_EQ(str(*during, "status"), "error");
  EXPECT_EQ(str(*during, "error_category"), "session_renewal");
  released->store(true);
  auto late = h.waitOpenResult("f-late", 5s);
  ASSERT_TRUE(late);
  EXPECT_EQ(str(*late, "status"), "ok");
  EXPECT_EQ(str(*late, "device_session_id"), s->deviceSessionID);
  auto stuck = h.waitOpenResult("f-stuck", 10s);
  ASSERT_TRUE(stuck) << "an open in flight at renewal was never answered";
  EXPECT_EQ(str(*stuck, "status"), "error");
  EXPECT_EQ(str(*stuck, "error_category"), "session_renewal");
  EXPECT_EQ(str(*stuck, "device_session_id"), s->deviceSessionID);
  auto next = h.relay->waitSession(s->id, 10s);
  ASSERT_TRUE(next);
  ASSERT_TRUE(h.relay->waitFlow("f-late", [](const auto& f) { return f.attached; }, 10s));
  EXPECT_TRUE(echoes(h, "f-late", "after renewal", 13));
  EXPECT_EQ(h.runner->counters().opensRefusedAtRenewal.load(), 2u);
  // The stuck open never reached its target; the late one did.
  EXPECT_EQ(targets.tcpAccepted(), 1);
}

// A flow half-closed by its target before a renewal still carries the
// relay's bytes to the target after it, and then ends cleanly.
TEST_F(SessionTest, HalfClosedFlowFinishesAfterRenewal) {
  Targets targets("127.0.0.1");
  start(renewQuickly);
  auto s = h.relay->waitSession(0, 10s);
  ASSERT_TRUE(s);
  ASSERT_TRUE(h.open("open_tcp", "f-sink", "127.0.0.1", targets.sinkPort()));
  ASSERT_EQ(str(*h.waitOpenResult("f-sink"), "status"), "ok");
  // The target's end reaches the relay as the end of the request body.
  ASSERT_TRUE(h.relay->waitFlow("f-sink", [](const auto& f) { return f.requestEnded; }, 10s));
  ASSERT_TRUE(h.relay->waitSession(s->id, 10s));
  ASSERT_TRUE(h.relay->sendFlow("f-sink", std::string(1000, 's')));
  ASSERT_TRUE(h.relay->endFlow("f-sink"));
  EXPECT_TRUE(eventually([&] { return targets.sinkReadAtEof() == 1000; }));
  EXPECT_TRUE(h.relay->waitFlow("f-sink", [](const auto& f) { return f.closed && f.closeCode == 0; }, 10s));
}

// The relay refusing the next session leaves the device without a control
// session for a while, but the flows it holds keep working, and the new
// session is retried.
TEST_F(SessionTest, RefusedRenewalLeavesFlowsRunning) {
  Targets targets("127.0.0.1");
  start([](masque::Config& c) {
    c.SessionRefreshInterval = 1500ms;
    c.MinSessionLife = 1500ms;
  });
  auto s = h.relay->waitSession(0, 10s);
  ASSERT_TRUE(s);
  ASSERT_TRUE(h.open("open_tcp", "f-stay", "127.0.0.1", targets.echoPort()));
  ASSERT_EQ(str(*h.waitOpenResult("f-stay"), "status"), "ok");
  ASSERT_TRUE(h.relay->waitFlow("f-stay", [](const auto& f) { return f.attached; }, 10s));
  h.relay->failNextSession(503, "relay busy");
  ASSERT_TRUE(eventually([&] { return h.status().last_session_error == "device session HTTP 503: relay busy"; }, 10s));
  EXPECT_TRUE(echoes(h, "f-stay", "while refused", 13));
  ASSERT_TRUE(h.relay->waitSession(s->id, 10s));
  EXPECT_TRUE(echoes(h, "f-stay", "after", 18));
  EXPECT_FALSE(h.relay->flow("f-stay")->closed);
  EXPECT_EQ(targets.tcpClosed(), 0);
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
  std::vector<std::string> served;
  for (int i = 0; i < kOpens; ++i) {
    auto r = h.waitOpenResult("flood-" + std::to_string(i), 30s);
    ASSERT_TRUE(r) << i;
    if (str(*r, "status") == "ok") {
      ok++;
      served.push_back("flood-" + std::to_string(i));
    } else if (str(*r, "error_category") == "flow_limit") {
      limited++;
    }
  }
  EXPECT_EQ(ok + limited, kOpens);
  EXPECT_LE(ok, 32 + 0);
  EXPECT_GT(limited, 0);
  EXPECT_LE(h.runner->counters().activeFlows.load(), 32);
  // Flows outlive their session: a new session does not lift the bound.
  h.relay->endSession();
  ASSERT_TRUE(h.relay->waitSession(s->id, 10s));
  ASSERT_TRUE(h.open("open_tcp", "flood-after", "127.0.0.1", targets.echoPort()));
  auto after = h.waitOpenResult("flood-after", 30s);
  ASSERT_TRUE(after);
  if (ok == 32) {
    EXPECT_EQ(str(*after, "error_category"), "flow_limit");
  }
  // Once the relay ends them, descriptors return to where they were (the
  // pools keep at most one connection per client).
  for (const auto& id : served) {
    ASSERT_TRUE(h.relay->waitFlow(id, [](const auto& f) { return f.attached; }, 10s)) << id;
    h.relay->resetFlow(id);
  }
  if (str(*after, "status") == "ok") {
    ASSERT_TRUE(h.relay->waitFlow("flood-after", [](const auto& f) { return f.attached; }, 10s));
    h.relay->resetFlow("flood-after");
  }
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
