#pragma once
// The agent's whole configuration, read once at start from the environment
// (with /etc/tovek/device-agent.env as a fallback when the unit supplies none).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace agent {

inline constexpr std::string_view kDefaultEnvFile = "/etc/tovek/device-agent.env";

// Deployment defaults.
inline constexpr std::string_view kDefaultAPIURL = "https://api.tovek.net";
inline constexpr std::string_view kDefaultStunServers[] = {
    "stun1.tovek.net:3478",
    "stun2.tovek.net:3478",
    "stun.l.google.com:19302",
};
inline constexpr std::string_view kDefaultDoHURL = "https://cloudflare-dns.com/dns-query";
inline constexpr std::string_view kDefaultDoHBootstrapIPs[] = {"104.16.248.249", "104.16.249.249"};

inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1:51822";
inline constexpr std::string_view kDefaultKeyDir = "/etc/tovek";
inline constexpr std::string_view kDefaultRefreshTokenFile = "/etc/tovek/refresh-token";
inline constexpr std::string_view kDefaultWGInterface = "tovek0";
inline constexpr std::string_view kDefaultWGAddress = "10.180.0.1/24";
inline constexpr std::string_view kDefaultWGPrivateKeyFile = "/etc/tovek/wg0.key";
inline constexpr std::string_view kDefaultCarrierInterface = "tvkcar0";
inline constexpr std::string_view kDefaultNetworkHealthTargets = "1.1.1.1,8.8.8.8,9.9.9.9";
inline constexpr std::string_view kDefaultResolvConf = "/etc/resolv.conf";
// Runtime state: survives a restart of the service, not a reboot (after which
// no client holds a session with the device anyway).
inline constexpr std::string_view kDefaultPeerEndpointsFile = "/run/tovek/peer-endpoints.json";
// Used only to derive the DNS proxy's defaults and the egress deny list when
// packet egress is on; the egress runner applies the same defaults itself.
inline constexpr std::string_view kDefaultConnectIPTunInterface = "tvkcip0";
inline constexpr std::string_view kDefaultConnectIPTunAddress = "100.96.0.1/24";
inline constexpr std::string_view kDefaultConnectIPClientPrefixes = "100.96.0.0/24,100.97.0.0/20";
inline constexpr int kDefaultPort = 51820;

struct config {
  std::string ListenAddr;
  std::string DeviceID;
  std::string APIURL;
  std::string KeyDir;
  std::string RefreshTokenFile;
  std::vector<std::string> StunServers;
  bool FetchStunFromAPI = false;
  std::chrono::nanoseconds StunRefreshPeriod{};
  int EndpointBindPort = 0;
  std::chrono::nanoseconds EndpointReportInt{};
  bool EnableEndpointRpt = false;
  bool EnableUserspaceWG = false;
  std::string WGInterface;
  std::string WGAddressCIDR;
  int WGListenPort = 0;
  std::string WGPrivateKeyFile;
  std::string WGNatOutInterface;
  int WGMTU = 0;
  bool WGDisableVnetHdr = false;
  bool WGDisableUDPOffload = false;
  std::string WGLogLevel;
  bool WGExitOnTunWriteErr = false;
  bool WGExitOnTunStall = false;
  bool WGWatchdogDebug = false;
  bool WGNetHealthLoop = false;
  // Each peer's last authenticated endpoint, for handshakes right after a restart.
  std::string WGPeerEndpointsFile;
  bool EnableCarrier = false;
  std::string CarrierInterface;
  std::string CarrierPrivateKeyFile;
  std::string CarrierRegisterURL;
  std::chrono::nanoseconds CarrierRefreshPeriod{};
  bool EnableDNSProxy = false;
  std::string DNSProxyListenAddress;
  std::vector<std::string> DNSProxyInterfaces;
  std::vector<std::string> DNSProxyAllowedPrefixes;
  std::string DNSProxyDoHURL;
  std::vector<std::string> DNSProxyDoHBootstrapIPs;
  std::string DNSProxyResolvConfPath;
  std::chrono::nanoseconds DNSProxyQueryTimeout{};
  std::chrono::nanoseconds DNSProxyAttemptTimeout{};
  std::chrono::nanoseconds DNSProxyHealthInterval{};
  int DNSProxyMaxConcurrent = 0;
  bool EnableHeartbeatRpt = false;
  std::chrono::nanoseconds HeartbeatInterval{};
  bool EnableNetworkHealthRpt = false;
  std::vector<std::string> NetworkHealthTargets;
  std::chrono::nanoseconds NetworkHealthInterval{};
  bool EnablePunch = false;
  std::chrono::nanoseconds PunchPollPeriod{};
  std::chrono::nanoseconds PunchDuration{};
  bool EnableMasqueReliable = false;
  std::vector<std::string> MasqueRelayEndpoints;
  std::string MasquePreferredProto;
  std::chrono::nanoseconds MasqueSessionInterval{};
  int MasqueFlowBufferBytes = 0;
  int MasqueFlowHTTPConns = 0;
  std::string MasqueResolveNetwork;
  bool MasqueFlowLogging = false;
  bool MasqueLogTargets = false;
  bool EnableMasqueConnectIPPackets = false;
  std::string MasqueConnectIPPacketEgressMode;
  std::string MasqueConnectIPPacketTunInterface;
  std::string MasqueConnectIPPacketTunAddressCIDR;
  std::string MasqueConnectIPPacketClientPrefixes;
  int MasqueConnectIPPacketTunMTU = 0;
  std::string MasqueConnectIPPacketNatOutInterface;
  // GET /metrics on the local API (loopback callers only); METRICS_ENABLED.
  bool MetricsEnabled = false;
  // Relay diagnostics (TOVEK_DERP_DEBUG or DERP_DEBUG "1"), the start-up
  // relay connection test (DERP_PROBE "1"), and QUIC relay endpoints tried
  // before the backend's (TOVEK_DERP_QUIC_ENDPOINT, then the comma-separated
  // TOVEK_DERP_QUIC_ENDPOINTS).
  bool RelayDebug = false;
  bool RelayProbe = false;
  std::vector<std::string> RelayExtraQUICEndpoints;
  // The service manager's: NOTIFY_SOCKET, and the watchdog ping interval
  // from WATCHDOG_USEC and WATCHDOG_PID (none when they ask for no pings).
  std::string NotifySocket;
  std::optional<std::chrono::microseconds> WatchdogPingInterval;
};

// Reads the environment (falling back to the env file when DEVICE_ID is
// missing) and builds the record. Bad values take their defaults; only a
// missing identity, an env file that exists but cannot be used (unreadable,
// a directory, too large, a NUL byte in a line), a listen address whose port
// is not 0-65535, a bad carrier interface name and an unusable DNS proxy
// setup fail. The path parameter exists for tests.
common::Result<config> loadConfig(std::string_view envFilePath = kDefaultEnvFile);

// Applies the shell-style assignments of the file to the process environment,
// overwriting existing variables. Malformed lines are skipped silently; a NUL
// byte fails the whole file before anything is set.
common::Status loadEnvFile(std::string_view path);

// The rest of the environment the agent reads, for the few callers that
// need no whole configuration.

// PATH exactly as set, empty when unset: where helper programs are looked up,
// as exec would.
std::string searchPath();
// NO_COLOR set and not empty: the terminal convention for plain output.
bool noColorRequested();

// LISTEN_ADDR (or its default) for a process that only talks to the agent's
// local API: the env file is applied first when the environment holds no
// DEVICE_ID, as loadConfig does, and a file that exists but cannot be used
// is kept as the error beside the address.
struct ListenSetting {
  std::string listenAddr;
  std::optional<common::Error> envFileError;
};
ListenSetting loadListenSetting(std::string_view envFilePath = kDefaultEnvFile);

// General boolean reader: 1/y/yes/true/on and 0/n/no/false/off in any case;
// unset or anything else gives def.
bool envBool(std::string_view key, bool def);

// Plain decimal digits only, at most 1,000,000,000.
common::Result<int64_t> parseInt(std::string_view text);
// parseInt restricted to 1-65535.
common::Result<int> parsePort(std::string_view text);
// 0 for off/none/silent, 2 for debug/verbose, 1 otherwise.
int parseWGLogLevel(std::string_view text);

}  // namespace agent
