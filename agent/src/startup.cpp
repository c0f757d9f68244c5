#include "agent/startup.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <future>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/dnshealth.h"
#include "agent/endpoints.h"
#include "agent/endpointstore.h"
#include "agent/heartbeat.h"
#include "agent/memtrim.h"
#include "agent/selfupdate.h"
#include "agent/watchdogs.h"
#include "networkhealth/monitor.h"
#include "common/timefmt.h"
#include "agent/httpserver.h"
#include "agent/localapi.h"
#include "agent/punch.h"
#include "agent/reconciler.h"
#include "agent/relayloops.h"
#include "agent/route.h"
#include "agent/sdnotify.h"
#include "agent/status.h"
#include "agent/metrics.h"
#include "agent/package_config.h"
#include "backend/backend.h"
#include "net/https.h"
#include "common/context.h"
#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "masque/runner.h"
#include "pop/pop.h"
#include "tunnelprobe/responder.h"
#include "wg/keys.h"
#include "wg/runner.h"
#include "common/thread.h"

namespace agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownLimit = 5s;
constexpr auto kWGNatDetectWait = 30s;
constexpr auto kConnectIPNatDetectWait = 10s;
// STATUS= for the service manager: checked this often, the peers recounted
// (a device dump) only at the slower pace.
constexpr auto kNotifyStatusPeriod = 15s;
constexpr auto kNotifyPeerRecount = 60s;
// The clock's sync state changes rarely; /status and /metrics polled several
// times a second would otherwise run timedatectl for each request.
constexpr auto kTimeSyncCheckMaxAge = 30s;

bool selfUpdateRunnerRequested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (common::trimSpace(argv[i]) == "self-update-runner") return true;
  return false;
}

// The uptime counter: whole seconds since start on the monotonic clock (a
// stepped wall clock must not show as a restart), refreshed every second.
asio::awaitable<void> runUptimeTicker(AgentState& st) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += 1s;
    t.expires_at(next);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto up = std::chrono::steady_clock::now() - st.startedSteady;
    st.uptimeSeconds.store(static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::floor<std::chrono::seconds>(up).count())));
  }
}

HttpResponse plain(int status, std::string body) { return HttpResponse{status, "", std::move(body)}; }

// SIGINT and SIGTERM are blocked in every thread and taken by one thread of
// their own with sigwait, so a signal is seen at any moment, also while
// startup blocks in a slow step with no event loop running yet. Must be
// called before any other thread exists (threads inherit the mask); children
// get an empty mask from the command runner.
sigset_t blockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Runs onFirst once, on the first SIGINT or SIGTERM; later ones are absorbed
// so that the shutdown under way can finish.
void watchShutdownSignals(sigset_t set, std::function<void()> onFirst) {
  std::thread([set, onFirst = std::move(onFirst)] {
    common::nameThread("signals");
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    onFirst();
    for (;;) sigwait(&set, &sig);
  }).detach();
}


struct WireguardParts {
  std::unique_ptr<relay::Keeper> relayKeeper;
  std::unique_ptr<wg::Runner> runner;
  std::unique_ptr<carrier::Manager> carrierManager;
  std::unique_ptr<tunnelprobe::Responder> probeResponder;
};

struct DNSParts {
  std::unique_ptr<dnsproxy::Proxy> proxy;
  std::unique_ptr<dnsproxy::Interceptor> interceptor;
};

// Start-up is still synchronous: a step that awaits turns the loop until it
// is done (the tasks spawned so far make progress meanwhile).
template <class T>
T runStep(asio::io_context& io, asio::awaitable<T> step) {
  auto done = asio::co_spawn(io, std::move(step), asio::use_future);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return done.get();
}

// What every component's start shares, and the starts themselves; it lives
// in runAgent's frame, which the process never leaves. Each start takes its
// package's settings from the configuration module and adds the live parts.
struct Startup {
  AgentState& st;
  asio::io_context& io;
  common::Context rootCtx;
  ExitSteps& exitSteps;
  backend::Client& client;
  // Asked to hand freed heap back after large transient work.
  MemoryTrimmer& trimmer;
  // Ends a start that cannot go on, leaving no DNS interception behind.
  std::function<void(const std::string&)> fatalStart;
  // Runs the exit steps so far and ends the process once a signal came.
  std::function<void()> stopIfSignalled;

  std::shared_ptr<masque::Runner> startEgress();
  WireguardParts startWireguard(stunServerState& stunServers, punchState& punch);
  std::unique_ptr<carrier::Manager> startCarrier(const RelayStartup& relay, relay::Keeper* keeper);
  DNSParts startDNS(bool withWireguard);
  std::shared_ptr<networkhealth::Monitor> startReporters(wg::Runner* runner, stunServerState& stunServers,
                                                         endpointReportState& endpointReport,
                                                         const std::shared_ptr<masque::Runner>& masqueRunner);
};

// 9. Relay egress: the runner with its /status section and its loop, when
// configured; a runner that cannot be made only disables egress.
std::shared_ptr<masque::Runner> Startup::startEgress() {
  if (!st.cfg.EnableMasqueReliable) return nullptr;
  if (st.cfg.EnableMasqueConnectIPPackets && st.cfg.MasqueConnectIPPacketNatOutInterface.empty()) {
    st.cfg.MasqueConnectIPPacketNatOutInterface = detectDefaultRouteInterfaceWithRetry(rootCtx, kConnectIPNatDetectWait);
    stopIfSignalled();
    if (st.cfg.MasqueConnectIPPacketNatOutInterface.empty())
      common::logf("[device-agent] connect-ip packet egress NAT iface unknown; set MASQUE_CONNECT_IP_NAT_OUT_IFACE");
  }
  masque::Config mc = egressConfig(st.cfg);
  mc.tokenProvider = [c = &client](common::Context ctx) { return c->GetMasqueToken(ctx); };
  mc.backendNow = [c = &client] { return c->backendNow(); };
  auto made = masque::NewRunner(io.get_executor(), std::move(mc));
  if (!made) {
    common::logf("[device-agent] masque reliable disabled: {}", made.error().message());
    return nullptr;
  }
  std::shared_ptr<masque::Runner> runner = *made;
  common::logf(
      "[device-agent] masque reliable enabled (preferred={} endpoints={} flow_h2_connections={} resolve_network={})",
      runner->config().PreferredProtocol, st.cfg.MasqueRelayEndpoints.size(), st.cfg.MasqueFlowHTTPConns,
      st.cfg.MasqueResolveNetwork);
  st.status.masqueSession = [runner] { return masque::toJSON(runner->Status()); };
  asio::co_spawn(io, runner->Run(rootCtx), asio::detached);
  return runner;
}

// 10.6 Kernel carrier, kept registered by its own loop with the relay
// credential; failing to make it only disables the carrier.
std::unique_ptr<carrier::Manager> Startup::startCarrier(const RelayStartup& relay, relay::Keeper* keeper) {
  if (!st.cfg.EnableCarrier || relay.nodeKeyHex.empty()) return nullptr;
  auto cc = carrierConfig(st.cfg);
  // Registrations run on the control loop, as the backend's exchanges do.
  net::ClientOptions http;
  http.timeout = carrier::kCarrierRegisterTimeout;
  http.executor = io.get_executor();
  cc.HTTPClient = std::make_shared<net::HttpsClient>(std::move(http));
  auto made = carrier::Manager::newManager(std::move(cc), carrier::execCommandRunner);
  if (!made) {
    common::logf("[device-agent] kernel carrier disabled: {}", made.error().message());
    return nullptr;
  }
  carrier::Manager* m = made->get();
  st.status.carrier = [m] { return carrier::toJSON(m->state()); };
  exitSteps.add("remove kernel carrier", [m] { (void)m->Cleanup(); });
  if (keeper) {
    CarrierLoopDeps cd = carrierLoopDeps(st.cfg);
    cd.keeper = keeper;
    cd.manager = m;
    asio::co_spawn(io, runDeviceCarrierLoop(rootCtx, std::move(cd)), asio::detached);
  }
  return std::move(*made);
}

// 10. Userspace WireGuard and what hangs on it: the relay credential, the
// kernel carrier, the tunnel probe responder, the watchdogs, the peer
// reconciler and the punch responder.
WireguardParts Startup::startWireguard(stunServerState& stunServers, punchState& punch) {
  WireguardParts parts;
  if (!st.cfg.EnableUserspaceWG) return parts;
  // 10.1 NAT egress interface.
  if (st.cfg.WGNatOutInterface.empty()) {
    st.cfg.WGNatOutInterface = detectDefaultRouteInterfaceWithRetry(rootCtx, kWGNatDetectWait);
    stopIfSignalled();
    if (st.cfg.WGNatOutInterface.empty())
      fatalStart("[device-agent] userspace wg enabled but NAT egress iface unknown (set WG_NAT_OUT_IFACE)");
  }
  // 10.2 The device's WireGuard public key, when the key file reads.
  if (!st.cfg.WGPrivateKeyFile.empty()) {
    if (auto text = common::readFile(st.cfg.WGPrivateKeyFile, 4096)) {
      if (auto pub = wg::PublicKeyFromPrivateKey(*text)) st.wgPublicKey = *pub;
    }
  }
  // 10.3-10.5 Relay configuration from the backend's token, and the relay
  // connection test when DERP_PROBE is "1".
  RelaySettings relayOptions = relaySettings(st.cfg);
  RelayStartup relay = runStep(io, prepareRelay(rootCtx, &client, st.wgPublicKey, std::move(relayOptions)));
  if (relay.derp) {
    // One credential for the relay client and the carrier, refreshed in one
    // place; every refusal is reported to it.
    relay::KeeperOptions ko;
    ko.client = &client;
    ko.nodeKeyHex = relay.derp->NodeKeyHex;
    parts.relayKeeper = std::make_unique<relay::Keeper>(std::move(ko), relay.credential, relay.expiry);
    relay.derp->Refusals = parts.relayKeeper->refusals();
  }
  stopIfSignalled();
  parts.carrierManager = startCarrier(relay, parts.relayKeeper.get());

  // 10.7-10.8 The WireGuard runner.
  wg::RunnerConfig rc = runnerConfig(st.cfg);
  rc.derp = relay.derp;
  auto started = wg::Runner::Start(std::move(rc));
  if (!started) fatalStart(fmt::format("[device-agent] userspace wg start failed: {}", started.error().message()));
  parts.runner = std::move(*started);
  wg::Runner* runner = parts.runner.get();
  exitSteps.add("close wireguard runner", [runner] { runner->Close(); });
  common::logf(
      "[device-agent] userspace wg started (iface={} listen_port={} mtu={} disable_vnet_hdr={} "
      "disable_udp_offload={} log_level={} exit_on_tun_write_error={} exit_on_tun_stall={} watchdog_debug={} "
      "net_health_loop={})",
      st.cfg.WGInterface, st.cfg.WGListenPort, st.cfg.WGMTU, st.cfg.WGDisableVnetHdr, st.cfg.WGDisableUDPOffload,
      st.cfg.WGLogLevel, st.cfg.WGExitOnTunWriteErr, st.cfg.WGExitOnTunStall, st.cfg.WGWatchdogDebug,
      st.cfg.WGNetHealthLoop);

  // 10.9 Tunnel probe responder.
  if (auto rsp = tunnelprobe::Start(rootCtx, st.cfg.WGAddressCIDR); rsp) {
    parts.probeResponder = std::move(*rsp);
    st.tunnelProbeReady.store(true);
  } else {
    common::logf("[device-agent] tunnel probe responder start failed: {}", rsp.error().message());
    st.tunnelProbeReady.store(false);
  }
  // 10.10-10.11 Health watchdogs: the default-route follower (when asked
  // for) and the TUN watchdog (it returns at once unless one of its exits is
  // switched on).
  if (st.cfg.WGNetHealthLoop)
    asio::co_spawn(io, runSystemNetworkingHealthLoop(rootCtx, runner, st.cfg.WGNatOutInterface), asio::detached);
  asio::co_spawn(io, runTunWriteErrorExitLoop(rootCtx, runner, tunWatchdogSettings(st.cfg)), asio::detached);
  // 10.12 The relay credential's refresh and the active relay reporter.
  if (auto* keeper = parts.relayKeeper.get()) {
    keeper->subscribe([runner](const wg::RelayCredential& c) { return runner->ApplyRelayCredential(c); });
    asio::co_spawn(io, keeper->run(rootCtx), asio::detached);
    asio::co_spawn(io, runDerpActiveRelayReporter(rootCtx, &client, runner), asio::detached);
  }

  // 10.13 Peer reconciler and the hole-punch responder.
  ReconcilerDeps deps;
  deps.client = &client;
  deps.runner = runner;
  deps.trimmer = &trimmer;
  if (auto* m = parts.carrierManager.get()) deps.carrierCIDR = [m] { return m->state().CarrierCIDR; };
  // After the first apply: handshakes to the peers' stored endpoints, then the store kept current.
  deps.onFirstApply = endpointStoreStarter(io.get_executor(), rootCtx, runner, st.cfg.WGPeerEndpointsFile);
  asio::co_spawn(io, runPeerReconciler(rootCtx, std::move(deps)), asio::detached);
  if (st.cfg.EnablePunch) {
    PunchDeps pd = punchDeps(st.cfg);
    pd.client = &client;
    pd.runner = runner;
    pd.stun = &stunServers;
    pd.state = &punch;
    asio::co_spawn(io, runPunchResponder(rootCtx, std::move(pd)), asio::detached);
  }
  return parts;
}

// 11. DNS proxy: resolver, listeners, one probe, then interception; any
// failure only disables the proxy and leaves no rules behind.
DNSParts Startup::startDNS(bool withWireguard) {
  DNSParts parts;
  if (!st.cfg.EnableDNSProxy) return parts;
  DNSProxyOptions opts = dnsProxyOptions(st.cfg);
  auto setup = runStep(io, startDNSProxy(rootCtx, opts, withWireguard, dnsproxy::runInterceptCommand));
  if (!setup) return parts;
  parts.proxy = std::move(setup->proxy);
  parts.interceptor = std::move(setup->interceptor);
  dnsproxy::Proxy* proxy = parts.proxy.get();
  dnsproxy::Interceptor* interceptor = parts.interceptor.get();
  st.dnsInterceptionReady.store(true);
  exitSteps.add("close dns proxy", [proxy] { (void)proxy->Close(); });
  exitSteps.add("disable dns interception", [interceptor, &st = st] {
    st.dnsInterceptionReady.store(false);
    if (auto d = interceptor->DisableBlocking(); !d)
      common::logf("[device-agent] DNS interception cleanup failed: {}", d.error().message());
  });
  asio::co_spawn(io,
                 runDNSProxyHealthLoop(rootCtx, proxy, interceptor, &st.dnsInterceptionReady, opts.healthInterval,
                                       opts.queryTimeout),
                 asio::detached);
  asio::co_spawn(io, runDNSInterceptionCleanup(rootCtx, interceptor, &st.dnsInterceptionReady), asio::detached);
  return parts;
}

// 13-15. The reporters: endpoint, network health (its monitor is returned)
// and heartbeats, which also start self-updates and watch authentication.
std::shared_ptr<networkhealth::Monitor> Startup::startReporters(wg::Runner* runner, stunServerState& stunServers,
                                                                endpointReportState& endpointReport,
                                                                const std::shared_ptr<masque::Runner>& masqueRunner) {
  std::shared_ptr<networkhealth::Monitor> healthMonitor;
  // 13. Endpoint reporter.
  if (st.cfg.EnableEndpointRpt) {
    EndpointDeps ed = endpointDeps(st.cfg);
    ed.client = &client;
    ed.runner = runner;
    ed.stun = &stunServers;
    ed.report = &endpointReport;
    asio::co_spawn(io, runEndpointReporter(rootCtx, std::move(ed)), asio::detached);
  }

  // 14. Network health monitor: ping windows for /status and heartbeats.
  if (st.cfg.EnableNetworkHealthRpt) {
    healthMonitor = networkhealth::NewMonitor(st.cfg.NetworkHealthTargets, st.cfg.NetworkHealthInterval, nullptr);
    st.status.networkHealth = [m = healthMonitor] { return networkhealth::toJSON(m->snapshot()); };
    healthMonitor->Start(rootCtx, io.get_executor());
    std::string targets;
    for (const auto& t : st.cfg.NetworkHealthTargets) targets += (targets.empty() ? "" : ",") + t;
    common::logf("[device-agent] network health reporter enabled (targets={} interval={})", targets,
                 common::formatDuration(st.cfg.NetworkHealthInterval));
  }
  // 15. Heartbeats; they also start self-updates and watch authentication.
  if (st.cfg.EnableHeartbeatRpt) {
    HeartbeatDeps hb = heartbeatDeps(st.cfg);
    hb.client = &client;
    hb.tunnelProbeReady = &st.tunnelProbeReady;
    hb.dnsInterceptionReady = &st.dnsInterceptionReady;
    if (masqueRunner)
      hb.connectIPPacketConnected = [r = masqueRunner] { return r->Status().connect_ip_packet_session.connected; };
    hb.uptimeSeconds = &st.uptimeSeconds;
    hb.monitor = healthMonitor;
    hb.localIP = [] { return detectLocalIP(); };
    hb.version = std::string(kBuildStamp.version);
    hb.commit = std::string(kBuildStamp.shortCommit);
    asio::co_spawn(io, runHeartbeatReporter(rootCtx, std::move(hb)), asio::detached);
  }
  return healthMonitor;
}

}  // namespace

int runAgent(int argc, char** argv) {
  // A peer that goes away before reading its answer (UAPI, HTTP) must cost
  // that connection an EPIPE, not the process its life.
  ::signal(SIGPIPE, SIG_IGN);

  // 1. Configuration.
  auto loaded = loadConfig();
  if (!loaded) common::fatalf("[device-agent] config error: {}", loaded.error().message());

  // 2. One-shot update mode.
  if (selfUpdateRunnerRequested(argc, argv)) return runSelfUpdateRunner(*loaded, SelfUpdateOptions{}, nullptr);

  // 3. Holders, flags, start time, build information.
  const sigset_t shutdownSignals = blockShutdownSignals();
  AgentState st;
  st.cfg = std::move(*loaded);
  st.startedAt = std::chrono::system_clock::now();
  st.startedSteady = std::chrono::steady_clock::now();
  st.buildInfo = readBuildInfoStatus();
  st.commit = deriveCommit(kBuildStamp.shortCommit, st.buildInfo);

  asio::io_context io(1);
  // The service manager's notifications (silent without NOTIFY_SOCKET).
  const Notifier notifier(st.cfg.NotifySocket);

  // 4. Uptime.
  asio::co_spawn(io, runUptimeTicker(st), asio::detached);

  // 5. Router and the always-present handler; the STUN list and the
  //    endpoint/punch state records that /status always shows.
  stunServerState stunServers;
  stunServers.Set(st.cfg.StunServers, "env");
  endpointReportState endpointReport;
  punchState punch;
  st.status.stunList = [&stunServers] {
    auto l = stunServers.Get();
    return StunListView{std::move(l.servers), std::move(l.source)};
  };
  st.status.endpointReport = [&endpointReport] { return toJSON(endpointReport.Snapshot()); };
  st.status.punch = [&punch] { return toJSON(punch.Snapshot()); };
  Router router;
  router.handle("/health", [](const HttpRequest&) -> asio::awaitable<HttpResponse> { co_return plain(200, "ok"); });

  // 6. HTTP server.
  HttpServer server(
      io.get_executor(), [&router](const HttpRequest& r) { return router.dispatch(r); }, localAPIServerOptions());

  // A start that ends here leaves no DNS interception behind: clients must
  // never stay redirected to a proxy that is not running.
  auto fatalStart = [&st](const std::string& line) {
    if (st.cfg.EnableDNSProxy) {
      if (auto r = dnsproxy::RemoveLeftoverInterceptionBlocking(st.cfg.DNSProxyInterfaces, dnsproxy::runInterceptCommand);
          !r)
        common::logf("[device-agent] DNS interception cleanup failed: {}", r.error().message());
    }
    common::fatalLine(line);
  };
  // 7. Root context; its cancellation is the first exit step registered and so
  //    the last to run. One backend client for every task.
  ExitSteps exitSteps;
  auto [rootCtx, rootCancel] = common::Context::background().withCancel();
  exitSteps.add("cancel root context", [cancel = rootCancel] { cancel(); });
  // From here on a signal cancels the root context, which ends every slow
  // startup step; startup then runs the exit steps registered so far. Once
  // serving, the signal also shuts the server down and stops the loop.
  watchShutdownSignals(shutdownSignals, [&io, &server, &notifier, cancel = rootCancel] {
    notifier.stopping();
    cancel();
    asio::post(io, [&io, &server] {
      asio::co_spawn(io, server.shutdown(kShutdownLimit), [&io](std::exception_ptr) { io.stop(); });
    });
  });
  auto stopIfSignalled = [&] {
    if (!rootCtx.done()) return;
    exitSteps.runReverse();
    std::fflush(nullptr);
    std::_Exit(0);
  };
  backend::Client client;
  configureBackendClient(client, st.cfg);
  // The backend's exchanges run on the control loop itself, not on an I/O
  // thread of their own; start-up turns the same loop while it waits.
  {
    net::ClientOptions http;
    http.executor = io.get_executor();
    client.HTTP = std::make_shared<net::HttpsClient>(std::move(http));
  }
  // The device's identity, read or created before anything is signed: a
  // device that cannot keep a key pair (key directory full, read-only or not
  // ours) refuses to start instead of signing with keys it would lose; the
  // writer leaves no partial identity and no temporary file behind.
  if (auto kp = pop::loadOrCreateKeypair(st.cfg.KeyDir); !kp)
    fatalStart(fmt::format("[device-agent] device key pair unavailable in {}: {}", st.cfg.KeyDir, kp.error().message()));
  else if (kp->created)
    common::logf("[device-agent] device key pair created in {}", st.cfg.KeyDir);

  MemoryTrimmer trimmer;
  asio::co_spawn(io, trimmer.run(rootCtx, kMemoryTrimPeriod), asio::detached);
  Startup s{st, io, rootCtx, exitSteps, client, trimmer, fatalStart, stopIfSignalled};

  // 8. STUN list refresh from the backend.
  if (st.cfg.FetchStunFromAPI)
    asio::co_spawn(io, runStunServersRefreshLoop(rootCtx, &client, &stunServers, st.cfg.StunRefreshPeriod),
                   asio::detached);

  // 9. Relay egress.
  std::shared_ptr<masque::Runner> masqueRunner = s.startEgress();

  // 10. Userspace WireGuard.
  WireguardParts wgParts = s.startWireguard(stunServers, punch);
  wg::Runner* runner = wgParts.runner.get();

  // 11. DNS proxy.
  DNSParts dns = s.startDNS(runner != nullptr);

  // 12.
  router.handle("/reconcile", reconcileHandler(rootCtx, &client, runner));
  // The status document (and the metrics when configured) read the live
  // components; sections of components started later come through
  // st.status providers set before the server listens.
  const StatusSources statusSources{
      .st = &st,
      .runner = runner,
      .relayKeeper = wgParts.relayKeeper.get(),
      .dnsProxy = dns.proxy.get(),
      .ctx = rootCtx,
      .timeSyncCache = std::make_shared<TimeSyncCache>([ctx = rootCtx] { return detectTimeSyncAsync(ctx); },
                                                       kTimeSyncCheckMaxAge),
      .trimmer = &trimmer};
  router.handle("/status", statusHandler(statusSources));
  if (st.cfg.MetricsEnabled) router.handle("/metrics", metricsHandler(statusSources));
  // 13-15. Endpoint reporter, network health monitor, heartbeats.
  auto healthMonitor = s.startReporters(runner, stunServers, endpointReport, masqueRunner);
  stopIfSignalled();
  // 16. Listen.
  if (auto l = server.listen(st.cfg.ListenAddr); !l)
    fatalStart(fmt::format("[device-agent] listen failed ({}): {}", st.cfg.ListenAddr, l.error().message()));

  // 17.
  common::logf("[device-agent] Starting tovek-device-agent {} ({}) on http://{}", kBuildStamp.version,
               kBuildStamp.shortCommit, st.cfg.ListenAddr);
  // Started: the API listens (connections wait in the backlog until the loop
  // below turns). The watchdog pings come from that loop, so a wedged loop
  // lets the manager restart the agent.
  notifier.ready();
  if (notifier.enabled()) {
    asio::co_spawn(io,
                   runStatusUpdates(rootCtx, notifier, agentStatusDescriber(runner, kNotifyPeerRecount),
                                    kNotifyStatusPeriod),
                   asio::detached);
    if (auto every = st.cfg.WatchdogPingInterval)
      asio::co_spawn(io, runWatchdogPings(rootCtx, notifier, *every), asio::detached);
  }

  // 18. Serving; the signal thread started above ends it. The loop stops
  // when the graceful shutdown has finished, or at once when serving fails.
  std::optional<common::Status> served;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        served = co_await server.serve();
        if (!*served) io.stop();
      },
      asio::detached);
  io.run();
  if (served && !*served) fatalStart(fmt::format("[device-agent] server failed: {}", served->error().message()));

  // 19. Exit steps in reverse order of registration. Blocking calls still
  // finishing on the worker pool were cancelled with the root context; the
  // process ends here without running static destructors under them.
  exitSteps.runReverse();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace agent
