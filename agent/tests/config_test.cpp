/*
 * Tests the agent's configuration loader, and the helpers around it, against the real process
 * environment. Each ConfigTest case clears a fixed list of variables, sets its own, calls
 * loadConfig with an env file in a fresh temporary directory, and then inspects the resulting
 * config, the log lines captured through the log sink, or the error text. Table-driven cases cover
 * the value readers, boolean word classes, derived switches, fallbacks to defaults, DNS proxy
 * values derived from the tunnel address, the per-package settings built from one config, and the
 * env file's syntax and failure modes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/config.h"
#include "agent/package_config.h"
#include "common/log.h"

using namespace agent;
using namespace std::chrono;
using Strings = std::vector<std::string>;
using Vars = std::vector<std::pair<const char*, const char*>>;

namespace {

// Every variable the loader reads, plus the scratch key of the file tests.
const char* const kKeys[] = {
    "LISTEN_ADDR", "DEVICE_ID", "API_URL", "BACKEND_URL", "DEVICE_KEY_DIR", "KEY_DIR",
    "DEVICE_REFRESH_TOKEN_FILE", "STUN_SERVERS", "STUN_SERVERS_REFRESH_SECONDS", "WG_ENDPOINT_PORT",
    "ENDPOINT_REPORT_INTERVAL_SECONDS", "ENABLE_ENDPOINT_REPORTER", "ENABLE_USERSPACE_WG", "WG_INTERFACE",
    "WG_ADDRESS", "WG_LISTEN_PORT", "WG_PRIVATE_KEY_FILE", "WG_NAT_OUT_IFACE", "WG_MTU", "WG_DISABLE_VNET_HDR",
    "WG_DISABLE_UDP_OFFLOAD", "WG_LOG_LEVEL", "WG_EXIT_ON_TUN_WRITE_ERROR", "WG_EXIT_ON_TUN_STALL",
    "WG_WATCHDOG_DEBUG", "WG_NET_HEALTH_LOOP", "WG_PEER_ENDPOINTS_FILE", "TOVEK_CARRIER_ENABLED", "TOVEK_CARRIER_INTERFACE",
    "TOVEK_CARRIER_PRIVATE_KEY_FILE", "TOVEK_CARRIER_REGISTER_URL", "TOVEK_CARRIER_REFRESH_SECONDS",
    "ENABLE_DNS_PROXY", "DNS_PROXY_LISTEN_ADDR", "DNS_PROXY_INTERCEPT_INTERFACES", "DNS_PROXY_ALLOWED_PREFIXES",
    "DNS_PROXY_DOH_URL", "DNS_PROXY_DOH_BOOTSTRAP_IPS", "DNS_PROXY_RESOLV_CONF", "DNS_PROXY_QUERY_TIMEOUT_MS",
    "DNS_PROXY_UPSTREAM_ATTEMPT_TIMEOUT_MS", "DNS_PROXY_HEALTH_INTERVAL_SECONDS", "DNS_PROXY_MAX_CONCURRENT",
    "ENABLE_HEARTBEAT_REPORTER", "HEARTBEAT_INTERVAL_SECONDS", "ENABLE_NETWORK_HEALTH_REPORTER",
    "NETWORK_HEALTH_PROBE_TARGETS", "NETWORK_HEALTH_PROBE_INTERVAL_SECONDS", "ENABLE_PUNCH",
    "PUNCH_POLL_INTERVAL_SECONDS", "PUNCH_DURATION_SECONDS", "ENABLE_MASQUE_RELIABLE", "MASQUE_RELAY_ENDPOINTS",
    "MASQUE_PREFERRED_PROTOCOL", "MASQUE_SESSION_REFRESH_SECONDS", "MASQUE_FLOW_COPY_BUFFER_BYTES",
    "MASQUE_FLOW_HTTP_CONNECTIONS", "MASQUE_TARGET_RESOLVE_NETWORK", "MASQUE_FLOW_LOGGING_ENABLED",
    "MASQUE_LOG_TARGETS", "MASQUE_CONNECT_IP_PACKET_EGRESS_ENABLED", "MASQUE_CONNECT_IP_PACKET_EGRESS_MODE",
    "MASQUE_CONNECT_IP_TUN_IFACE", "MASQUE_CONNECT_IP_TUN_ADDRESS", "MASQUE_CONNECT_IP_PACKET_CLIENT_PREFIXES",
    "MASQUE_CONNECT_IP_TUN_MTU", "MASQUE_CONNECT_IP_NAT_OUT_IFACE", "DERP_PROBE", "TOVEK_DERP_DEBUG", "DERP_DEBUG",
    "TOVEK_DERP_QUIC_ENDPOINT", "TOVEK_DERP_QUIC_ENDPOINTS", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID",
    "NO_COLOR", "TOVEK_TEST_FOO",
};

// Returns nullopt for an unset variable, so tests can tell unset apart from set but empty.
std::optional<std::string> getEnv(const char* key) {
  const char* v = ::getenv(key);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Renders a case's variables as "K=V " pairs for failure messages.
std::string describe(const Vars& vars) {
  std::string out;
  for (auto& [k, v] : vars) out += std::string(k) + "=" + v + " ";
  return out;
}

// Every test gets its own temporary directory for the env file and a log sink that collects lines
// into logs_; variables are cleared before and after each test, because setenv changes the whole
// process.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearEnv();
    // mkdtemp rewrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    envFile_ = (dir_ / "device-agent.env").string();
    common::setLogSink([this](std::string_view line) { logs_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink captures this, so it is detached before the fixture goes away.
    common::setLogSink({});
    clearEnv();
    std::filesystem::remove_all(dir_);
  }

  static void clearEnv() {
    // Only the listed keys are cleared; a variable missing from kKeys would carry over from one
    // case to the next.
    for (const char* k : kKeys) ::unsetenv(k);
  }
  static void set(const Vars& vars) {
    for (auto& [k, v] : vars) ::setenv(k, v, 1);
  }
  void writeEnvFile(std::string_view content) {
    // Binary mode writes "\r\n" and NUL bytes exactly as given.
    std::ofstream(envFile_, std::ios::binary) << content;
  }
  // Loads with a device identity present unless the case sets its own.
  common::Result<config> load(const Vars& vars = {}) {
    ::setenv("DEVICE_ID", "dev-1", 1);
    set(vars);
    // With DEVICE_ID already set, the env file is not read (see EnvFileIgnoredWhenIdentityIsSet),
    // so load() tests the environment alone; a case can still override DEVICE_ID through vars.
    return loadConfig(envFile_);
  }
  config mustLoad(const Vars& vars = {}) {
    auto c = load(vars);
    EXPECT_TRUE(c.has_value()) << describe(vars) << ": " << c.error().message();
    // A failed load is recorded by the EXPECT above and yields a default config instead of
    // throwing, so the calling case keeps running.
    return c.value_or(config{});
  }

  std::filesystem::path dir_;
  std::string envFile_;
  std::vector<std::string> logs_;
};

// --- value readers --------------------------------------------------------

TEST(ParseInt, AcceptsOnlyPlainDigitsUpToOneBillion) {
  // parseInt trims blanks and accepts leading zeros, but rejects any sign, unit, base prefix or
  // inner blank; 1000000000 is the largest accepted value, and one more is reported as too large.
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
    std::string err;
  } cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {" 42\t", 42, ""},
      {"007", 7, ""},
      {"1000000000", 1'000'000'000, ""},
      {"1000000001", std::nullopt, R"(too large: "1000000001")"},
      {"99999999999x", std::nullopt, R"(too large: "99999999999x")"},  // the running value overflows first
      {"", std::nullopt, "empty"},
      {"   ", std::nullopt, "empty"},
      {"-5", std::nullopt, R"(not a number: "-5")"},
      {"+5", std::nullopt, R"(not a number: "+5")"},
      {"5s", std::nullopt, R"(not a number: "5s")"},
      {"0x10", std::nullopt, R"(not a number: "0x10")"},
      {"1 000", std::nullopt, R"(not a number: "1 000")"},
      {"\xd9\xa3", std::nullopt, R"(not a number: "٣")"},  // a non-ASCII digit
  };
  // Error texts are compared exactly, so any change of wording fails here.
  for (const auto& c : cases) {
    auto got = parseInt(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

// Range errors quote the parsed value; the texts for blank input or non-digits are the same as
// parseInt's, as the last two cases show.
TEST(ParsePort, RangeIsOneTo65535) {
  struct Case {
    std::string_view in;
    std::optional<int> want;
    std::string err;
  } cases[] = {
      {"1", 1, ""},
      {"51821", 51821, ""},
      {"65535", 65535, ""},
      {"0", std::nullopt, "invalid port: 0"},
      {"65536", std::nullopt, "invalid port: 65536"},
      {"1000000000", std::nullopt, "invalid port: 1000000000"},
      {"http", std::nullopt, R"(not a number: "http")"},
      {"", std::nullopt, "empty"},
  };
  for (const auto& c : cases) {
    auto got = parsePort(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

// Case and surrounding blanks are ignored: "off", "none" and "silent" give 0, "debug" and
// "verbose" give 2, and anything else, including empty text and "2", gives 1.
TEST(ParseWGLogLevel, MapsWordsToLevels) {
  struct Case {
    std::string_view in;
    int want;
  } cases[] = {
      {"off", 0},   {"NONE", 0},    {" silent ", 0}, {"debug", 2}, {"Verbose", 2},
      {"error", 1}, {"warning", 1}, {"", 1},         {"2", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWGLogLevel(c.in), c.want) << c.in;
}

// --- record assembly ------------------------------------------------------

TEST_F(ConfigTest, DefaultsWithOnlyDeviceID) {
  // Baseline: nothing but DEVICE_ID is set, so every field shows its default.
  config c = mustLoad();
  EXPECT_EQ(c.DeviceID, "dev-1");
  EXPECT_EQ(c.ListenAddr, "127.0.0.1:51822");
  EXPECT_EQ(c.APIURL, kDefaultAPIURL);
  EXPECT_EQ(c.KeyDir, "/etc/tovek");
  EXPECT_EQ(c.RefreshTokenFile, "/etc/tovek/refresh-token");
  EXPECT_EQ(c.StunServers, (Strings{"stun1.tovek.net:3478", "stun2.tovek.net:3478", "stun.l.google.com:19302"}));
  // A fixed server list is used by default, and fetching from the API stays off.
  EXPECT_FALSE(c.FetchStunFromAPI);
  EXPECT_EQ(c.StunRefreshPeriod, 600s);
  EXPECT_EQ(c.EndpointBindPort, 51820);
  EXPECT_EQ(c.EndpointReportInt, 600s);
  EXPECT_FALSE(c.EnableEndpointRpt);
  EXPECT_FALSE(c.EnableUserspaceWG);
  EXPECT_EQ(c.WGInterface, "tovek0");
  EXPECT_EQ(c.WGAddressCIDR, "10.180.0.1/24");
  EXPECT_EQ(c.WGListenPort, 51820);
  EXPECT_EQ(c.WGPrivateKeyFile, "/etc/tovek/wg0.key");
  EXPECT_EQ(c.WGPeerEndpointsFile, "/run/tovek/peer-endpoints.json");
  EXPECT_EQ(c.WGNatOutInterface, "");
  EXPECT_EQ(c.WGMTU, 0);
  EXPECT_FALSE(c.WGDisableVnetHdr);
  // Defaults differ from switch to switch: UDP offload is disabled, the write-error exit and the
  // health loop are on, and the stall exit and watchdog debug are off.
  EXPECT_TRUE(c.WGDisableUDPOffload);
  EXPECT_EQ(c.WGLogLevel, "error");
  EXPECT_TRUE(c.WGExitOnTunWriteErr);
  EXPECT_FALSE(c.WGExitOnTunStall);
  EXPECT_FALSE(c.WGWatchdogDebug);
  EXPECT_TRUE(c.WGNetHealthLoop);
  // The carrier is on by default, with no register URL.
  EXPECT_TRUE(c.EnableCarrier);
  EXPECT_EQ(c.CarrierInterface, "tvkcar0");
  EXPECT_EQ(c.CarrierPrivateKeyFile, "/etc/tovek/carrier.key");
  EXPECT_EQ(c.CarrierRegisterURL, "");
  EXPECT_EQ(c.CarrierRefreshPeriod, 45s);
  // The DNS proxy, reporters and punch are all off here, because they derive from
  // ENABLE_USERSPACE_WG and ENABLE_ENDPOINT_REPORTER, which are both unset (see DerivedEnables).
  EXPECT_FALSE(c.EnableDNSProxy);
  EXPECT_EQ(c.DNSProxyListenAddress, "");
  EXPECT_TRUE(c.DNSProxyInterfaces.empty());
  EXPECT_TRUE(c.DNSProxyAllowedPrefixes.empty());
  EXPECT_EQ(c.DNSProxyDoHURL, "https://cloudflare-dns.com/dns-query");
  EXPECT_EQ(c.DNSProxyDoHBootstrapIPs, (Strings{"104.16.248.249", "104.16.249.249"}));
  EXPECT_EQ(c.DNSProxyResolvConfPath, "/etc/resolv.conf");
  EXPECT_EQ(c.DNSProxyQueryTimeout, 6000ms);
  EXPECT_EQ(c.DNSProxyAttemptTimeout, 2000ms);
  EXPECT_EQ(c.DNSProxyHealthInterval, 15s);
  EXPECT_EQ(c.DNSProxyMaxConcurrent, 256);
  EXPECT_FALSE(c.EnableHeartbeatRpt);
  EXPECT_EQ(c.HeartbeatInterval, 30s);
  EXPECT_FALSE(c.EnableNetworkHealthRpt);
  EXPECT_EQ(c.NetworkHealthTargets, (Strings{"1.1.1.1", "8.8.8.8", "9.9.9.9"}));
  EXPECT_EQ(c.NetworkHealthInterval, 5s);
  EXPECT_FALSE(c.EnablePunch);
  EXPECT_EQ(c.PunchPollPeriod, 2s);
  EXPECT_EQ(c.PunchDuration, 12s);
  EXPECT_FALSE(c.EnableMasqueReliable);
  EXPECT_TRUE(c.MasqueRelayEndpoints.empty());
  EXPECT_EQ(c.MasquePreferredProto, "h2");
  EXPECT_EQ(c.MasqueSessionInterval, 30s);
  EXPECT_EQ(c.MasqueFlowBufferBytes, 262144);
  EXPECT_EQ(c.MasqueFlowHTTPConns, 4);
  EXPECT_EQ(c.MasqueResolveNetwork, "ip4");
  EXPECT_FALSE(c.MasqueFlowLogging);
  EXPECT_FALSE(c.MasqueLogTargets);
  EXPECT_FALSE(c.EnableMasqueConnectIPPackets);
  EXPECT_EQ(c.MasqueConnectIPPacketEgressMode, "");
  EXPECT_EQ(c.MasqueConnectIPPacketTunInterface, "");
  EXPECT_EQ(c.MasqueConnectIPPacketTunAddressCIDR, "");
  EXPECT_EQ(c.MasqueConnectIPPacketClientPrefixes, "");
  EXPECT_EQ(c.MasqueConnectIPPacketTunMTU, 0);
  EXPECT_EQ(c.MasqueConnectIPPacketNatOutInterface, "");
  // Loading the defaults logs no warning.
  EXPECT_TRUE(logs_.empty());
}

// Every key set to a distinct, valid, non-default value lands in its own field.
TEST_F(ConfigTest, EveryKeyReachesItsField) {
  // Every value differs from its default, so a swapped or unread key shows up as a mismatch;
  // several values also exercise trimming, case folding and path normalization on the way in.
  config c = mustLoad({
      {"LISTEN_ADDR", " 0.0.0.0:9000 "},
      {"API_URL", "https://api.example"},
      {"DEVICE_KEY_DIR", "/var/lib/k"},
      {"DEVICE_REFRESH_TOKEN_FILE", "/var/lib/rt"},
      {"STUN_SERVERS", "s1:1,s2:2"},
      {"STUN_SERVERS_REFRESH_SECONDS", "61"},
      {"WG_ENDPOINT_PORT", "40001"},
      {"ENDPOINT_REPORT_INTERVAL_SECONDS", "62"},
      {"ENABLE_ENDPOINT_REPORTER", "1"},
      {"ENABLE_USERSPACE_WG", "1"},
      {"WG_INTERFACE", "wg9"},
      {"WG_ADDRESS", "10.1.2.3/24"},
      {"WG_LISTEN_PORT", "40002"},
      {"WG_PRIVATE_KEY_FILE", "/k/wg.key"},
      {"WG_NAT_OUT_IFACE", "eth7"},
      {"WG_MTU", "1380"},
      {"WG_DISABLE_VNET_HDR", "1"},
      {"WG_DISABLE_UDP_OFFLOAD", "0"},
      {"WG_LOG_LEVEL", "Debug"},
      {"WG_EXIT_ON_TUN_WRITE_ERROR", "0"},
      {"WG_EXIT_ON_TUN_STALL", "1"},
      {"WG_WATCHDOG_DEBUG", "1"},
      {"WG_NET_HEALTH_LOOP", "0"},
      {"TOVEK_CARRIER_ENABLED", "0"},
      {"TOVEK_CARRIER_INTERFACE", "car9"},
      {"TOVEK_CARRIER_PRIVATE_KEY_FILE", "/k/car.key"},
      {"TOVEK_CARRIER_REGISTER_URL", "https://reg.example/x"},
      {"TOVEK_CARRIER_REFRESH_SECONDS", "63"},
      {"ENABLE_DNS_PROXY", "1"},
      {"DNS_PROXY_LISTEN_ADDR", "10.1.2.3:5353"},
      {"DNS_PROXY_INTERCEPT_INTERFACES", "i1,i2"},
      {"DNS_PROXY_ALLOWED_PREFIXES", "10.0.0.0/8"},
      {"DNS_PROXY_DOH_URL", "https://doh.example/dns-query"},
      {"DNS_PROXY_DOH_BOOTSTRAP_IPS", "192.0.2.1"},
      {"DNS_PROXY_RESOLV_CONF", "/run/resolv.conf"},
      {"DNS_PROXY_QUERY_TIMEOUT_MS", "64"},
      {"DNS_PROXY_UPSTREAM_ATTEMPT_TIMEOUT_MS", "65"},
      {"DNS_PROXY_HEALTH_INTERVAL_SECONDS", "66"},
      {"DNS_PROXY_MAX_CONCURRENT", "67"},
      {"ENABLE_HEARTBEAT_REPORTER", "1"},
      {"HEARTBEAT_INTERVAL_SECONDS", "68"},
      {"ENABLE_NETWORK_HEALTH_REPORTER", "0"},
      {"NETWORK_HEALTH_PROBE_TARGETS", "t1,t2"},
      {"NETWORK_HEALTH_PROBE_INTERVAL_SECONDS", "69"},
      {"ENABLE_PUNCH", "0"},
      {"PUNCH_POLL_INTERVAL_SECONDS", "70"},
      {"PUNCH_DURATION_SECONDS", "71"},
      {"ENABLE_MASQUE_RELIABLE", "1"},
      {"MASQUE_RELAY_ENDPOINTS", "r1:443, r2:443"},
      {"MASQUE_PREFERRED_PROTOCOL", "h3"},
      {"MASQUE_SESSION_REFRESH_SECONDS", "72"},
      {"MASQUE_FLOW_COPY_BUFFER_BYTES", "73"},
      {"MASQUE_FLOW_HTTP_CONNECTIONS", "74"},
      {"MASQUE_TARGET_RESOLVE_NETWORK", "ip6"},
      {"MASQUE_FLOW_LOGGING_ENABLED", "1"},
      {"MASQUE_LOG_TARGETS", "1"},
      {"MASQUE_CONNECT_IP_PACKET_EGRESS_ENABLED", "0"},
      {"MASQUE_CONNECT_IP_PACKET_EGRESS_MODE", "nat"},
      {"MASQUE_CONNECT_IP_TUN_IFACE", "cip9"},
      {"MASQUE_CONNECT_IP_TUN_ADDRESS", "100.96.0.1/24"},
      {"MASQUE_CONNECT_IP_PACKET_CLIENT_PREFIXES", "100.96.0.0/24"},
      {"MASQUE_CONNECT_IP_TUN_MTU", "1300"},
      {"MASQUE_CONNECT_IP_NAT_OUT_IFACE", "eth8"},
      {"WG_PEER_ENDPOINTS_FILE", "/tmp//x/../peers.json"},
  });
  EXPECT_EQ(c.ListenAddr, "0.0.0.0:9000");
  EXPECT_EQ(c.APIURL, "https://api.example");
  EXPECT_EQ(c.KeyDir, "/var/lib/k");
  EXPECT_EQ(c.RefreshTokenFile, "/var/lib/rt");
  EXPECT_EQ(c.StunServers, (Strings{"s1:1", "s2:2"}));
  // An explicit server list leaves FetchStunFromAPI off.
  EXPECT_FALSE(c.FetchStunFromAPI);
  EXPECT_EQ(c.StunRefreshPeriod, 61s);
  EXPECT_EQ(c.EndpointBindPort, 40001);
  EXPECT_EQ(c.EndpointReportInt, 62s);
  EXPECT_TRUE(c.EnableEndpointRpt);
  EXPECT_TRUE(c.EnableUserspaceWG);
  EXPECT_EQ(c.WGInterface, "wg9");
  EXPECT_EQ(c.WGAddressCIDR, "10.1.2.3/24");
  EXPECT_EQ(c.WGListenPort, 40002);
  EXPECT_EQ(c.WGPrivateKeyFile, "/k/wg.key");
  // The peer endpoints path is normalized lexically: "/tmp//x/../peers.json" becomes
  // "/tmp/peers.json".
  EXPECT_EQ(c.WGPeerEndpointsFile, "/tmp/peers.json");
  EXPECT_EQ(c.WGNatOutInterface, "eth7");
  EXPECT_EQ(c.WGMTU, 1380);
  EXPECT_TRUE(c.WGDisableVnetHdr);
  EXPECT_FALSE(c.WGDisableUDPOffload);
  // Log level words are stored lowercased.
  EXPECT_EQ(c.WGLogLevel, "debug");
  EXPECT_FALSE(c.WGExitOnTunWriteErr);
  EXPECT_TRUE(c.WGExitOnTunStall);
  EXPECT_TRUE(c.WGWatchdogDebug);
  EXPECT_FALSE(c.WGNetHealthLoop);
  EXPECT_FALSE(c.EnableCarrier);
  EXPECT_EQ(c.CarrierInterface, "car9");
  EXPECT_EQ(c.CarrierPrivateKeyFile, "/k/car.key");
  EXPECT_EQ(c.CarrierRegisterURL, "https://reg.example/x");
  EXPECT_EQ(c.CarrierRefreshPeriod, 63s);
  EXPECT_TRUE(c.EnableDNSProxy);
  EXPECT_EQ(c.DNSProxyListenAddress, "10.1.2.3:5353");
  EXPECT_EQ(c.DNSProxyInterfaces, (Strings{"i1", "i2"}));
  EXPECT_EQ(c.DNSProxyAllowedPrefixes, (Strings{"10.0.0.0/8"}));
  EXPECT_EQ(c.DNSProxyDoHURL, "https://doh.example/dns-query");
  EXPECT_EQ(c.DNSProxyDoHBootstrapIPs, (Strings{"192.0.2.1"}));
  EXPECT_EQ(c.DNSProxyResolvConfPath, "/run/resolv.conf");
  EXPECT_EQ(c.DNSProxyQueryTimeout, 64ms);
  EXPECT_EQ(c.DNSProxyAttemptTimeout, 65ms);
  EXPECT_EQ(c.DNSProxyHealthInterval, 66s);
  EXPECT_EQ(c.DNSProxyMaxConcurrent, 67);
  EXPECT_TRUE(c.EnableHeartbeatRpt);
  EXPECT_EQ(c.HeartbeatInterval, 68s);
  EXPECT_FALSE(c.EnableNetworkHealthRpt);
  EXPECT_EQ(c.NetworkHealthTargets, (Strings{"t1", "t2"}));
  EXPECT_EQ(c.NetworkHealthInterval, 69s);
  EXPECT_FALSE(c.EnablePunch);
  EXPECT_EQ(c.PunchPollPeriod, 70s);
  EXPECT_EQ(c.PunchDuration, 71s);
  EXPECT_TRUE(c.EnableMasqueReliable);
  // The relay list is split on commas, and each item is trimmed.
  EXPECT_EQ(c.MasqueRelayEndpoints, (Strings{"r1:443", "r2:443"}));
  EXPECT_EQ(c.MasquePreferredProto, "h3");
  EXPECT_EQ(c.MasqueSessionInterval, 72s);
  EXPECT_EQ(c.MasqueFlowBufferBytes, 73);
  EXPECT_EQ(c.MasqueFlowHTTPConns, 74);
  EXPECT_EQ(c.MasqueResolveNetwork, "ip6");
  EXPECT_TRUE(c.MasqueFlowLogging);
  EXPECT_TRUE(c.MasqueLogTargets);
  // Packet egress follows an explicit "0" even with ENABLE_MASQUE_RELIABLE on.
  EXPECT_FALSE(c.EnableMasqueConnectIPPackets);
  EXPECT_EQ(c.MasqueConnectIPPacketEgressMode, "nat");
  EXPECT_EQ(c.MasqueConnectIPPacketTunInterface, "cip9");
  EXPECT_EQ(c.MasqueConnectIPPacketTunAddressCIDR, "100.96.0.1/24");
  EXPECT_EQ(c.MasqueConnectIPPacketClientPrefixes, "100.96.0.0/24");
  EXPECT_EQ(c.MasqueConnectIPPacketTunMTU, 1300);
  EXPECT_EQ(c.MasqueConnectIPPacketNatOutInterface, "eth8");
}

// The relay switches and the service manager's variables are read here too:
// no other part of the agent reads the environment.
TEST_F(ConfigTest, RelaySwitchesAndTheServiceManager) {
  config c = mustLoad();
  EXPECT_FALSE(c.RelayDebug);
  EXPECT_FALSE(c.RelayProbe);
  EXPECT_TRUE(c.RelayExtraQUICEndpoints.empty());
  EXPECT_EQ(c.NotifySocket, "");
  // Without WATCHDOG_USEC there is no watchdog ping interval.
  EXPECT_EQ(c.WatchdogPingInterval, std::nullopt);

  // WATCHDOG_PID must equal this process's id for the watchdog to count; other is a neighbouring
  // id, used to show the opposite case.
  const std::string self = std::to_string(::getpid()), other = std::to_string(::getpid() + 1);
  c = mustLoad({{"DERP_DEBUG", "1"},
                {"DERP_PROBE", "1"},
                {"TOVEK_DERP_QUIC_ENDPOINT", " https://u1.example/relay "},
                {"TOVEK_DERP_QUIC_ENDPOINTS", "https://u2.example/relay, ,https://u3.example/relay"},
                {"NOTIFY_SOCKET", "/run/systemd/notify"},
                {"WATCHDOG_USEC", "4000000"},
                {"WATCHDOG_PID", self.c_str()}});
  EXPECT_TRUE(c.RelayDebug);
  EXPECT_TRUE(c.RelayProbe);
  // The single-endpoint variable comes first, then the list in its order, with blanks trimmed and
  // empty items dropped.
  EXPECT_EQ(c.RelayExtraQUICEndpoints,
            (Strings{"https://u1.example/relay", "https://u2.example/relay", "https://u3.example/relay"}));
  EXPECT_EQ(c.NotifySocket, "/run/systemd/notify");
  // A WATCHDOG_USEC of 4000000 gives a ping interval of 2000000 µs, half of it.
  EXPECT_EQ(c.WatchdogPingInterval, std::chrono::microseconds(2000000));

  // Only "1" switches; another process's watchdog is not ours.
  c = mustLoad({{"TOVEK_DERP_DEBUG", "yes"}, {"DERP_DEBUG", "0"}, {"DERP_PROBE", "true"}, {"WATCHDOG_PID", other.c_str()}});
  EXPECT_FALSE(c.RelayDebug);
  EXPECT_FALSE(c.RelayProbe);
  EXPECT_EQ(c.WatchdogPingInterval, std::nullopt);
}

// Each case names its field by a pointer to member, so one table can check fields of different
// word classes; the lettered groups below mark those classes.
TEST_F(ConfigTest, BooleanWordClasses) {
  struct Case {
    Vars vars;
    bool config::*field;
    bool want;
  } cases[] = {
      // O: only "1" when set.
      {{{"ENABLE_USERSPACE_WG", "1"}}, &config::EnableUserspaceWG, true},
      {{{"ENABLE_USERSPACE_WG", " 1 "}}, &config::EnableUserspaceWG, true},
      {{{"ENABLE_USERSPACE_WG", "true"}}, &config::EnableUserspaceWG, false},
      {{{"ENABLE_USERSPACE_WG", "1"}}, &config::EnablePunch, true},
      {{{"ENABLE_USERSPACE_WG", "1"}, {"ENABLE_PUNCH", "   "}}, &config::EnablePunch, true},
      {{{"ENABLE_USERSPACE_WG", "1"}, {"ENABLE_PUNCH", "yes"}}, &config::EnablePunch, false},
      // S: true words in any case; unset and anything else false.
      {{{"WG_DISABLE_VNET_HDR", "TRUE"}}, &config::WGDisableVnetHdr, true},
      {{{"WG_DISABLE_VNET_HDR", "Yes"}}, &config::WGDisableVnetHdr, true},
      {{{"WG_DISABLE_VNET_HDR", "1"}}, &config::WGDisableVnetHdr, true},
      {{{"WG_DISABLE_VNET_HDR", "on"}}, &config::WGDisableVnetHdr, false},
      {{{"ENABLE_MASQUE_RELIABLE", "y"}}, &config::EnableMasqueReliable, false},
      // T: unset keeps the default, unknown words are false.
      {{}, &config::WGNetHealthLoop, true},
      {{{"WG_NET_HEALTH_LOOP", "maybe"}}, &config::WGNetHealthLoop, false},
      {{{"WG_NET_HEALTH_LOOP", "YES"}}, &config::WGNetHealthLoop, true},
      {{{"WG_DISABLE_UDP_OFFLOAD", "No"}}, &config::WGDisableUDPOffload, false},
      {{{"WG_EXIT_ON_TUN_WRITE_ERROR", "0"}}, &config::WGExitOnTunWriteErr, false},
      {{{"WG_EXIT_ON_TUN_WRITE_ERROR", "on"}}, &config::WGExitOnTunWriteErr, false},
      // G: unknown words keep the default.
      {{{"TOVEK_CARRIER_ENABLED", "maybe"}}, &config::EnableCarrier, true},
      {{{"TOVEK_CARRIER_ENABLED", "OFF"}}, &config::EnableCarrier, false},
      {{{"TOVEK_CARRIER_ENABLED", "n"}}, &config::EnableCarrier, false},
      {{{"MASQUE_LOG_TARGETS", "On"}}, &config::MasqueLogTargets, true},
      {{{"MASQUE_LOG_TARGETS", " Y "}}, &config::MasqueLogTargets, true},
      {{{"MASQUE_LOG_TARGETS", "maybe"}}, &config::MasqueLogTargets, false},
      {{{"MASQUE_FLOW_LOGGING_ENABLED", "true"}}, &config::MasqueFlowLogging, true},
  };
  // clearEnv runs for each case because mustLoad leaves the previous case's variables set. A blank
  // ENABLE_PUNCH counts as unset, so punch follows its default derived from ENABLE_USERSPACE_WG,
  // while "yes" is not "1" and turns it off.
  for (const auto& c : cases) {
    clearEnv();
    EXPECT_EQ(mustLoad(c.vars).*c.field, c.want) << describe(c.vars);
  }
}

// With envBool, an unset or empty value keeps def; yes/on/y and no/false/0 decide the value in any
// case; any other word, including "2" and "enabled", keeps def.
TEST_F(ConfigTest, EnvBoolWords) {
  struct Case {
    const char* value;  // nullptr: unset
    bool def;
    bool want;
  } cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {"", true, true},      {"yes", false, true},
      {"ON", false, true},   {"y", false, true},      {"no", true, false},   {"False", true, false},
      {"0", true, false},    {"2", true, true},       {"2", false, false},   {"enabled", false, false},
  };
  for (const auto& c : cases) {
    ::unsetenv("TOVEK_TEST_FOO");
    // Only a non-null value is set; the unset just above makes a nullptr case truly unset rather
    // than left over from the previous case.
    if (c.value) ::setenv("TOVEK_TEST_FOO", c.value, 1);
    EXPECT_EQ(envBool("TOVEK_TEST_FOO", c.def), c.want) << (c.value ? c.value : "<unset>") << " def " << c.def;
  }
}

// ENABLE_USERSPACE_WG=1 alone turns on heartbeat, network health, punch and the DNS proxy, while
// ENABLE_ENDPOINT_REPORTER turns on only the two reporters. A heartbeat value other than "1"
// switches heartbeat off, and network health with it, and an unknown word for network health also
// leaves it off. An unknown word for the DNS proxy or for packet egress keeps the derived value,
// while "off" or "no" clears it. Packet egress follows ENABLE_MASQUE_RELIABLE.
TEST_F(ConfigTest, DerivedEnables) {
  struct Case {
    Vars vars;
    bool heartbeat, netHealth, punch, dnsProxy, connectIP;
  } cases[] = {
      {{}, false, false, false, false, false},
      {{{"ENABLE_ENDPOINT_REPORTER", "1"}}, true, true, false, false, false},
      {{{"ENABLE_USERSPACE_WG", "1"}}, true, true, true, true, false},
      {{{"ENABLE_USERSPACE_WG", "1"}, {"ENABLE_HEARTBEAT_REPORTER", "true"}}, false, false, true, true, false},
      {{{"ENABLE_HEARTBEAT_REPORTER", "1"}, {"ENABLE_NETWORK_HEALTH_REPORTER", "maybe"}}, true, false, false, false,
       false},
      {{{"ENABLE_USERSPACE_WG", "1"}, {"ENABLE_DNS_PROXY", "maybe"}}, true, true, true, true, false},
      {{{"ENABLE_USERSPACE_WG", "1"}, {"ENABLE_DNS_PROXY", "off"}}, true, true, true, false, false},
      {{{"ENABLE_MASQUE_RELIABLE", "yes"}}, false, false, false, false, true},
      {{{"ENABLE_MASQUE_RELIABLE", "yes"}, {"MASQUE_CONNECT_IP_PACKET_EGRESS_ENABLED", "maybe"}}, false, false,
       false, false, true},
      {{{"ENABLE_MASQUE_RELIABLE", "yes"}, {"MASQUE_CONNECT_IP_PACKET_EGRESS_ENABLED", "no"}}, false, false, false,
       false, false},
  };
  for (const auto& c : cases) {
    clearEnv();
    config got = mustLoad(c.vars);
    // SCOPED_TRACE adds the case's variables to every failure below it.
    SCOPED_TRACE(describe(c.vars));
    EXPECT_EQ(got.EnableHeartbeatRpt, c.heartbeat);
    EXPECT_EQ(got.EnableNetworkHealthRpt, c.netHealth);
    EXPECT_EQ(got.EnablePunch, c.punch);
    EXPECT_EQ(got.EnableDNSProxy, c.dnsProxy);
    EXPECT_EQ(got.EnableMasqueConnectIPPackets, c.connectIP);
  }
}

// Rejected numbers (zero, negative, with a unit suffix, above 1000000000, or not an integer) fall
// back to the field's default and are never clamped. The carrier refresh has a 15 s minimum, so 14
// gives the 45 s default while 15 is kept.
TEST_F(ConfigTest, BadNumbersFallBackToDefaultWithoutClamping) {
  struct Case {
    const char* key;
    const char* value;
    nanoseconds config::*field;
    nanoseconds want;
  } cases[] = {
      {"PUNCH_POLL_INTERVAL_SECONDS", "0", &config::PunchPollPeriod, 2s},
      {"PUNCH_POLL_INTERVAL_SECONDS", "-5", &config::PunchPollPeriod, 2s},
      {"PUNCH_POLL_INTERVAL_SECONDS", "5s", &config::PunchPollPeriod, 2s},
      {"PUNCH_POLL_INTERVAL_SECONDS", "1000000001", &config::PunchPollPeriod, 2s},
      {"PUNCH_POLL_INTERVAL_SECONDS", "1000000000", &config::PunchPollPeriod, seconds(1'000'000'000)},
      {"PUNCH_POLL_INTERVAL_SECONDS", " 1 ", &config::PunchPollPeriod, 1s},
      {"TOVEK_CARRIER_REFRESH_SECONDS", "10", &config::CarrierRefreshPeriod, 45s},
      {"TOVEK_CARRIER_REFRESH_SECONDS", "14", &config::CarrierRefreshPeriod, 45s},
      {"TOVEK_CARRIER_REFRESH_SECONDS", "15", &config::CarrierRefreshPeriod, 15s},
      {"DNS_PROXY_QUERY_TIMEOUT_MS", "1", &config::DNSProxyQueryTimeout, 1ms},
      {"DNS_PROXY_QUERY_TIMEOUT_MS", "0", &config::DNSProxyQueryTimeout, 6000ms},
      {"DNS_PROXY_UPSTREAM_ATTEMPT_TIMEOUT_MS", "1.5", &config::DNSProxyAttemptTimeout, 2000ms},
  };
  for (const auto& c : cases) {
    clearEnv();
    EXPECT_EQ(mustLoad({{c.key, c.value}}).*c.field, c.want) << c.key << "=" << c.value;
  }
}

// Ports outside 1..65535 and non-numbers fall back to the default. WG_MTU accepts 0 (its default)
// and 1 but treats a negative value as invalid, and zero HTTP connections falls back to 4.
TEST_F(ConfigTest, BadIntegersAndPortsFallBackToDefault) {
  struct Case {
    const char* key;
    const char* value;
    int config::*field;
    int want;
  } cases[] = {
      {"WG_LISTEN_PORT", "0", &config::WGListenPort, 51820},
      {"WG_LISTEN_PORT", "65536", &config::WGListenPort, 51820},
      {"WG_LISTEN_PORT", "udp", &config::WGListenPort, 51820},
      {"WG_LISTEN_PORT", "65535", &config::WGListenPort, 65535},
      {"WG_ENDPOINT_PORT", "1", &config::EndpointBindPort, 1},
      {"WG_ENDPOINT_PORT", "-1", &config::EndpointBindPort, 51820},
      {"WG_MTU", "0", &config::WGMTU, 0},
      {"WG_MTU", "-1280", &config::WGMTU, 0},
      {"WG_MTU", "1", &config::WGMTU, 1},
      {"MASQUE_FLOW_HTTP_CONNECTIONS", "0", &config::MasqueFlowHTTPConns, 4},
      {"DNS_PROXY_MAX_CONCURRENT", "1000000001", &config::DNSProxyMaxConcurrent, 256},
      {"DNS_PROXY_MAX_CONCURRENT", "1000000000", &config::DNSProxyMaxConcurrent, 1'000'000'000},
  };
  for (const auto& c : cases) {
    clearEnv();
    EXPECT_EQ(mustLoad({{c.key, c.value}}).*c.field, c.want) << c.key << "=" << c.value;
  }
}

// URLs lose trailing slashes and surrounding blanks. API_URL wins over BACKEND_URL, which is used
// when API_URL is blank. DEVICE_KEY_DIR wins over KEY_DIR, and the carrier key path is built from
// it with "./", ".." and doubled slashes resolved.
TEST_F(ConfigTest, TextValues) {
  struct Case {
    Vars vars;
    std::string config::*field;
    std::string want;
  } cases[] = {
      {{{"API_URL", "https://api.example///"}}, &config::APIURL, "https://api.example"},
      {{{"API_URL", " https://api.example/v1/ "}}, &config::APIURL, "https://api.example/v1"},
      {{{"BACKEND_URL", "https://backend.example/"}}, &config::APIURL, "https://backend.example"},
      {{{"API_URL", "  "}, {"BACKEND_URL", "https://backend.example"}}, &config::APIURL, "https://backend.example"},
      {{{"API_URL", "https://a.example"}, {"BACKEND_URL", "https://b.example"}}, &config::APIURL,
       "https://a.example"},
      {{{"KEY_DIR", "/opt/k"}}, &config::KeyDir, "/opt/k"},
      {{{"KEY_DIR", "/opt/k"}, {"DEVICE_KEY_DIR", "/opt/d"}}, &config::KeyDir, "/opt/d"},
      // The carrier key follows the key directory; the refresh token does not.
      {{{"KEY_DIR", "/opt/k"}}, &config::CarrierPrivateKeyFile, "/opt/k/carrier.key"},
      {{{"DEVICE_KEY_DIR", "/opt//k/"}}, &config::CarrierPrivateKeyFile, "/opt/k/carrier.key"},
      {{{"DEVICE_KEY_DIR", "keys/./a/.."}}, &config::CarrierPrivateKeyFile, "keys/carrier.key"},
      {{{"DEVICE_KEY_DIR", "/opt/k"}}, &config::RefreshTokenFile, "/etc/tovek/refresh-token"},
      {{{"WG_LOG_LEVEL", " VERBOSE "}}, &config::WGLogLevel, "verbose"},
      {{{"MASQUE_PREFERRED_PROTOCOL", "H3"}}, &config::MasquePreferredProto, "h3"},
      {{{"MASQUE_PREFERRED_PROTOCOL", "quic"}}, &config::MasquePreferredProto, "h2"},
      {{{"MASQUE_TARGET_RESOLVE_NETWORK", "IP"}}, &config::MasqueResolveNetwork, "ip"},
      {{{"MASQUE_TARGET_RESOLVE_NETWORK", "Ip6"}}, &config::MasqueResolveNetwork, "ip6"},
      {{{"MASQUE_TARGET_RESOLVE_NETWORK", "tcp6"}}, &config::MasqueResolveNetwork, "ip4"},
      {{{"DNS_PROXY_DOH_URL", "NONE"}}, &config::DNSProxyDoHURL, ""},
      {{{"DNS_PROXY_DOH_URL", " Off "}}, &config::DNSProxyDoHURL, ""},
      {{{"DNS_PROXY_DOH_URL", "https://doh.example/dns-query"}}, &config::DNSProxyDoHURL,
       "https://doh.example/dns-query"},
  };
  // Protocol and resolve-network words are lowercased and limited to known values, so "quic" gives
  // "h2" and "tcp6" gives "ip4"; "none" or "off", in any case and with blanks, clears the DoH URL.
  for (const auto& c : cases) {
    clearEnv();
    EXPECT_EQ(mustLoad(c.vars).*c.field, c.want) << describe(c.vars);
  }
}

// Turning DoH off clears only the URL; the bootstrap list keeps its defaults.
TEST_F(ConfigTest, DoHOffKeepsBootstrapDefault) {
  config c = mustLoad({{"DNS_PROXY_DOH_URL", "none"}});
  EXPECT_EQ(c.DNSProxyDoHURL, "");
  EXPECT_EQ(c.DNSProxyDoHBootstrapIPs, (Strings{"104.16.248.249", "104.16.249.249"}));
}

TEST_F(ConfigTest, StunServers) {
  // The expected defaults are built from kDefaultStunServers, so this test follows that constant.
  const Strings defaults(std::begin(kDefaultStunServers), std::end(kDefaultStunServers));
  struct Case {
    const char* value;  // nullptr: unset
    Strings want;
    bool fetch;
  } cases[] = {
      {nullptr, defaults, false},
      {"  AUTO ", defaults, true},
      {"Relay", defaults, true},
      {"dynamic", defaults, true},
      {" a:1 , ,b:2,a:1 ", {"a:1", "b:2", "a:1"}, false},
      {"auto,c:3", {"auto", "c:3"}, false},
  };
  // A lone "auto", "relay" or "dynamic", in any case and with blanks, keeps the default list and
  // turns fetching on. Inside a list, "auto" is an ordinary entry; duplicates and order are kept,
  // while empty items are dropped.
  for (const auto& c : cases) {
    clearEnv();
    Vars vars;
    if (c.value) vars.push_back({"STUN_SERVERS", c.value});
    config got = mustLoad(vars);
    EXPECT_EQ(got.StunServers, c.want) << (c.value ? c.value : "<unset>");
    EXPECT_EQ(got.FetchStunFromAPI, c.fetch) << (c.value ? c.value : "<unset>");
  }
}

// Names of up to 15 characters are accepted and 16 are not; '/', a blank or a non-ASCII letter
// also reject the name. A rejected name is left empty for auto-detection and produces one warning
// quoting the raw value, while ':' is allowed.
TEST_F(ConfigTest, NatOutInterfaceIsValidatedWithWarning) {
  struct Case {
    const char* value;
    std::string want;
    const char* warned;  // quoted text in the warning, nullptr for none
  } cases[] = {
      {"eth0", "eth0", nullptr},
      {" eth0:1 ", "eth0:1", nullptr},
      {"abcdefghijklmno", "abcdefghijklmno", nullptr},
      {"abcdefghijklmnop", "", R"("abcdefghijklmnop")"},
      {"eth/0", "", R"("eth/0")"},
      {"eth 0", "", R"("eth 0")"},
      {"ethé", "", R"("ethé")"},
  };
  for (const auto& c : cases) {
    clearEnv();
    // logs_ is reset for each case, so the size check counts only this load's lines.
    logs_.clear();
    config got = mustLoad({{"WG_NAT_OUT_IFACE", c.value}});
    EXPECT_EQ(got.WGNatOutInterface, c.want) << c.value;
    // Packet egress inherits the validated value.
    EXPECT_EQ(got.MasqueConnectIPPacketNatOutInterface, c.want) << c.value;
    if (c.warned == nullptr) {
      EXPECT_TRUE(logs_.empty()) << c.value;
      continue;
    }
    ASSERT_EQ(logs_.size(), 1u) << c.value;
    // Only the end of the line is compared, which leaves its start to the log sink's format.
    std::string suffix = std::string("[device-agent] WARNING: ignoring invalid WG_NAT_OUT_IFACE=") + c.warned +
                         " (will auto-detect)\n";
    EXPECT_TRUE(logs_[0].ends_with(suffix)) << logs_[0];
  }
}

// An explicit packet-egress NAT interface is taken as written, without the check or warning that
// WG_NAT_OUT_IFACE gets.
TEST_F(ConfigTest, PacketEgressNatInterfaceIsNotValidated) {
  config c = mustLoad({{"WG_NAT_OUT_IFACE", "eth0"}, {"MASQUE_CONNECT_IP_NAT_OUT_IFACE", "not/valid"}});
  EXPECT_EQ(c.WGNatOutInterface, "eth0");
  EXPECT_EQ(c.MasqueConnectIPPacketNatOutInterface, "not/valid");
  EXPECT_TRUE(logs_.empty());
}

// --- package settings -----------------------------------------------------------

// Every package struct start-up builds, from one configuration.
struct Built {
  wg::RunnerConfig runner;
  RelaySettings relay;
  carrier::ManagerConfig carrier;
  CarrierLoopDeps carrierLoop;
  masque::Config egress;
  DNSProxyOptions dns;
  PunchDeps punch;
  EndpointDeps endpoint;
  HeartbeatDeps heartbeat;
  TunWatchdogSettings watchdog;
};

// Each builder gets the same config, and the braces follow Built's member order.
Built buildAll(const config& c) {
  return Built{runnerConfig(c), relaySettings(c),  carrierConfig(c), carrierLoopDeps(c),   egressConfig(c),
               dnsProxyOptions(c), punchDeps(c), endpointDeps(c), heartbeatDeps(c), tunWatchdogSettings(c)};
}

// Prefixes are compared as text, so failures print readably.
Strings prefixTexts(const std::vector<common::Prefix>& ps) {
  Strings out;
  for (const auto& p : ps) out.push_back(p.toString());
  return out;
}

// Environment settings -> the package fields they land in. Each case checks
// where its variables end up, and that they end up nowhere else they should not.
TEST_F(ConfigTest, SettingsLandInThePackageStructs) {
  struct Case {
    const char* name;
    Vars env;
    std::function<void(const Built&)> check;
  } cases[] = {
      {"defaults", {},
       [](const Built& b) {
         EXPECT_EQ(b.runner.ifaceName, "tovek0");
         EXPECT_EQ(b.runner.addressCIDR, "10.180.0.1/24");
         EXPECT_EQ(b.runner.listenPort, 51820);
         EXPECT_EQ(b.runner.privateKeyFile, "/etc/tovek/wg0.key");
         EXPECT_EQ(b.runner.natOutIface, "");  // start-up detects it
         EXPECT_EQ(b.runner.mtu, 0);
         EXPECT_FALSE(b.runner.disableVnetHdr);
         EXPECT_TRUE(b.runner.disableUDPOffload);
         EXPECT_EQ(b.runner.logLevel, 1);  // "error"
         EXPECT_FALSE(b.runner.derp);
         EXPECT_FALSE(b.relay.probe);
         EXPECT_FALSE(b.relay.debug);
         EXPECT_TRUE(b.relay.extraQUICEndpoints.empty());
         EXPECT_EQ(b.carrier.InterfaceName, "tvkcar0");
         EXPECT_EQ(b.carrier.PrivateKeyFile, "/etc/tovek/carrier.key");
         EXPECT_EQ(b.carrier.RegisterURL, "");
         EXPECT_EQ(b.carrier.InnerListenPort, 51820);
         EXPECT_EQ(b.carrierLoop.period, 45s);
         EXPECT_EQ(b.egress.DeviceID, "dev-1");
         EXPECT_EQ(b.egress.PreferredProtocol, "h2");
         EXPECT_EQ(b.egress.SessionRefreshInterval, 30s);
         EXPECT_EQ(b.egress.FlowCopyBufferBytes, 262144);
         EXPECT_EQ(b.egress.FlowHTTPConnections, 4);
         EXPECT_EQ(b.egress.ResolveNetwork, "ip4");
         EXPECT_FALSE(b.egress.ConnectIPPacketEgressEnabled);
         EXPECT_TRUE(b.egress.DenyLocalAddresses);
         // The default deny list is the WG network followed by a second prefix; a set
         // MASQUE_CONNECT_IP_TUN_ADDRESS replaces that second prefix with its own network, as the
         // relay egress case shows.
         EXPECT_EQ(prefixTexts(b.egress.DeniedTargetPrefixes), (Strings{"10.180.0.0/24", "100.96.0.0/24"}));
         EXPECT_FALSE(b.egress.tokenProvider);  // start-up's
         EXPECT_EQ(b.dns.dohURL, "https://cloudflare-dns.com/dns-query");
         EXPECT_EQ(b.dns.dohBootstrapIPs, (Strings{"104.16.248.249", "104.16.249.249"}));
         EXPECT_EQ(b.dns.resolvConfPath, "/etc/resolv.conf");
         EXPECT_EQ(b.dns.queryTimeout, 6000ms);
         EXPECT_EQ(b.dns.attemptTimeout, 2000ms);
         EXPECT_EQ(b.dns.healthInterval, 15s);
         EXPECT_EQ(b.dns.maxConcurrent, 256);
         EXPECT_EQ(b.punch.pollPeriod, 2s);
         EXPECT_EQ(b.punch.duration, 12s);
         EXPECT_EQ(b.punch.listenPort, 51820);
         EXPECT_EQ(b.punch.client, nullptr);
         EXPECT_EQ(b.endpoint.period, 600s);
         EXPECT_EQ(b.endpoint.bindPort, 51820);
         EXPECT_EQ(b.endpoint.wgPrivateKeyFile, "/etc/tovek/wg0.key");
         EXPECT_EQ(b.heartbeat.period, 30s);
         EXPECT_TRUE(b.watchdog.exitOnWriteError);
         EXPECT_FALSE(b.watchdog.exitOnStall);
         EXPECT_FALSE(b.watchdog.debug);
       }},
      // The WireGuard port is the runner's, the carrier's inner port and the
      // punch candidates' port; the endpoint reporter's own socket has its own.
      {"ports",
       {{"WG_LISTEN_PORT", "41000"}, {"WG_ENDPOINT_PORT", "42000"}},
       [](const Built& b) {
         EXPECT_EQ(b.runner.listenPort, 41000);
         EXPECT_EQ(b.carrier.InnerListenPort, 41000);
         EXPECT_EQ(b.punch.listenPort, 41000);
         EXPECT_EQ(b.endpoint.bindPort, 42000);
       }},
      {"userspace WireGuard with its DNS proxy",
       {{"ENABLE_USERSPACE_WG", "1"},
        {"WG_ADDRESS", "10.9.8.1/24"},
        {"WG_INTERFACE", "wgx"},
        {"WG_LOG_LEVEL", "Debug"},
        {"WG_MTU", "1280"},
        {"WG_DISABLE_UDP_OFFLOAD", "no"},
        {"WG_NAT_OUT_IFACE", "eth1"},
        {"DNS_PROXY_QUERY_TIMEOUT_MS", "1500"},
        {"DNS_PROXY_HEALTH_INTERVAL_SECONDS", "4"}},
       [](const Built& b) {
         EXPECT_EQ(b.runner.ifaceName, "wgx");
         EXPECT_EQ(b.runner.addressCIDR, "10.9.8.1/24");
         EXPECT_EQ(b.runner.logLevel, 2);
         EXPECT_EQ(b.runner.mtu, 1280);
         // "no" is a false word for this switch, which turns UDP offload back on.
         EXPECT_FALSE(b.runner.disableUDPOffload);
         EXPECT_EQ(b.runner.natOutIface, "eth1");
         EXPECT_EQ(b.dns.listenAddress, "10.9.8.1:53");
         EXPECT_EQ(b.dns.interfaces, (Strings{"wgx"}));
         EXPECT_EQ(b.dns.allowedPrefixes, (Strings{"10.9.8.0/24"}));
         EXPECT_EQ(b.dns.queryTimeout, 1500ms);
         EXPECT_EQ(b.dns.healthInterval, 4s);
         EXPECT_EQ(prefixTexts(b.egress.DeniedTargetPrefixes), (Strings{"10.9.8.0/24", "100.96.0.0/24"}));
       }},
      // Packet egress widens the DNS proxy's clients and interfaces and the
      // egress deny list; its NAT interface follows WireGuard's. The client
      // prefixes are the egress runner's to parse, so they reach it as written.
      {"relay egress with packet egress",
       {{"ENABLE_USERSPACE_WG", "1"},
        {"ENABLE_MASQUE_RELIABLE", "true"},
        {"MASQUE_PREFERRED_PROTOCOL", "H3"},
        {"MASQUE_RELAY_ENDPOINTS", "r1.example:443, r2.example:443"},
        {"MASQUE_CONNECT_IP_TUN_ADDRESS", "100.70.0.1/20"},
        {"MASQUE_CONNECT_IP_TUN_IFACE", "cip9"},
        {"MASQUE_CONNECT_IP_PACKET_CLIENT_PREFIXES", "100.70.0.0/20, 100.71.0.0/24"},
        {"WG_NAT_OUT_IFACE", "eth2"},
        {"MASQUE_SESSION_REFRESH_SECONDS", "90"}},
       [](const Built& b) {
         EXPECT_EQ(b.egress.PreferredProtocol, "h3");
         EXPECT_EQ(b.egress.RelayEndpoints, (Strings{"r1.example:443", "r2.example:443"}));
         EXPECT_EQ(b.egress.SessionRefreshInterval, 90s);
         // ENABLE_MASQUE_RELIABLE alone turns packet egress on, without its own variable being
         // set.
         EXPECT_TRUE(b.egress.ConnectIPPacketEgressEnabled);
         EXPECT_EQ(b.egress.ConnectIPPacketTunInterface, "cip9");
         EXPECT_EQ(b.egress.ConnectIPPacketTunAddressCIDR, "100.70.0.1/20");
         EXPECT_EQ(b.egress.ConnectIPPacketClientPrefixes, "100.70.0.0/20, 100.71.0.0/24");
         EXPECT_EQ(b.egress.ConnectIPPacketNatOutInterface, "eth2");
         EXPECT_EQ(prefixTexts(b.egress.DeniedTargetPrefixes), (Strings{"10.180.0.0/24", "100.70.0.0/20"}));
         EXPECT_EQ(b.dns.interfaces, (Strings{"tovek0", "cip9"}));
         EXPECT_EQ(b.dns.allowedPrefixes, (Strings{"10.180.0.0/24", "100.70.0.0/20", "100.71.0.0/24"}));
       }},
      // Paths, URLs and endpoint lists reach the packages exactly as given,
      // in order; numbers below a minimum take the default, never a clamp.
      {"values that pass through",
       {{"TOVEK_CARRIER_REGISTER_URL", "https://relay.example:8443/carrier/register?region=eu&x=%2F"},
        {"TOVEK_CARRIER_PRIVATE_KEY_FILE", "/srv/keys/carrier key.pem"},
        {"TOVEK_CARRIER_REFRESH_SECONDS", "10"},
        {"TOVEK_DERP_QUIC_ENDPOINT", "q0.example:443"},
        {"TOVEK_DERP_QUIC_ENDPOINTS", "q2.example:443,q1.example:443"},
        {"DERP_PROBE", "1"},
        {"DERP_DEBUG", "1"},
        {"WG_PRIVATE_KEY_FILE", "/srv/keys/wg.key"},
        {"DNS_PROXY_DOH_URL", "https://doh.example/dns-query?ct"},
        {"PUNCH_DURATION_SECONDS", "3"},
        {"PUNCH_POLL_INTERVAL_SECONDS", "0"},
        {"HEARTBEAT_INTERVAL_SECONDS", "7"},
        {"ENDPOINT_REPORT_INTERVAL_SECONDS", "45"}},
       [](const Built& b) {
         EXPECT_EQ(b.carrier.RegisterURL, "https://relay.example:8443/carrier/register?region=eu&x=%2F");
         EXPECT_EQ(b.carrier.PrivateKeyFile, "/srv/keys/carrier key.pem");
         // 10 s is below the carrier minimum, so the default 45 s is used; likewise, a zero poll
         // period gives the default 2 s.
         EXPECT_EQ(b.carrierLoop.period, 45s);
         // The single QUIC endpoint comes before the list, which keeps its given order.
         EXPECT_EQ(b.relay.extraQUICEndpoints, (Strings{"q0.example:443", "q2.example:443", "q1.example:443"}));
         EXPECT_TRUE(b.relay.probe);
         EXPECT_TRUE(b.relay.debug);
         EXPECT_EQ(b.runner.privateKeyFile, "/srv/keys/wg.key");
         // The runner and the endpoint reporter read the same WG key file.
         EXPECT_EQ(b.endpoint.wgPrivateKeyFile, "/srv/keys/wg.key");
         EXPECT_EQ(b.dns.dohURL, "https://doh.example/dns-query?ct");
         EXPECT_EQ(b.punch.duration, 3s);
         EXPECT_EQ(b.punch.pollPeriod, 2s);
         EXPECT_EQ(b.heartbeat.period, 7s);
         EXPECT_EQ(b.endpoint.period, 45s);
       }},
      {"watchdog exits",
       {{"WG_EXIT_ON_TUN_WRITE_ERROR", "off"}, {"WG_EXIT_ON_TUN_STALL", "YES"}, {"WG_WATCHDOG_DEBUG", "true"}},
       [](const Built& b) {
         EXPECT_FALSE(b.watchdog.exitOnWriteError);
         EXPECT_TRUE(b.watchdog.exitOnStall);
         // These switch words are read without regard to case, so "off", "YES" and "true" all
         // decide the value.
         EXPECT_TRUE(b.watchdog.debug);
       }},
      {"DNS-over-HTTPS off", {{"DNS_PROXY_DOH_URL", "none"}},
       [](const Built& b) {
         EXPECT_EQ(b.dns.dohURL, "");
         EXPECT_EQ(b.dns.dohBootstrapIPs, (Strings{"104.16.248.249", "104.16.249.249"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearEnv();
    c.check(buildAll(mustLoad(c.env)));
  }
}

// The backend client: the address without trailing slashes, the identity and
// key files, and the process-wide refresh lock.
TEST_F(ConfigTest, BackendClientSettings) {
  // configureBackendClient copies the normalized URL and the identity paths into an existing
  // client, and the lock file keeps the backend package's default.
  backend::Client client;
  configureBackendClient(client, mustLoad({{"API_URL", "https://api.example/v2//"},
                                           {"DEVICE_KEY_DIR", "/srv/tovek"},
                                           {"DEVICE_REFRESH_TOKEN_FILE", "/srv/tovek/token"}}));
  // Both trailing slashes after /v2 are removed.
  EXPECT_EQ(client.BaseURL, "https://api.example/v2");
  EXPECT_EQ(client.DeviceID, "dev-1");
  EXPECT_EQ(client.KeyDir, "/srv/tovek");
  EXPECT_EQ(client.RefreshTokenFile, "/srv/tovek/token");
  EXPECT_EQ(client.LockFile, backend::kDefaultLockFile);
}

// What the rest of the agent reads from the environment without a whole
// configuration.
TEST_F(ConfigTest, SearchPathAndColourAreReadAsSet) {
  // PATH is saved and put back afterwards, because other code in this process reads it.
  const std::optional<std::string> path = getEnv("PATH");
  ::setenv("PATH", " /opt/x/bin::/bin ", 1);
  EXPECT_EQ(searchPath(), " /opt/x/bin::/bin ") << "an entry is a directory name, blanks and all";
  ::unsetenv("PATH");
  // An unset PATH reads as empty text.
  EXPECT_EQ(searchPath(), "");
  // A PATH that was originally unset is left unset.
  if (path) ::setenv("PATH", path->c_str(), 1);

  struct {
    const char* value;
    bool want;
  } colours[] = {{nullptr, false}, {"", false}, {"1", true}, {" ", true}, {"0", true}};
  // NO_COLOR counts when set to any non-empty value, including "0" and a lone blank; an empty or
  // unset NO_COLOR does not count.
  for (const auto& c : colours) {
    if (c.value)
      ::setenv("NO_COLOR", c.value, 1);
    else
      ::unsetenv("NO_COLOR");
    EXPECT_EQ(noColorRequested(), c.want) << (c.value ? c.value : "<unset>");
  }
}

// --- failures ---------------------------------------------------------------

TEST_F(ConfigTest, FailureTexts) {
  struct Case {
    Vars vars;
    std::string want;
  } cases[] = {
      {{{"TOVEK_CARRIER_INTERFACE", "car/0"}}, R"(invalid TOVEK_CARRIER_INTERFACE "car/0")"},
      {{{"TOVEK_CARRIER_INTERFACE", "abcdefghijklmnop"}, {"TOVEK_CARRIER_ENABLED", "0"}},
       R"(invalid TOVEK_CARRIER_INTERFACE "abcdefghijklmnop")"},
      {{{"ENABLE_DNS_PROXY", "1"}}, "ENABLE_DNS_PROXY requires ENABLE_USERSPACE_WG=1"},
      {{{"ENABLE_DNS_PROXY", "yes"}, {"ENABLE_USERSPACE_WG", "true"}},
       "ENABLE_DNS_PROXY requires ENABLE_USERSPACE_WG=1"},
      {{{"ENABLE_USERSPACE_WG", "1"}, {"WG_ADDRESS", "10.0.0.1"}},
       R"(parse WG_ADDRESS for DNS proxy: netip.ParsePrefix("10.0.0.1"): no '/')"},
      {{{"ENABLE_USERSPACE_WG", "1"}, {"WG_ADDRESS", "10.0.0.300/24"}},
       R"(parse WG_ADDRESS for DNS proxy: netip.ParsePrefix("10.0.0.300/24"): ParseAddr("10.0.0.300"): unable to parse IP)"},
      {{{"ENABLE_USERSPACE_WG", "1"}, {"WG_ADDRESS", "10.0.0.1/33"}},
       R"(parse WG_ADDRESS for DNS proxy: netip.ParsePrefix("10.0.0.1/33"): prefix length out of range)"},
      {{{"ENABLE_USERSPACE_WG", "1"}, {"WG_ADDRESS", "10.0.0.1/024"}},
       R"(parse WG_ADDRESS for DNS proxy: netip.ParsePrefix("10.0.0.1/024"): bad bits after slash: "024")"},
      {{{"ENABLE_USERSPACE_WG", "1"}, {"WG_ADDRESS", "fe80::1%eth0/64"}},
       R"(parse WG_ADDRESS for DNS proxy: netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {{{"ENABLE_USERSPACE_WG", "1"}, {"WG_ADDRESS", "fd00::1/64"}},
       "DNS proxy currently requires an IPv4 WG_ADDRESS"},
      {{{"ENABLE_USERSPACE_WG", "1"}, {"WG_ADDRESS", "::ffff:10.0.0.1/64"}},
       "DNS proxy currently requires an IPv4 WG_ADDRESS"},
      // A listen port past 65535 would wrap in the socket layer.
      {{{"LISTEN_ADDR", "127.0.0.1:99999"}},
       R"(invalid LISTEN_ADDR "127.0.0.1:99999": port must be a number from 0 to 65535)"},
      {{{"LISTEN_ADDR", "127.0.0.1:65536"}},
       R"(invalid LISTEN_ADDR "127.0.0.1:65536": port must be a number from 0 to 65535)"},
      {{{"LISTEN_ADDR", "[::1]:-1"}}, R"(invalid LISTEN_ADDR "[::1]:-1": port must be a number from 0 to 65535)"},
      {{{"LISTEN_ADDR", "127.0.0.1:http"}},
       R"(invalid LISTEN_ADDR "127.0.0.1:http": port must be a number from 0 to 65535)"},
      {{{"LISTEN_ADDR", "127.0.0.1:"}}, R"(invalid LISTEN_ADDR "127.0.0.1:": port must be a number from 0 to 65535)"},
      {{{"ENABLE_USERSPACE_WG", "1"}, {"DNS_PROXY_LISTEN_ADDR", "10.180.0.1:70000"}},
       R"(invalid DNS_PROXY_LISTEN_ADDR "10.180.0.1:70000": port must be a number from 0 to 65535)"},
  };
  // Carrier interface names are checked even with the carrier off. ENABLE_DNS_PROXY set to a true
  // word still needs ENABLE_USERSPACE_WG to be exactly "1". A v4-mapped address with /64 is
  // refused as IPv6, while the DNS proxy defaults test shows a mapped /120 accepted as an IPv4
  // /24.
  for (const auto& c : cases) {
    clearEnv();
    // LISTEN_ADDR ports that are above 65535, negative, named or empty all fail, while the DNS
    // proxy listen address is checked only when the proxy runs.
    auto got = load(c.vars);
    ASSERT_FALSE(got.has_value()) << describe(c.vars);
    EXPECT_EQ(got.error().message(), c.want) << describe(c.vars);
  }
}

// The outer message wraps the address parser's error, which stays reachable through cause().
TEST_F(ConfigTest, TunnelAddressErrorKeepsItsCause) {
  auto got = load({{"ENABLE_USERSPACE_WG", "1"}, {"WG_ADDRESS", "tunnel"}});
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->message(), R"(netip.ParsePrefix("tunnel"): no '/')");
}

// With the proxy explicitly off, the tunnel address is neither parsed nor used, so even "garbage"
// loads and the proxy fields stay empty.
TEST_F(ConfigTest, TunnelAddressIsNotCheckedWithDNSProxyOff) {
  for (const char* addr : {"fd00::1/64", "garbage"}) {
    clearEnv();
    config c = mustLoad({{"ENABLE_USERSPACE_WG", "1"}, {"ENABLE_DNS_PROXY", "0"}, {"WG_ADDRESS", addr}});
    EXPECT_EQ(c.WGAddressCIDR, addr);
    EXPECT_EQ(c.DNSProxyListenAddress, "");
    EXPECT_TRUE(c.DNSProxyAllowedPrefixes.empty());
    EXPECT_TRUE(c.DNSProxyInterfaces.empty());
  }
}

// --- DNS proxy defaults -------------------------------------------------------

TEST_F(ConfigTest, DNSProxyDefaultsFromTunnelAddress) {
  struct Case {
    Vars vars;  // added to ENABLE_USERSPACE_WG=1
    std::string listen;
    Strings prefixes;
    Strings ifaces;
  } cases[] = {
      {{}, "10.180.0.1:53", {"10.180.0.0/24"}, {"tovek0"}},
      {{{"WG_ADDRESS", "10.9.8.7/16"}}, "10.9.8.7:53", {"10.9.0.0/16"}, {"tovek0"}},
      {{{"WG_ADDRESS", "10.9.8.7/16"}, {"MASQUE_CONNECT_IP_PACKET_EGRESS_ENABLED", "1"}},
       "10.9.8.7:53",
       {"10.9.0.0/16", "100.96.0.0/24", "100.97.0.0/20"},
       {"tovek0", "tvkcip0"}},
      // Packet egress follows the relay egress switch.
      {{{"WG_ADDRESS", "10.9.8.7/16"}, {"ENABLE_MASQUE_RELIABLE", "1"}},
       "10.9.8.7:53",
       {"10.9.0.0/16", "100.96.0.0/24", "100.97.0.0/20"},
       {"tovek0", "tvkcip0"}},
      {{{"MASQUE_CONNECT_IP_PACKET_EGRESS_ENABLED", "on"},
        {"MASQUE_CONNECT_IP_PACKET_CLIENT_PREFIXES", " 100.64.1.0/24, ,100.64.2.0/24 "},
        {"MASQUE_CONNECT_IP_TUN_IFACE", "cip7"},
        {"WG_INTERFACE", "wg3"}},
       "10.180.0.1:53",
       {"10.180.0.0/24", "100.64.1.0/24", "100.64.2.0/24"},
       {"wg3", "cip7"}},
      {{{"WG_ADDRESS", " 10.1.2.200/27 "}}, "10.1.2.200:53", {"10.1.2.192/27"}, {"tovek0"}},
      {{{"WG_ADDRESS", "10.1.2.3/32"}}, "10.1.2.3:53", {"10.1.2.3/32"}, {"tovek0"}},
      {{{"WG_ADDRESS", "10.1.2.3/0"}}, "10.1.2.3:53", {"0.0.0.0/0"}, {"tovek0"}},
      {{{"WG_ADDRESS", "::ffff:10.1.2.3/120"}}, "10.1.2.3:53", {"10.1.2.0/24"}, {"tovek0"}},
      // Values that are set are kept; only the unset ones are derived.
      {{{"DNS_PROXY_LISTEN_ADDR", "127.0.0.53:53"}, {"MASQUE_CONNECT_IP_PACKET_EGRESS_ENABLED", "1"}},
       "127.0.0.53:53",
       {"10.180.0.0/24", "100.96.0.0/24", "100.97.0.0/20"},
       {"tovek0", "tvkcip0"}},
      {{{"DNS_PROXY_ALLOWED_PREFIXES", "192.168.0.0/16"}, {"DNS_PROXY_INTERCEPT_INTERFACES", "br0, br1"}},
       "10.180.0.1:53",
       {"192.168.0.0/16"},
       {"br0", "br1"}},
      // A list that splits to nothing counts as unset.
      {{{"DNS_PROXY_ALLOWED_PREFIXES", " , "}}, "10.180.0.1:53", {"10.180.0.0/24"}, {"tovek0"}},
  };
  for (const auto& c : cases) {
    clearEnv();
    Vars vars = c.vars;
    // The proxy is never switched on explicitly here; ENABLE_USERSPACE_WG=1 enables it, as
    // DerivedEnables shows.
    vars.push_back({"ENABLE_USERSPACE_WG", "1"});
    config got = mustLoad(vars);
    SCOPED_TRACE(describe(vars));
    EXPECT_TRUE(got.EnableDNSProxy);
    EXPECT_EQ(got.DNSProxyListenAddress, c.listen);
    EXPECT_EQ(got.DNSProxyAllowedPrefixes, c.prefixes);
    EXPECT_EQ(got.DNSProxyInterfaces, c.ifaces);
  }
}

// --- environment file ---------------------------------------------------------

TEST_F(ConfigTest, EnvFileLineForms) {
  // One line per case, read by loadEnvFile alone. The rules shown are: an optional "export "
  // prefix; blanks around key and value trimmed; one pair of matching quotes removed with no
  // escape processing; everything after the first '=' kept; a trailing '\r' dropped; and comment
  // lines, lines without '=' and lines without a key ignored.
  struct Case {
    std::string line;
    std::optional<std::string> want;  // TOVEK_TEST_FOO afterwards
  } cases[] = {
      {"TOVEK_TEST_FOO=bar", "bar"},
      {"export TOVEK_TEST_FOO=bar", "bar"},
      {"exportTOVEK_TEST_FOO=bar", std::nullopt},  // sets "exportTOVEK_TEST_FOO"
      {"  TOVEK_TEST_FOO =  spaced value  ", "spaced value"},
      {"TOVEK_TEST_FOO=\"quoted\"", "quoted"},
      {"TOVEK_TEST_FOO='single'", "single"},
      {"TOVEK_TEST_FOO=\" inner \"", " inner "},
      {"TOVEK_TEST_FOO=\"a\\nb\"", "a\\nb"},
      {"TOVEK_TEST_FOO=\"mixed'", "\"mixed'"},
      {"TOVEK_TEST_FOO=\"", "\""},
      {"TOVEK_TEST_FOO=''", ""},
      {"TOVEK_TEST_FOO=", ""},
      {"TOVEK_TEST_FOO=a=b", "a=b"},
      {"TOVEK_TEST_FOO=bar\r", "bar"},
      {"TOVEK_TEST_FOO", std::nullopt},
      {"# TOVEK_TEST_FOO=bar", std::nullopt},
      {"=bar", std::nullopt},
  };
  for (const auto& c : cases) {
    ::unsetenv("TOVEK_TEST_FOO");
    writeEnvFile(c.line + "\n");
    ASSERT_TRUE(loadEnvFile(envFile_).has_value()) << c.line;
    EXPECT_EQ(getEnv("TOVEK_TEST_FOO"), c.want) << c.line;
  }
  ::unsetenv("exportTOVEK_TEST_FOO");
}

// Values in the file replace ones already in the environment, CRLF endings and a missing final
// newline are handled, and for a repeated key the last line wins. The value reaches the
// environment as written, trailing slash included, since trimming is left to loadConfig.
TEST_F(ConfigTest, EnvFileOverridesAndLastLineWins) {
  ::setenv("TOVEK_TEST_FOO", "from-env", 1);
  writeEnvFile(
      "# device agent\r\n"
      "\r\n"
      "TOVEK_TEST_FOO=first\r\n"
      "API_URL=https://file.example/\r\n"
      "TOVEK_TEST_FOO=second");
  ASSERT_TRUE(loadEnvFile(envFile_).has_value());
  EXPECT_EQ(getEnv("TOVEK_TEST_FOO"), "second");
  EXPECT_EQ(getEnv("API_URL"), "https://file.example/");
}

// loadEnvFile itself fails on a missing file, whereas loadConfig carries on without one (see
// IdentityRequired).
TEST_F(ConfigTest, MissingEnvFileIsAnError) { EXPECT_FALSE(loadEnvFile(envFile_ + ".missing").has_value()); }

TEST_F(ConfigTest, ListenAddressesThatFitAreKept) {
  // Addresses with ports from 0 to 65535, an IPv6 literal, an empty host and a host name are all
  // kept verbatim.
  for (const char* addr : {"127.0.0.1:0", "127.0.0.1:65535", "[::1]:51822", ":51822", "localhost:8080"}) {
    clearEnv();
    EXPECT_EQ(mustLoad({{"LISTEN_ADDR", addr}}).ListenAddr, addr);
  }
  // The DNS proxy's address is used only when the proxy runs.
  EXPECT_EQ(mustLoad({{"DNS_PROXY_LISTEN_ADDR", "10.0.0.1:70000"}}).DNSProxyListenAddress, "10.0.0.1:70000");
}

// An env file that is there but cannot be used is a configuration error, not
// a crash and not a silently shortened value; a missing one stays harmless.
TEST_F(ConfigTest, UnusableEnvFileFailsTheConfiguration) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string wantPart;  // in the error text
  } cases[] = {
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "is a directory"},
      {"NUL in a value",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary) << "DEVICE_ID=dev-9\nAPI_URL=https://a.example" << '\0'
                                            << ".evil.example\n";
       },
       "line 2: NUL byte in \"API_URL\""},
      {"NUL in a key",
       [](const std::string& p) { std::ofstream(p, std::ios::binary) << "DEVICE" << '\0' << "_ID=x\n"; },
       "line 1: NUL byte in"},
      {"too large",
       [](const std::string& p) { std::ofstream(p, std::ios::binary) << std::string(2 << 20, '#') << "\n"; },
       "is larger than"},
  };
  for (const auto& c : cases) {
    clearEnv();
    // A previous case may have left a directory at the path, so it is removed before the next file
    // is made.
    std::filesystem::remove_all(envFile_);
    c.make(envFile_);
    // The "too large" file is 2 << 20 = 2097152 bytes of a comment line, so its size alone must
    // reject it.
    auto got = loadConfig(envFile_);
    ASSERT_FALSE(got.has_value()) << c.name;
    // All these errors start with "env file: ", unlike the missing-identity error.
    EXPECT_TRUE(got.error().message().starts_with("env file: ")) << got.error().message();
    EXPECT_NE(got.error().message().find(c.wantPart), std::string::npos) << c.name << ": " << got.error().message();
    // Nothing of a rejected file reaches the environment.
    EXPECT_EQ(getEnv("DEVICE_ID"), std::nullopt) << c.name;
    EXPECT_EQ(getEnv("API_URL"), std::nullopt) << c.name;
  }
  std::filesystem::remove_all(envFile_);
}

// Without DEVICE_ID in the environment, the file is read: its quotes are removed, its API_URL
// beats the environment's, and trailing slashes are dropped.
TEST_F(ConfigTest, EnvFileSuppliesIdentityAndOverridesEnvironment) {
  ::setenv("API_URL", "https://env.example", 1);
  writeEnvFile(
      "export DEVICE_ID=\"abc\"\n"
      "API_URL='https://file.example//'\n"
      "ENABLE_USERSPACE_WG=1\n");
  auto c = loadConfig(envFile_);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->DeviceID, "abc");
  EXPECT_EQ(c->APIURL, "https://file.example");
  EXPECT_TRUE(c->EnableUserspaceWG);
  // Later readers of the process environment see the file too.
  EXPECT_EQ(getEnv("ENABLE_USERSPACE_WG"), "1");
}

// With DEVICE_ID in the environment, the file is skipped entirely, so none of its values, not even
// API_URL, reaches the environment.
TEST_F(ConfigTest, EnvFileIgnoredWhenIdentityIsSet) {
  writeEnvFile("DEVICE_ID=from-file\nAPI_URL=https://file.example\n");
  config c = mustLoad();
  EXPECT_EQ(c.DeviceID, "dev-1");
  EXPECT_EQ(c.APIURL, kDefaultAPIURL);
  EXPECT_EQ(getEnv("API_URL"), std::nullopt);
}

// Unset, blank, absent from the file, empty, quoted blanks, and a key without '=' all end in the
// same error.
TEST_F(ConfigTest, IdentityRequired) {
  struct Case {
    const char* envValue;     // DEVICE_ID in the environment, nullptr: unset
    const char* fileContent;  // nullptr: no file
  } cases[] = {
      {nullptr, nullptr},
      {" \t ", nullptr},
      {nullptr, "API_URL=https://file.example\n"},
      {nullptr, "DEVICE_ID=\n"},
      {nullptr, "DEVICE_ID=\"  \"\n"},
      {nullptr, "DEVICE_ID\n"},
  };
  for (const auto& c : cases) {
    clearEnv();
    // Removes the file a previous case wrote, so the cases without a file truly have none.
    std::filesystem::remove(envFile_);
    if (c.envValue) ::setenv("DEVICE_ID", c.envValue, 1);
    if (c.fileContent) writeEnvFile(c.fileContent);
    auto got = loadConfig(envFile_);
    ASSERT_FALSE(got.has_value()) << (c.fileContent ? c.fileContent : "<no file>");
    EXPECT_EQ(got.error().message(), "DEVICE_ID is required");
  }
}

}  // namespace
