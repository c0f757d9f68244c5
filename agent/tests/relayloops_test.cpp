// The relay credential loops against the test backend and the test relay,
// inside a network namespace this process creates for itself.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "agent/relayloops.h"
#include "backend/tests/fixture.h"
#include "common/command.h"
#include "common/log.h"
#include "common/random.h"
#include "common/testing.h"
#include "common/timefmt.h"
#include "testbackend/relaytoken.h"
#include "testrelay/testrelay.h"
#include "wg/keys.h"

using namespace agent;
using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

TEST(RelayKeys, EveryNotationGivesLowerCaseHex) {
  wg::RawKey raw;
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(0xA0 + i);
  std::string hex = wg::rawKeyToHex(raw);
  std::string upper = hex;
  for (auto& c : upper) c = char(std::toupper(c));
  std::string b64 = *wg::hexKeyToBase64(hex);
  std::string unpadded = b64.substr(0, b64.find('='));
  for (const auto& in : {upper, hex, b64, unpadded, "  " + b64 + " "}) {
    auto k = normalizeWireguardKeyToHex(in);
    ASSERT_TRUE(k) << in;
    EXPECT_EQ(*k, hex) << in;
  }
  EXPECT_EQ(normalizeWireguardKeyToHex(" ").error().message(), "empty key");
  // 31 bytes of base64.
  auto short31 = normalizeWireguardKeyToHex("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==");
  ASSERT_FALSE(short31);
  EXPECT_EQ(short31.error().message(), "invalid key length: expected 32 bytes, got 31");
}

TEST(RelayRefreshTime, FollowsTheTokenLifetime) {
  // An injected clock (a fixed now) and jitter at both extremes.
  const SysTime now = SysTime{} + std::chrono::hours(24 * 365 * 50);
  struct Case {
    std::chrono::seconds lifetime;
    std::chrono::seconds want;  // after now, before jitter
  } cases[] = {
      {1h, 48min},     // 80 % (48 min) is earlier than 55 min
      {10min, 5min},   // 5 min before expiry is earlier than 8 min
      {30s, 15s},      // both earlier than the 15 s floor
      {0s, 15s},
      {-60s, 15s},     // already expired: still 15 s out
      {2h, 96min},
  };
  for (const auto& c : cases) {
    for (auto j : {-30s, 0s, 30s}) {
      auto got = computeDerpRefreshTime(now, now + c.lifetime, [&](std::chrono::nanoseconds d) {
        EXPECT_EQ(d, 30s);
        return std::chrono::nanoseconds(j);
      });
      EXPECT_EQ(got - now, std::chrono::duration_cast<SysTime::duration>(c.want + j))
          << c.lifetime.count() << "s jitter " << j.count();
    }
  }
  // The real jitter stays within ±30 s.
  for (int i = 0; i < 50; ++i) {
    auto got = computeDerpRefreshTime(now, now + 1h, nullptr);
    EXPECT_GE(got - now, std::chrono::duration_cast<SysTime::duration>(48min - 30s));
    EXPECT_LE(got - now, std::chrono::duration_cast<SysTime::duration>(48min + 30s));
  }
}

namespace {

const std::string kSecret = "loops-secret";

class RelayLoops : public backend::testing::BackendFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespace";
    BackendFixture::SetUp();
    testrelay::Options o;
    o.secret = kSecret;
    o.ports = {0, 0};
    o.certFile = server->certs().certFile;
    o.keyFile = server->certs().keyFile;
    o.caFile = server->certs().caFile;
    auto r = testrelay::Server::start(o);
    ASSERT_TRUE(r) << r.error().message();
    relay = std::move(*r);
    urls = relay->wsURLs();
    wg::RawKey raw;
    (void)common::randomBytes(raw);
    nodeHex = wg::rawKeyToHex(raw);
    common::setLogSink([this](std::string_view line) {
      std::lock_guard lk(logMu);
      logs.emplace_back(line);
    });
  }
  void TearDown() override {
    common::setLogSink({});
    if (derp) derp->Close();
    if (relay) relay->stop();
    BackendFixture::TearDown();
  }

  // A runner without a device whose relay client starts with `token`.
  void makeRunner(const std::string& token, std::vector<std::string> list) {
    runner = wg::Runner::forTesting();
    wg::DerpClientOptions o;
    o.debug = true;
    derp = wg::derpClient::newDerpClient(list[0], token, nodeHex, o);
    derp->SetWSEndpoints(list);
    runner->setDerpClientForTesting(derp);
    derp->Start(common::Context::background());
  }

  // Runs task on its own loop until done() holds (or limit passes).
  void runUntil(const std::function<boost::asio::awaitable<void>(common::Context)>& task,
                const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto [ctx, cancel] = common::Context::background().withCancel();
    boost::asio::io_context io;
    boost::asio::co_spawn(io, task(ctx), boost::asio::detached);
    std::thread watcher([&, cancel = cancel] {
      auto until = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      cancel();
    });
    io.run();
    watcher.join();
  }

  size_t tokenFetches() { return server->posted("derp_token").size(); }

  int countLogs(const std::string& text) {
    std::lock_guard lk(logMu);
    int n = 0;
    for (auto& l : logs)
      if (l.find(text) != std::string::npos) n++;
    return n;
  }

  std::unique_ptr<testrelay::Server> relay;
  std::vector<std::string> urls;
  std::string nodeHex;
  std::unique_ptr<wg::Runner> runner;
  std::shared_ptr<wg::derpClient> derp;
  std::mutex logMu;
  std::vector<std::string> logs;
};

}  // namespace

TEST_F(RelayLoops, RefusedTokenIsRefreshedOnceAndTheClientReconnects) {
  server->setRelayIssuer(kDevice, {kSecret, nodeHex, urls, 3600s});
  // The runner holds a token the relay refuses (signed with another secret).
  makeRunner(testbackend::mintRelayToken("other", nodeHex, 4102444800), {urls[0]});
  DerpRefreshDeps d;
  d.client = client.get();
  d.runner = runner.get();
  d.nodeKeyHex = nodeHex;
  d.expiry = std::chrono::steady_clock::now() + 1h;  // no scheduled refresh for ~48 min
  auto t0 = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> connectedAfter;
  runUntil([&](common::Context c) { return runDerpTokenRefreshLoop(c, d); }, [&] {
    if (relay->connected(nodeHex) && !connectedAfter) connectedAfter = std::chrono::steady_clock::now() - t0;
    return connectedAfter && std::chrono::steady_clock::now() - t0 > *connectedAfter + 3s;
  });
  ASSERT_TRUE(connectedAfter) << "never reconnected";
  // One fetch, made on the refusal (not after the scheduled time), and no more.
  EXPECT_EQ(tokenFetches(), 1u);
  EXPECT_LT(*connectedAfter, 10s);  // a hang detector: the refusal comes within the first dials
  EXPECT_EQ(countLogs("[device-agent] derp token refreshed next_refresh_at="), 1);
}

TEST_F(RelayLoops, RefusalsInABurstCostOneFetchEveryTwoSeconds) {
  // The backend's token is refused too: the relay refuses everything.
  server->setRelayIssuer(kDevice, {kSecret, nodeHex, urls, 3600s});
  relay->setRejectTokens(true);
  makeRunner(testbackend::mintRelayToken(kSecret, nodeHex, 4102444800), {urls[0]});
  DerpRefreshDeps d;
  d.client = client.get();
  d.runner = runner.get();
  d.nodeKeyHex = nodeHex;
  d.expiry = std::chrono::steady_clock::now() + 1h;
  auto t0 = std::chrono::steady_clock::now();
  runUntil([&](common::Context c) { return runDerpTokenRefreshLoop(c, d); }, [&] { return std::chrono::steady_clock::now() - t0 > 5s; });
  // Many refusals (every reconnect after a refresh is refused again) in 5 s,
  // but the 2 s spacing allows at most three fetches.
  EXPECT_GE(relay->stats().rejected, 3u);
  EXPECT_GE(tokenFetches(), 1u);
  EXPECT_LE(tokenFetches(), 3u);
}

TEST_F(RelayLoops, ASteppedWallClockMovesNoRefresh) {
  // The token is a second from its end on the monotonic clock; the wall
  // clock (injected) has just been stepped back by 6 h. The refresh is due
  // now (15 s floor, jitter -13 s), not 6 h and more later, and the logged
  // time is the stepped wall time of that instant.
  server->setRelayIssuer(kDevice, {kSecret, nodeHex, urls, 3600s});
  makeRunner(testbackend::mintRelayToken(kSecret, nodeHex, 4102444800), {urls[0]});
  DerpRefreshDeps d;
  d.client = client.get();
  d.runner = runner.get();
  d.nodeKeyHex = nodeHex;
  d.expiry = std::chrono::steady_clock::now() + 1s;
  d.wallNow = [] { return std::chrono::system_clock::now() - 6h; };
  d.jitter = [](std::chrono::nanoseconds x) { return x == 30s ? std::chrono::nanoseconds(-13s) : 0ns; };
  auto t0 = std::chrono::steady_clock::now();
  auto wallAt = [] { return common::formatRFC3339SecondsUTC(std::chrono::system_clock::now() - 6h + 48min - 13s).substr(0, 16); };
  const std::string before = wallAt();
  runUntil([&](common::Context c) { return runDerpTokenRefreshLoop(c, d); }, [&] { return countLogs("derp token refreshed") >= 1; }, 10s);
  EXPECT_EQ(tokenFetches(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  // next_refresh_at: 48 min (80 % of the new hour, jitter -13 s) after the stepped wall time.
  const std::string after = wallAt();
  std::lock_guard lk(logMu);
  bool found = false;
  for (auto& l : logs) {
    auto at = l.find("derp token refreshed next_refresh_at=");
    if (at == std::string::npos) continue;
    found = true;
    // To the minute (the two readings bracket the loop's own).
    auto got = l.substr(at + 37, 16);
    EXPECT_TRUE(got == before || got == after) << l;
  }
  EXPECT_TRUE(found);
}

TEST_F(RelayLoops, NodeKeyMismatchKeepsTheOldTokenButTakesTheEndpoints) {
  std::string other(64, 'c');
  server->setRelayIssuer(kDevice, {kSecret, other, {urls[1]}, 3600s});
  makeRunner(testbackend::mintRelayToken("other", nodeHex, 4102444800), {urls[0]});
  DerpRefreshDeps d;
  d.client = client.get();
  d.runner = runner.get();
  d.nodeKeyHex = nodeHex;
  runUntil([&](common::Context c) { return runDerpTokenRefreshLoop(c, d); },
           [&] { return countLogs("[device-agent] derp token refresh node key mismatch; ignoring") >= 1; });
  EXPECT_GE(countLogs("[device-agent] derp token refresh node key mismatch; ignoring"), 1);
  EXPECT_FALSE(relay->connected(nodeHex));
  EXPECT_EQ(derp->currentEndpoint(), urls[1]);  // the new list replaced the old one
}

TEST_F(RelayLoops, ActiveRelayIsReportedOncePerEndpoint) {
  relay->stopEndpoint(0);
  makeRunner(testbackend::mintRelayToken(kSecret, nodeHex, 4102444800), {urls[0], urls[1]});
  bool dropped = false;
  std::optional<std::chrono::steady_clock::time_point> back;
  runUntil([&](common::Context c) { return runDerpActiveRelayReporter(c, client.get(), runner.get()); }, [&] {
    auto posted = server->posted("relay_active");
    if (posted.size() == 1 && !dropped) {
      relay->dropConnections();  // back to the same endpoint: nothing new
      dropped = true;
    }
    if (dropped && !back && relay->stats().accepted >= 2 && relay->connected(nodeHex))
      back = std::chrono::steady_clock::now();
    // Time for a second report to arrive, had one been sent.
    return back && std::chrono::steady_clock::now() - *back > 500ms;
  });
  auto posted = server->posted("relay_active");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].at("ws_endpoint").as_string(), urls[1]);
  EXPECT_EQ(countLogs("[device-agent] active relay updated (ws=" + urls[1] + ")"), 1);
}

TEST_F(RelayLoops, ProbeConnectsOnceAndReportsRefusal) {
  std::string token = testbackend::mintRelayToken(kSecret, nodeHex, 4102444800);
  auto ok = backend::testing::sync(probeDerpWebSocket(common::Context::background(), urls[0], token, nodeHex));
  EXPECT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(relay->stats().accepted, 1u);
  auto bad = backend::testing::sync(probeDerpWebSocket(common::Context::background(), urls[0], "nope", nodeHex));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("401"), std::string::npos);
  auto missing = backend::testing::sync(probeDerpWebSocket(common::Context::background(), " ", token, nodeHex));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing ws endpoint/token/node key");
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!common::test::enterPrivateNetnsAsRoot()) return 1;
  return RUN_ALL_TESTS();
}
