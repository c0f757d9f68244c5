/*
 * Tests the agent's peer reconciler against the backend test fixture and an in-memory WireGuard
 * device, plus table tests for transport classification, loopback checks and desired-peer
 * conversion. The Reconciler fixture captures every log line through a log sink and every
 * requested pause through a replaced deps.sleep, so backoff is checked on the requested durations
 * without any real waiting. Each fixture test sets the fake server's desired peers and queued
 * faults, then calls runUntil. runUntil runs runPeerReconciler on its own io_context while a
 * watcher thread polls a condition and then cancels the context. The reconcileHandler tests
 * instead spawn one local HTTP request at a time on a private io_context.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <thread>

#include "agent/localapi.h"
#include "agent/reconciler.h"
#include "fake_device.h"
#include "backend/tests/fixture.h"
#include "common/json.h"
#include "common/log.h"
#include "wg/keys.h"

using namespace agent;
using agent::testdev::MemDevice;
using namespace std::chrono_literals;
namespace json = boost::json;

// The rows pin the rules: a blank endpoint gives an empty answer; a "derp:" endpoint is relay
// regardless of case and surrounding spaces; an IP endpoint inside the carrier prefix is relay; an
// IPv4-mapped IPv6 address is matched against an IPv4 prefix; outside the prefix, or with an
// unparsable prefix or endpoint, the answer is direct.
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
  // The endpoint is streamed into the failure message, so a failing row can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(classifyPeerTransport(c.endpoint, c.carrier), c.want) << c.endpoint;
}

TEST(LocalAPI, LoopbackCheck) {
  for (const char* ok : {"127.0.0.1:5000", "127.0.0.2:1", "[::1]:80", "[::ffff:127.0.0.1]:9", " 127.9.9.9:1 ", "127.0.0.1"})
    EXPECT_TRUE(isLoopbackRemote(ok)) << ok;
  for (const char* bad : {"10.0.0.1:5000", "[fe80::1]:1", "", "garbage", "[::ffff:10.0.0.1]:2", "128.0.0.1:1"})
    EXPECT_FALSE(isLoopbackRemote(bad)) << bad;
}

namespace {

// Sixty-four copies of c, i.e. 32 bytes that each equal the byte cc; c must be a hex digit.
std::string hexKey(char c) { return std::string(64, c); }
// The conversion result is dereferenced unchecked, so this relies on hexKey producing valid hex.
std::string b64Key(char c) { return *wg::hexKeyToBase64(hexKey(c)); }
// The key whose notations are hexKey(c) and b64Key(c).
wireguard::Key rawKey(char c) {
  wireguard::Key k;
  // For c = 'a', stoi("aa", 16) gives 170 (0xaa), and every byte of the 32-byte key gets that
  // value, matching hexKey('a').
  k.fill(uint8_t(std::stoi(std::string(2, c), nullptr, 16)));
  return k;
}
// The parse result is dereferenced unchecked, so only well-formed prefixes may be passed.
wireguard::IpPrefix pfx(const char* s) { return *wireguard::IpPrefix::Parse(s); }
// The device's peers as (key, allowed IPs), in its order.
std::vector<std::pair<wireguard::Key, std::vector<wireguard::IpPrefix>>> peersOf(MemDevice& d) {
  std::vector<std::pair<wireguard::Key, std::vector<wireguard::IpPrefix>>> out;
  // Key and allowed IPs are copied in device order, so tests can compare the result with a
  // PeerList literal.
  for (auto& p : d.peers()) out.emplace_back(p.public_key, p.allowed_ips);
  return out;
}
using PeerList = std::vector<std::pair<wireguard::Key, std::vector<wireguard::IpPrefix>>>;

// One desired-peer entry in the backend's JSON shape, always with an empty preshared key.
json::object desired(const std::string& key, const std::string& ip) {
  return json::object{{"peer_public_key", key}, {"preshared_key", ""}, {"assigned_ip", ip}};
}

// logs and sleeps are written from the reconciler's io thread and read by done() on the watcher
// thread, so every access goes through logMu.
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
    // The sink is cleared before the base teardown, so nothing logged afterwards writes into this
    // destroyed fixture.
    common::setLogSink({});
    BackendFixture::TearDown();
  }
  // Runs the loop until done() holds (or 20 s pass), then cancels it.
  // With a runner given, that one is driven instead of the fixture's device.
  void runUntil(const std::function<bool()>& done, wg::Runner* use = nullptr) {
    // By default the fixture's own device is driven; tests that need a fresh device pass its
    // runner instead.
    if (!use) use = device.runner.get();
    deps.client = client.get();
    deps.runner = use;
    deps.serverWait = serverWait;
    // The replacement records the requested duration and returns at once. It returns false once
    // the context is cancelled, which lets the loop stop instead of polling again.
    deps.sleep = [this](common::Context ctx, std::chrono::nanoseconds d) -> asio::awaitable<bool> {
      {
        std::lock_guard lk(logMu);
        sleeps.push_back(d);
      }
      co_return !ctx.done();
    };
    auto [ctx, cancel] = common::Context::background().withCancel();
    asio::io_context io;
    asio::co_spawn(io, runPeerReconciler(ctx, deps), asio::detached);
    // The watcher checks done() every 10 ms. It calls cancel() whether done() became true or the
    // 20 s passed, so io.run() below always returns.
    std::thread watcher([&, cancel = cancel] {
      auto until = std::chrono::steady_clock::now() + 20s;
      while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      cancel();
    });
    // This thread runs the reconciler until cancellation ends the coroutine; the watcher is joined
    // afterwards, so its captured references stay valid.
    io.run();
    watcher.join();
  }
  bool logged(const std::string& text) {
    std::lock_guard lk(logMu);
    for (auto& l : logs)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Targets include the query string, in arrival order, so tests can see which hash each poll
  // sent.
  std::vector<std::string> pollTargets() {
    std::vector<std::string> out;
    for (auto& r : server->requests())
      if (r.target.find("/peers/desired") != std::string::npos) out.push_back(r.target);
    return out;
  }
  MemDevice device;
  ReconcilerDeps deps;
  std::chrono::nanoseconds serverWait = 200ms;
  std::mutex logMu;
  std::vector<std::string> logs;
  std::vector<std::chrono::nanoseconds> sleeps;
};

}  // namespace

TEST_F(Reconciler, AppliesChangedSetsSkippingBlankAddressesAndPollsWithTheHash) {
  // The second peer has a blank address and is skipped. The log shows the hash cut to its first
  // eight characters (hash1234), while the poll sends it whole.
  server->setDesiredPeers(kDevice, json::array{desired(b64Key('a'), "10.0.0.2"), desired(b64Key('b'), "")}, "hash1234567");
  // Waiting for three polls makes sure that at least two polls came after the apply, so the test
  // can show that an unchanged set is not applied twice.
  runUntil([&] { return device.applyCount() >= 1 && pollTargets().size() >= 3; });
  ASSERT_GE(device.applyCount(), 1u);
  EXPECT_EQ(peersOf(device), (PeerList{{rawKey('a'), {pfx("10.0.0.2/32")}}}));
  EXPECT_TRUE(logged("[device-agent] peers applied (count=1, hash=hash1234)\n"));
  auto targets = pollTargets();
  EXPECT_EQ(targets[0].find("hash="), std::string::npos);  // first poll: no hash yet
  EXPECT_NE(targets[1].find("hash=hash1234567"), std::string::npos);
  EXPECT_EQ(device.applyCount(), 1u);  // unchanged sets are not applied again
}

TEST_F(Reconciler, FailedApplyKeepsTheOldHashSoTheSetComesAgain) {
  server->setDesiredPeers(kDevice, json::array{desired(b64Key('a'), "10.0.0.2")}, "h1");
  // The device refuses its first apply, which must leave the reconciler's hash empty.
  device.refuseApplies(1);
  runUntil([&] { return device.applyCount() >= 1; });
  EXPECT_TRUE(logged("[device-agent] peer reconcile failed: device refused the change"));
  EXPECT_TRUE(logged("[device-agent] peers applied (count=1, hash=h1)\n"));
  auto targets = pollTargets();
  ASSERT_GE(targets.size(), 2u);
  EXPECT_EQ(targets[1].find("hash="), std::string::npos);  // re-asked with the old (empty) hash
  ASSERT_GE(sleeps.size(), 1u);
  // After the refused apply, the loop pauses 2 s, the first step of the backoff that the doubling
  // test checks.
  EXPECT_EQ(sleeps[0], 2s);
}

TEST_F(Reconciler, FirstApplyHookRunsOnceAfterTheFirstSuccessfulApply) {
  server->setDesiredPeers(kDevice, json::array{desired(b64Key('a'), "10.0.0.2")}, "h1");
  device.refuseApplies(1);
  std::vector<std::vector<std::string>> calls;
  // The hook records the peers it gets in their hex notation and then changes the server's set, so
  // a second, later apply follows.
  deps.onFirstApply = [&](const std::vector<wg::Peer>& peers) {
    std::vector<std::string> keys;
    for (const auto& p : peers) keys.push_back(p.PublicKey);
    calls.push_back(keys);
    server->setDesiredPeers(kDevice, json::array{desired(b64Key('b'), "10.0.0.3")}, "h2");
  };
  // Two applies means the hook has had the chance to run again on the change; the expected list
  // shows that it ran once.
  runUntil([&] { return device.applyCount() >= 2; });
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{hexKey('a')}})) << "not on the failed apply nor the later change";
}

TEST_F(Reconciler, PollErrorsBackOffDoublingAndASuccessResets) {
  server->setDesiredPeers(kDevice, json::array{}, "h0");
  // Seven failing polls: 2, 4, 8, 16, 32, 60, 60.
  server->pushFault({testbackend::Fault::Kind::Status, "/devices/dev-1/peers/desired", 7, 503, "down"});
  // Seven recorded pauses cover every failing poll, and nine polls mean that at least two polls
  // followed the seven faults.
  runUntil([&] {
    std::lock_guard lk(logMu);
    return sleeps.size() >= 7 && pollTargets().size() >= 9;
  });
  ASSERT_GE(sleeps.size(), 7u);
  std::vector<std::chrono::nanoseconds> want = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  // The pause doubles from 2 s and is capped at 60 s: 2, 4, 8, 16, 32, then 64 is cut to 60.
  EXPECT_EQ(std::vector(sleeps.begin(), sleeps.begin() + 7), want);
  EXPECT_TRUE(logged("[device-agent] peer reconcile failed: "));
}

// Real handshakes on the device: one reached directly, one through the relay
// since; a peer without a handshake is not reported.
TEST_F(Reconciler, ReportsHandshakesWithTheirTransport) {
  using testdev::privateKey;
  using testdev::publicKey;
  // Raw key to base64, going through the hex notation.
  auto b64 = [](const wireguard::Key& k) { return *wg::hexKeyToBase64(wg::rawKeyToHex(k)); };
  server->setDesiredPeers(kDevice,
                          json::array{desired(b64(publicKey('a')), "10.0.0.2"), desired(b64(publicKey('b')), "10.0.0.3"),
                                      desired(b64(publicKey('d')), "10.0.0.5")},
                          "h1");
  // The peers are installed directly, before the loop runs, so handshakes can be recorded against
  // them first.
  ASSERT_TRUE(device.runner->ApplyPeers({{b64(publicKey('a')), "", "10.0.0.2/32"},
                                         {b64(publicKey('b')), "", "10.0.0.3/32"},
                                         {b64(publicKey('d')), "", "10.0.0.5/32"}}));
  using std::chrono::system_clock;
  // The 120 ms shows up as a ".12" fraction in the posted timestamp, with the trailing zero
  // dropped; the whole-second handshake of b gets no fraction.
  ASSERT_TRUE(device.handshake(privateKey('a'), "192.0.2.7", 51821, system_clock::time_point(1700000000s + 120ms)));
  ASSERT_TRUE(device.handshake(privateKey('b'), "192.0.2.8", 51822, system_clock::time_point(1700000001s)));
  // Moving b's endpoint to a "derp:" address after its handshake makes b report "relay". Apply's
  // result is asserted false, meaning no error.
  ASSERT_FALSE(device.dev->Apply(
      {.peers = {{.public_key = publicKey('b'), .update_only = true, .endpoint = "derp:" + hexKey('b')}}}));
  // Peer d never handshakes, so only a and b are expected in the report.
  runUntil([&] { return !server->posted("handshakes").empty(); });
  auto posted = server->posted("handshakes");
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(common::toJSON(posted[0]),
            "{\"handshakes\":["
            "{\"peer_public_key\":\"" + b64(publicKey('a')) + "\",\"last_handshake_at\":\"2023-11-14T22:13:20.12Z\",\"transport\":\"direct\"},"
            "{\"peer_public_key\":\"" + b64(publicKey('b')) + "\",\"last_handshake_at\":\"2023-11-14T22:13:21Z\",\"transport\":\"relay\"}]}");
}

TEST_F(Reconciler, ReconcileHandlerRefusesWithoutRunnerBeforeContactingTheBackend) {
  // The runner is null here. The three calls below show the order of the handler's checks: the
  // method and a loopback remote are checked before the missing runner.
  auto handler = reconcileHandler(common::Context::background(), client.get(), nullptr);
  asio::io_context io;
  HttpResponse res;
  // io.run() returns once the handler finishes, so restart() is needed before io can run again for
  // the next call.
  auto call = [&](HttpRequest req) {
    asio::co_spawn(io, [&, req]() -> asio::awaitable<void> { res = co_await handler(req); }, asio::detached);
    io.restart();
    io.run();
  };
  // The last field is the remote address that the loopback check reads.
  call({"POST", "/reconcile", "/reconcile", "", "127.0.0.1:4000"});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"userspace wireguard not enabled\",\"ok\":false}\n");
  EXPECT_EQ(res.contentType, "application/json");
  // No request reached the backend, so the runner check comes before any backend call.
  EXPECT_EQ(server->stats().requests, 0u);
  // Even with no runner, a non-loopback caller gets 403 rather than 400.
  call({"POST", "/reconcile", "/reconcile", "", "192.168.1.5:4000"});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "forbidden");
  call({"GET", "/reconcile", "/reconcile", "", "127.0.0.1:4000"});
  EXPECT_EQ(res.status, 405);

  // With a runner: the backend's error becomes a 502 answer.
  server->pushFault({testbackend::Fault::Kind::Status, "/devices/dev-1/peers/desired", 1, 500, "boom"});
  // Now a runner is present, so the queued 500 from the backend is reached and answered with 502.
  handler = reconcileHandler(common::Context::background(), client.get(), device.runner.get());
  call({"POST", "/reconcile", "/reconcile", "", "[::1]:4000"});
  EXPECT_EQ(res.status, 502);
  EXPECT_NE(res.body.find("\"ok\":false"), std::string::npos);
  // No hash is given here; the address made of one space counts as blank, so b is skipped and
  // applied_count is 1.
  server->setDesiredPeers(kDevice, json::array{desired(b64Key('a'), "10.0.0.2"), desired(b64Key('b'), " ")});
  call({"POST", "/reconcile", "/reconcile", "", "127.0.0.2:4000"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true,\"result\":{\"applied_count\":1}}\n");
}

TEST(DesiredPeerConversion, ChecksEveryFieldBeforeItReachesTheDevice) {
  const std::string a = b64Key('a'), hexA = hexKey('a');
  struct Case {
    const char* name;
    backend::DesiredPeer in;
    std::optional<wg::Peer> want;  // nullopt: skipped
    std::string wantError;         // set: malformed, with this in the reason
  } cases[] = {
      {"base64 key, IPv4", {a, "", "10.0.0.2"}, wg::Peer{hexA, "", "10.0.0.2/32"}, ""},
      {"hex key, padded fields", {" " + hexA + " ", " " + b64Key('c') + " ", " 10.0.0.2\t"},
       wg::Peer{hexA, hexKey('c'), "10.0.0.2/32"}, ""},
      {"IPv6 takes /128", {a, "", "fd00::5"}, wg::Peer{hexA, "", "fd00::5/128"}, ""},
      {"IPv6 in canonical form", {a, "", "FD00:0:0::05"}, wg::Peer{hexA, "", "fd00::5/128"}, ""},
      {"IPv4-mapped counts as IPv4", {a, "", "::ffff:10.0.0.7"}, wg::Peer{hexA, "", "10.0.0.7/32"}, ""},
      {"blank address: not assigned yet", {a, "", "  "}, std::nullopt, ""},
      {"blank key", {" ", "", "10.0.0.2"}, std::nullopt, ""},
      {"newline injects UAPI lines", {a, "", "10.0.0.2\nallowed_ip=0.0.0.0/0"}, std::nullopt, "assigned ip"},
      {"a prefix is not an address", {a, "", "10.0.0.2/32"}, std::nullopt, "assigned ip"},
      {"two addresses", {a, "", "10.0.0.2,10.0.0.3"}, std::nullopt, "assigned ip"},
      {"IPv6 zone", {a, "", "fe80::1%eth0"}, std::nullopt, "assigned ip"},
      {"host name", {a, "", "peer.example"}, std::nullopt, "assigned ip"},
      {"short key", {"AAAA", "", "10.0.0.2"}, std::nullopt, "invalid public key"},
      {"key with a line break", {hexA.substr(0, 32) + "\n" + hexA.substr(32), "", "10.0.0.2"}, std::nullopt,
       "invalid public key"},
      {"bad preshared key", {a, "not-a-secret-key", "10.0.0.2"}, std::nullopt, "invalid preshared key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three outcomes: an error for a malformed peer, an empty optional for a peer to skip (blank
    // key or address), and a converted peer otherwise.
    auto r = toWGPeer(c.in);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.wantError), std::string::npos) << r.error().message();
      // The rejected preshared key's text must not leak into the error message.
      EXPECT_EQ(r.error().message().find("not-a-secret-key"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // This keeps a skipped row from passing as converted, and the other way round.
    ASSERT_EQ(r->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*r)->PublicKey, c.want->PublicKey);
      EXPECT_EQ((*r)->PresharedKey, c.want->PresharedKey);
      EXPECT_EQ((*r)->AllowedIP, c.want->AllowedIP);
    }
  }
}

// Each bad entry (an address carrying an extra UAPI line, a bad preshared key) is skipped on its
// own; a and d are still applied in one apply.
TEST_F(Reconciler, MalformedPeersAreSkippedAloneAndTheRestApplied) {
  server->setDesiredPeers(kDevice,
                          json::array{desired(b64Key('a'), "10.0.0.2"),
                                      desired(b64Key('b'), "10.0.0.3\nallowed_ip=0.0.0.0/0"),
                                      json::object{{"peer_public_key", b64Key('c')},
                                                   {"preshared_key", "secret-psk-text"},
                                                   {"assigned_ip", "10.0.0.4"}},
                                      desired(b64Key('d'), "fd00::9")},
                          "h1");
  runUntil([&] { return device.applyCount() >= 1; });
  ASSERT_EQ(device.applyCount(), 1u);
  EXPECT_EQ(peersOf(device), (PeerList{{rawKey('a'), {pfx("10.0.0.2/32")}}, {rawKey('d'), {pfx("fd00::9/128")}}}));
  EXPECT_TRUE(logged("[device-agent] skipping desired peer \"" + b64Key('b') + "\": assigned ip"));
  EXPECT_TRUE(logged("[device-agent] skipping desired peer \"" + b64Key('c') + "\": invalid preshared key"));
  // The rejected preshared key must never reach the log.
  EXPECT_FALSE(logged("secret-psk-text"));
  EXPECT_TRUE(logged("[device-agent] peers applied (count=2, hash=h1)"));
}

// After a good set is on the device, answers that carry no usable peer list
// must change nothing: the peers stay, the old hash is kept and the poll
// backs off.
TEST_F(Reconciler, AnswersWithoutAUsablePeerListNeverWipeThePeers) {
  // One unusable answer per case: non-JSON, a missing peer list, a null peer list, and truncated
  // JSON.
  const std::string path = "/devices/dev-1/peers/desired";
  const testbackend::Fault faults[] = {
      {.kind = testbackend::Fault::Kind::NonJSON, .pathPrefix = path},
      {.kind = testbackend::Fault::Kind::Status, .pathPrefix = path, .status = 200, .body = R"({"ok":true,"hash":"h2"})"},
      {.kind = testbackend::Fault::Kind::Status, .pathPrefix = path, .status = 200,
       .body = R"({"ok":true,"hash":"h2","peers":null})"},
      {.kind = testbackend::Fault::Kind::Status, .pathPrefix = path, .status = 200,
       .body = R"({"ok":true,"hash":"h2","peers":[{"peer_public_key":")"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.body);
    // Each case starts a fresh server, so faults and recorded requests from the previous case are
    // gone; logs and pauses are cleared under the lock.
    startServer({});
    {
      std::lock_guard lk(logMu);
      sleeps.clear();
      logs.clear();
    }
    server->setDesiredPeers(kDevice, json::array{desired(b64Key('a'), "10.0.0.2"), desired(b64Key('b'), "10.0.0.3")},
                            "h1");
    // A fresh device per case, so peers left from the previous case cannot make the checks below
    // pass.
    MemDevice mem;
    size_t pollsAtFault = 0;
    runUntil(
        [&] {
          auto polls = pollTargets().size();
          // Phase one waits until the good set is applied, then notes the poll count and queues
          // the fault exactly once.
          if (pollsAtFault == 0) {
            if (!logged("peers applied (count=2, hash=h1)")) return false;
            pollsAtFault = polls;
            server->pushFault(fault);
            return false;
          }
          return polls >= pollsAtFault + 3;  // the faulty answer, then two good polls
        },
        mem.runner.get());
    auto dump = mem.dev->IpcGet();
    EXPECT_NE(dump.find("public_key=" + hexKey('a')), std::string::npos);
    EXPECT_NE(dump.find("public_key=" + hexKey('b')), std::string::npos);
    EXPECT_TRUE(logged("[device-agent] peer reconcile failed: "));
    auto targets = pollTargets();
    // Every poll after the first still carries h1, so the faulty answer never replaced the hash.
    for (size_t i = 1; i < targets.size(); ++i) EXPECT_NE(targets[i].find("hash=h1"), std::string::npos) << targets[i];
    std::lock_guard lk(logMu);
    ASSERT_FALSE(sleeps.empty());
    // The unusable answer is paced like a failure, starting at 2 s.
    EXPECT_EQ(sleeps[0], 2s);
  }
}

// A backend that answers a long poll at once without a change must not be
// polled again at once: such answers are paced like failures, and a real
// change (or a poll that waited) resets the pacing.
TEST_F(Reconciler, ImmediateUnchangedAnswersAreBackedOff) {
  const std::string path = "/devices/dev-1/peers/desired";
  server->setDesiredPeers(kDevice, json::array{}, "h0");
  using K = testbackend::Fault::Kind;
  // Three immediate "{}" answers without a change; each one is paced like a failure.
  server->pushFault({.kind = K::Status, .pathPrefix = path, .count = 3, .status = 200, .body = "{}"});
  server->pushFault({.kind = K::Delay, .pathPrefix = path, .delay = 150ms});  // then the real answer: a change
  server->pushFault({.kind = K::Status, .pathPrefix = path, .status = 200, .body = R"({"ok":true,"hash":"h0","peers":null})"});
  // These asserts pin the early-answer cut-off for two server waits, so a change to it shows up
  // here first.
  ASSERT_EQ(earlyAnswerThreshold(200ms), 100ms);
  ASSERT_EQ(earlyAnswerThreshold(25s), 5s);
  // A wide margin between an immediate answer and a real wait, so a loaded
  // machine cannot make an immediate answer look like a wait.
  serverWait = 1500ms;
  std::vector<std::chrono::nanoseconds> seen;
  // The pauses are copied under the lock once four pauses and seven polls exist, so later pauses
  // cannot change what is compared.
  runUntil([&] {
    std::lock_guard lk(logMu);
    if (sleeps.size() < 4 || pollTargets().size() < 7) return false;
    seen = sleeps;
    return true;
  });
  // Later polls wait out the server's 1.5 s and are not paced.
  EXPECT_EQ(seen, (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s, 2s}));

}

TEST_F(Reconciler, ReconcileHandlerAppliesOnlyACompleteCheckedSet) {
  // Here the handler drives the fixture's device directly, with no reconciler loop running.
  auto handler = reconcileHandler(common::Context::background(), client.get(), device.runner.get());
  asio::io_context io;
  HttpResponse res;
  auto call = [&] {
    HttpRequest req{"POST", "/reconcile", "/reconcile", "", "127.0.0.1:4000"};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { res = co_await handler(req); }, asio::detached);
    io.restart();
    io.run();
  };
  // Each body lacks a complete peer list: an empty object, a null list, HTML, and truncated JSON.
  // Each must give 502 and leave the device untouched.
  for (const char* body : {"{}", R"({"ok":true,"peers":null})", "<html>", R"({"ok":true,"peers":[{)"}) {
    SCOPED_TRACE(body);
    server->pushFault({.kind = testbackend::Fault::Kind::Status, .pathPrefix = "/devices/dev-1/peers/desired",
                       .status = 200, .body = body});
    call();
    EXPECT_EQ(res.status, 502);
    EXPECT_NE(res.body.find("\"ok\":false"), std::string::npos);
  }
  EXPECT_EQ(device.applyCount(), 0u);

  // b carries an extra UAPI line and is skipped, leaving a and c.
  server->setDesiredPeers(kDevice, json::array{desired(b64Key('a'), "10.0.0.2"),
                                               desired(b64Key('b'), "10.0.0.3\nremove=true"),
                                               desired(b64Key('c'), "fd00::3")});
  call();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true,\"result\":{\"applied_count\":2}}\n");
  // The checked set goes to the device in a single apply.
  ASSERT_EQ(device.applyCount(), 1u);
  EXPECT_EQ(peersOf(device), (PeerList{{rawKey('a'), {pfx("10.0.0.2/32")}}, {rawKey('c'), {pfx("fd00::3/128")}}}));
  EXPECT_TRUE(logged("[device-agent] skipping desired peer \"" + b64Key('b') + "\""));
}

// A network of 10,000 peers travels from the backend through the long poll
// into a real userspace device.
TEST_F(Reconciler, TenThousandPeersApplyEndToEnd) {
  const size_t n = 10000;
  json::array peers;
  // Key i+1 as 64 hex digits makes each key distinct. The address spreads i over three octets:
  // 10.(64 + i>>16).((i>>8)&255).(i&255).
  for (size_t i = 0; i < n; ++i)
    peers.push_back(desired(*wg::hexKeyToBase64(fmt::format("{:064x}", i + 1)),
                            fmt::format("10.{}.{}.{}", 64 + (i >> 16), (i >> 8) & 255, i & 255)));
  server->setDesiredPeers(kDevice, peers, "bignet01");
  MemDevice mem;
  // A fresh device, so the dump below holds only this set.
  runUntil([&] { return logged("peers applied ("); }, mem.runner.get());
  EXPECT_TRUE(logged("[device-agent] peers applied (count=10000, hash=bignet01)"));
  auto dump = mem.dev->IpcGet();
  size_t keys = 0;
  // Counts every public_key= line in the device's IPC dump, one per installed peer.
  for (size_t pos = 0; (pos = dump.find("public_key=", pos)) != std::string::npos; ++pos) ++keys;
  EXPECT_EQ(keys, n);
  // For i = 9999: i>>16 is 0, so the second octet is 64; 9999>>8 is 39 and 9999&255 is 15, giving
  // 10.64.39.15.
  EXPECT_NE(dump.find("allowed_ip=10.64.39.15/32"), std::string::npos);  // peer 9999
}
