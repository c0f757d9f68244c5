// The relay loops (active relay reporter, kernel carrier loop, start-up
// probe) against the test backend and the test relay, inside a network
// namespace this process creates for itself.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <thread>

#include "agent/relayloops.h"
#include "carrier/tests/recorder.h"
#include "relay/tests/fixture.h"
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

namespace {

using carrier::testing::CommandRecorder;

const std::string kSecret = "loops-secret";

class RelayLoops : public relay::testing::RelayFixture {
 protected:
  RelayLoops() : RelayFixture(kSecret) {}

  // A runner without a device whose relay client starts with `token`.
  void makeRunner(const std::string& token, std::vector<std::string> list, wg::DerpClientOptions o = {}) {
    runner = wg::Runner::forTesting();
    o.debug = true;
    derp = wg::derpClient::newDerpClient(list[0], token, nodeHex, o);
    derp->SetWSEndpoints(list);
    runner->setDerpClientForTesting(derp);
    derp->Start(common::Context::background());
  }

  std::unique_ptr<wg::Runner> runner;
};

}  // namespace

// The whole refusal path as the agent wires it: the relay refuses the
// node's token; the keeper fetches once; the relay client reconnects with
// the new token and the new endpoint together, and the kernel carrier
// registers with that same token (the relay accepts no other).
TEST_F(RelayLoops, RefusalLeadsToOneFetchAndBothTheClientAndTheCarrierUseTheNewToken) {
  server->setRelayIssuer(kDevice, {kSecret, nodeHex, {urls[1]}, 3600s});
  const std::string stale = testbackend::mintRelayToken("other", nodeHex, 4102444800);
  relay::KeeperOptions ko;
  ko.client = client.get();
  ko.nodeKeyHex = nodeHex;
  relay::Keeper keeper(ko, wg::RelayCredential{stale, {urls[0]}, {}}, std::chrono::steady_clock::now() + 1h);
  wg::DerpClientOptions o;
  o.refusals = keeper.refusals();
  makeRunner(stale, {urls[0]}, o);
  std::vector<wg::RelayCredential> applied;
  keeper.subscribe([&](const wg::RelayCredential& c) {
    applied.push_back(c);
    return runner->ApplyRelayCredential(c);
  });
  // The kernel carrier with its ip and wg commands stood in for (no kernel
  // WireGuard module here); its key commands and its registration are real.
  CommandRecorder rec;
  auto m = carrier::Manager::newManager(carrier::ManagerConfig{"tvkcar0", dir + "/carrier.key", "", 51820, nullptr},
                                        rec.runner());
  ASSERT_TRUE(m) << m.error().message();
  CarrierLoopDeps cd{&keeper, m->get(), 45s};
  runUntil(
      [&](common::Context c) -> boost::asio::awaitable<void> {
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, runDeviceCarrierLoop(c, cd),
                              boost::asio::detached);
        co_await keeper.run(c);
      },
      [&] { return derp->stats().websocket.connected && !(*m)->state().AddressCIDR.empty(); });
  ASSERT_TRUE(derp->stats().websocket.connected) << "the client never reconnected";
  EXPECT_TRUE(relay->connected(nodeHex));
  EXPECT_EQ(tokenFetches(), 1u);
  ASSERT_EQ(applied.size(), 2u);  // the start-up credential, then the new one whole
  EXPECT_EQ(applied[1].wsEndpoints[0], urls[1]);
  EXPECT_EQ(derp->currentEndpoint(), urls[1]);
  EXPECT_EQ(derp->stats().websocket.connects, 1u);
  // The carrier's first registration, with the stale token, was refused and
  // reported; the next used the keeper's new token and was answered.
  EXPECT_EQ(relay->stats().registrations, 1u);
  EXPECT_FALSE((*m)->state().AddressCIDR.empty());
  EXPECT_GE(keeper.stats().refusals, 1u);
  EXPECT_EQ(keeper.stats().refreshes, 1u);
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
