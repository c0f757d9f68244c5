#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <thread>

#include "agent/localapi.h"
#include "agent/reconciler.h"
#include "backend/tests/fixture.h"
#include "common/json.h"
#include "common/log.h"
#include "wg/keys.h"

using namespace agent;
using namespace std::chrono_literals;
namespace json = boost::json;

TEST(ClassifyPeerTransport, Table) {
  struct Case {
    const char* endpoint;
    const char* carrier;
    const char* want;
  } cases[] = {
      {"", "", ""},
      {"   ", "10.0.0.0/8", ""},
      {"derp:abcdef", "", "relay"},
      {" DERP:ABCDEF ", "", "relay"},
      {"192.0.2.1:51820", "", "direct"},
      {"192.0.2.1:51820", "192.0.2.0/24", "relay"},
      {"192.0.2.1:51820", " 192.0.2.0/24 ", "relay"},
      {"192.0.3.1:51820", "192.0.2.0/24", "direct"},
      {"[::ffff:192.0.2.9]:51820", "192.0.2.0/24", "relay"},
      {"[fd00::5]:51820", "fd00::/64", "relay"},
      {"[fd01::5]:51820", "fd00::/64", "direct"},
      {"192.0.2.1:51820", "not-a-prefix", "direct"},
      {"no-port", "0.0.0.0/0", "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyPeerTransport(c.endpoint, c.carrier), c.want) << c.endpoint;
}

TEST(LocalAPI, LoopbackCheck) {
  for (const char* ok : {"127.0.0.1:5000", "127.0.0.2:1", "[::1]:80", "[::ffff:127.0.0.1]:9", " 127.9.9.9:1 ", "127.0.0.1"})
    EXPECT_TRUE(isLoopbackRemote(ok)) << ok;
  for (const char* bad : {"10.0.0.1:5000", "[fe80::1]:1", "", "garbage", "[::ffff:10.0.0.1]:2", "128.0.0.1:1"})
    EXPECT_FALSE(isLoopbackRemote(bad)) << bad;
}

namespace {

std::string hexKey(char c) { return std::string(64, c); }
std::string b64Key(char c) { return *wg::hexKeyToBase64(hexKey(c)); }

json::object desired(const std::string& key, const std::string& ip) {
  return json::object{{"peer_public_key", key}, {"preshared_key", ""}, {"assigned_ip", ip}};
}

// The device side: UAPI texts recorded and a dump served from a string.
struct FakeDevice {
  std::mutex mu;
  std::string dump;
  std::vector<std::string> sets;
  int failSets = 0;
  std::unique_ptr<wg::Runner> runner() {
    return wg::Runner::forTesting({[this]() -> common::Result<std::string> {
                                     std::lock_guard lk(mu);
                                     return dump;
                                   },
                                   [this](std::string_view t) -> common::Status {
                                     std::lock_guard lk(mu);
                                     if (failSets > 0) {
                                       --failSets;
                                       return common::fail("uapi set refused");
                                     }
                                     sets.emplace_back(t);
                                     return {};
                                   }});
  }
  size_t setCount() {
    std::lock_guard lk(mu);
    return sets.size();
  }
};

class Reconciler : public backend::testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    common::setLogSink([this](std::string_view line) {
      std::lock_guard lk(logMu);
      logs.emplace_back(line);
    });
  }
  void TearDown() override {
    common::setLogSink({});
    BackendFixture::TearDown();
  }
  // Runs the loop until done() holds (or 20 s pass), then cancels it.
  void runUntil(const std::function<bool()>& done) {
    runner = device.runner();
    deps.client = client.get();
    deps.runner = runner.get();
    deps.serverWait = 200ms;
    deps.sleep = [this](common::Context ctx, std::chrono::nanoseconds d) -> asio::awaitable<bool> {
      {
        std::lock_guard lk(logMu);
        sleeps.push_back(d);
      }
      co_return !ctx.done();
    };
    auto [ctx, cancel] = common::Context::background().withCancel();
    asio::io_context io;
    asio::co_spawn(io, runPeerReconciler(ctx, deps, config{}), asio::detached);
    std::thread watcher([&, cancel = cancel] {
      auto until = std::chrono::steady_clock::now() + 20s;
      while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      cancel();
    });
    io.run();
    watcher.join();
  }
  bool logged(const std::string& text) {
    std::lock_guard lk(logMu);
    for (auto& l : logs)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> pollTargets() {
    std::vector<std::string> out;
    for (auto& r : server->requests())
      if (r.target.find("/peers/desired") != std::string::npos) out.push_back(r.target);
    return out;
  }
  FakeDevice device;
  std::unique_ptr<wg::Runner> runner;
  ReconcilerDeps deps;
  std::mutex logMu;
  std::vector<std::string> logs;
  std::vector<std::chrono::nanoseconds> sleeps;
};

}  // namespace

TEST_F(Reconciler, AppliesChangedSetsSkippingBlankAddressesAndPollsWithTheHash) {
  server->setDesiredPeers(kDevice, json::array{desired(b64Key('a'), "10.0.0.2"), desired(b64Key('b'), "")}, "hash1234567");
  runUntil([&] { return device.setCount() >= 1 && pollTargets().size() >= 3; });
  ASSERT_GE(device.sets.size(), 1u);
  EXPECT_EQ(device.sets[0], "public_key=" + hexKey('a') + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.2/32");
  EXPECT_TRUE(logged("[device-agent] peers applied (count=1, hash=hash1234)\n"));
  auto targets = pollTargets();
  EXPECT_EQ(targets[0].find("hash="), std::string::npos);  // first poll: no hash yet
  EXPECT_NE(targets[1].find("hash=hash1234567"), std::string::npos);
  EXPECT_EQ(device.setCount(), 1u);  // unchanged sets are not applied again
}

TEST_F(Reconciler, FailedApplyKeepsTheOldHashSoTheSetComesAgain) {
  server->setDesiredPeers(kDevice, json::array{desired(b64Key('a'), "10.0.0.2")}, "h1");
  device.failSets = 1;
  runUntil([&] { return device.setCount() >= 1; });
  EXPECT_TRUE(logged("[device-agent] peer reconcile failed: uapi set refused"));
  EXPECT_TRUE(logged("[device-agent] peers applied (count=1, hash=h1)\n"));
  auto targets = pollTargets();
  ASSERT_GE(targets.size(), 2u);
  EXPECT_EQ(targets[1].find("hash="), std::string::npos);  // re-asked with the old (empty) hash
  ASSERT_GE(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], 2s);
}

TEST_F(Reconciler, PollErrorsBackOffDoublingAndASuccessResets) {
  server->setDesiredPeers(kDevice, json::array{}, "h0");
  // Seven failing polls: 2, 4, 8, 16, 32, 60, 60.
  server->pushFault({testbackend::Fault::Kind::Status, "/devices/dev-1/peers/desired", 7, 503, "down"});
  runUntil([&] {
    std::lock_guard lk(logMu);
    return sleeps.size() >= 7 && pollTargets().size() >= 9;
  });
  ASSERT_GE(sleeps.size(), 7u);
  std::vector<std::chrono::nanoseconds> want = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  EXPECT_EQ(std::vector(sleeps.begin(), sleeps.begin() + 7), want);
  EXPECT_TRUE(logged("[device-agent] peer reconcile failed: "));
}

TEST_F(Reconciler, ReportsHandshakesWithTheirTransport) {
  server->setDesiredPeers(kDevice, json::array{desired(b64Key('a'), "10.0.0.2")}, "h1");
  device.dump = "public_key=" + hexKey('a') + "\nendpoint=192.0.2.7:51820\nallowed_ip=10.0.0.2/32\n"
                "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=120000000\n"
                "public_key=" + hexKey('b') + "\nendpoint=derp:" + hexKey('b') + "\nlast_handshake_time_sec=1700000001\n"
                "public_key=" + hexKey('c') + "\nallowed_ip=10.0.0.4/32\nlast_handshake_time_sec=1700000002\n"
                "public_key=" + hexKey('d') + "\nallowed_ip=10.0.0.5/32\nlast_handshake_time_sec=0\n";
  runUntil([&] { return !server->posted("handshakes").empty(); });
  auto posted = server->posted("handshakes");
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(common::toJSON(posted[0]),
            "{\"handshakes\":["
            "{\"peer_public_key\":\"" + b64Key('a') + "\",\"last_handshake_at\":\"2023-11-14T22:13:20.12Z\",\"transport\":\"direct\"},"
            "{\"peer_public_key\":\"" + b64Key('b') + "\",\"last_handshake_at\":\"2023-11-14T22:13:21Z\",\"transport\":\"relay\"},"
            "{\"peer_public_key\":\"" + b64Key('c') + "\",\"last_handshake_at\":\"2023-11-14T22:13:22Z\"}]}");
}

TEST_F(Reconciler, ReconcileHandlerRefusesWithoutRunnerBeforeContactingTheBackend) {
  auto handler = reconcileHandler(common::Context::background(), client.get(), nullptr);
  asio::io_context io;
  HttpResponse res;
  auto call = [&](HttpRequest req) {
    asio::co_spawn(io, [&, req]() -> asio::awaitable<void> { res = co_await handler(req); }, asio::detached);
    io.restart();
    io.run();
  };
  call({"POST", "/reconcile", "/reconcile", "", "127.0.0.1:4000"});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"userspace wireguard not enabled\",\"ok\":false}\n");
  EXPECT_EQ(res.contentType, "application/json");
  EXPECT_EQ(server->stats().requests, 0u);
  call({"POST", "/reconcile", "/reconcile", "", "192.168.1.5:4000"});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "forbidden");
  call({"GET", "/reconcile", "/reconcile", "", "127.0.0.1:4000"});
  EXPECT_EQ(res.status, 405);

  // With a runner: the backend's error becomes a 502 answer.
  auto r = device.runner();
  server->pushFault({testbackend::Fault::Kind::Status, "/devices/dev-1/peers/desired", 1, 500, "boom"});
  handler = reconcileHandler(common::Context::background(), client.get(), r.get());
  call({"POST", "/reconcile", "/reconcile", "", "[::1]:4000"});
  EXPECT_EQ(res.status, 502);
  EXPECT_NE(res.body.find("\"ok\":false"), std::string::npos);
  server->setDesiredPeers(kDevice, json::array{desired(b64Key('a'), "10.0.0.2"), desired(b64Key('b'), " ")});
  call({"POST", "/reconcile", "/reconcile", "", "127.0.0.2:4000"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true,\"result\":{\"applied_count\":1}}\n");
}
