/*
 * Tests the agent's /status JSON document and its metrics text. The first tests feed hand-built
 * StatusInputs to buildStatusDocument and the toJSON helpers and check key order, omission and
 * null rules. LiveStatus then drives statusHandler and metricsHandler over an in-memory WireGuard
 * device, with a log sink capturing every line. runOn completes each handler coroutine on its own
 * io_context. The concurrency tests hold the device read through its read hook to show three
 * things: the loop keeps serving other work, providers run on the loop thread, and concurrent
 * requests of one kind share a single read. checkExposition enforces HELP, then TYPE, then samples
 * for every metric family.
 */
#include "agent/status.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <map>
#include <set>
#include <sstream>

#include "agent/metrics.h"
#include "common/json.h"
#include "common/log.h"
#include "wg/tests/mem_device.h"

namespace {

namespace asio = boost::asio;
using agent::StatusInputs;
using namespace std::chrono_literals;

// Keys come back in the object's iteration order, which for boost::json::object is insertion
// order, so comparing vectors checks the order and not just the set.
std::vector<std::string> keysOf(const boost::json::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

// as_object throws when the value is not an object, so a wrong shape fails the test instead of
// giving an empty list.
std::vector<std::string> keysOf(const boost::json::value& v) { return keysOf(v.as_object()); }

template <class T>
T runOn(asio::awaitable<T> a) {
  // A fresh io_context per call; run() returns once the spawned coroutine has finished because
  // nothing else is queued, and get() rethrows anything the coroutine threw.
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

// A base64-form key used both as the agent's public key and as the peer key;
// ProvidersRunnerAndCountersAppear also expects the in-memory device's peer to render as this
// string.
const std::string kKeyA = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=";

// Every optional member set: the full document.
StatusInputs fullInputs() {
  // Every section and optional field is filled, so the ordering test sees every key and the
  // metrics test sees every family.
  StatusInputs in;
  auto& c = in.cfg;
  c.DeviceID = "dev-1";
  c.APIURL = "https://api.example.test";
  c.KeyDir = "/etc/tovek";
  c.EnableDNSProxy = true;
  c.EnableCarrier = true;
  c.EnableMasqueReliable = true;
  c.MasquePreferredProto = "h3";
  c.MasqueRelayEndpoints = {"relay1:443"};
  c.MasqueFlowBufferBytes = 65536;
  c.MasqueFlowHTTPConns = 4;
  c.MasqueResolveNetwork = "ip4";
  c.MasqueFlowLogging = true;
  c.MasqueLogTargets = true;
  c.EnableMasqueConnectIPPackets = true;
  c.EnableUserspaceWG = true;
  c.WGInterface = "wg0";
  c.WGAddressCIDR = "10.8.0.1/24";
  c.WGListenPort = 51820;
  c.WGPrivateKeyFile = "/etc/tovek/wg.key";
  c.DNSProxyInterfaces = {"wg0"};
  in.version = "0.4.15";
  in.commit = "abc1234";
  in.wgPublicKey = kKeyA;
  in.stun = {{"stun1:3478", "stun2:3478"}, "api"};
  // The half second is kept on purpose: the document writes it as a trimmed fraction (".5"), and
  // the metrics expiry timestamp below ends in .5 for the same reason.
  in.startedAt = std::chrono::system_clock::time_point(1700000000s + 500ms);
  in.uptimeSeconds = 42;
  in.timeSynced = true;
  in.endpointReport["last_report_at"] = "x";
  in.networkHealth = boost::json::object{{"ok", true}};
  in.masqueSession = boost::json::object{{"state", "up"}};
  in.carrier = boost::json::object{{"ready", false}};
  wg::DumpPeer p;
  p.PublicKey = kKeyA;
  p.Endpoint = "192.0.2.1:51820";
  p.AllowedIPs = std::vector<std::string>{"10.8.0.2/32"};
  // Metrics uses a "now" ten seconds past this value, so the handshake-age sample comes out as 10.
  p.LatestHandshakeAt = 1700000000;
  p.RxBytes = 100;
  p.TxBytes = 200;
  p.PersistentKeepaliveSeconds = 25;
  wg::DataPlaneStats s;
  // Each data-plane time is offset from startedAt so that the times stay distinct.
  s.LastInboundAt = in.startedAt + 1s;
  s.InboundPackets = 7;
  s.LastSendErr = "network is unreachable";
  s.SendErrCount = 1;
  s.LastSendErrAt = in.startedAt + 2s;
  // The dump holds one peer here; FailedDumpWritesNullPeers replaces it with a failure to get null
  // peers.
  in.wireguard = agent::WireguardStatusInputs{"eth0", std::vector<wg::DumpPeer>{p}, s};
  dnsproxy::Snapshot d;
  d.ListenAddress = "10.8.0.1:53";
  d.Ready = true;
  d.Queries = 3;
  in.dnsProxy = agent::DNSProxyStatusInputs{d, true};
  // The websocket transport is connected and the QUIC one is not, which metrics renders as
  // relay_connected 1 and 0 per transport label.
  wg::RelayStats r;
  r.websocket.endpoint = "wss://relay.example/derp";
  r.websocket.connected = true;
  r.websocket.connectedAt = in.startedAt + 3s;
  r.websocket.connects = 2;
  r.websocket.refusals = 1;
  r.websocket.lastRefusalAt = in.startedAt + 1s;
  r.websocket.datagramsSent = 10;
  r.quic.endpoint = "https://relay.example/relay";
  r.quic.dialFailures = 4;
  // A single QUIC peer gives tovek_relay_quic_peers 1 and a one-element "peers" array.
  r.quicPeers = {"00ff"};
  in.relay = r;
  relay::KeeperStats k;
  k.tokenKnown = true;
  // startedAt plus 3600s, carrying the half second, is rendered in metrics as the expiry timestamp
  // ending in 3600.5.
  k.expiresAt = in.startedAt + 3600s;
  k.refreshes = 3;
  k.refusals = 2;
  // A refusal over QUIC is written as last_refusal_transport "quic".
  k.lastRefusal = wg::RelayRefusal{wg::RelayRefusal::Transport::kQuic, "https://relay.example/relay"};
  k.lastRefusalAt = in.startedAt + 1s;
  in.relayCredential = k;
  return in;
}

TEST(StatusDocument, KeysFollowTheDocumentedOrder) {
  auto doc = agent::buildStatusDocument(fullInputs());
  // The top-level keys must appear exactly in this order; nested sections are checked the same way
  // below.
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{
                             "ok", "version", "commit", "build", "device_id", "api_url", "key_dir", "stun_servers",
                             "stun_source", "started_at", "uptime_seconds", "time_synced", "dns_proxy_enabled",
                             "carrier_enabled", "masque_reliable_enabled", "masque_preferred_protocol",
                             "masque_relay_endpoints", "masque_flow_buffer_bytes", "masque_flow_http_connections",
                             "masque_resolve_network", "masque_flow_logging", "masque_log_targets",
                             "masque_connect_ip_packet_egress_enabled", "wireguard", "dns_proxy", "endpoint_report",
                             "punch", "network_health", "masque_session", "carrier", "relay"}));
  EXPECT_EQ(keysOf(doc["wireguard"]), (std::vector<std::string>{"interface", "address", "listen_port", "nat_out_iface",
                                                                 "public_key", "data_plane", "dump"}));
  EXPECT_EQ(keysOf(doc["wireguard"].at("dump")), (std::vector<std::string>{"interface", "peers"}));
  EXPECT_EQ(keysOf(doc["wireguard"].at("dump").at("interface")),
            (std::vector<std::string>{"name", "private_key_set", "public_key", "listen_port", "fwmark"}));
  EXPECT_EQ(keysOf(doc["wireguard"].at("dump").at("peers").at(0)),
            (std::vector<std::string>{"public_key", "preshared_key_set", "endpoint", "allowed_ips",
                                      "latest_handshake_at", "rx_bytes", "tx_bytes", "persistent_keepalive_seconds"}));
  EXPECT_EQ(keysOf(doc["dns_proxy"]), (std::vector<std::string>{"listen_address", "ready", "queries", "responses",
                                                                 "rejected", "failures", "interception_ready",
                                                                 "interfaces"}));
  // The relay section: what each transport did, and the peers on QUIC.
  // Times only when they happened.
  auto transport = std::vector<std::string>{"endpoint",      "connected", "connected_since", "connects",
                                            "dial_failures", "refusals",  "last_refusal_at", "datagrams_sent",
                                            "datagrams_received"};
  EXPECT_EQ(keysOf(doc["relay"]),
            (std::vector<std::string>{"connected", "endpoint", "token_refused", "websocket", "quic", "credential"}));
  EXPECT_EQ(keysOf(doc["relay"].at("credential")),
            (std::vector<std::string>{"token_known", "expires_at", "refreshes", "fetch_failures", "refusals",
                                      "last_refusal_transport", "last_refusal_endpoint", "last_refusal_at"}));
  EXPECT_EQ(doc["relay"].at("credential").at("last_refusal_transport"), "quic");
  // Websocket gets the full transport key list, including connected_since and last_refusal_at,
  // because both of its times are set.
  EXPECT_EQ(keysOf(doc["relay"].at("websocket")), transport);
  // QUIC has no times set, so its time keys are absent, and it alone carries "peers".
  EXPECT_EQ(keysOf(doc["relay"].at("quic")),
            (std::vector<std::string>{"endpoint", "connected", "connects", "dial_failures", "refusals",
                                      "datagrams_sent", "datagrams_received", "peers"}));
  EXPECT_EQ(doc["relay"].at("connected"), true);
  EXPECT_EQ(doc["relay"].at("endpoint"), "wss://relay.example/derp");
  EXPECT_EQ(doc["relay"].at("websocket").at("refusals"), 1);
  EXPECT_EQ(doc["relay"].at("quic").at("peers").at(0), "00ff");
  EXPECT_EQ(doc["started_at"], "2023-11-14T22:13:20.5Z");
  // No fwmark is given, yet the key is still written, as null rather than left out.
  EXPECT_TRUE(doc["wireguard"].at("dump").at("interface").at("fwmark").is_null());
}

// With only a device ID and a start time, every optional section disappears, while endpoint_report
// and punch stay as empty objects.
TEST(StatusDocument, EmptyAndAbsentPartsAreLeftOut) {
  StatusInputs in;
  in.cfg.DeviceID = "dev-1";
  in.startedAt = std::chrono::system_clock::time_point(1700000000s);
  auto doc = agent::buildStatusDocument(in);
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"ok", "version", "commit", "build", "device_id", "api_url",
                                                   "key_dir", "started_at", "uptime_seconds", "dns_proxy_enabled",
                                                   "carrier_enabled", "masque_reliable_enabled", "endpoint_report",
                                                   "punch"}));
  EXPECT_TRUE(doc["endpoint_report"].as_object().empty());
  EXPECT_TRUE(doc["punch"].as_object().empty());
  // A start time on a whole second is written with no fractional part.
  EXPECT_EQ(doc["started_at"], "2023-11-14T22:13:20Z");
}

TEST(StatusDocument, DataPlaneTimesOnlyWhenSetCountersAlways) {
  // Default stats have no times, so only the counters are written.
  auto none = agent::toJSON(wg::DataPlaneStats{});
  EXPECT_EQ(keysOf(none), (std::vector<std::string>{"inbound_packets", "outbound_packets", "outbound_bytes",
                                                    "send_err_count", "tun_read_packets", "tun_read_bytes",
                                                    "non_ip_packets", "tun_write_ok_packets", "tun_write_err_count"}));
  wg::DataPlaneStats all;
  auto t = std::chrono::system_clock::now();
  // The chained assignment sets every time at once; a non-empty LastSendErr adds last_send_err
  // after send_err_count.
  all.LastInboundAt = all.LastOutboundAt = all.LastSendErrAt = all.LastTunReadAt = all.LastNonIPAt =
      all.LastTunWriteOKAt = all.LastTunWriteErrAt = t;
  all.LastSendErr = "boom";
  EXPECT_EQ(keysOf(agent::toJSON(all)),
            (std::vector<std::string>{"last_inbound_at", "inbound_packets", "last_outbound_at", "outbound_packets",
                                      "outbound_bytes", "last_send_err_at", "send_err_count", "last_send_err",
                                      "last_tun_read_at", "tun_read_packets", "tun_read_bytes", "last_non_ip_at",
                                      "non_ip_packets", "last_tun_write_ok_at", "tun_write_ok_packets",
                                      "last_tun_write_err_at", "tun_write_err_count"}));
}

TEST(StatusDocument, FailedDumpWritesNullPeersAndUnknownPeerFieldsAreNull) {
  auto in = fullInputs();
  // A failed dump keeps the "dump" object but writes its peers as null.
  in.wireguard->dump = common::fail("device not started");
  auto doc = agent::buildStatusDocument(in);
  EXPECT_TRUE(doc["wireguard"].at("dump").at("peers").is_null());

  // A peer with only a key: each unknown field is written as null, and preshared_key_set is false
  // rather than null.
  wg::DumpPeer bare;
  bare.PublicKey = kKeyA;
  auto p = agent::toJSON(bare);
  for (const char* k : {"endpoint", "allowed_ips", "latest_handshake_at", "rx_bytes", "tx_bytes",
                        "persistent_keepalive_seconds"})
    EXPECT_TRUE(p.at(k).is_null()) << k;
  EXPECT_EQ(p.at("preshared_key_set"), false);
}

// The live path: providers, a runner over a real in-memory device, the
// counters, the time-sync check, and the text as written.
struct LiveStatus : ::testing::Test {
  // Holds the config and the provider callbacks that the handlers read through StatusSources.
  agent::AgentState st;
  std::unique_ptr<wg::testdev::MemDevice> mem;
  // Non-owning pointer into mem; it stays null unless useDevice runs, and null means the handlers
  // get no runner.
  wg::Runner* runner = nullptr;
  // Filled by the log sink set in SetUp, so tests can assert on failure lines.
  std::vector<std::string> logged;
  // A device with one peer (key "aaa…", as kKeyA) at 192.0.2.1:51820 and 10.8.0.2/32.
  void useDevice() {
    mem = std::make_unique<wg::testdev::MemDevice>();
    wireguard::Key a;
    // Key bytes all 'a'; ProvidersRunnerAndCountersAppear expects its rendered form to equal
    // kKeyA.
    a.fill('a');
    // Apply returns an error on failure. Being an ASSERT inside a helper, a failure here leaves
    // only useDevice, not the calling test.
    ASSERT_FALSE(mem->dev->Apply(
        {.peers = {{.public_key = a, .endpoint = "192.0.2.1:51820", .allowed_ips = {*wireguard::IpPrefix::Parse("10.8.0.2/32")}}}}));
    runner = mem->runner.get();
  }
  void SetUp() override {
    // The characters < & > check that the written text escapes them while the parsed value stays
    // the same.
    st.cfg.DeviceID = "<dev&1>";
    st.cfg.EnableUserspaceWG = true;
    st.cfg.WGInterface = "wg0";
    st.startedAt = std::chrono::system_clock::now();
    // The sink captures this fixture; TearDown clears it so no later log line writes into a
    // destroyed fixture.
    common::setLogSink([this](std::string_view l) { logged.emplace_back(l); });
  }
  void TearDown() override { common::setLogSink({}); }
  agent::StatusSources sources(common::Result<bool> synced) {
    agent::StatusSources s;
    s.st = &st;
    s.runner = runner;
    // The fixed result is copied into the lambda, so each call of the coroutine returns the same
    // value.
    s.timeSync = [synced]() -> asio::awaitable<common::Result<bool>> { co_return synced; };
    return s;
  }
  // Checks the common response shape; a HEAD request from a non-loopback remote still gets 200
  // with a full body.
  boost::json::object fetch(agent::StatusSources s, std::string* text = nullptr) {
    auto h = agent::statusHandler(std::move(s));
    agent::HttpRequest req;
    req.method = "HEAD";
    req.remoteAddr = "192.0.2.9:4000";
    auto resp = runOn(h(req));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.contentType, "application/json");
    EXPECT_EQ(resp.body.back(), '\n');
    // Together with the previous check, this means the body is one line: its only newline is the
    // last byte.
    EXPECT_EQ(resp.body.find('\n'), resp.body.size() - 1);
    if (text) *text = resp.body;
    // parse throws on invalid JSON, which fails the calling test.
    return boost::json::parse(resp.body).as_object();
  }
};

TEST_F(LiveStatus, ProvidersRunnerAndCountersAppear) {
  useDevice();
  // One inbound packet and three TUN writes; the data-plane counters below must show exactly
  // these.
  runner->noteWireguardInbound();
  runner->noteTunWriteOK(3);
  st.status.networkHealth = [] { return boost::json::object{{"healthy", true}}; };
  st.status.punch = [] { return boost::json::object{{"attempts", 1}}; };
  std::string text;
  auto doc = fetch(sources(true), &text);
  EXPECT_NE(text.find("\\u003cdev\\u00261\\u003e"), std::string::npos) << text;
  EXPECT_EQ(doc["device_id"], "<dev&1>");
  EXPECT_EQ(doc["time_synced"], true);
  EXPECT_EQ(doc["network_health"].at("healthy"), true);
  EXPECT_EQ(doc["punch"].at("attempts"), 1);
  // No masque provider is set, so the section is left out.
  EXPECT_FALSE(doc.contains("masque_session"));
  const auto& dp = doc["wireguard"].at("data_plane");
  EXPECT_EQ(dp.at("inbound_packets"), 1);
  EXPECT_EQ(dp.at("tun_write_ok_packets"), 3);
  EXPECT_TRUE(dp.as_object().contains("last_inbound_at"));
  const auto& peers = doc["wireguard"].at("dump").at("peers").as_array();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(std::string(peers[0].at("public_key").as_string()), kKeyA);
  EXPECT_EQ(peers[0].at("endpoint"), "192.0.2.1:51820");
  EXPECT_EQ(peers[0].at("allowed_ips"), (boost::json::array{"10.8.0.2/32"}));
  // A freshly built device has received nothing yet.
  EXPECT_EQ(peers[0].at("rx_bytes"), 0);

  // Counters move between requests.
  runner->noteWireguardInbound();
  // A second, sequential request sees the new count of 2, so answers are not kept between requests
  // that do not overlap.
  EXPECT_EQ(fetch(sources(true))["wireguard"].at("data_plane").at("inbound_packets"), 2);
}

TEST_F(LiveStatus, FailingPartsAreLoggedAndLeftOut) {
  useDevice();
  // Closing the runner makes the dump fail with "device not started", while the rest of the
  // document is still served.
  runner->Close();  // a runner whose device is gone
  auto doc = fetch(sources(common::fail("timedatectl: exit status 1")));
  // A failed time check drops time_synced rather than writing false.
  EXPECT_FALSE(doc.contains("time_synced"));
  EXPECT_TRUE(doc["wireguard"].at("dump").at("peers").is_null());
  auto has = [&](std::string_view s) {
    return std::any_of(logged.begin(), logged.end(), [&](const std::string& l) { return l.find(s) != l.npos; });
  };
  EXPECT_TRUE(has("[device-agent] time sync check failed: timedatectl: exit status 1"));
  EXPECT_TRUE(has("[device-agent] wg dump failed: device not started"));
}

// /status and /metrics polled several times a second share one kept answer:
// one timedatectl run and one failure line per max age, not per request.
TEST_F(LiveStatus, KeptClockAnswerSparesTheCheckAndItsLogLine) {
  // maxAge 1h: three /status requests and one /metrics request make one check. maxAge 0: every
  // request checks, so 4 checks and 4 failure lines.
  struct Case {
    std::chrono::nanoseconds maxAge;
    int checks;
  } cases[] = {{1h, 1}, {0ns, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxAge.count());
    int calls = 0;
    logged.clear();
    agent::StatusSources s;
    s.st = &st;
    // The same cache sits in the StatusSources given to both handlers, so /status and /metrics
    // share its answer.
    s.timeSyncCache = std::make_shared<agent::TimeSyncCache>(
        [&calls]() -> asio::awaitable<common::Result<bool>> {
          ++calls;
          co_return common::fail("timedatectl: exit status 1");
        },
        c.maxAge);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fetch(s).contains("time_synced"));
    agent::HttpRequest req;
    req.method = "GET";
    req.remoteAddr = "127.0.0.1:5000";
    auto metrics = runOn(agent::metricsHandler(s)(req));
    EXPECT_EQ(metrics.status, 200);
    // A failed clock check also leaves time_synced out of the metrics.
    EXPECT_EQ(metrics.body.find("tovek_time_synced"), std::string::npos);
    EXPECT_EQ(calls, c.checks);
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& l) { return l.find("time sync check failed") != l.npos; }),
              c.checks);
  }
  // A kept success is served as such.
  int calls = 0;
  agent::StatusSources s;
  s.st = &st;
  s.timeSyncCache = std::make_shared<agent::TimeSyncCache>(
      [&calls]() -> asio::awaitable<common::Result<bool>> { co_return ++calls == 1; }, 1h);
  EXPECT_EQ(fetch(s)["time_synced"], true);
  EXPECT_EQ(fetch(s)["time_synced"], true);
  EXPECT_EQ(calls, 1);
}

// With neither timeSync nor a cache set, the handler falls back to the default check; only the
// document's wholeness is asserted.
TEST_F(LiveStatus, DefaultClockCheckRunsTheSystemsProgram) {
  agent::StatusSources s;
  s.st = &st;
  auto doc = fetch(s);
  // Whatever this machine answers, the document is whole.
  EXPECT_EQ(doc["ok"], true);
}

// The section needs both EnableUserspaceWG and a runner. sources() reads runner on each call, so
// clearing it affects the next fetch.
TEST_F(LiveStatus, WireguardSectionNeedsRunnerAndSwitch) {
  useDevice();
  EXPECT_TRUE(fetch(sources(true)).contains("wireguard"));
  st.cfg.EnableUserspaceWG = false;
  EXPECT_FALSE(fetch(sources(true)).contains("wireguard"));
  st.cfg.EnableUserspaceWG = true;
  runner = nullptr;
  EXPECT_FALSE(fetch(sources(true)).contains("wireguard"));
}

// At thousands of peers reading the device and writing the answer take long:
// the event loop must go on serving other requests meanwhile. While the
// device's read is held (a slow device stood in by the runner's read hook),
// a handler posted to the loop still runs; the loop-owned providers are read
// on the loop's thread and the device on another.
TEST_F(LiveStatus, LoopServesOthersWhileTheDeviceIsRead) {
  for (std::string path : {"/status", "/metrics"}) {
    SCOPED_TRACE(path);
    std::promise<std::thread::id> entered;
    std::promise<void> release;
    // Shared so the read hook can hold its own copy by value.
    auto released = release.get_future().share();
    useDevice();
    // Records the thread doing the read and blocks. After 10s it returns a failure, so a stuck
    // release fails the test instead of hanging it.
    mem->setOnRead([&, released]() -> common::Status {
      entered.set_value(std::this_thread::get_id());
      if (released.wait_for(10s) != std::future_status::ready) return common::fail("never released");
      return {};
    });
    std::mutex mu;
    std::set<std::thread::id> providerThreads;
    // Providers record their thread under a mutex, since the test does not assume which thread
    // calls them.
    st.status.punch = [&] {
      std::lock_guard lk(mu);
      providerThreads.insert(std::this_thread::get_id());
      return boost::json::object{{"attempts", 1}};
    };
    st.status.endpointReport = [&] {
      std::lock_guard lk(mu);
      providerThreads.insert(std::this_thread::get_id());
      return boost::json::object{};
    };
    auto handler = path == "/status" ? agent::statusHandler(sources(true)) : agent::metricsHandler(sources(true));
    agent::HttpRequest req;
    req.method = "GET";
    req.remoteAddr = "127.0.0.1:4000";

    asio::io_context io;
    // Keeps io.run() going after the handler finishes, so posted work still runs; it is reset
    // before join so the loop thread can exit.
    auto work = asio::make_work_guard(io);
    std::promise<std::thread::id> loopThread;
    // Posted before the handler is spawned, so it runs first and records the loop thread's id.
    asio::post(io, [&] { loopThread.set_value(std::this_thread::get_id()); });
    auto answer = asio::co_spawn(io, handler(req), asio::use_future);
    std::thread loop([&] { io.run(); });

    auto deviceFuture = entered.get_future();
    // Waits until the device read has begun and is being held.
    ASSERT_EQ(deviceFuture.wait_for(10s), std::future_status::ready);
    std::promise<void> other;
    // If the loop thread were blocked in the device read, this handler could not run and the wait
    // below would time out.
    asio::post(io, [&] { other.set_value(); });
    // The other request is answered while the device is still held.
    EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
    // The answer must still be pending while the read is held.
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto resp = answer.get();
    work.reset();
    loop.join();

    EXPECT_EQ(resp.status, 200);
    EXPECT_NE(resp.body.find(path == "/status" ? "\"allowed_ips\":[\"10.8.0.2/32\"]" : "tovek_wg_peer_receive_bytes_total{"),
              std::string::npos)
        << resp.body;
    auto loopId = loopThread.get_future().get();
    // Both providers ran only on the loop thread.
    EXPECT_EQ(providerThreads, std::set<std::thread::id>{loopId});
    // The device was read on a thread other than the loop's.
    EXPECT_NE(deviceFuture.get(), loopId);
  }
}

// Requests of one kind that arrive while an answer is being made share it:
// one device read for all of them. The next request after that answer reads
// the device again, and the two kinds never share with each other.
TEST_F(LiveStatus, ConcurrentRequestsShareOneDeviceRead) {
  std::mutex mu;
  std::condition_variable cv;
  int reads = 0;
  bool held = true;
  useDevice();
  // Counts every device read and holds each one until held is cleared, with a 10s bound.
  mem->setOnRead([&]() -> common::Status {
    std::unique_lock lk(mu);
    ++reads;
    cv.notify_all();
    if (!cv.wait_for(lk, 10s, [&] { return !held; })) return common::fail("held");
    return {};
  });
  auto readsSoFar = [&] {
    std::lock_guard lk(mu);
    return reads;
  };
  auto status = agent::statusHandler(sources(true));
  auto metrics = agent::metricsHandler(sources(true));
  agent::HttpRequest req;
  req.method = "GET";
  req.remoteAddr = "127.0.0.1:4000";

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::future<agent::HttpResponse>> statusAnswers, metricsAnswers;
  // Three /status and two /metrics requests are spawned before the loop runs, so all five are
  // queued together.
  for (int i = 0; i < 3; ++i) statusAnswers.push_back(asio::co_spawn(io, status(req), asio::use_future));
  for (int i = 0; i < 2; ++i) metricsAnswers.push_back(asio::co_spawn(io, metrics(req), asio::use_future));
  std::thread loop([&] { io.run(); });
  {
    std::unique_lock lk(mu);
    // Two reads means one per kind: the rest of the requests of each kind wait on those reads.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return reads == 2; }));
  }
  // Every request has started (the loop runs them in order) before the held
  // reads are let go.
  std::promise<void> started;
  // The loop runs queued work in order, so when this runs all five requests have started.
  asio::post(io, [&] { started.set_value(); });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lk(mu);
    held = false;
  }
  cv.notify_all();
  std::vector<std::string> bodies;
  for (auto* answers : {&statusAnswers, &metricsAnswers}) {
    for (auto& f : *answers) {
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      auto r = f.get();
      EXPECT_EQ(r.status, 200);
      bodies.push_back(r.body);
    }
  }
  // Still two reads once all answers are in, so the requests of each kind shared one read.
  EXPECT_EQ(readsSoFar(), 2);
  // The bodies come in order: three /status, then two /metrics; each group must be identical.
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[0], bodies[2]);
  EXPECT_EQ(bodies[3], bodies[4]);
  EXPECT_NE(bodies[0].find("\"allowed_ips\":[\"10.8.0.2/32\"]"), std::string::npos);
  EXPECT_NE(bodies[3].find("tovek_wg_peers 1\n"), std::string::npos);

  // Afterwards: a fresh read per request.
  auto next = asio::co_spawn(io, status(req), asio::use_future);
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(next.get().status, 200);
  EXPECT_EQ(readsSoFar(), 3);
  work.reset();
  loop.join();
}

// Metrics: every sample belongs to a family announced with HELP and TYPE
// before it, each family once; label values escaped.
void checkExposition(const std::string& text) {
  std::set<std::string> typed, helped;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // A blank line anywhere is an error.
    ASSERT_FALSE(line.empty());
    if (line.rfind("# HELP ", 0) == 0) {
      // Offset 7 is the length of "# HELP "; the family name runs up to the next space.
      auto name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(helped.insert(name).second) << "HELP twice: " << name;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      auto rest = line.substr(7);
      auto name = rest.substr(0, rest.find(' '));
      auto type = rest.substr(rest.find(' ') + 1);
      EXPECT_TRUE(type == "counter" || type == "gauge") << line;
      // A TYPE line for a family must come after its HELP line.
      EXPECT_TRUE(helped.count(name)) << "TYPE before HELP: " << name;
      EXPECT_TRUE(typed.insert(name).second) << "TYPE twice: " << name;
      continue;
    }
    // A sample's name ends at its label block or at the space before the value.
    auto name = line.substr(0, line.find_first_of("{ "));
    EXPECT_EQ(name.rfind("tovek_", 0), 0u) << line;
    EXPECT_TRUE(typed.count(name)) << "sample without TYPE: " << line;
    // The value is whatever follows the last space; stod throws if it is not a number.
    auto value = line.substr(line.rfind(' ') + 1);
    EXPECT_NO_THROW((void)std::stod(value)) << line;
  }
}

TEST(Metrics, ExpositionIsWellFormedAndCarriesTheCounters) {
  agent::MetricsInputs in;
  in.status = fullInputs();
  // A key containing a quote and a backslash checks label escaping: both come back escaped with a
  // backslash.
  in.status.wireguard->dump->at(0).PublicKey = "a\"b\\c";
  in.deviceDrops = {{"rx_malformed", 2}, {"tx_no_peer", 0}};
  in.tunnelProbeReady = true;
  // Ten seconds after the peer's handshake time, giving an age of 10.
  in.now = std::chrono::system_clock::time_point(1700000010s);
  auto text = agent::renderMetrics(in);
  checkExposition(text);
  for (const char* want : {
           "tovek_build_info{version=\"0.4.15\",commit=\"abc1234\"} 1\n",
           "tovek_uptime_seconds 42\n",
           "tovek_time_synced 1\n",
           "tovek_wg_inbound_packets_total 7\n",
           "tovek_wg_send_errors_total 1\n",
           "tovek_wg_dropped_packets_total{reason=\"rx_malformed\"} 2\n",
           "tovek_wg_peer_receive_bytes_total{public_key=\"a\\\"b\\\\c\"} 100\n",
           "tovek_wg_peer_handshake_age_seconds{public_key=\"a\\\"b\\\\c\"} 10\n",
           "tovek_dns_proxy_queries_total 3\n",
           "tovek_dns_interception_ready 1\n",
           "tovek_tunnel_probe_ready 1\n",
           "tovek_relay_connected{transport=\"websocket\"} 1\n",
           "tovek_relay_connected{transport=\"quic\"} 0\n",
           "tovek_relay_refusals_total{transport=\"websocket\"} 1\n",
           "tovek_relay_dial_failures_total{transport=\"quic\"} 4\n",
           "tovek_relay_datagrams_sent_total{transport=\"websocket\"} 10\n",
           "tovek_relay_quic_peers 1\n",
           "tovek_relay_token_refreshes_total 3\n",
           "tovek_relay_token_expiry_timestamp_seconds 1700003600.5\n",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

TEST(Metrics, MinimalAgentStillWellFormed) {
  agent::MetricsInputs in;
  in.status.startedAt = std::chrono::system_clock::now();
  auto text = agent::renderMetrics(in);
  checkExposition(text);
  // Without wireguard inputs no tovek_wg_ family is written, and without a time check there is no
  // time_synced sample.
  EXPECT_EQ(text.find("tovek_wg_"), std::string::npos);
  EXPECT_EQ(text.find("tovek_time_synced"), std::string::npos);
}

TEST(Metrics, HandlerServesLoopbackGetOnly) {
  agent::AgentState st;
  agent::StatusSources src;
  src.st = &st;
  src.timeSync = []() -> asio::awaitable<common::Result<bool>> { co_return true; };
  auto h = agent::metricsHandler(src);
  struct Case {
    const char* method;
    const char* remote;
    int want;
  };
  // Any IPv4 loopback address, the IPv6 loopback and a v4-mapped loopback are served. A
  // non-loopback or unparseable remote gets 403, and a method other than GET gets 405.
  for (const auto& c : std::vector<Case>{{"GET", "127.0.0.1:5000", 200},
                                         {"GET", "[::1]:5000", 200},
                                         {"GET", "[::ffff:127.0.0.2]:5000", 200},
                                         {"GET", "192.0.2.7:5000", 403},
                                         {"GET", "garbage", 403},
                                         {"POST", "127.0.0.1:5000", 405}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.remote);
    agent::HttpRequest req;
    req.method = c.method;
    req.remoteAddr = c.remote;
    auto resp = runOn(h(req));
    EXPECT_EQ(resp.status, c.want);
    if (c.want == 200) {
      EXPECT_EQ(resp.contentType, agent::kMetricsContentType);
      checkExposition(resp.body);
    }
  }
}

}  // namespace
