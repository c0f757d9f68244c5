/*
 * Renders agent state in the Prometheus text format and serves it at /metrics. renderMetrics turns
 * one MetricsInputs snapshot into families, each with HELP and TYPE lines and then its samples.
 * The WireGuard, DNS proxy, relay and relay credential sections appear only when their inputs are
 * present. The handler accepts GET and HEAD from loopback only and builds answers through a
 * SharedAnswer held per handler. makeMetrics first gathers loop-owned state on the executor, then
 * reads the device and renders the text on the blocking pool.
 */
#include "agent/metrics.h"

#include <fmt/format.h>

#include "agent/localapi.h"
#include "common/asio.h"

namespace agent {

namespace {

// Appends exposition text to out; callers must write family before the samples that belong to it.
class Writer {
 public:
  // One family: HELP and TYPE, then its samples.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void sample(std::string_view name, uint64_t v, std::string_view labels = {}) {
    // labels goes verbatim after the name and must already be braced, as in name{reason="x"} 5.
    fmt::format_to(std::back_inserter(out), "{}{} {}\n", name, labels, v);
  }
  void sample(std::string_view name, double v, std::string_view labels = {}) {
    fmt::format_to(std::back_inserter(out), "{}{} {}\n", name, labels, v);
  }
  // A family with exactly one unlabelled sample.
  void one(std::string_view name, std::string_view type, std::string_view help, uint64_t v) {
    family(name, type, help);
    sample(name, v);
  }
  std::string out;
};

double unixSeconds(std::chrono::system_clock::time_point t) {
  // Fractional seconds since the Unix epoch.
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string label(std::string_view name, std::string_view value) {
  // Doubled braces are literal braces in fmt, so label("reason", "a\"b") gives {reason="a\"b"}.
  return fmt::format("{{{}=\"{}\"}}", name, escapeLabelValue(value));
}

}  // namespace

// Escapes backslash, double quote and newline as label values require; other bytes pass unchanged.
std::string escapeLabelValue(std::string_view v) {
  std::string s;
  s.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': s += "\\\\"; break;
      case '"': s += "\\\""; break;
      case '\n': s += "\\n"; break;
      default: s += c;
    }
  }
  return s;
}

std::string renderMetrics(const MetricsInputs& in) {
  const StatusInputs& st = in.status;
  Writer w;
  w.family("tovek_build_info", "gauge", "Agent version and commit; always 1.");
  w.sample("tovek_build_info", uint64_t{1},
           fmt::format("{{version=\"{}\",commit=\"{}\"}}", escapeLabelValue(st.version), escapeLabelValue(st.commit)));
  w.one("tovek_uptime_seconds", "gauge", "Seconds since the agent started.", st.uptimeSeconds);
  w.family("tovek_start_time_seconds", "gauge", "Unix time the agent started.");
  w.sample("tovek_start_time_seconds", unixSeconds(st.startedAt));
  // Left out entirely when the sync state is unknown.
  if (st.timeSynced)
    w.one("tovek_time_synced", "gauge", "1 when the system clock is synchronised.", *st.timeSynced ? 1 : 0);
  w.one("tovek_tunnel_probe_ready", "gauge", "1 when the in-tunnel probe responder runs.", in.tunnelProbeReady ? 1 : 0);
  w.one("tovek_dns_proxy_enabled", "gauge", "1 when the DNS proxy is configured on.", st.cfg.EnableDNSProxy ? 1 : 0);

  if (st.wireguard) {
    const auto& s = st.wireguard->stats;
    struct Counter {
      const char* name;
      const char* help;
      uint64_t v;
    };
    const Counter counters[] = {
        {"tovek_wg_inbound_packets_total", "WireGuard datagrams received from peers.", s.InboundPackets},
        {"tovek_wg_outbound_packets_total", "Datagrams sent through the WireGuard socket.", s.OutboundPackets},
        {"tovek_wg_outbound_bytes_total", "Bytes sent through the WireGuard socket.", s.OutboundBytes},
        {"tovek_wg_send_errors_total", "Failed sends through the WireGuard socket.", s.SendErrCount},
        {"tovek_tun_read_packets_total", "Packets read from the TUN device.", s.TunReadPackets},
        {"tovek_tun_read_bytes_total", "Bytes read from the TUN device.", s.TunReadBytes},
        {"tovek_wg_non_ip_packets_total", "Decrypted packets dropped as neither IPv4 nor IPv6.", s.NonIPPackets},
        {"tovek_tun_write_packets_total", "Packets written to the TUN device.", s.TunWriteOKPackets},
        {"tovek_tun_write_errors_total", "Failed writes to the TUN device.", s.TunWriteErrCount},
    };
    // These counters are written whenever WireGuard state is present, even at zero.
    for (const auto& c : counters) w.one(c.name, "counter", c.help, c.v);
    struct Stamp {
      const char* name;
      const char* help;
      std::chrono::system_clock::time_point t;
    };
    const Stamp stamps[] = {
        {"tovek_wg_last_inbound_timestamp_seconds", "Unix time of the last datagram from a peer.", s.LastInboundAt},
        {"tovek_wg_last_outbound_timestamp_seconds", "Unix time of the last datagram sent.", s.LastOutboundAt},
        {"tovek_tun_last_write_timestamp_seconds", "Unix time of the last TUN write.", s.LastTunWriteOKAt},
    };
    for (const auto& x : stamps) {
      // A zero time_point means the event never happened, so that family is left out.
      if (x.t == std::chrono::system_clock::time_point{}) continue;
      w.family(x.name, "gauge", x.help);
      w.sample(x.name, unixSeconds(x.t));
    }
    // The drops family appears only when some reason is reported.
    if (!in.deviceDrops.empty()) {
      w.family("tovek_wg_dropped_packets_total", "counter", "Packets the WireGuard device dropped, by reason.");
      for (const auto& [reason, n] : in.deviceDrops) w.sample("tovek_wg_dropped_packets_total", n, label("reason", reason));
    }
    if (st.wireguard->dump) {
      const auto& peers = *st.wireguard->dump;
      w.one("tovek_wg_peers", "gauge", "Peers configured on the WireGuard device.", peers.size());
      // Writes the family header lazily, at the first peer with a value, so a family with no
      // values has no HELP or TYPE lines.
      auto perPeer = [&](const char* name, const char* type, const char* help, auto value) {
        bool any = false;
        for (const auto& p : peers) {
          auto v = value(p);
          if (!v) continue;
          if (!any) w.family(name, type, help);
          any = true;
          w.sample(name, *v, label("public_key", p.PublicKey));
        }
      };
      perPeer("tovek_wg_peer_receive_bytes_total", "counter", "Bytes received from the peer.",
              [](const wg::DumpPeer& p) -> std::optional<uint64_t> {
                // A missing or negative count is skipped for that peer.
                if (!p.RxBytes || *p.RxBytes < 0) return std::nullopt;
                return uint64_t(*p.RxBytes);
              });
      perPeer("tovek_wg_peer_transmit_bytes_total", "counter", "Bytes sent to the peer.",
              [](const wg::DumpPeer& p) -> std::optional<uint64_t> {
                if (!p.TxBytes || *p.TxBytes < 0) return std::nullopt;
                return uint64_t(*p.TxBytes);
              });
      const double now = unixSeconds(in.now);
      perPeer("tovek_wg_peer_handshake_age_seconds", "gauge",
              "Seconds since the last handshake with the peer (absent before the first).",
              [now](const wg::DumpPeer& p) -> std::optional<double> {
                // A handshake time of zero or less means none yet. The age is clamped at 0 when
                // the handshake time is ahead of now.
                if (!p.LatestHandshakeAt || *p.LatestHandshakeAt <= 0) return std::nullopt;
                return std::max(0.0, now - double(*p.LatestHandshakeAt));
              });
    }
  }

  if (st.dnsProxy) {
    const auto& d = st.dnsProxy->snapshot;
    w.one("tovek_dns_proxy_ready", "gauge", "1 when the DNS proxy answers.", d.Ready ? 1 : 0);
    w.one("tovek_dns_interception_ready", "gauge", "1 when port-53 interception is installed.",
          st.dnsProxy->interceptionReady ? 1 : 0);
    w.one("tovek_dns_proxy_queries_total", "counter", "DNS queries received.", d.Queries);
    w.one("tovek_dns_proxy_responses_total", "counter", "DNS responses sent.", d.Responses);
    w.one("tovek_dns_proxy_rejected_total", "counter", "DNS queries refused (client not allowed).", d.Rejected);
    w.one("tovek_dns_proxy_failures_total", "counter", "DNS queries the upstreams failed.", d.Failures);
  }

  if (st.relay) {
    // Parallel arrays: index 0 is the WebSocket transport and 1 is QUIC, matching names.
    const wg::RelayTransportStats* both[] = {&st.relay->websocket, &st.relay->quic};
    const char* names[] = {"websocket", "quic"};
    struct Family {
      const char* name;
      const char* type;
      const char* help;
      // Plain function pointer, which the captureless lambdas below convert to.
      uint64_t (*value)(const wg::RelayTransportStats&);
    };
    const Family families[] = {
        {"tovek_relay_connected", "gauge", "1 while the relay transport is connected.",
         [](const wg::RelayTransportStats& t) -> uint64_t { return t.connected ? 1 : 0; }},
        {"tovek_relay_connects_total", "counter", "Connections made to the relay.",
         [](const wg::RelayTransportStats& t) { return t.connects; }},
        {"tovek_relay_dial_failures_total", "counter", "Relay dials that failed, refusals included.",
         [](const wg::RelayTransportStats& t) { return t.dialFailures; }},
        {"tovek_relay_refusals_total", "counter", "Relay dials refused for the token (HTTP 401).",
         [](const wg::RelayTransportStats& t) { return t.refusals; }},
        {"tovek_relay_datagrams_sent_total", "counter", "WireGuard datagrams sent through the relay.",
         [](const wg::RelayTransportStats& t) { return t.datagramsSent; }},
        {"tovek_relay_datagrams_received_total", "counter", "WireGuard datagrams received through the relay.",
         [](const wg::RelayTransportStats& t) { return t.datagramsReceived; }},
    };
    for (const auto& f : families) {
      w.family(f.name, f.type, f.help);
      // Each relay family gets two samples, labelled transport="websocket" and transport="quic".
      for (size_t i = 0; i < 2; ++i) w.sample(f.name, f.value(*both[i]), label("transport", names[i]));
    }
    w.one("tovek_relay_quic_peers", "gauge", "Peers whose relayed traffic goes over QUIC.", st.relay->quicPeers.size());
  }
  if (st.relayCredential) {
    const auto& k = *st.relayCredential;
    w.one("tovek_relay_token_refreshes_total", "counter", "New relay credentials taken after start-up.", k.refreshes);
    w.one("tovek_relay_token_fetch_failures_total", "counter", "Relay token fetches that failed or were unusable.",
          k.fetchFailures);
    // Expiry is written only once a token with a set expiry is held.
    if (k.expiresAt != std::chrono::system_clock::time_point{}) {
      w.family("tovek_relay_token_expiry_timestamp_seconds", "gauge", "Unix time the relay token expires.");
      w.sample("tovek_relay_token_expiry_timestamp_seconds", unixSeconds(k.expiresAt));
    }
  }
  // Moving hands over the built text without copying it.
  return std::move(w.out);
}

namespace {

boost::asio::awaitable<HttpResponse> makeMetrics(StatusSources src);

boost::asio::awaitable<HttpResponse> serveMetrics(StatusSources src, std::shared_ptr<SharedAnswer> shared,
                                                  std::string method, std::string remote) {
  // Checks method first, then caller, so a wrong method is 405 even from a remote caller.
  if (method != "GET" && method != "HEAD") co_return HttpResponse{405, "", "method not allowed"};
  if (!isLoopbackRemote(remote)) co_return HttpResponse{403, "", "forbidden"};
  // Named: GCC 12 destroys a temporary argument of an awaited call twice.
  const SharedAnswer::Make make = [&src] { return makeMetrics(src); };
  // make captures src by reference, which stays valid because src lives in this coroutine's frame
  // while the call is awaited.
  co_return co_await shared->get(make);
}

boost::asio::awaitable<HttpResponse> makeMetrics(StatusSources src) {
  // As /status: the loop gathers what it owns, the pool reads the device and
  // writes the text (three lines per peer).
  MetricsInputs in;
  // Loop-owned state is read on the executor before any work moves to the pool.
  in.status = co_await collectLoopInputs(src);
  in.tunnelProbeReady = src.st->tunnelProbeReady.load();
  wg::Runner* runner = src.runner;
  wg::Runner* device = deviceSource(src);
  // in is captured by reference and stays alive in this frame until the offloaded work resumes the
  // coroutine.
  std::string body = co_await common::offload([runner, device, &in] {
    if (device) readDevice(*device, in.status);
    if (runner) in.deviceDrops = runner->DeviceDrops();
    in.now = std::chrono::system_clock::now();
    std::string text = renderMetrics(in);
    in.status.wireguard.reset();  // thousands of peers are freed here, not on the loop
    return text;
  });
  // The trimmer is optional.
  if (src.trimmer) src.trimmer->note();
  co_return HttpResponse{200, kMetricsContentType, std::move(body)};
}

}  // namespace

HttpHandler metricsHandler(StatusSources src) {
  // One SharedAnswer per handler, shared by every request that handler serves.
  auto shared = std::make_shared<SharedAnswer>();
  return [src = std::move(src), shared](const HttpRequest& req) {
    return serveMetrics(src, shared, req.method, req.remoteAddr);
  };
}

}  // namespace agent
