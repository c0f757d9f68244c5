/*
 * Maps the agent's parsed config onto the settings of each subsystem. These are the backend
 * client, the WireGuard runner, relay, carrier, MASQUE egress, DNS proxy, hole punching, endpoint
 * reporting, heartbeat and the TUN watchdog. Most functions copy fields unchanged; the WireGuard
 * log level is parsed, and egressConfig derives denied prefixes from two CIDRs. WGListenPort feeds
 * the runner, the carrier's inner port and hole punching alike. Settings not set here keep their
 * struct defaults.
 */
#include "agent/package_config.h"

#include "common/netaddr.h"
#include "common/strings.h"

namespace agent {

void configureBackendClient(backend::Client& client, const config& c) {
  client.BaseURL = c.APIURL;
  client.DeviceID = c.DeviceID;
  client.KeyDir = c.KeyDir;
  client.RefreshTokenFile = c.RefreshTokenFile;
  // The lock file is always the backend default, whatever the config holds.
  client.LockFile = std::string(backend::kDefaultLockFile);
}

wg::RunnerConfig runnerConfig(const config& c) {
  wg::RunnerConfig r;
  r.ifaceName = c.WGInterface;
  r.addressCIDR = c.WGAddressCIDR;
  r.listenPort = c.WGListenPort;
  r.privateKeyFile = c.WGPrivateKeyFile;
  r.natOutIface = c.WGNatOutInterface;
  r.mtu = c.WGMTU;
  r.disableVnetHdr = c.WGDisableVnetHdr;
  r.disableUDPOffload = c.WGDisableUDPOffload;
  // The log level arrives as text and is parsed here.
  r.logLevel = parseWGLogLevel(c.WGLogLevel);
  return r;
}

RelaySettings relaySettings(const config& c) {
  return RelaySettings{.probe = c.RelayProbe, .debug = c.RelayDebug, .extraQUICEndpoints = c.RelayExtraQUICEndpoints};
}

carrier::ManagerConfig carrierConfig(const config& c) {
  return carrier::ManagerConfig{.InterfaceName = c.CarrierInterface,
                                .PrivateKeyFile = c.CarrierPrivateKeyFile,
                                .RegisterURL = c.CarrierRegisterURL,
                                .InnerListenPort = c.WGListenPort,
                                .HTTPClient = nullptr};
}

CarrierLoopDeps carrierLoopDeps(const config& c) {
  CarrierLoopDeps d;
  // Only the period comes from the config; other members keep their defaults.
  d.period = c.CarrierRefreshPeriod;
  return d;
}

masque::Config egressConfig(const config& c) {
  masque::Config m;
  m.DeviceID = c.DeviceID;
  m.PreferredProtocol = c.MasquePreferredProto;
  m.SessionRefreshInterval = c.MasqueSessionInterval;
  m.RelayEndpoints = c.MasqueRelayEndpoints;
  m.ResolveNetwork = c.MasqueResolveNetwork;
  m.FlowCopyBufferBytes = c.MasqueFlowBufferBytes;
  m.FlowHTTPConnections = c.MasqueFlowHTTPConns;
  m.FlowLoggingEnabled = c.MasqueFlowLogging;
  m.LogTargets = c.MasqueLogTargets;
  m.ConnectIPPacketEgressEnabled = c.EnableMasqueConnectIPPackets;
  m.ConnectIPPacketEgressMode = c.MasqueConnectIPPacketEgressMode;
  m.ConnectIPPacketTunInterface = c.MasqueConnectIPPacketTunInterface;
  m.ConnectIPPacketTunAddressCIDR = c.MasqueConnectIPPacketTunAddressCIDR;
  m.ConnectIPPacketClientPrefixes = c.MasqueConnectIPPacketClientPrefixes;
  m.ConnectIPPacketTunMTU = c.MasqueConnectIPPacketTunMTU;
  m.ConnectIPPacketNatOutInterface = c.MasqueConnectIPPacketNatOutInterface;
  // The device's own networks and addresses count as public but flows must not reach them.
  m.DenyLocalAddresses = true;
  // An empty packet TUN CIDR falls back to kDefaultConnectIPTunAddress, so the default tunnel's
  // network is denied too.
  const std::string packetTun = c.MasqueConnectIPPacketTunAddressCIDR.empty()
                                    ? std::string(kDefaultConnectIPTunAddress)
                                    : c.MasqueConnectIPPacketTunAddressCIDR;
  for (const auto& cidr : {c.WGAddressCIDR, packetTun}) {
    if (auto p = common::Prefix::parse(common::trimSpace(cidr))) m.DeniedTargetPrefixes.push_back(p->masked());
  }
  return m;
}

DNSProxyOptions dnsProxyOptions(const config& c) {
  DNSProxyOptions o;
  o.listenAddress = c.DNSProxyListenAddress;
  o.interfaces = c.DNSProxyInterfaces;
  o.allowedPrefixes = c.DNSProxyAllowedPrefixes;
  o.dohURL = c.DNSProxyDoHURL;
  o.dohBootstrapIPs = c.DNSProxyDoHBootstrapIPs;
  o.resolvConfPath = c.DNSProxyResolvConfPath;
  o.queryTimeout = c.DNSProxyQueryTimeout;
  o.attemptTimeout = c.DNSProxyAttemptTimeout;
  o.healthInterval = c.DNSProxyHealthInterval;
  o.maxConcurrent = c.DNSProxyMaxConcurrent;
  return o;
}

PunchDeps punchDeps(const config& c) {
  PunchDeps d;
  d.pollPeriod = c.PunchPollPeriod;
  d.duration = c.PunchDuration;
  // Punching uses the WireGuard listen port.
  d.listenPort = c.WGListenPort;
  return d;
}

EndpointDeps endpointDeps(const config& c) {
  EndpointDeps d;
  d.period = c.EndpointReportInt;
  d.bindPort = c.EndpointBindPort;
  d.wgPrivateKeyFile = c.WGPrivateKeyFile;
  return d;
}

HeartbeatDeps heartbeatDeps(const config& c) {
  HeartbeatDeps d;
  // A zero interval makes the reporter fall back to 30 seconds.
  d.period = c.HeartbeatInterval;
  return d;
}

TunWatchdogSettings tunWatchdogSettings(const config& c) {
  return TunWatchdogSettings{
      .exitOnWriteError = c.WGExitOnTunWriteErr, .exitOnStall = c.WGExitOnTunStall, .debug = c.WGWatchdogDebug};
}

}  // namespace agent
