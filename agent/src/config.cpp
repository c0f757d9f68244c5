/*
 * Builds the agent's config from the process environment, loading the env file into that
 * environment first only when DEVICE_ID is unset. The env* helpers read booleans in separate
 * classes (envOne, envStrict, envTri, envBool) and numbers that fall back to the default on bad
 * input instead of failing. Only a few problems make loadConfig fail: no DEVICE_ID, an unusable
 * env file, a bad listen address or carrier interface, and DNS proxy settings it cannot use. Order
 * matters, because later defaults read earlier fields: heartbeat from endpoint reporting and
 * WireGuard, and DNS proxy defaults from the tunnel address.
 */
#include "agent/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <span>
#include <utility>

#include <unistd.h>

#include "agent/sdnotify.h"
#include "common/files.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/strings.h"

namespace agent {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// Caps parseInt. With the cap checked after each digit, n*10+9 never overflows int64, and every
// accepted value fits an int for envPositive and parsePort.
constexpr int64_t kMaxInt = 1'000'000'000;
// An env file holds a few dozen short lines; anything near this is not one.
constexpr size_t kMaxEnvFileBytes = 1 << 20;

// "host:port" with a port of 0-65535 in plain digits. The socket layer would
// take 99999 and silently listen on 99999 mod 65536.
common::Status checkListenAddress(std::string_view key, std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return common::fail(fmt::format("invalid {} {}: {}", key, common::quote(addr), why));
  };
  // Unlike normalizeAPIURL, an empty port is rejected here rather than defaulted. The length check
  // runs before stoi so stoi sees at most five digits.
  auto hp = common::splitHostPort(addr);
  if (!hp) return bad(hp.error().message());
  const std::string& port = hp->port;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535)
    return bad("port must be a number from 0 to 65535");
  return {};
}

// The value exactly as set; empty when unset.
std::string rawEnv(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

// The trimmed value of key; empty means unset.
std::string env(std::string_view key) {
  // The key is copied to get a NUL-terminated name. Whitespace-only values trim to empty and so
  // count as unset.
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr) return {};
  return std::string(common::trimSpace(v));
}

std::string envOr(std::string_view key, std::string_view def) {
  std::string v = env(key);
  return v.empty() ? std::string(def) : v;
}

// Class O: when set, only "1" is true.
bool envOne(std::string_view key, bool def) {
  std::string v = env(key);
  // Example: ENABLE_PUNCH=true is false here, because only "1" is true.
  return v.empty() ? def : v == "1";
}

// Class S: "1", "true", "yes" in any case; everything else is false.
bool envStrict(std::string_view key) {
  // Unset is false.
  std::string v = common::toLower(env(key));
  return v == "1" || v == "true" || v == "yes";
}

// Class T: true and false words; unrecognised text is false, unset is def.
bool envTri(std::string_view key, bool def) {
  // Differs from envStrict only when unset: "no" and "maybe" are false, and an empty value gives
  // def.
  std::string v = common::toLower(env(key));
  if (v.empty()) return def;
  return v == "1" || v == "true" || v == "yes";
}

// A count of unit with a minimum; out of range or malformed gives def, never a
// clamped value.
template <class Unit>
nanoseconds envDuration(std::string_view key, int64_t min, Unit def) {
  // Example: STUN_SERVERS_REFRESH_SECONDS=0 with min 1, or "abc", gives the 600 s default.
  auto n = parseInt(env(key));
  if (!n || *n < min) return def;
  // The largest accepted count, 1e9 seconds, is 1e18 ns, which still fits nanoseconds.
  return Unit(*n);
}

int envPositive(std::string_view key, int def) {
  auto n = parseInt(env(key));
  // parseInt takes no sign, so only "0" reaches the < 1 test; WG_MTU uses this with def 0.
  if (!n || *n < 1) return def;
  return static_cast<int>(*n);
}

int envPort(std::string_view key) {
  auto p = parsePort(env(key));
  // parsePort rejects 0, so WG_LISTEN_PORT=0 or bad text gives kDefaultPort.
  return p ? *p : kDefaultPort;
}

std::vector<std::string> envList(std::string_view key) { return common::splitCommaList(env(key)); }

std::vector<std::string> toStrings(std::span<const std::string_view> items) {
  return {items.begin(), items.end()};
}

// Lexical path cleanup as done when joining file paths: collapses repeated
// separators and resolves "." and "..".
std::string cleanPath(std::string_view p) {
  // Example: "a/./b//../c" gives "a/c"; "/../x" gives "/x" because ".." at the root is dropped;
  // "../x" stays "../x". The loop's <= also visits the last element after the final slash.
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view el = p.substr(pos, slash - pos);
    pos = slash + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // ".." cancels the previous name; it is kept only in a relative path that has no name left
      // to cancel.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// Fills the DNS proxy's listen address, allowed prefixes and intercept
// interfaces that were left unset, from the tunnel address.
common::Status deriveDNSProxyDefaults(config& c) {
  auto parsed = common::Prefix::parse(common::trimSpace(c.WGAddressCIDR));
  if (!parsed) return common::fail(common::Error::wrap("parse WG_ADDRESS for DNS proxy", parsed.error()));
  const common::Prefix prefix = parsed->unmap();
  if (!prefix.addr.is4()) return common::fail("DNS proxy currently requires an IPv4 WG_ADDRESS");

  std::string gateway = prefix.addr.toString();
  std::string tunnelPrefix = prefix.masked().toString();

  if (c.DNSProxyListenAddress.empty()) c.DNSProxyListenAddress = gateway + ":53";
  // Each field is filled only when empty; a list set by the user replaces the derived one
  // completely rather than being merged with it.
  if (c.DNSProxyAllowedPrefixes.empty()) {
    c.DNSProxyAllowedPrefixes.push_back(tunnelPrefix);
    if (c.EnableMasqueConnectIPPackets) {
      std::string_view clients = c.MasqueConnectIPPacketClientPrefixes.empty()
                                     ? kDefaultConnectIPClientPrefixes
                                     : std::string_view(c.MasqueConnectIPPacketClientPrefixes);
      for (auto& p : common::splitCommaList(clients)) c.DNSProxyAllowedPrefixes.push_back(std::move(p));
    }
  }
  if (c.DNSProxyInterfaces.empty()) {
    c.DNSProxyInterfaces.push_back(c.WGInterface);
    if (c.EnableMasqueConnectIPPackets) {
      c.DNSProxyInterfaces.push_back(c.MasqueConnectIPPacketTunInterface.empty()
                                         ? std::string(kDefaultConnectIPTunInterface)
                                         : c.MasqueConnectIPPacketTunInterface);
    }
  }
  return {};
}

}  // namespace

common::Result<int64_t> parseInt(std::string_view text) {
  text = common::trimSpace(text);
  // Accepts only decimal digits after trimming, so "+5", "-5" and "1e3" are errors.
  if (text.empty()) return common::fail("empty");
  int64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return common::fail("not a number: " + common::quote(text));
    n = n * 10 + (ch - '0');
    if (n > kMaxInt) return common::fail("too large: " + common::quote(text));
  }
  return n;
}

common::Result<int> parsePort(std::string_view text) {
  auto n = parseInt(text);
  if (!n) return std::unexpected(n.error());
  // Port 0 is rejected as well as anything above 65535.
  if (*n < 1 || *n > 65535) return common::fail(fmt::format("invalid port: {}", *n));
  return static_cast<int>(*n);
}

int parseWGLogLevel(std::string_view text) {
  std::string level = common::toLower(common::trimSpace(text));
  // Unrecognised text, for example "info", gives level 1.
  if (level == "off" || level == "none" || level == "silent") return 0;
  if (level == "debug" || level == "verbose") return 2;
  return 1;
}

// The only reader that knows "on", "off", "y" and "n"; unset or unrecognised text gives def.
bool envBool(std::string_view key, bool def) {
  std::string v = common::toLower(env(key));
  if (v == "1" || v == "y" || v == "yes" || v == "true" || v == "on") return true;
  if (v == "0" || v == "n" || v == "no" || v == "false" || v == "off") return false;
  return def;
}

// Untrimmed, as the process holds it.
std::string searchPath() { return rawEnv("PATH"); }

// Any non-empty value counts; a set but empty NO_COLOR does not.
bool noColorRequested() { return !rawEnv("NO_COLOR").empty(); }

// Uses the same env-file step as loadConfig but records the error instead of failing, and ignores
// a missing file. The file's variables stay set in the process environment.
ListenSetting loadListenSetting(std::string_view envFilePath) {
  ListenSetting s;
  if (env("DEVICE_ID").empty()) {
    if (auto st = loadEnvFile(envFilePath); !st && st.error().sysErrno() != ENOENT) s.envFileError = st.error();
  }
  s.listenAddr = envOr("LISTEN_ADDR", kDefaultListenAddr);
  return s;
}

common::Status loadEnvFile(std::string_view path) {
  // The size check below rejects a file larger than kMaxEnvFileBytes.
  auto data = common::readFile(std::string(path), kMaxEnvFileBytes);
  if (!data) return std::unexpected(data.error());
  if (data->size() > kMaxEnvFileBytes)
    return common::fail(fmt::format("{} is larger than {} bytes", path, kMaxEnvFileBytes));

  // The whole file is checked before any variable is set: a bad file changes
  // nothing.
  std::vector<std::pair<std::string, std::string>> assignments;
  std::string_view rest = *data;
  for (int lineNo = 1; !rest.empty(); ++lineNo) {
    size_t nl = rest.find('\n');
    std::string_view line = common::trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);

    if (line.empty() || line.front() == '#') continue;
    // Example: "export FOO=1" becomes "FOO=1".
    if (line.size() > 6 && line.starts_with("export ")) line.remove_prefix(7);
    size_t eq = line.find('=');
    // Lines without '=' are skipped silently, as are empty keys.
    if (eq == std::string_view::npos) continue;
    std::string key(common::trimSpace(line.substr(0, eq)));
    std::string_view value = common::trimSpace(line.substr(eq + 1));
    if (key.empty()) continue;
    // Removes one layer of matching quotes only, with no escapes: FOO="a b" gives a b, and 'a" is
    // left as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // The environment cannot hold a NUL: the value would be cut short.
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string_view::npos)
      return common::fail(fmt::format("{} line {}: NUL byte in {}", path, lineNo, common::quote(key)));
    assignments.emplace_back(std::move(key), std::string(value));
  }
  // Overwrites variables already set, and for a key repeated in the file the later line wins.
  for (const auto& [key, value] : assignments) ::setenv(key.c_str(), value.c_str(), 1);
  return {};
}

common::Result<config> loadConfig(std::string_view envFilePath) {
  config c;

  c.DeviceID = env("DEVICE_ID");
  if (c.DeviceID.empty()) {
    // A missing file is not a configuration error (the missing identity is);
    // a file that is there but unusable is.
    if (auto st = loadEnvFile(envFilePath); !st && st.error().sysErrno() != ENOENT)
      return common::fail(common::Error::wrap("env file", st.error()));
    c.DeviceID = env("DEVICE_ID");
  }
  if (c.DeviceID.empty()) return common::fail("DEVICE_ID is required");

  std::string apiURL = env("API_URL");
  // API_URL wins over BACKEND_URL. Trailing slashes are removed so that paths can be appended.
  if (apiURL.empty()) apiURL = envOr("BACKEND_URL", kDefaultAPIURL);
  while (!apiURL.empty() && apiURL.back() == '/') apiURL.pop_back();
  c.APIURL = std::move(apiURL);
  c.ListenAddr = envOr("LISTEN_ADDR", kDefaultListenAddr);
  if (auto st = checkListenAddress("LISTEN_ADDR", c.ListenAddr); !st) return std::unexpected(st.error());
  c.KeyDir = env("DEVICE_KEY_DIR");
  if (c.KeyDir.empty()) c.KeyDir = envOr("KEY_DIR", kDefaultKeyDir);
  c.RefreshTokenFile = envOr("DEVICE_REFRESH_TOKEN_FILE", kDefaultRefreshTokenFile);

  std::string stun = env("STUN_SERVERS");
  // Unset uses the defaults. "auto", "relay" or "dynamic" use the defaults and also fetch servers
  // from the API. Any other text is the comma list itself.
  if (stun.empty()) {
    c.StunServers = toStrings(kDefaultStunServers);
  } else if (common::equalFold(stun, "auto") || common::equalFold(stun, "relay") ||
             common::equalFold(stun, "dynamic")) {
    c.StunServers = toStrings(kDefaultStunServers);
    c.FetchStunFromAPI = true;
  } else {
    c.StunServers = common::splitCommaList(stun);
  }
  c.StunRefreshPeriod = envDuration("STUN_SERVERS_REFRESH_SECONDS", 1, seconds(600));
  c.EndpointBindPort = envPort("WG_ENDPOINT_PORT");
  c.EndpointReportInt = envDuration("ENDPOINT_REPORT_INTERVAL_SECONDS", 1, seconds(600));
  c.EnableEndpointRpt = envOne("ENABLE_ENDPOINT_REPORTER", false);

  c.EnableUserspaceWG = envOne("ENABLE_USERSPACE_WG", false);
  c.WGInterface = envOr("WG_INTERFACE", kDefaultWGInterface);
  c.WGAddressCIDR = envOr("WG_ADDRESS", kDefaultWGAddress);
  c.WGListenPort = envPort("WG_LISTEN_PORT");
  c.WGPrivateKeyFile = envOr("WG_PRIVATE_KEY_FILE", kDefaultWGPrivateKeyFile);
  c.WGNatOutInterface = env("WG_NAT_OUT_IFACE");
  c.WGMTU = envPositive("WG_MTU", 0);
  c.WGDisableVnetHdr = envStrict("WG_DISABLE_VNET_HDR");
  // Defaults to true, so only an explicit value that is not a true word turns it off.
  c.WGDisableUDPOffload = envTri("WG_DISABLE_UDP_OFFLOAD", true);
  c.WGLogLevel = common::toLower(envOr("WG_LOG_LEVEL", "error"));
  c.WGExitOnTunWriteErr = envTri("WG_EXIT_ON_TUN_WRITE_ERROR", true);
  c.WGExitOnTunStall = envStrict("WG_EXIT_ON_TUN_STALL");
  c.WGWatchdogDebug = envStrict("WG_WATCHDOG_DEBUG");
  c.WGNetHealthLoop = envTri("WG_NET_HEALTH_LOOP", true);
  c.WGPeerEndpointsFile = cleanPath(envOr("WG_PEER_ENDPOINTS_FILE", kDefaultPeerEndpointsFile));
  // A bad NAT interface is logged and cleared, leaving auto-detection; it does not fail the load.
  if (!c.WGNatOutInterface.empty() && !common::validInterfaceName(c.WGNatOutInterface)) {
    common::logf("[device-agent] WARNING: ignoring invalid WG_NAT_OUT_IFACE={} (will auto-detect)",
                 common::quote(c.WGNatOutInterface));
    c.WGNatOutInterface.clear();
  }

  c.EnableCarrier = envBool("TOVEK_CARRIER_ENABLED", true);
  c.CarrierInterface = envOr("TOVEK_CARRIER_INTERFACE", kDefaultCarrierInterface);
  // Checked even with the carrier off so a typo surfaces before it is enabled.
  if (!common::validInterfaceName(c.CarrierInterface))
    return common::fail("invalid TOVEK_CARRIER_INTERFACE " + common::quote(c.CarrierInterface));
  c.CarrierPrivateKeyFile = env("TOVEK_CARRIER_PRIVATE_KEY_FILE");
  // Example: a KeyDir of "/etc/keys/" gives "/etc/keys/carrier.key".
  if (c.CarrierPrivateKeyFile.empty()) c.CarrierPrivateKeyFile = cleanPath(c.KeyDir + "/carrier.key");
  c.CarrierRegisterURL = env("TOVEK_CARRIER_REGISTER_URL");
  // Values below 15 give the 45 s default, not 15.
  c.CarrierRefreshPeriod = envDuration("TOVEK_CARRIER_REFRESH_SECONDS", 15, seconds(45));

  // Defaults cascade, so the order matters: heartbeat is on by default with endpoint reporting or
  // userspace WireGuard, network health follows heartbeat, and punch follows userspace WireGuard.
  c.EnableHeartbeatRpt = envOne("ENABLE_HEARTBEAT_REPORTER", c.EnableEndpointRpt || c.EnableUserspaceWG);
  c.HeartbeatInterval = envDuration("HEARTBEAT_INTERVAL_SECONDS", 1, seconds(30));
  c.EnableNetworkHealthRpt = envTri("ENABLE_NETWORK_HEALTH_REPORTER", c.EnableHeartbeatRpt);
  std::string healthTargets = envOr("NETWORK_HEALTH_PROBE_TARGETS", kDefaultNetworkHealthTargets);
  c.NetworkHealthTargets = common::splitCommaList(healthTargets);
  c.NetworkHealthInterval = envDuration("NETWORK_HEALTH_PROBE_INTERVAL_SECONDS", 1, seconds(5));
  c.EnablePunch = envOne("ENABLE_PUNCH", c.EnableUserspaceWG);
  c.PunchPollPeriod = envDuration("PUNCH_POLL_INTERVAL_SECONDS", 1, seconds(2));
  c.PunchDuration = envDuration("PUNCH_DURATION_SECONDS", 1, seconds(12));

  c.EnableMasqueReliable = envStrict("ENABLE_MASQUE_RELIABLE");
  c.MasqueRelayEndpoints = envList("MASQUE_RELAY_ENDPOINTS");
  // Any value other than "h3", in any case, gives "h2".
  c.MasquePreferredProto = common::toLower(env("MASQUE_PREFERRED_PROTOCOL")) == "h3" ? "h3" : "h2";
  c.MasqueSessionInterval = envDuration("MASQUE_SESSION_REFRESH_SECONDS", 1, seconds(30));
  c.MasqueFlowBufferBytes = envPositive("MASQUE_FLOW_COPY_BUFFER_BYTES", 262144);
  c.MasqueFlowHTTPConns = envPositive("MASQUE_FLOW_HTTP_CONNECTIONS", 4);
  std::string resolveNet = common::toLower(env("MASQUE_TARGET_RESOLVE_NETWORK"));
  // Any value other than "ip" or "ip6" gives "ip4".
  c.MasqueResolveNetwork = resolveNet == "ip" || resolveNet == "ip6" ? resolveNet : "ip4";
  c.MasqueFlowLogging = envBool("MASQUE_FLOW_LOGGING_ENABLED", false);
  c.MasqueLogTargets = envBool("MASQUE_LOG_TARGETS", false);
  c.EnableMasqueConnectIPPackets = envBool("MASQUE_CONNECT_IP_PACKET_EGRESS_ENABLED", c.EnableMasqueReliable);
  c.MasqueConnectIPPacketEgressMode = env("MASQUE_CONNECT_IP_PACKET_EGRESS_MODE");
  c.MasqueConnectIPPacketTunInterface = env("MASQUE_CONNECT_IP_TUN_IFACE");
  c.MasqueConnectIPPacketTunAddressCIDR = env("MASQUE_CONNECT_IP_TUN_ADDRESS");
  c.MasqueConnectIPPacketClientPrefixes = env("MASQUE_CONNECT_IP_PACKET_CLIENT_PREFIXES");
  c.MasqueConnectIPPacketTunMTU = envPositive("MASQUE_CONNECT_IP_TUN_MTU", 0);
  // Reads WGNatOutInterface after an invalid value was cleared above, so it inherits the
  // auto-detect case.
  c.MasqueConnectIPPacketNatOutInterface = envOr("MASQUE_CONNECT_IP_NAT_OUT_IFACE", c.WGNatOutInterface);

  c.MetricsEnabled = envBool("METRICS_ENABLED", false);
  c.RelayDebug = env("TOVEK_DERP_DEBUG") == "1" || env("DERP_DEBUG") == "1";
  c.RelayProbe = env("DERP_PROBE") == "1";
  if (auto one = env("TOVEK_DERP_QUIC_ENDPOINT"); !one.empty()) c.RelayExtraQUICEndpoints.push_back(one);
  for (auto& e : envList("TOVEK_DERP_QUIC_ENDPOINTS")) c.RelayExtraQUICEndpoints.push_back(std::move(e));
  // Always the process's own: systemd sets these, never the env file.
  c.NotifySocket = env("NOTIFY_SOCKET");
  // Passed raw from getenv, untrimmed and possibly null.
  c.WatchdogPingInterval = watchdogPingInterval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
  c.EnableDNSProxy = envBool("ENABLE_DNS_PROXY", c.EnableUserspaceWG);
  if (c.EnableDNSProxy && !c.EnableUserspaceWG)
    return common::fail("ENABLE_DNS_PROXY requires ENABLE_USERSPACE_WG=1");
  c.DNSProxyListenAddress = env("DNS_PROXY_LISTEN_ADDR");
  // The listen address is checked only when the proxy is on.
  if (c.EnableDNSProxy && !c.DNSProxyListenAddress.empty()) {
    if (auto st = checkListenAddress("DNS_PROXY_LISTEN_ADDR", c.DNSProxyListenAddress); !st)
      return std::unexpected(st.error());
  }
  c.DNSProxyAllowedPrefixes = envList("DNS_PROXY_ALLOWED_PREFIXES");
  c.DNSProxyInterfaces = envList("DNS_PROXY_INTERCEPT_INTERFACES");
  // Runs after the user lists are read so that deriving fills only the empty ones.
  if (c.EnableDNSProxy) {
    if (auto st = deriveDNSProxyDefaults(c); !st) return std::unexpected(st.error());
  }

  std::string doh = env("DNS_PROXY_DOH_URL");
  // Unset gives the default URL; "off" or "none" leave the field as it was built; any other text
  // is used as the URL.
  if (doh.empty()) {
    c.DNSProxyDoHURL = kDefaultDoHURL;
  } else if (!common::equalFold(doh, "off") && !common::equalFold(doh, "none")) {
    c.DNSProxyDoHURL = std::move(doh);
  }
  std::string bootstrap = env("DNS_PROXY_DOH_BOOTSTRAP_IPS");
  c.DNSProxyDoHBootstrapIPs =
      bootstrap.empty() ? toStrings(kDefaultDoHBootstrapIPs) : common::splitCommaList(bootstrap);
  c.DNSProxyResolvConfPath = envOr("DNS_PROXY_RESOLV_CONF", kDefaultResolvConf);
  c.DNSProxyQueryTimeout = envDuration("DNS_PROXY_QUERY_TIMEOUT_MS", 1, milliseconds(6000));
  c.DNSProxyAttemptTimeout = envDuration("DNS_PROXY_UPSTREAM_ATTEMPT_TIMEOUT_MS", 1, milliseconds(2000));
  c.DNSProxyHealthInterval = envDuration("DNS_PROXY_HEALTH_INTERVAL_SECONDS", 1, seconds(15));
  c.DNSProxyMaxConcurrent = envPositive("DNS_PROXY_MAX_CONCURRENT", 256);

  return c;
}

}  // namespace agent
