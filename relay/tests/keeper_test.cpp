// The credential keeper against the test backend and the test relay, with a
// real relay client as its subscriber, inside a network namespace this
// process creates for itself.
#include "relay/keeper.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "relay/tests/fixture.h"
#include "common/log.h"
#include "common/random.h"
#include "common/testing.h"
#include "common/timefmt.h"
#include "testbackend/relaytoken.h"
#include "testrelay/testrelay.h"
#include "wg/keys.h"

using namespace relay;
using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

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

TEST(RelayCredential, TakenFromTheTokenAnswerAsOne) {
  backend::DerpTokenResponse r;
  r.WsEndpoint = " wss://a/derp ";
  r.FallbackWSEndpoints = {" wss://b/derp", ""};
  r.QUICEndpoint = " ";
  r.FallbackQUICEndpoints = {" https://q/relay"};
  r.Token = " tok\n";
  auto c = credentialOf(r);
  EXPECT_EQ(c.token, "tok");
  EXPECT_EQ(c.wsEndpoints, (std::vector<std::string>{"wss://a/derp", "wss://b/derp", ""}));
  // The QUIC list as received after its trimmed primary: the relay client
  // normalises both lists.
  EXPECT_EQ(c.quicEndpoints, (std::vector<std::string>{"", " https://q/relay"}));
}

namespace {

const std::string kSecret = "keeper-secret";

class KeeperTest : public relay::testing::RelayFixture {
 protected:
  KeeperTest() : RelayFixture(kSecret) {}

  // A keeper holding `token` for `list`, with a relay client started on it
  // and subscribed to it, as the agent wires them.
  void start(const std::string& token, std::vector<std::string> list,
             std::chrono::steady_clock::time_point expiry, KeeperOptions o = {}) {
    o.client = client.get();
    o.nodeKeyHex = nodeHex;
    keeper = std::make_unique<Keeper>(std::move(o), wg::RelayCredential{token, list, {}}, expiry);
    wg::DerpClientOptions co;
    co.debug = true;
    co.refusals = keeper->refusals();
    derp = wg::derpClient::newDerpClient(list[0], token, nodeHex, co);
    derp->SetWSEndpoints(list);
    keeper->subscribe([d = derp, this](const wg::RelayCredential& c) {
      applied.push_back(c);
      d->SetCredential(c);
      return common::Status{};
    });
    derp->Start(common::Context::background());
  }

  // Runs the keeper on a loop of its own until done() holds (or limit passes).
  void runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    RelayFixture::runUntil([this](common::Context c) { return keeper->run(c); }, done, limit);
  }

  std::unique_ptr<Keeper> keeper;
  std::vector<wg::RelayCredential> applied;  // what the subscriber was given, in order
};

}  // namespace

TEST_F(KeeperTest, RefusalDrivesOneFetchAndTheClientReconnectsWithTokenAndEndpointsTogether) {
  // The backend now issues for the second endpoint; the client holds a token
  // the relay refuses (signed with another secret) for the first.
  server->setRelayIssuer(kDevice, {kSecret, nodeHex, {urls[1]}, 3600s});
  start(testbackend::mintRelayToken("other", nodeHex, 4102444800), {urls[0]}, std::chrono::steady_clock::now() + 1h);
  auto t0 = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> connectedAfter;
  runUntil([&] {
    if (relay->connected(nodeHex) && !connectedAfter) connectedAfter = std::chrono::steady_clock::now() - t0;
    return connectedAfter && std::chrono::steady_clock::now() - t0 > *connectedAfter + 3s;
  });
  ASSERT_TRUE(connectedAfter) << "never reconnected";
  // One fetch, made on the refusal (no refresh was due for ~48 min), and no more.
  EXPECT_EQ(tokenFetches(), 1u);
  EXPECT_LT(*connectedAfter, 10s);  // a hang detector: the refusal comes within the first dials
  // The subscriber got the start-up credential, then the new one whole.
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[1].wsEndpoints[0], urls[1]);
  EXPECT_NE(applied[1].token, applied[0].token);
  EXPECT_EQ(derp->currentEndpoint(), urls[1]);
  // The relay saw the refused token on the first endpoint only: the new
  // endpoint was never dialled with the old token.
  auto ws = derp->stats().websocket;
  EXPECT_TRUE(ws.connected);
  EXPECT_EQ(ws.connects, 1u);
  EXPECT_EQ(ws.endpoint, wg::redactURL(urls[1]));
  auto st = keeper->stats();
  EXPECT_EQ(st.refreshes, 1u);
  EXPECT_GE(st.refusals, 1u);
  ASSERT_TRUE(st.lastRefusal);
  EXPECT_EQ(st.lastRefusal->transport, wg::RelayRefusal::Transport::kWebSocket);
  EXPECT_EQ(st.lastRefusal->endpoint, wg::redactURL(urls[0]));
  EXPECT_TRUE(st.tokenKnown);
  EXPECT_GT(st.expiresAt, std::chrono::system_clock::now() + 59min);
  EXPECT_EQ(countLogs("[device-agent] derp token refreshed next_refresh_at="), 1);
}

TEST_F(KeeperTest, ARefusalOfAReplacedTokenFetchesNothing) {
  // Transports report the same refusal on their own schedules (the carrier
  // only on its tick): one of a token the keeper no longer holds is late.
  server->setRelayIssuer(kDevice, {kSecret, nodeHex, urls, 3600s});
  const std::string token = testbackend::mintRelayToken(kSecret, nodeHex, 4102444800);
  start(token, {urls[0]}, std::chrono::steady_clock::now() + 1h);
  using T = wg::RelayRefusal::Transport;
  keeper->refusals()->tryPush(wg::RelayRefusal{T::kCarrier, "https://relay.test/", "an-older-token"});
  auto t0 = std::chrono::steady_clock::now();
  bool pushed = false;
  runUntil([&] {
    if (!pushed && std::chrono::steady_clock::now() - t0 > 2500ms) {
      EXPECT_EQ(tokenFetches(), 0u);  // the late one cost nothing
      pushed = keeper->refusals()->tryPush(wg::RelayRefusal{T::kQuic, "https://relay.test/", token});
    }
    return tokenFetches() >= 1;
  });
  EXPECT_EQ(tokenFetches(), 1u);  // the refusal of the token in use did
  auto st = keeper->stats();
  EXPECT_EQ(st.refusals, 2u);
  ASSERT_TRUE(st.lastRefusal);
  EXPECT_EQ(st.lastRefusal->transport, T::kQuic);
  EXPECT_TRUE(st.lastRefusal->token.empty());  // kept for comparison only
}

TEST_F(KeeperTest, RefusalsInABurstCostOneFetchEveryTwoSeconds) {
  // The backend's token is refused too: the relay refuses everything.
  server->setRelayIssuer(kDevice, {kSecret, nodeHex, urls, 3600s});
  relay->setRejectTokens(true);
  start(testbackend::mintRelayToken(kSecret, nodeHex, 4102444800), {urls[0]}, std::chrono::steady_clock::now() + 1h);
  auto t0 = std::chrono::steady_clock::now();
  runUntil([&] { return std::chrono::steady_clock::now() - t0 > 5s; });
  // Many refusals (every reconnect after a refresh is refused again) in 5 s,
  // but the 2 s spacing allows at most three fetches.
  EXPECT_GE(relay->stats().rejected, 3u);
  EXPECT_GE(tokenFetches(), 1u);
  EXPECT_LE(tokenFetches(), 3u);
}

TEST_F(KeeperTest, ASteppedWallClockMovesNoRefresh) {
  // The token is a second from its end on the monotonic clock; the wall
  // clock (injected) has just been stepped back by 6 h. The refresh is due
  // now (15 s floor, jitter -13 s), not 6 h and more later, and the logged
  // time is the stepped wall time of that instant.
  server->setRelayIssuer(kDevice, {kSecret, nodeHex, urls, 3600s});
  KeeperOptions o;
  o.wallNow = [] { return std::chrono::system_clock::now() - 6h; };
  o.jitter = [](std::chrono::nanoseconds x) { return x == 30s ? std::chrono::nanoseconds(-13s) : 0ns; };
  start(testbackend::mintRelayToken(kSecret, nodeHex, 4102444800), {urls[0]}, std::chrono::steady_clock::now() + 1s,
        o);
  auto t0 = std::chrono::steady_clock::now();
  auto wallAt = [] {
    return common::formatRFC3339SecondsUTC(std::chrono::system_clock::now() - 6h + 48min - 13s).substr(0, 16);
  };
  const std::string before = wallAt();
  runUntil([&] { return countLogs("derp token refreshed") >= 1; }, 10s);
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
    // To the minute (the two readings bracket the keeper's own).
    auto got = l.substr(at + 37, 16);
    EXPECT_TRUE(got == before || got == after) << l;
  }
  EXPECT_TRUE(found);
}

TEST_F(KeeperTest, NodeKeyMismatchKeepsTheOldTokenButTakesTheEndpoints) {
  std::string other(64, 'c');
  server->setRelayIssuer(kDevice, {kSecret, other, {urls[1]}, 3600s});
  const std::string stale = testbackend::mintRelayToken("other", nodeHex, 4102444800);
  start(stale, {urls[0]}, {});
  runUntil([&] { return countLogs("[device-agent] derp token refresh node key mismatch; ignoring") >= 1; });
  EXPECT_GE(countLogs("[device-agent] derp token refresh node key mismatch; ignoring"), 1);
  EXPECT_FALSE(relay->connected(nodeHex));
  EXPECT_EQ(derp->currentEndpoint(), urls[1]);  // the new list replaced the old one
  ASSERT_TRUE(keeper->current());
  EXPECT_EQ(keeper->current()->token, stale);
  EXPECT_EQ(keeper->stats().refreshes, 0u);
  EXPECT_GE(keeper->stats().fetchFailures, 1u);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!common::test::enterPrivateNetnsAsRoot()) return 1;
  return RUN_ALL_TESTS();
}
