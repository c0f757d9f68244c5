// The hole-punch responder against the test backend (offers, answers and
// telemetry over real HTTPS), coturn for the STUN candidates and the real
// WireGuard socket stack on loopback sending the probe bursts. Loopback
// only; punching through NATs runs in the end-to-end test.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "agent/punch.h"
#include "common/asio.h"
#include "backend/tests/fixture.h"
#include "stun/tests/turnserver.h"
#include "wg/keys.h"
#include "common/files.h"
#include "common/strings.h"
#include "wgsocket.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;
using agent::testnet::LogCapture;
using agent::testnet::runUntil;
using agent::testnet::SilentPeer;
using agent::testnet::WGSocket;

// coturn stopped also when a test ends early on a failed assertion.
struct ScopedTurn : stun::testing::Turnserver {
  // Runs on every exit, including after the explicit stop() in tests that reach their end, so
  // coturn never outlives a failed assertion.
  ~ScopedTurn() { stop(); }
};
using backend::PunchCandidate;

TEST(PunchText, CandidateListAndShortKey) {
  std::vector<PunchCandidate> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back({"lan", "10.0.0." + std::to_string(i) + ":51820"});
  struct Case {
    std::vector<PunchCandidate> c;
    int max;
    std::string want;
  } cases[] = {
      {{}, 8, ""},
      {{{"lan", "10.0.0.1:1"}, {" stun ", " 1.2.3.4:5 "}}, 8, "lan=10.0.0.1:1, stun=1.2.3.4:5"},
      {{{"", ""}}, 8, "unknown=<empty>"},
      {{{"lan", "a:1"}, {"stun", "b:2"}}, 0, "lan=a:1, stun=b:2"},
      {{{"lan", "a:1"}, {"stun", "b:2"}}, 2, "lan=a:1, stun=b:2"},
      {{{"lan", "a:1"}, {"stun", "b:2"}}, 1, "lan=a:1, ...(+1 more)"},
  };
  // From the cases: an empty list gives an empty string, and kind and endpoint are trimmed. Empty
  // fields print as unknown=<empty>. A max of 0 prints everything. A max of 1 prints one entry and
  // then "...(+1 more)".
  for (const auto& c : cases) EXPECT_EQ(agent::formatPunchCandidateList(c.c, c.max), c.want);
  auto text = agent::formatPunchCandidateList(eleven, 8);
  EXPECT_TRUE(text.ends_with("lan=10.0.0.7:51820, ...(+3 more)")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '='), 8);

  // shortKey trims and keeps at most ten characters. An eleven-character key becomes its first ten
  // plus an ellipsis, and a blank one becomes empty.
  EXPECT_EQ(agent::shortKey(""), "");
  EXPECT_EQ(agent::shortKey("   "), "");
  EXPECT_EQ(agent::shortKey(" 0123456789 "), "0123456789");
  EXPECT_EQ(agent::shortKey("0123456789A"), "0123456789\u2026");
}

TEST(PunchStatus, JSONOrderAndOmissions) {
  agent::punchState st;
  // A fresh state serializes to an empty object: every field is left out while unset.
  EXPECT_EQ(json::serialize(agent::toJSON(st.Snapshot())), "{}");
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // The padded arguments come out trimmed in the JSON below ("peerkey", "a1", the UPnP endpoint).
  st.MarkOffer(t, " peerkey ", " a1 ", 3);
  st.MarkAnswer(t, " peerkey ", " a1 ", 2, " 198.51.100.1:4000 ", common::Error("boom"));
  st.MarkPunchErr(common::Error("no valid endpoints to punch"));
  st.MarkPunchErr(std::nullopt);  // never cleared
  // Key order is fixed: the offer fields, then the answer fields, then the punch error.
  EXPECT_EQ(json::serialize(agent::toJSON(st.Snapshot())),
            R"({"last_offer_at":"2023-11-14T22:13:20Z","last_offer_peer":"peerkey","last_offer_attempt_id":"a1",)"
            R"("last_offer_remote":3,"last_answer_at":"2023-11-14T22:13:20Z","last_answer_peer":"peerkey",)"
            R"("last_answer_attempt_id":"a1","last_answer_candidates":2,"last_answer_upnp":"198.51.100.1:4000",)"
            R"("last_answer_error":"boom","last_punch_error":"no valid endpoints to punch"})");
  // A later answer with an empty attempt, an empty UPnP endpoint and no error drops those three
  // keys. The punch error recorded earlier is unaffected.
  st.MarkAnswer(t, "p", "", 1, "", std::nullopt);
  auto j = agent::toJSON(st.Snapshot());
  EXPECT_FALSE(j.contains("last_answer_error"));
  EXPECT_FALSE(j.contains("last_answer_upnp"));
  EXPECT_FALSE(j.contains("last_answer_attempt_id"));
  EXPECT_TRUE(j.contains("last_punch_error"));
}

// Builds an offer record as the backend serves it: every endpoint typed stun and the expiry left
// empty.
json::object offerJSON(const std::string& peer, const std::string& attempt, const std::vector<std::string>& endpoints,
                       const std::string& created) {
  json::array cands;
  for (const auto& e : endpoints) cands.push_back(json::object{{"type", "stun"}, {"endpoint", e}});
  return json::object{{"peer_public_key", peer},
                      {"offer", json::object{{"attempt_id", attempt}, {"candidates", cands}}},
                      {"offer_created_at", created},
                      {"offer_expires_at", ""}};
}

class Punch : public backend::testing::BackendFixture {
 protected:
  // The responder uses the fixture's backend client and the WireGuard socket's runner and port, so
  // answers and bursts go through real HTTPS and the real socket stack.
  void SetUp() override {
    BackendFixture::SetUp();
    ASSERT_TRUE(sock.runner);
    deps.listenPort = sock.port;
    // The 1 s burst shows up as duration_ms 1000 in telemetry and as duration=1s in the answer
    // log.
    deps.duration = 1s;
    deps.pollPeriod = 1s;
    deps.client = client.get();
    deps.runner = sock.runner.get();
    deps.stun = &stun;
    deps.state = &state;
    deps.serverWait = 1s;
    deps.pollTimeout = 5s;
    // Checks that LAN candidates are asked for on the socket's own port. The blank second entry
    // never reaches an answer, which carries a single lan candidate.
    deps.lanCandidates = [port = sock.port](int p) {
      EXPECT_EQ(p, port);
      return std::vector<PunchCandidate>{{"lan", "192.168.50.2:" + std::to_string(p)}, {"lan", " "}};
    };
    // Records each requested backoff and returns at once, true unless the context is done. Backoff
    // can then be checked without real waiting.
    deps.sleep = [this](common::Context c, std::chrono::nanoseconds d) -> asio::awaitable<bool> {
      {
        // sleepsSeen copies the list under the same mutex.
        std::lock_guard lk(sleepMu);
        sleeps.push_back(d);
      }
      co_return !c.done();
    };
  }
  void TearDown() override {
    // Stops the responder while the backend fixture is still up, so in-flight requests unwind
    // against a live server.
    stopResponder();
    BackendFixture::TearDown();
  }
  void startResponder() {
    // The responder gets a child of the fixture context, whose cancel is kept for stopResponder
    // and for tests that cancel mid-run.
    auto [c, cancel] = ctx.withCancel();
    cancelResponder = cancel;
    asio::co_spawn(io, agent::runPunchResponder(c, deps), asio::detached);
  }
  void stopResponder() {
    cancelResponder();
    // io may already have run out of work in runUntil, so restart() is needed before run_for can
    // give the cancelled coroutines 500 ms to finish.
    io.restart();
    io.run_for(500ms);
  }
  // Filters the posted telemetry by event_type in posting order. An empty type returns every
  // event.
  std::vector<json::object> telemetry(const std::string& type = "") {
    std::vector<json::object> out;
    for (auto& v : server->posted("punch_telemetry"))
      if (type.empty() || v.as_object().at("event_type").as_string() == type) out.push_back(v.as_object());
    return out;
  }
  std::vector<std::chrono::nanoseconds> sleepsSeen() {
    std::lock_guard lk(sleepMu);
    return sleeps;
  }

  WGSocket sock;
  asio::io_context io{1};
  agent::stunServerState stun;
  agent::punchState state;
  agent::PunchDeps deps;
  common::CancelFunc cancelResponder;
  std::mutex sleepMu;
  std::vector<std::chrono::nanoseconds> sleeps;
  const std::string peer = *wg::hexKeyToBase64(std::string(64, 'c'));
};

TEST_F(Punch, OfferIsAnsweredWithLanAndOneStunCandidateWhileTheBurstReachesTheRemote) {
  // Two STUN servers that see the same mapping give one candidate.
  ScopedTurn turn1, turn2;
  turn1.start();
  turn2.start();
  // Both coturn servers see the WireGuard socket from loopback at the same mapped address, so
  // their results merge into one stun candidate.
  stun.Set({"127.0.0.1:" + std::to_string(turn1.port()), "127.0.0.1:" + std::to_string(turn2.port())}, "env");
  SilentPeer remote;
  LogCapture logs;
  // The spaces around the peer and attempt and the blank endpoint check input cleaning: the answer
  // and telemetry show trimmed values and remote=1.
  server->addPunchOffer(kDevice, offerJSON(" " + peer + " ", " a1 ", {remote.endpoint(), "  "}, "2026-01-01T00:00:00Z"));
  startResponder();
  // Three events are expected: punch_started, answer_received and punch_completed.
  ASSERT_TRUE(runUntil(io, [&] { return telemetry().size() >= 3; })) << logs.all();

  auto answers = server->posted("punch_answer");
  ASSERT_EQ(answers.size(), 1u);
  // With no NAT on loopback, the STUN-mapped address is the socket's own loopback port.
  std::string stunEP = "127.0.0.1:" + std::to_string(sock.port);
  EXPECT_EQ(json::serialize(answers[0]),
            json::serialize(json::object{
                {"peer_public_key", peer},
                {"answer", json::object{{"attempt_id", "a1"},
                                        {"candidates", json::array{json::object{{"type", "lan"},
                                                                                {"endpoint", "192.168.50.2:" + std::to_string(sock.port)}},
                                                                   json::object{{"type", "stun"}, {"endpoint", stunEP}}}}}}}));

  // Telemetry: started first, completed last, each with the attempt and peer.
  auto events = telemetry();
  EXPECT_EQ(events.front().at("event_type").as_string(), "punch_started");
  EXPECT_EQ(events.back().at("event_type").as_string(), "punch_completed");
  for (auto& e : events) {
    EXPECT_EQ(e.at("attempt_id").as_string(), "a1");
    EXPECT_EQ(e.at("peer_public_key").as_string(), peer);
    EXPECT_FALSE(e.contains("timestamp"));
  }
  // Started and completed events carry identical details: the one cleaned remote endpoint and the
  // 1 s burst as 1000 ms.
  auto details = json::serialize(json::object{{"remote_endpoints", json::array{json::string(remote.endpoint())}},
                                              {"duration_ms", 1000}});
  EXPECT_EQ(json::serialize(telemetry("punch_started")[0].at("details")), details);
  EXPECT_EQ(json::serialize(telemetry("punch_completed")[0].at("details")), details);
  auto answered = telemetry("answer_received");
  ASSERT_EQ(answered.size(), 1u);
  // One remote candidate after the blank was dropped, and two device candidates (lan and stun)
  // reported back.
  EXPECT_EQ(answered[0].at("details").at("remote_count").to_number<int>(), 1);
  EXPECT_EQ(answered[0].at("details").at("device_candidates").as_array().size(), 2u);

  // The burst reached the remote candidate from the WireGuard socket.
  EXPECT_GE(remote.probes.load(), 2);

  auto snap = state.Snapshot();
  EXPECT_EQ(snap.LastOfferPeer, peer);
  EXPECT_EQ(snap.LastOfferAttemptID, "a1");
  EXPECT_EQ(snap.LastOfferRemote, 1);
  EXPECT_EQ(snap.LastAnswerCandidates, 2);
  EXPECT_EQ(snap.LastAnswerError, "");
  EXPECT_EQ(snap.LastPunchError, "");

  const std::string sk = agent::shortKey(peer);
  EXPECT_EQ(logs.count("[device-agent] punch offer received peer=" + sk + " attempt=a1 remote=1"), 1u) << logs.all();
  EXPECT_EQ(logs.count("[device-agent] punch stun ok server="), 1u) << logs.all();
  EXPECT_EQ(logs.count("[device-agent] punch answer candidates=2 remote=1 duration=1s list=\"lan=192.168.50.2:" +
                       std::to_string(sock.port) + ", stun=" + stunEP + "\""),
            1u)
      << logs.all();
  EXPECT_EQ(logs.count("[device-agent] punch back ok peer=" + sk + " attempt=a1 dur="), 1u) << logs.all();
  turn1.stop();
  turn2.stop();
}

TEST_F(Punch, DuplicatesAreHandledOnceNewerAndUndatedOffersAgainBlankOnesNotAtAll) {
  // Sixteen slots let every accepted offer start at once, so none waits in a queue and only the
  // duplicate rules decide what is answered.
  deps.maxInFlight = 16;
  SilentPeer remote;
  LogCapture logs;
  const std::string other = *wg::hexKeyToBase64(std::string(64, 'd'));
  struct {
    std::string peer, attempt, created;
    std::vector<std::string> endpoints;
  } offers[] = {
      {peer, "first", "2026-01-01T00:00:00Z", {remote.endpoint()}},
      {peer, "dup", "2026-01-01T00:00:00Z", {remote.endpoint()}},    // same creation time: skipped
      {peer, "older", "2025-12-31T23:59:59Z", {remote.endpoint()}},  // older: skipped
      {peer, "newer", "2026-01-01T00:00:05Z", {remote.endpoint()}},
      {peer, "undated1", "", {remote.endpoint()}},
      {peer, "undated2", "not a time", {remote.endpoint()}},
      {other, "blank", "2026-01-01T00:00:00Z", {"", "  "}},  // nothing at all
      {"   ", "nokey", "2026-01-01T00:00:00Z", {remote.endpoint()}},
  };
  // Offers for one peer are compared by creation time. "dup" repeats first's time and "older"
  // precedes it, so both are skipped. Empty or unparsable times are answered anyway. The offer
  // with only blank endpoints and the one with a blank key are never answered.
  for (auto& o : offers) server->addPunchOffer(kDevice, offerJSON(o.peer, o.attempt, o.endpoints, o.created));
  startResponder();
  // Four completions is the number of offers expected to run.
  ASSERT_TRUE(runUntil(io, [&] { return telemetry("punch_completed").size() >= 4; })) << logs.all();
  // A little longer, so that a wrongly handled offer would show.
  io.restart();
  // The extra 300 ms gives a wrongly accepted offer time to be answered.
  io.run_for(300ms);

  std::multiset<std::string> answered;
  for (auto& a : server->posted("punch_answer"))
    answered.insert(std::string(a.at("answer").at("attempt_id").as_string()));
  // A multiset, because concurrent bursts may answer in any order.
  EXPECT_EQ(answered, (std::multiset<std::string>{"first", "newer", "undated1", "undated2"}));
  EXPECT_EQ(logs.count("punch offer received"), 4u) << logs.all();
  for (auto& e : telemetry()) EXPECT_NE(e.at("attempt_id").as_string(), "blank");
  // The blank-endpoint offer is dropped before it is even recorded as the last offer.
  EXPECT_NE(state.Snapshot().LastOfferPeer, other);
}

TEST_F(Punch, HostileOffersStayBoundedAndEveryFailureGetsALine) {
  SilentPeer remote;
  LogCapture logs;
  // Garbage, names that do not resolve, then far too many literals.
  std::vector<std::string> eps = {"::::", "1.2.3.4:99999", "host-without-port", ":80", "[::1]:0", "1.2.3.4:-1"};
  // Six non-numeric ports, ten names in the .invalid domain, then 300 good copies: 6 + 6 + 10 +
  // 300 = 322 endpoints in all.
  for (int i = 0; i < 6; ++i) eps.push_back("10.0.0." + std::to_string(i) + ":x");
  for (int i = 0; i < 10; ++i) eps.push_back("nx" + std::to_string(i) + ".invalid:51820");
  for (int i = 0; i < 300; ++i) eps.push_back(remote.endpoint());
  server->addPunchOffer(kDevice, offerJSON(peer, "big", eps, "2026-01-01T00:00:00Z"));
  startResponder();
  ASSERT_TRUE(runUntil(io, [&] { return telemetry("punch_completed").size() >= 1; })) << logs.all();

  EXPECT_EQ(logs.count("attempt=big remote=" + std::to_string(agent::kMaxRemoteCandidates)), 1u) << logs.all();
  // The truncation is logged once with the full count of 322.
  EXPECT_EQ(logs.count("322 remote candidates, using the first " + std::to_string(agent::kMaxRemoteCandidates)), 1u);
  // Twelve garbage texts and two names past the lookup limit: the first
  // eight get a line each, the rest one summary. Failed lookups get their own.
  size_t skipLines = 0;
  // Lines without "lookup " are the parse rejections. Failed name lookups log separately and are
  // excluded. With 14 skips and 8 individual lines, the summary says "6 more".
  for (auto& l : logs.matching("[device-agent] punch candidate skipped peer=")) skipLines += l.find("lookup ") == std::string::npos;
  EXPECT_EQ(skipLines, 8u) << logs.all();
  EXPECT_EQ(logs.count("[device-agent] punch candidates skipped peer=" + agent::shortKey(peer) + " attempt=big: 6 more"), 1u)
      << logs.all();
  // Telemetry lists exactly the capped number of endpoints, not all 322.
  EXPECT_EQ(telemetry("punch_started")[0].at("details").at("remote_endpoints").as_array().size(),
            agent::kMaxRemoteCandidates);
  EXPECT_EQ(logs.count("[device-agent] punch back ok"), 1u) << logs.all();
  EXPECT_GE(remote.probes.load(), 1);
  // The hostile offer still produces exactly one answer.
  EXPECT_EQ(server->posted("punch_answer").size(), 1u);
}

TEST_F(Punch, GarbageAndHangingBackendsBackOffAndPollingGoesOn) {
  LogCapture logs;
  SilentPeer remote;
  // Two undecodable answers, one that never comes (cut by the poll timeout).
  deps.pollTimeout = 1500ms;
  // The first two offer polls get non-JSON bodies and the third stalls, giving three failures.
  server->pushFault({.kind = testbackend::Fault::Kind::NonJSON, .pathPrefix = "/devices/dev-1/punch/offer", .count = 2});
  server->pushFault({.kind = testbackend::Fault::Kind::StallHeaders, .pathPrefix = "/devices/dev-1/punch/offer",
                     .count = 1, .delay = 10s});
  startResponder();
  ASSERT_TRUE(runUntil(io, [&] { return sleepsSeen().size() >= 3; })) << logs.all();
  // Backoff doubles after each consecutive failure: 2 s, 4 s, 8 s.
  EXPECT_EQ(sleepsSeen(), (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s}));
  EXPECT_EQ(logs.count("[device-agent] punch offer poll failed: "), 3u) << logs.all();

  // Polling goes on; an answer the backend refuses is recorded, the burst
  // and its telemetry still run, and no answer_received is sent.
  server->pushFault({.kind = testbackend::Fault::Kind::Status, .pathPrefix = "/devices/dev-1/punch/answer",
                     .status = 500, .body = R"({"error":"boom"})"});
  server->addPunchOffer(kDevice, offerJSON(peer, "a2", {remote.endpoint()}, "2026-01-01T00:00:00Z"));
  ASSERT_TRUE(runUntil(io, [&] { return telemetry("punch_completed").size() >= 1; })) << logs.all();
  EXPECT_EQ(logs.count("[device-agent] punch answer failed: "), 1u) << logs.all();
  // The refused answer's error text is kept in the state.
  EXPECT_NE(state.Snapshot().LastAnswerError, "");
  // answer_received is posted only after an accepted answer. The burst's started and completed
  // events are sent regardless.
  EXPECT_EQ(telemetry("answer_received").size(), 0u);
  EXPECT_EQ(telemetry("punch_started").size(), 1u);
}

TEST_F(Punch, UpnpEndpointIsAddedOnceAndRecorded) {
  SilentPeer remote;
  const std::string lan = "192.168.50.2:" + std::to_string(sock.port);
  struct {
    std::string upnp;
    size_t candidates;
  } cases[] = {{lan, 1}, {" 198.51.100.4:6000 ", 2}};
  int n = 0;
  deps.upnpGrace = 10s;  // the lookup's 2 s bound ends the wait; no race with the 50 ms default
  startResponder();
  for (const auto& c : cases) {
    // The device info record sets the UPnP endpoint the responder sees before each offer.
    server->setRecord("info", json::object{{"ok", true}, {"device_id", kDevice}, {"upnp_endpoint", c.upnp}});
    server->addPunchOffer(kDevice, offerJSON(peer, "u" + std::to_string(n), {remote.endpoint()},
                                             "2026-01-01T00:00:0" + std::to_string(n) + "Z"));
    ++n;
    // Waits for the n-th answer, so each case is checked against its own offer.
    ASSERT_TRUE(runUntil(io, [&] { return server->posted("punch_answer").size() >= size_t(n); }));
    auto a = server->posted("punch_answer").back();
    EXPECT_EQ(a.at("answer").at("candidates").as_array().size(), c.candidates) << c.upnp;
    EXPECT_EQ(state.Snapshot().LastAnswerUpnp, std::string(common::trimSpace(c.upnp)));
  }
  // Both bursts must finish before teardown cancels the responder.
  ASSERT_TRUE(runUntil(io, [&] { return telemetry("punch_completed").size() >= 2; }));
}

// Offers beyond the in-flight limit wait their turn instead of being skipped
// past the cursor; when the wait queue is full the oldest waiting one goes.
TEST_F(Punch, OffersBeyondTheLimitWaitAndAreAnsweredInOrderOverflowDropsTheOldest) {
  // One burst at a time, two offers waiting at most, and 300 ms bursts so the queue drains
  // quickly.
  deps.maxInFlight = 1;
  deps.maxQueued = 2;
  deps.duration = 300ms;
  SilentPeer remote;
  LogCapture logs;
  const char* attempts[] = {"first", "overflowed", "second", "third"};
  char key = '1';
  // Each offer gets its own peer key ('1' to '4'), so equal creation times do not make them
  // duplicates. While "first" runs, three arrive for two queue places and the oldest waiting,
  // "overflowed", is dropped.
  for (const char* a : attempts)
    server->addPunchOffer(kDevice, offerJSON(*wg::hexKeyToBase64(std::string(64, key++)), a, {remote.endpoint()},
                                             "2026-01-01T00:00:00Z"));
  startResponder();
  // While the first runs, two wait and the oldest of three waiting went.
  ASSERT_TRUE(runUntil(io, [&] { return logs.count("punch offer dropped") >= 1; })) << logs.all();
  auto waiting = agent::toJSON(state.Snapshot());
  // Two waiting and one dropped, captured while "first" still runs.
  EXPECT_EQ(waiting.at("offers_queued").to_number<int>(), 2) << json::serialize(waiting);
  EXPECT_EQ(waiting.at("offers_dropped").to_number<int>(), 1);
  EXPECT_EQ(logs.count("attempt=overflowed: queue full"), 1u) << logs.all();

  ASSERT_TRUE(runUntil(io, [&] { return telemetry("punch_completed").size() >= 3; })) << logs.all();
  std::vector<std::string> answered;
  for (auto& a : server->posted("punch_answer")) answered.emplace_back(a.at("answer").at("attempt_id").as_string());
  // Queued offers are answered in arrival order.
  EXPECT_EQ(answered, (std::vector<std::string>{"first", "second", "third"}));
  auto after = agent::toJSON(state.Snapshot());
  // offers_queued is left out once the queue is empty, while the dropped count stays.
  EXPECT_FALSE(after.contains("offers_queued")) << json::serialize(after);
  EXPECT_EQ(after.at("offers_dropped").to_number<int>(), 1);
}

// The bursts in flight share a budget of remote candidates: an offer that
// would overrun it waits although slots are free, and one larger than the
// whole budget runs once it is alone.
TEST_F(Punch, BurstsShareACandidateBudgetAndAnOversizedOneRunsAlone) {
  // The budget of 4 remote targets is shared across bursts. "three" runs alone, "two" would make 5
  // and waits despite free slots, and "eight" exceeds the budget and runs only when nothing else
  // is in flight.
  deps.maxTargets = 4;
  deps.duration = 300ms;
  SilentPeer remote;
  LogCapture logs;
  const std::string ep = remote.endpoint();
  struct {
    const char* attempt;
    size_t candidates;
  } offers[] = {{"three", 3}, {"two", 2}, {"eight", 8}};
  char key = '1';
  for (auto& o : offers)
    server->addPunchOffer(kDevice, offerJSON(*wg::hexKeyToBase64(std::string(64, key++)), o.attempt,
                                             std::vector<std::string>(o.candidates, ep), "2026-01-01T00:00:00Z"));
  startResponder();
  ASSERT_TRUE(runUntil(io, [&] {
    auto j = agent::toJSON(state.Snapshot());
    // One burst has started and the other two are waiting.
    return !telemetry("punch_started").empty() && j.contains("offers_queued") &&
           j.at("offers_queued").to_number<int>() == 2;
  })) << logs.all();
  EXPECT_EQ(telemetry("punch_started").size(), 1u);

  ASSERT_TRUE(runUntil(io, [&] { return telemetry("punch_completed").size() >= 3; })) << logs.all();
  std::vector<std::string> answered;
  for (auto& a : server->posted("punch_answer")) answered.emplace_back(a.at("answer").at("attempt_id").as_string());
  // The oversized offer keeps its turn and is answered last, not skipped.
  EXPECT_EQ(answered, (std::vector<std::string>{"three", "two", "eight"}));
  // Nothing is dropped: waiting for budget never overflows the queue here.
  EXPECT_FALSE(agent::toJSON(state.Snapshot()).contains("offers_dropped"));
}

// Four bursts of the largest size and the default length run as timers: a
// fifth offer is answered while they go on, and the loop and the blocking
// pool stay free. The responder is stopped long before the bursts' end.
TEST_F(Punch, FourLargeBurstsLeaveTheLoopAndThePoolFreeAndAFifthOfferIsAnswered) {
  // Each burst lasts 12 s, far longer than this test runs.
  deps.duration = 12s;
  SilentPeer remote;
  LogCapture logs;
  // Four offers from distinct peers, each at the remote-candidate cap.
  std::vector<std::string> large(agent::kMaxRemoteCandidates, remote.endpoint());
  char key = '1';
  for (int i = 0; i < 4; ++i)
    server->addPunchOffer(kDevice, offerJSON(*wg::hexKeyToBase64(std::string(64, key++)), "big" + std::to_string(i),
                                             large, "2026-01-01T00:00:00Z"));
  startResponder();
  ASSERT_TRUE(runUntil(io, [&] { return telemetry("punch_started").size() >= 4; })) << logs.all();
  // The total probes match at least one probe per candidate across all four bursts.
  ASSERT_TRUE(runUntil(io, [&] { return remote.probes.load() >= 4 * int(agent::kMaxRemoteCandidates); }))
      << remote.probes.load();

  server->addPunchOffer(kDevice, offerJSON(peer, "fifth", {remote.endpoint()}, "2026-01-01T00:00:00Z"));
  bool timerFired = false, poolRan = false;
  // A 10 ms timer firing and an offloaded job returning show that the event loop and the blocking
  // pool both still make progress.
  asio::steady_timer tick(io, 10ms);
  tick.async_wait([&](boost::system::error_code ec) { timerFired = !ec; });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        poolRan = co_await common::offload([] { return true; });
      },
      asio::detached);
  // The fifth answer counts only once the timer and the pool job have both completed.
  ASSERT_TRUE(runUntil(io, [&] {
    for (auto& a : server->posted("punch_answer"))
      if (a.at("answer").at("attempt_id").as_string() == "fifth") return timerFired && poolRan;
    return false;
  })) << logs.all();
  // All of it while the four bursts were still under way.
  EXPECT_EQ(telemetry("punch_completed").size(), 0u);
  // No "punch back" line appears, because no burst has ended.
  EXPECT_EQ(logs.count("punch back"), 0u) << logs.all();
  EXPECT_EQ(logs.count("punch offer dropped"), 0u);
}

}  // namespace

namespace {

// The runner answers one binding at a time: a first server that never
// answers must not use up the time of the second, whose candidate still
// makes the answer.
TEST_F(Punch, DeadFirstStunServerStillLeavesTheSecondsCandidate) {
  ScopedTurn turn;
  turn.start();
  SilentPeer dead, remote;
  // The silent peer never replies as a STUN server. It must time out on its own without consuming
  // the working server's share of time.
  stun.Set({dead.endpoint(), "127.0.0.1:" + std::to_string(turn.port())}, "env");
  LogCapture logs;
  server->addPunchOffer(kDevice, offerJSON(peer, "d1", {remote.endpoint()}, "2026-01-01T00:00:00Z"));
  startResponder();
  ASSERT_TRUE(runUntil(io, [&] { return server->posted("punch_answer").size() >= 1; })) << logs.all();
  auto cands = server->posted("punch_answer")[0].at("answer").at("candidates").as_array();
  // The lan candidate plus the stun candidate from the live server.
  ASSERT_EQ(cands.size(), 2u) << json::serialize(cands);
  EXPECT_EQ(cands[1].at("endpoint").as_string(), "127.0.0.1:" + std::to_string(sock.port));
  // The dead server's failure is logged once with the deadline error.
  EXPECT_EQ(logs.count("[device-agent] punch stun failed server=" + dead.endpoint() + " err=context deadline exceeded"),
            1u)
      << logs.all();
  ASSERT_TRUE(runUntil(io, [&] { return telemetry("punch_completed").size() >= 1; }));
  turn.stop();
}

// Shutdown in the middle of a burst ends it at once with its telemetry.
TEST_F(Punch, ShutdownEndsABurstInFlight) {
  // A 60 s burst, so only cancellation can end it within the test.
  deps.duration = 60s;
  SilentPeer remote;
  LogCapture logs;
  server->addPunchOffer(kDevice, offerJSON(peer, "s1", {remote.endpoint()}, "2026-01-01T00:00:00Z"));
  startResponder();
  ASSERT_TRUE(runUntil(io, [&] { return remote.probes.load() >= 1 && telemetry("punch_started").size() >= 1; }));
  const auto stopped = std::chrono::steady_clock::now();
  cancelResponder();
  ASSERT_TRUE(runUntil(io, [&] { return logs.count("[device-agent] punch back failed peer=") >= 1; }, 10s))
      << logs.all();
  // Ending took well under the burst length, so cancellation cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
  EXPECT_EQ(logs.count("attempt=s1 dur="), 1u);
  // The burst ends with a context canceled error, which is both logged and stored as the last
  // punch error.
  EXPECT_NE(logs.all().find("err=context canceled"), std::string::npos) << logs.all();
  EXPECT_EQ(state.Snapshot().LastPunchError, "context canceled");
}

}  // namespace
