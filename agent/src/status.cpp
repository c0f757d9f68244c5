/*
 * Builds the agent's JSON status document and serves it over HTTP. collectLoopInputs gathers a
 * StatusInputs snapshot on the event loop from the time-sync source, the AgentState callbacks, the
 * DNS proxy and the relay objects; readDevice can then add the userspace WireGuard dump and
 * data-plane counters. buildStatusDocument turns that snapshot into a boost::json object with
 * nested wireguard, dns_proxy and relay sections. The HTTP handler does the device read, document
 * build and serialization on a blocking pool through common::offload, and SharedAnswer lets
 * requests that arrive during a build wait for that build and reuse its response.
 */
#include "agent/status.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/buildinfo_stamp.h"
#include "agent/timesync.h"
#include "common/asio.h"
#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"

namespace agent {

namespace {

// An empty optional becomes JSON null rather than a missing key, so each peer object carries the
// same set of keys even when wg reported nothing for a member.
boost::json::value optionalInt(const std::optional<int64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

boost::json::array textList(const std::vector<std::string>& v) {
  boost::json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// A default-constructed time point (the clock's epoch) means the event never happened, so the key
// is left out instead of printing the epoch.
void putTime(boost::json::object& o, const char* key, std::chrono::system_clock::time_point t) {
  if (t != std::chrono::system_clock::time_point{}) o[key] = common::formatTimestampLocal(t);
}

// private_key_set only checks that the key file path is non-blank after trimming; the key itself
// is not read. peers is null when the dump failed and an empty array when there are no peers.
boost::json::object wireguardSection(const config& cfg, const std::string& publicKey, const WireguardStatusInputs& w) {
  boost::json::object o;
  o["interface"] = cfg.WGInterface;
  o["address"] = cfg.WGAddressCIDR;
  o["listen_port"] = cfg.WGListenPort;
  if (!w.natOutIface.empty()) o["nat_out_iface"] = w.natOutIface;
  if (!publicKey.empty()) o["public_key"] = publicKey;
  o["data_plane"] = toJSON(w.stats);
  boost::json::object iface;
  iface["name"] = cfg.WGInterface;
  iface["private_key_set"] = !common::trimSpace(cfg.WGPrivateKeyFile).empty();
  if (!publicKey.empty()) iface["public_key"] = publicKey;
  iface["listen_port"] = cfg.WGListenPort;
  iface["fwmark"] = nullptr;
  boost::json::object dump;
  dump["interface"] = std::move(iface);
  if (w.dump) {
    boost::json::array peers;
    for (const auto& p : *w.dump) peers.emplace_back(toJSON(p));
    dump["peers"] = std::move(peers);
  } else {
    dump["peers"] = nullptr;
  }
  o["dump"] = std::move(dump);
  return o;
}

}  // namespace

boost::json::object toJSON(const wg::DumpPeer& p) {
  boost::json::object o;
  o["public_key"] = p.PublicKey;
  o["preshared_key_set"] = p.PresharedKeySet;
  if (p.Endpoint)
    o["endpoint"] = *p.Endpoint;
  else
    o["endpoint"] = nullptr;
  if (p.AllowedIPs)
    o["allowed_ips"] = textList(*p.AllowedIPs);
  else
    o["allowed_ips"] = nullptr;
  o["latest_handshake_at"] = optionalInt(p.LatestHandshakeAt);
  o["rx_bytes"] = optionalInt(p.RxBytes);
  o["tx_bytes"] = optionalInt(p.TxBytes);
  o["persistent_keepalive_seconds"] = optionalInt(p.PersistentKeepaliveSeconds);
  return o;
}

// Counters are always written, while each timestamp and last_send_err appear only once they have
// been set.
boost::json::object toJSON(const wg::DataPlaneStats& s) {
  boost::json::object o;
  putTime(o, "last_inbound_at", s.LastInboundAt);
  o["inbound_packets"] = s.InboundPackets;
  putTime(o, "last_outbound_at", s.LastOutboundAt);
  o["outbound_packets"] = s.OutboundPackets;
  o["outbound_bytes"] = s.OutboundBytes;
  putTime(o, "last_send_err_at", s.LastSendErrAt);
  o["send_err_count"] = s.SendErrCount;
  if (!s.LastSendErr.empty()) o["last_send_err"] = s.LastSendErr;
  putTime(o, "last_tun_read_at", s.LastTunReadAt);
  o["tun_read_packets"] = s.TunReadPackets;
  o["tun_read_bytes"] = s.TunReadBytes;
  putTime(o, "last_non_ip_at", s.LastNonIPAt);
  o["non_ip_packets"] = s.NonIPPackets;
  putTime(o, "last_tun_write_ok_at", s.LastTunWriteOKAt);
  o["tun_write_ok_packets"] = s.TunWriteOKPackets;
  putTime(o, "last_tun_write_err_at", s.LastTunWriteErrAt);
  o["tun_write_err_count"] = s.TunWriteErrCount;
  return o;
}

namespace {

boost::json::object transportJSON(const wg::RelayTransportStats& t) {
  boost::json::object o;
  o["endpoint"] = t.endpoint;
  o["connected"] = t.connected;
  putTime(o, "connected_since", t.connectedAt);
  o["connects"] = t.connects;
  o["dial_failures"] = t.dialFailures;
  o["refusals"] = t.refusals;
  putTime(o, "last_refusal_at", t.lastRefusalAt);
  o["datagrams_sent"] = t.datagramsSent;
  o["datagrams_received"] = t.datagramsReceived;
  return o;
}

}  // namespace

// The top-level connected and token_refused are true if either transport reports them, and
// endpoint comes from the websocket transport. Both sections are optional and independent, so a
// present credential with no relay state gives only the credential object.
boost::json::object relaySection(const std::optional<wg::RelayStats>& r,
                                 const std::optional<relay::KeeperStats>& credential) {
  boost::json::object o;
  if (r) {
    o["connected"] = r->websocket.connected || r->quic.connected;
    o["endpoint"] = r->websocket.endpoint;
    o["token_refused"] = r->websocket.tokenRefused || r->quic.tokenRefused;
    o["websocket"] = transportJSON(r->websocket);
    boost::json::object q = transportJSON(r->quic);
    q["peers"] = textList(r->quicPeers);
    o["quic"] = std::move(q);
  }
  if (credential) {
    // Nested: the status command reads refusal members at the top as a
    // refusal in force, and these are history.
    const auto& k = *credential;
    boost::json::object c;
    c["token_known"] = k.tokenKnown;
    putTime(c, "expires_at", k.expiresAt);
    putTime(c, "last_refresh_at", k.lastRefreshAt);
    c["refreshes"] = k.refreshes;
    c["fetch_failures"] = k.fetchFailures;
    c["refusals"] = k.refusals;
    if (k.lastRefusal) {
      c["last_refusal_transport"] = std::string(wg::transportName(k.lastRefusal->transport));
      c["last_refusal_endpoint"] = k.lastRefusal->endpoint;
      putTime(c, "last_refusal_at", k.lastRefusalAt);
    }
    o["credential"] = std::move(c);
  }
  return o;
}

// ok is always true, and endpoint_report and punch are always written. Most other keys appear only
// when set, non-empty or non-zero, so a missing key means unset rather than false.
boost::json::object buildStatusDocument(const StatusInputs& in) {
  const config& c = in.cfg;
  boost::json::object o;
  o["ok"] = true;
  o["version"] = in.version;
  o["commit"] = in.commit;
  o["build"] = toJSON(in.build);
  o["device_id"] = c.DeviceID;
  o["api_url"] = c.APIURL;
  o["key_dir"] = c.KeyDir;
  if (!in.stun.servers.empty()) o["stun_servers"] = textList(in.stun.servers);
  if (!in.stun.source.empty()) o["stun_source"] = in.stun.source;
  o["started_at"] = common::formatTimestampLocal(in.startedAt);
  o["uptime_seconds"] = in.uptimeSeconds;
  if (in.timeSynced) o["time_synced"] = *in.timeSynced;
  o["dns_proxy_enabled"] = c.EnableDNSProxy;
  o["carrier_enabled"] = c.EnableCarrier;
  o["masque_reliable_enabled"] = c.EnableMasqueReliable;
  if (!c.MasquePreferredProto.empty()) o["masque_preferred_protocol"] = c.MasquePreferredProto;
  if (!c.MasqueRelayEndpoints.empty()) o["masque_relay_endpoints"] = textList(c.MasqueRelayEndpoints);
  if (c.MasqueFlowBufferBytes != 0) o["masque_flow_buffer_bytes"] = c.MasqueFlowBufferBytes;
  if (c.MasqueFlowHTTPConns != 0) o["masque_flow_http_connections"] = c.MasqueFlowHTTPConns;
  if (!c.MasqueResolveNetwork.empty()) o["masque_resolve_network"] = c.MasqueResolveNetwork;
  // The two logging switches are shown when on: an operator reading the
  // document should see that flows or targets are being logged.
  if (c.MasqueFlowLogging) o["masque_flow_logging"] = true;
  if (c.MasqueLogTargets) o["masque_log_targets"] = true;
  if (c.EnableMasqueConnectIPPackets) o["masque_connect_ip_packet_egress_enabled"] = true;

  if (in.wireguard) o["wireguard"] = wireguardSection(c, in.wgPublicKey, *in.wireguard);
  if (in.dnsProxy) {
    boost::json::object d = dnsproxy::toJSON(in.dnsProxy->snapshot);
    d["interception_ready"] = in.dnsProxy->interceptionReady;
    if (!c.DNSProxyInterfaces.empty()) d["interfaces"] = textList(c.DNSProxyInterfaces);
    o["dns_proxy"] = std::move(d);
  }
  o["endpoint_report"] = in.endpointReport;
  o["punch"] = in.punch;
  if (in.networkHealth) o["network_health"] = *in.networkHealth;
  if (in.masqueSession) o["masque_session"] = *in.masqueSession;
  if (in.carrier) o["carrier"] = *in.carrier;
  if (in.relay || in.relayCredential) o["relay"] = relaySection(in.relay, in.relayCredential);
  return o;
}

// Time sync comes from the first available source: the cache, then the injected function, then
// live detection. A cached failure is not logged again because fresh is false.
boost::asio::awaitable<StatusInputs> collectLoopInputs(const StatusSources& src) {
  const AgentState& st = *src.st;
  StatusInputs in;
  // Not a conditional expression: GCC 12 destroys the result of a co_await
  // inside ?: twice.
  common::Result<bool> synced = false;
  bool fresh = true;  // a kept failure was logged when it happened
  if (src.timeSyncCache) {
    auto a = co_await src.timeSyncCache->get();
    synced = std::move(a.synced);
    fresh = a.fresh;
  } else if (src.timeSync) {
    synced = co_await src.timeSync();
  } else {
    synced = co_await detectTimeSyncAsync(src.ctx);
  }
  // On failure timeSynced stays empty, so time_synced is omitted from the document instead of
  // reading false.
  if (synced)
    in.timeSynced = *synced;
  else if (fresh)
    common::logf("[device-agent] time sync check failed: {}", synced.error().message());

  in.cfg = st.cfg;
  in.version = kBuildStamp.version;
  in.commit = st.commit;
  in.build = st.buildInfo;
  in.wgPublicKey = st.wgPublicKey;
  in.startedAt = st.startedAt;
  in.uptimeSeconds = st.uptimeSeconds.load();
  const auto& sec = st.status;
  // A stun callback takes precedence. Otherwise configured servers are labelled "env". With
  // neither, both stun keys are omitted.
  if (sec.stunList) {
    in.stun = sec.stunList();
  } else if (!st.cfg.StunServers.empty()) {
    in.stun = StunListView{st.cfg.StunServers, "env"};
  }
  if (sec.endpointReport) in.endpointReport = sec.endpointReport();
  if (sec.punch) in.punch = sec.punch();
  if (sec.networkHealth) in.networkHealth = sec.networkHealth();
  if (sec.masqueSession) in.masqueSession = sec.masqueSession();
  if (sec.carrier) in.carrier = sec.carrier();
  // The snapshot and the interception flag are read back to back, so the dns_proxy section
  // describes one moment.
  if (src.dnsProxy) in.dnsProxy = DNSProxyStatusInputs{src.dnsProxy->Snapshot(), st.dnsInterceptionReady.load()};
  if (src.runner) in.relay = src.runner->RelayState();
  if (src.relayKeeper) in.relayCredential = src.relayKeeper->stats();
  co_return in;
}

// The device is read only when a runner exists and userspace WireGuard is enabled. Otherwise the
// document has no wireguard section.
wg::Runner* deviceSource(const StatusSources& src) {
  return src.runner && src.st->cfg.EnableUserspaceWG ? src.runner : nullptr;
}

// A failed dump is logged but still stored, so the section shows peers as null while the
// data-plane stats are still reported.
void readDevice(wg::Runner& runner, StatusInputs& in) {
  auto dump = runner.DumpPeers();
  if (!dump) common::logf("[device-agent] wg dump failed: {}", dump.error().message());
  in.wireguard = WireguardStatusInputs{in.cfg.WGNatOutInterface, std::move(dump), runner.DataPlaneStats()};
}

// Unlike the handler path, only the device read is offloaded here; building the document is left
// to the caller.
boost::asio::awaitable<StatusInputs> collectStatus(const StatusSources& src) {
  StatusInputs in = co_await collectLoopInputs(src);
  if (auto* runner = deviceSource(src)) co_await common::offload([runner, &in] { readDevice(*runner, in); });
  co_return in;
}

namespace {

// The coroutine keeps its own copy of the sources: it must not depend on the
// handler object that started it. At thousands of peers the dump, the
// document and its text take tens to hundreds of milliseconds, so all of it
// runs on the blocking pool over a copy of what the loop owns; the loop only
// gathers that copy.
boost::asio::awaitable<HttpResponse> serveStatus(StatusSources src) {
  StatusInputs in = co_await collectLoopInputs(src);
  wg::Runner* runner = deviceSource(src);
  // in is captured by reference; it lives in this coroutine frame, which stays suspended until the
  // offloaded work returns.
  std::string body = co_await common::offload([runner, &in] {
    if (runner) readDevice(*runner, in);
    std::string text = common::toJSON(buildStatusDocument(in));
    text += '\n';
    in.wireguard.reset();  // thousands of peers are freed here, not on the loop
    return text;
  });
  if (src.trimmer) src.trimmer->note();
  co_return HttpResponse{200, "application/json", std::move(body)};
}

}  // namespace

// One in-progress build. answer is filled only when waiters exist. Each waiter is a timer that
// never expires, so only the cancel from Done wakes it.
struct SharedAnswer::Flight {
  std::optional<HttpResponse> answer;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

// A caller that finds a build in progress parks on its timer. redirect_error absorbs the
// operation_aborted that cancel delivers. If the maker ended without storing an answer, for
// example by throwing, this caller runs make itself without starting a new flight.
asio::awaitable<HttpResponse> SharedAnswer::get(const Make& make) {
  if (auto flight = current) {
    auto woken = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    flight->waiters.push_back(woken);
    boost::system::error_code ec;
    co_await woken->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (flight->answer) co_return *flight->answer;
    // The maker ended without an answer: make one.
    co_return co_await make();
  }
  auto flight = std::make_shared<Flight>();
  current = flight;
  // Waiters are woken however the maker ends, with the answer when there is one.
  struct Done {
    SharedAnswer* self;
    std::shared_ptr<Flight> flight;
    ~Done() {
      if (self->current == flight) self->current.reset();
      for (auto& w : flight->waiters) w->cancel();
    }
  } done{this, flight};
  HttpResponse r = co_await make();
  // Nobody joins between here and the end: no await is left.
  if (!flight->waiters.empty()) flight->answer = r;
  co_return r;
}

namespace {

// A named maker: GCC 12 destroys a temporary argument of an awaited call twice.
asio::awaitable<HttpResponse> serveStatusShared(StatusSources src, std::shared_ptr<SharedAnswer> shared) {
  // make captures src by reference; src lives in this frame for as long as get awaits, and every
  // call starts a fresh serveStatus with its own copy.
  const SharedAnswer::Make make = [&src] { return serveStatus(src); };
  co_return co_await shared->get(make);
}

}  // namespace

// Every request to the returned handler shares one SharedAnswer. The request itself is ignored, so
// all callers receive the same document.
HttpHandler statusHandler(StatusSources src) {
  auto shared = std::make_shared<SharedAnswer>();
  return [src = std::move(src), shared](const HttpRequest&) { return serveStatusShared(src, shared); };
}

}  // namespace agent
