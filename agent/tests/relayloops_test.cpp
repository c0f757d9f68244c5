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

// Stands in for ip(8) and wg(8) set-up of the kernel carrier, which needs
// the kernel WireGuard module: records the commands and succeeds. The key
// commands (wg genkey, wg pubkey) run for real.
struct CommandRecorder {
  std::mutex mu;
  std::vector<std::string> calls;
  carrier::commandRunner runner() {
    return [this](const common::Context& ctx, const std::string& in, const std::string& prog,
                  const std::vector<std::string>& args) { return record(this, ctx, in, prog, args); };
  }
  static boost::asio::awaitable<common::Result<std::string>> record(CommandRecorder* self, common::Context ctx,
                                                                    std::string in, std::string prog,
                                                                    std::vector<std::string> args) {
    if (prog == "wg" && (args[0] == "genkey" || args[0] == "pubkey"))
      co_return co_await carrier::execCommandRunner(ctx, in, prog, args);
    std::lock_guard lk(self->mu);
    std::string line = prog;
    for (const auto& a : args) line += " " + a;
    self->calls.push_back(line);
    co_return std::string();
  }
};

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
  void makeRunner(const std::string& token, std::vector<std::string> list, wg::DerpClientOptions o = {}) {
    runner = wg::Runner::forTesting();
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
