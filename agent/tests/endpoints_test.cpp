// Endpoint discovery against real counterparts: coturn answering over the
// WireGuard socket (or the reporter's own socket), the test backend taking
// the reports. Loopback only; the NAT cases run in the end-to-end test.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json.hpp>

#include "agent/endpoints.h"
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
using agent::testnet::SilentPeer;
using agent::testnet::WGSocket;

// coturn stopped also when a test ends early on a failed assertion.
struct ScopedTurn : stun::testing::Turnserver {
  ~ScopedTurn() { stop(); }
};

// A fresh state has no servers and an empty source. Set trims each entry and the source, drops
// blank entries, and keeps only the first copy of a repeated server at its first position. The
// input " b:3478 ", "", "a:3478", "b:3478", "  ", "c:19302", "a:3478" therefore yields b, a, c.
TEST(StunServerState, SetTrimsDropsBlanksAndLaterDuplicatesKeepingOrder) {
  agent::stunServerState s;
  auto empty = s.Get();
  EXPECT_TRUE(empty.servers.empty());
  EXPECT_EQ(empty.source, "");

  s.Set({" b:3478 ", "", "a:3478", "b:3478", "  ", "c:19302", "a:3478"}, " env ");
  auto got = s.Get();
  EXPECT_EQ(got.servers, (std::vector<std::string>{"b:3478", "a:3478", "c:19302"}));
  EXPECT_EQ(got.source, "env");
  // Set stamps updatedAt, so after any Set its clock count is no longer zero.
  EXPECT_NE(got.updatedAt.time_since_epoch().count(), 0);

  // A huge list from a broken backend is cut, not tried server by server.
  std::vector<std::string> many;
  // 500 entries exceed kMaxStunServers. The list is cut from the front, so the first kept entry is
  // s0, and the source still switches to api.
  for (int i = 0; i < 500; ++i) many.push_back("s" + std::to_string(i) + ":3478");
  s.Set(many, "api");
  got = s.Get();
  ASSERT_EQ(got.servers.size(), agent::kMaxStunServers);
  EXPECT_EQ(got.servers.front(), "s0:3478");
  EXPECT_EQ(got.source, "api");
}

// MarkSuccess returns whether the public ip:port differs from the previous success, and what that
// previous endpoint was. The very first success has nothing to compare, so it reports no change
// and an empty previous.
TEST(EndpointReportState, ChangeIsReportedOnlyAgainstAKnownEndpoint) {
  agent::endpointReportState st;
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  struct Step {
    std::string ip;
    int port;
    bool changed;
    std::string previous;
  } steps[] = {
      {"198.51.100.7", 40000, false, ""},                    // first success: nothing to compare
      {"198.51.100.7", 40000, false, "198.51.100.7:40000"},  // same mapping
      {"198.51.100.7", 40001, true, "198.51.100.7:40000"},   // new port
      {"203.0.113.9", 40001, true, "198.51.100.7:40001"},    // new address
  };
  for (const auto& s : steps) {
    // All four steps share one timestamp, local IP, server and RTT; the table rows differ only in
    // the mapped address and port.
    auto c = st.MarkSuccess(t0, "192.168.1.5", s.ip, s.port, "stun1:3478", 12500us);
    EXPECT_EQ(c.changed, s.changed) << s.ip << ":" << s.port;
    EXPECT_EQ(c.previous, s.previous);
  }
  // A failure keeps the last good endpoint visible and records the error;
  // the next success clears it.
  st.MarkFailure(t0 + 10s, common::Error("stun failed: context deadline exceeded"));
  auto snap = st.Snapshot();
  EXPECT_EQ(snap.PublicIP, "203.0.113.9");
  EXPECT_EQ(snap.LastError, "stun failed: context deadline exceeded");
  EXPECT_EQ(*snap.LastAttemptAt, t0 + 10s);
  EXPECT_EQ(*snap.LastSuccessAt, t0);
  // A failure with no error value leaves the earlier error text in place.
  st.MarkFailure(t0 + 20s, std::nullopt);
  EXPECT_EQ(st.Snapshot().LastError, "stun failed: context deadline exceeded");
  // A later success empties LastError and takes the new server. An RTT of 2s comes out as "2s",
  // while a fractional value is shown as "12.5ms" in the JSON test.
  st.MarkSuccess(t0 + 30s, "192.168.1.5", "203.0.113.9", 40001, "stun2:3478", 2s);
  snap = st.Snapshot();
  EXPECT_EQ(snap.LastError, "");
  EXPECT_EQ(snap.LastServer, "stun2:3478");
  EXPECT_EQ(snap.LastRTT, "2s");
}

// toJSON writes only the fields that are set, so a default status is the empty object. With every
// field set, the keys come in a fixed order from last_attempt_at to last_error, with timestamps as
// UTC text ending in Z and public_port as a number.
TEST(EndpointReportState, JSONKeepsOrderAndLeavesOutEmptyFields) {
  agent::endpointReportStatus s;
  EXPECT_EQ(json::serialize(agent::toJSON(s)), "{}");
  s.LastAttemptAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  s.LastSuccessAt = s.LastAttemptAt;
  s.LastServer = "stun1:3478";
  s.LastRTT = "12.5ms";
  s.PublicIP = "198.51.100.7";
  s.PublicPort = 40000;
  s.LocalIP = "192.168.1.5";
  s.LastError = "x";
  EXPECT_EQ(json::serialize(agent::toJSON(s)),
            R"({"last_attempt_at":"2023-11-14T22:13:20Z","last_success_at":"2023-11-14T22:13:20Z",)"
            R"("last_server":"stun1:3478","last_rtt":"12.5ms","public_ip":"198.51.100.7","public_port":40000,)"
            R"("local_ip":"192.168.1.5","last_error":"x"})");
}

// isPrivateIPv4 accepts 10/8, 172.16/12 and 192.168/16. The table probes both edges: 172.15 and
// 172.32 fail while 172.31 passes. The shared range 100.64, loopback and public addresses fail. An
// IPv4-mapped IPv6 address is judged by its embedded IPv4, while plain IPv6 fails. Blanks around
// the text are ignored, and empty or unparsable text is false.
TEST(LanAddressRules, PrivateIPv4AndVirtualInterfaces) {
  struct {
    const char* ip;
    bool want;
  } ips[] = {{"10.0.0.1", true},       {"10.255.255.255", true}, {"172.16.0.1", true},  {"172.31.255.1", true},
             {"172.15.0.1", false},    {"172.32.0.1", false},    {"192.168.0.1", true}, {"192.169.0.1", false},
             {"100.64.1.2", false},    {"8.8.8.8", false},       {"127.0.0.1", false},  {"::ffff:192.168.1.2", true},
             {"::ffff:8.8.8.8", false}, {"fd00::1", false},      {"", false},           {"not-an-ip", false},
             {" 10.1.2.3 ", true}};
  for (const auto& c : ips) EXPECT_EQ(agent::isPrivateIPv4(c.ip), c.want) << c.ip;

  // isVirtualIfaceForLanCandidate matches names case-insensitively after trimming (WG1, " Docker0
  // ") and treats an empty or blank name as virtual. Bridges are told apart by the br- prefix:
  // br-12ab is virtual, br0 is not.
  struct {
    const char* name;
    bool want;
  } ifaces[] = {{"", true},         {"  ", true},        {"wg0", true},      {"WG1", true},       {"tovek0", true},
                {"tvkcar0", true},  {"tun0", true},      {"tap3", true},     {"tailscale0", true}, {"docker0", true},
                {"br-12ab", true},  {"veth9", true},     {"eth0", false},    {"enp3s0", false},   {"wlan0", false},
                {"br0", false},     {" Docker0 ", true}};
  for (const auto& c : ifaces) EXPECT_EQ(agent::isVirtualIfaceForLanCandidate(c.name), c.want) << c.name;
}

// Reports through the real backend client; coturn answers on loopback.
class EndpointReport : public backend::testing::BackendFixture {
 protected:
  // Each test gets a key file in the fixture's directory, with deps wired to the fixture's backend
  // client and to this class's STUN and report state. localIP is fixed so the posted local_ip is
  // known; each test sets runner or bindPort itself.
  void SetUp() override {
    BackendFixture::SetUp();
    keyFile = dir + "/wg.key";
    // Any 32 bytes make a private key.
    backend::testing::writeAll(keyFile, *wg::hexKeyToBase64(std::string(62, '3') + "40") + "\n");
    deps.wgPrivateKeyFile = keyFile;
    deps.period = 600s;
    deps.client = client.get();
    deps.stun = &stun;
    deps.report = &report;
    deps.localIP = [] { return std::string("192.168.77.5"); };
  }
  // Runs one reportEndpointOnce coroutine to completion through the fixture's sync helper and
  // returns its status.
  common::Status reportOnce() { return backend::testing::sync(agent::reportEndpointOnce(ctx, deps)); }

  std::string keyFile;
  // deps holds this by pointer, so a test changes the server list here and the next report reads
  // it.
  agent::stunServerState stun;
  // The reporter records its successes and failures here; tests read them back with Snapshot.
  agent::endpointReportState report;
  agent::EndpointDeps deps;
};

// The STUN request leaves through the WireGuard socket's runner, so the TURN server sees that
// socket's own port, and on loopback the public address is 127.0.0.1. The post carries the public
// key derived from the key file written in SetUp.
TEST_F(EndpointReport, ReportsTheMappingCoturnSawOnTheWireGuardSocket) {
  ScopedTurn turn;
  turn.start();
  WGSocket sock;
  ASSERT_TRUE(sock.runner);
  deps.runner = sock.runner.get();
  std::string server = "127.0.0.1:" + std::to_string(turn.port());
  stun.Set({server}, "env");
  LogCapture logs;

  auto st = reportOnce();
  ASSERT_TRUE(st) << st.error().message();
  // posted("endpoint") gives the JSON bodies the test backend received on the endpoint route.
  auto posted = this->server->posted("endpoint");
  ASSERT_EQ(posted.size(), 1u);
  const auto& body = posted[0].as_object();
  EXPECT_EQ(body.at("public_ip").as_string(), "127.0.0.1");
  EXPECT_EQ(body.at("public_port").to_number<int>(), sock.port);
  EXPECT_EQ(body.at("local_ip").as_string(), "192.168.77.5");
  EXPECT_EQ(body.at("wireguard_public_key").as_string(), *wg::PublicKeyFromPrivateKey(common::readFile(keyFile).value()));

  auto snap = report.Snapshot();
  EXPECT_EQ(snap.PublicIP, "127.0.0.1");
  EXPECT_EQ(snap.PublicPort, sock.port);
  EXPECT_EQ(snap.LastServer, server);
  EXPECT_EQ(snap.LocalIP, "192.168.77.5");
  // This was one attempt that succeeded, so both timestamps hold the same moment.
  EXPECT_TRUE(snap.LastSuccessAt && snap.LastAttemptAt && *snap.LastSuccessAt == *snap.LastAttemptAt);
  // The match is by prefix up to rtt= because the measured round trip varies from run to run.
  EXPECT_EQ(logs.count("[device-agent] endpoint stun ok server=" + server + " endpoint=127.0.0.1:" +
                       std::to_string(sock.port) + " rtt="),
            1u);
  EXPECT_EQ(logs.count("[device-agent] endpoint reported via " + server), 1u);
  EXPECT_EQ(logs.count("endpoint changed"), 0u) << "no previous endpoint on the first success";

  // The mapping moves (here: a new socket) and the next report says so.
  WGSocket moved;
  deps.runner = moved.runner.get();
  ASSERT_TRUE(reportOnce());
  auto changed = logs.matching("[device-agent] endpoint changed via " + server);
  ASSERT_EQ(changed.size(), 1u) << logs.all();
  EXPECT_NE(changed[0].find(": 127.0.0.1:" + std::to_string(sock.port) + " -> 127.0.0.1:" +
                            std::to_string(moved.port)),
            std::string::npos)
      << changed[0];
  // The TURN server is stopped here explicitly. The ScopedTurn destructor calls stop() again at
  // scope end, and that destructor is what covers an ASSERT that leaves the test early.
  turn.stop();
}

// The SilentPeer swallows the request and never answers. The reporter waits out the per-server
// timeout, logs the failure with dur=3 and the deadline error, and only then asks the live server,
// whose answer is what gets recorded.
TEST_F(EndpointReport, DeadFirstServerCostsItsTimeoutAndTheSecondIsReported) {
  ScopedTurn turn;
  turn.start();
  WGSocket sock;
  deps.runner = sock.runner.get();
  SilentPeer dead;
  std::string live = "127.0.0.1:" + std::to_string(turn.port());
  stun.Set({dead.endpoint(), live}, "env");
  LogCapture logs;

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(reportOnce());
  // The dead server had its full three seconds before the next was asked.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  // Exactly one datagram arrives: the silent server gets no retransmission inside its timeout.
  EXPECT_EQ(dead.datagrams.load(), 1);
  // The dur= value is matched only by its leading 3, since the exact time varies.
  auto failed = logs.matching("[device-agent] endpoint stun failed server=" + dead.endpoint() + " dur=3");
  ASSERT_EQ(failed.size(), 1u) << logs.all();
  EXPECT_NE(failed[0].find("err=context deadline exceeded"), std::string::npos) << failed[0];
  EXPECT_EQ(logs.count("[device-agent] endpoint stun ok server=" + live), 1u);
  EXPECT_EQ(report.Snapshot().LastServer, live);
  turn.stop();
}

// Three ways a report fails are shown; each records the error while keeping whatever endpoint the
// last success left.
TEST_F(EndpointReport, FailuresAreRecordedAndKeepTheLastGoodEndpoint) {
  WGSocket sock;
  deps.runner = sock.runner.get();

  // No servers at all.
  auto st = reportOnce();
  ASSERT_FALSE(st);
  // An empty server list fails with a fixed message, and that message also lands in LastError.
  EXPECT_EQ(st.error().message(), "no STUN servers configured");
  EXPECT_EQ(report.Snapshot().LastError, "no STUN servers configured");

  // Servers that cannot be used: a name that does not resolve, a text
  // without port. Each gets its own line; the last error is wrapped.
  LogCapture logs;
  stun.Set({"stun.invalid:3478", "192.0.2.1"}, "env");
  st = reportOnce();
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::hasPrefix(st.error().message(), "stun failed: ")) << st.error().message();
  EXPECT_EQ(logs.count("[device-agent] endpoint stun failed server=stun.invalid:3478"), 1u) << logs.all();
  // The trailing space pins the match to this exact server text, not to one that merely starts
  // with 192.0.2.1.
  EXPECT_EQ(logs.count("[device-agent] endpoint stun failed server=192.0.2.1 "), 1u) << logs.all();
  // Neither server answered, so nothing was posted.
  EXPECT_EQ(this->server->posted("endpoint").size(), 0u);

  // A good report, then the backend refuses the next one.
  ScopedTurn turn;
  turn.start();
  stun.Set({"127.0.0.1:" + std::to_string(turn.port())}, "env");
  ASSERT_TRUE(reportOnce());
  // The backend now answers 500 on the endpoint path, so the post is refused. The returned error
  // is what LastError holds, and the refused run moved only LastAttemptAt, past LastSuccessAt.
  this->server->pushFault({.kind = testbackend::Fault::Kind::Status, .pathPrefix = "/devices/dev-1/endpoint",
                           .status = 500, .body = R"({"error":"boom"})"});
  st = reportOnce();
  ASSERT_FALSE(st);
  auto snap = report.Snapshot();
  EXPECT_EQ(snap.LastError, st.error().message());
  EXPECT_EQ(snap.PublicPort, sock.port) << "the last good endpoint stays visible";
  EXPECT_GT(*snap.LastAttemptAt, *snap.LastSuccessAt);
  turn.stop();
}

// Forged Binding successes keep arriving on the WireGuard port while real requests are in flight.
// Each of the five reports must still carry the real loopback mapping, so answers carrying a
// transaction id the reporter did not send are not taken.
TEST_F(EndpointReport, StrangersSendingSTUNShapedDatagramsDoNotPoisonTheAnswer) {
  ScopedTurn turn;
  turn.start();
  WGSocket sock;
  deps.runner = sock.runner.get();
  stun.Set({"127.0.0.1:" + std::to_string(turn.port())}, "env");
  // A stranger keeps sending Binding successes with transaction ids of its
  // own to the WireGuard port, mapping to a bogus address.
  std::atomic<bool> stop{false};
  // The stranger sends from its own UDP socket, one forged datagram per millisecond, at most 2000
  // times or until stop is set.
  std::thread stranger([&] {
    common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sock.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Success type 0x0101, length 12, cookie, random txid, XOR-MAPPED-ADDRESS.
    uint8_t msg[32] = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
    // Bytes 8 to 19 of a STUN header hold the transaction id. Here they hold a fixed pattern, so
    // every forged datagram repeats the same id.
    for (int i = 8; i < 20; ++i) msg[i] = uint8_t(i * 7);
    uint8_t attr[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x21, 0x13, 0xe1, 0x12, 0xa4, 0x43};
    std::memcpy(msg + 20, attr, sizeof attr);
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      ::sendto(fd.get(), msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    auto st = reportOnce();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(report.Snapshot().PublicIP, "127.0.0.1");
    EXPECT_EQ(report.Snapshot().PublicPort, sock.port);
  }
  // A joinable std::thread must be joined before it is destroyed, or the program terminates.
  stop = true;
  stranger.join();
  turn.stop();
}

// With no runner, the reporter binds deps.bindPort itself, and the port the server sees is that
// port. A port already held by another socket makes the report fail with the bind error and
// EADDRINUSE. That failure updates only LastAttemptAt, leaving LastError and PublicPort as they
// were.
TEST_F(EndpointReport, WithoutRunnerItBindsItsOwnPortOrSaysWhyNot) {
  ScopedTurn turn;
  turn.start();
  stun.Set({"127.0.0.1:" + std::to_string(turn.port())}, "env");
  deps.bindPort = stun::testing::freeLoopbackPort();
  ASSERT_TRUE(reportOnce());
  EXPECT_EQ(report.Snapshot().PublicPort, deps.bindPort);

  // The port is taken by someone else: the report fails with the bind
  // message and the status gains only the attempt time.
  asio::io_context io;
  // Binding port 0 lets the OS choose a free port; taken keeps holding it while the reporter tries
  // to bind the same number.
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  deps.bindPort = taken.local_endpoint().port();
  auto before = report.Snapshot();
  auto st = reportOnce();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bind udp :" + std::to_string(deps.bindPort) + " failed: address already in use");
  EXPECT_EQ(st.error().sysErrno(), EADDRINUSE);
  auto after = report.Snapshot();
  EXPECT_EQ(after.LastError, before.LastError);
  EXPECT_EQ(after.PublicPort, before.PublicPort);
  EXPECT_NE(*after.LastAttemptAt, *before.LastAttemptAt);
  turn.stop();
}

// Five failing config fetches in a row produce a single log line, because the loop polls every
// 20ms but logs failures at most once a minute. The backend list then replaces the env list after
// trimming and dropping the repeat, and the source becomes api.
TEST_F(EndpointReport, RefreshLoopTakesTheBackendListAndLogsFailuresAtMostOnceAMinute) {
  stun.Set({"env1:3478"}, "env");
  LogCapture logs;
  // Five failing fetches in a row, then the backend's list, then an empty list.
  server->pushFault({.kind = testbackend::Fault::Kind::Status, .pathPrefix = "/devices/config", .count = 5, .status = 503});
  server->setStunServers({"api1:3478", " api2:3478 ", "api1:3478"});
  asio::io_context io;
  // withCancel gives the loop its own child context, so cancel ends the loop without touching the
  // fixture's ctx.
  auto [loopCtx, cancel] = ctx.withCancel();
  asio::co_spawn(io, agent::runStunServersRefreshLoop(loopCtx, client.get(), &stun, 20ms), asio::detached);
  ASSERT_TRUE(agent::testnet::runUntil(io, [&] { return stun.Get().source == "api"; }));
  EXPECT_EQ(stun.Get().servers, (std::vector<std::string>{"api1:3478", "api2:3478"}));
  EXPECT_EQ(logs.count("[device-agent] stun config refresh failed: "), 1u) << logs.all();

  // An empty list from the backend keeps the current one.
  server->setStunServers({});
  // This counts config fetches so far. The test can then wait for three more after the list went
  // empty, so the empty answer is seen more than once.
  auto requests = [&] {
    size_t n = 0;
    for (auto& r : server->requests()) n += r.target == "/devices/config";
    return n;
  };
  size_t seen = requests();
  ASSERT_TRUE(agent::testnet::runUntil(io, [&] { return requests() >= seen + 3; }));
  // An empty list from the backend leaves the previous servers in place.
  EXPECT_EQ(stun.Get().servers, (std::vector<std::string>{"api1:3478", "api2:3478"}));
  // After cancel, restart clears the io_context's stopped state so run_for can let the cancelled
  // loop wind down within a second.
  cancel();
  io.restart();
  io.run_for(1s);
}

}  // namespace

namespace {

// runEndpointReporter reports at once and then every deps.period; with 200ms, three posts show at
// least two repeats. Cancelling its context ends the coroutine, which the completion handler
// records in ended.
TEST_F(EndpointReport, ReporterRunsAtOnceThenEveryPeriodAndStopsWithItsContext) {
  ScopedTurn turn;
  turn.start();
  WGSocket sock;
  deps.runner = sock.runner.get();
  stun.Set({"127.0.0.1:" + std::to_string(turn.port())}, "env");
  deps.period = 200ms;
  asio::io_context io;
  bool ended = false;
  auto [loopCtx, cancel] = ctx.withCancel();
  asio::co_spawn(io, agent::runEndpointReporter(loopCtx, deps), [&](std::exception_ptr) { ended = true; });
  ASSERT_TRUE(agent::testnet::runUntil(io, [&] { return server->posted("endpoint").size() >= 3; }));
  cancel();
  ASSERT_TRUE(agent::testnet::runUntil(io, [&] { return ended; }, 5s));

  // Without a backend URL or device id there is nothing to report to.
  for (auto blank : {&backend::Client::BaseURL, &backend::Client::DeviceID}) {
    const std::string kept = (*client).*blank;
    (*client).*blank = "";
    bool done = false;
    // The uncancelled fixture ctx is passed, so the coroutine finishing shows it returned on its
    // own, having nothing to report to.
    asio::co_spawn(io, agent::runEndpointReporter(ctx, deps), [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(agent::testnet::runUntil(io, [&] { return done; }, 5s));
    (*client).*blank = kept;
  }
  turn.stop();
}

}  // namespace
