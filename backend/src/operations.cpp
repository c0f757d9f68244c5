/*
 * Maps each device operation onto Client's signed, token-authorised requests. Each builds a JSON
 * body with small encoders, sends it through requestDeviceAuthJSONInto or authorizedRequest, and
 * decodes the answer into response structs. The lenient getters read missing or mistyped members
 * as empty, zero or false. The desired-peers and punch-offer long polls instead check size caps
 * and member types and return those failures. The RFC 3339 and HTTP-date parsers here supply offer
 * timestamps and the backend clock.
 */
#include <cctype>

#include "backend/backend.h"
#include "common/json.h"
#include "common/strings.h"

namespace backend {

namespace json = boost::json;
using common::Error;
using common::fail;

namespace {

std::string trimmed(std::string_view s) { return std::string(common::trimSpace(s)); }

const json::value* member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(key);
}

// A non-object v, a missing key or a non-string value gives an empty string. Unlike
// jsonResult::GetString, nothing is trimmed here.
std::string getString(const json::value& v, std::string_view key) {
  auto* m = member(v, key);
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

// Keeps absence apart from emptiness: null, missing or non-string gives nullopt, while an empty
// string stays "".
std::optional<std::string> getNullableString(const json::value& v, std::string_view key) {
  auto* m = member(v, key);
  if (m && m->is_string()) return std::string(m->as_string());
  return std::nullopt;
}

// True only for a JSON true; the string "true" or the number 1 reads as false.
bool getBool(const json::value& v, std::string_view key) {
  auto* m = member(v, key);
  return m && m->is_bool() && m->as_bool();
}

// Accepts signed integers and unsigned ones that fit in int64; doubles such as 5.0 are refused.
std::optional<int64_t> asInt64(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.as_uint64());
  return std::nullopt;
}

// Missing, mistyped and out-of-range values all read as 0.
int64_t getInt64(const json::value& v, std::string_view key) {
  auto* m = member(v, key);
  if (!m) return 0;
  return asInt64(*m).value_or(0);
}

// Non-string elements are skipped, so ["a", 1, "b"] gives {"a", "b"}.
std::vector<std::string> getStringList(const json::value& v, std::string_view key) {
  std::vector<std::string> out;
  auto* m = member(v, key);
  if (!m || !m->is_array()) return out;
  for (const auto& e : m->as_array())
    if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}

// Query-component escaping: space becomes "+", everything but unreserved
// characters is percent-encoded.
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // For example, "a b/c" becomes "a+b%2Fc": '/' is 0x2F, giving hex[2] and hex[15].
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Truncates toward zero, so 1.9 ms of wait becomes 1.
int64_t waitMillis(std::chrono::nanoseconds wait) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
}

// Strict member checks for the two long polls, whose decoding errors are returned.
Status expectType(const json::object& o, std::string_view key, json::kind k) {
  // Missing and null members pass. For int64, an unsigned value that fits also passes, so a large
  // cursor is not refused over its JSON kind.
  auto* m = o.if_contains(key);
  if (!m || m->is_null()) return {};
  bool ok = m->kind() == k || (k == json::kind::int64 && asInt64(*m).has_value());
  if (!ok) return fail(common::errorf("json: cannot unmarshal {} into field {}", json::to_string(m->kind()), key));
  return {};
}

// A literal null body decodes as an empty object; any other non-object is an error naming its
// kind.
Result<json::object> decodeObject(std::string_view body) {
  auto v = common::parseJSON(body);
  if (!v) return fail(v.error());
  if (v->is_null()) return json::object{};
  if (!v->is_object())
    return fail(common::errorf("json: cannot unmarshal {} into a response object", json::to_string(v->kind())));
  return std::move(v->as_object());
}

MasqueAuthHeader decodeAuthHeader(const json::value* v) {
  MasqueAuthHeader h;
  // A missing auth_header leaves both name and value empty.
  if (!v) return h;
  h.Name = getString(*v, "name");
  h.Value = getString(*v, "value");
  return h;
}

MasqueRelayInfo decodeRelayInfo(const json::value& v) {
  MasqueRelayInfo r;
  r.RelayID = getInt64(v, "relay_id");
  r.Hostname = getString(v, "hostname");
  r.Region = getString(v, "region");
  r.HTTP3RelayURL = getString(v, "http3_relay_url");
  r.HTTP2RelayURL = getString(v, "http2_relay_url");
  r.MasqueURITemplate = getString(v, "masque_uri_template");
  r.Healthy = getBool(v, "healthy");
  r.AuthHeader = decodeAuthHeader(member(v, "auth_header"));
  return r;
}

// Only object elements become relays; others are dropped without error.
std::vector<MasqueRelayInfo> decodeRelayList(const json::value& v, std::string_view key) {
  std::vector<MasqueRelayInfo> out;
  auto* m = member(v, key);
  if (!m || !m->is_array()) return out;
  for (const auto& e : m->as_array())
    if (e.is_object()) out.push_back(decodeRelayInfo(e));
  return out;
}

// Days since the Unix epoch for a Gregorian date. The year is shifted to start in March so the
// leap day falls last, and era counts 400-year cycles of 146097 days; the negative-year branch
// makes the division round down. m=3, d=1 gives doy 0, and m=1, d=1 gives (153*10+2)/5 = 306.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// RFC 3339 with optional fractional seconds; nullopt when it does not parse.
std::optional<Time> parseRFC3339(std::string_view s) {
  auto digits = [&](size_t pos, size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto Y = digits(0, 4), Mo = digits(5, 2), D = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       se = digits(17, 2);
  // All six fields parsing means s is at least 19 bytes, so the separator indexes are in range.
  // Day 31 is accepted for every month.
  if (!Y || !Mo || !D || !h || !mi || !se || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (*Mo < 1 || *Mo > 12 || *D < 1 || *D > 31 || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  // Fraction digits after the ninth are read but ignored: ".5" gives 500000000 ns, and
  // ".1234567891" gives 123456789 ns.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    // The offset must be ±HH:MM and is subtracted to reach UTC: +02:00 makes offset 7200, so 10:00
    // local becomes 08:00.
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any bytes left after the zone fail the parse.
  if (pos != s.size()) return std::nullopt;
  int64_t days = daysFromCivil(*Y, static_cast<unsigned>(*Mo), static_cast<unsigned>(*D));
  int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *se - offset;
  // Time counts nanoseconds: years outside about 1678 to 2262 would overflow it.
  constexpr int64_t kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()).count() - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
  return Time(std::chrono::seconds(secs)) + std::chrono::nanoseconds(nanos);
}

std::optional<Time> parseHTTPDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed width, 29 bytes.
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The size is checked first, so every fixed index below is in range; any other date layout
  // yields nullopt.
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  auto num = [&](size_t pos, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // A month must match at a multiple of 3 in kMonths, so a match straddling two names is refused.
  // m/3+1 then gives 1 to 12.
  auto m = kMonths.find(s.substr(8, 3));
  auto D = num(5, 2), Y = num(12, 4), h = num(17, 2), mi = num(20, 2), se = num(23, 2);
  if (m == std::string_view::npos || m % 3 != 0 || !D || !Y || !h || !mi || !se) return std::nullopt;
  // Seconds up to 60 admit a leap second, which lands on the first second of the next minute.
  if (*D < 1 || *D > 31 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  int64_t days = daysFromCivil(*Y, static_cast<unsigned>(m / 3 + 1), static_cast<unsigned>(*D));
  return Time(std::chrono::seconds(days * 86400 + *h * 3600 + *mi * 60 + *se));
}

// ---- encoders ----

json::object toJSON(const PeerHandshakeUpdate& v) {
  // The key and handshake time are sent every time; transport only when set.
  json::object o;
  o["peer_public_key"] = v.PeerPublicKey;
  o["last_handshake_at"] = v.LastHandshakeAt;
  if (!v.Transport.empty()) o["transport"] = v.Transport;
  return o;
}

json::object endpointUpdateJSON(const std::string& publicIP, int publicPort, const std::string& localIP,
                                const std::string& wireguardPublicKey) {
  json::object o;
  // Empty strings and a zero port are left out of the body.
  if (!publicIP.empty()) o["public_ip"] = publicIP;
  if (publicPort != 0) o["public_port"] = publicPort;
  if (!localIP.empty()) o["local_ip"] = localIP;
  if (!wireguardPublicKey.empty()) o["wireguard_public_key"] = wireguardPublicKey;
  return o;
}

json::object toJSON(const HeartbeatUpdate& v) {
  // Zero and empty fields are omitted; network_health is sent whenever it is not JSON null.
  json::object o;
  if (!v.LocalIP.empty()) o["local_ip"] = v.LocalIP;
  if (!v.Hostname.empty()) o["hostname"] = v.Hostname;
  if (!v.Model.empty()) o["model"] = v.Model;
  if (!v.DeviceAgentVersion.empty()) o["device_agent_version"] = v.DeviceAgentVersion;
  if (!v.DeviceAgentCommit.empty()) o["device_agent_commit"] = v.DeviceAgentCommit;
  if (!v.Capabilities.empty()) {
    json::array a;
    for (const auto& c : v.Capabilities) a.emplace_back(c);
    o["capabilities"] = std::move(a);
  }
  if (v.UptimeSeconds != 0) o["uptime_seconds"] = v.UptimeSeconds;
  if (!v.NetworkHealth.is_null()) o["network_health"] = v.NetworkHealth;
  return o;
}

json::object toJSON(const PunchCandidate& v) {
  json::object o;
  o["type"] = v.Type;
  o["endpoint"] = v.Endpoint;
  return o;
}

json::object toJSON(const PunchTelemetryEvent& v) {
  json::object o;
  if (!v.AttemptID.empty()) o["attempt_id"] = v.AttemptID;
  o["peer_public_key"] = v.PeerPublicKey;
  o["event_type"] = v.EventType;
  if (!v.Timestamp.empty()) o["timestamp"] = v.Timestamp;
  if (!v.Details.is_null()) o["details"] = v.Details;
  return o;
}

// ---- decoders ----

DeviceConfigResponse decodeDeviceConfig(const json::value& v) {
  // Lenient, like each decoder in this block: absent or mistyped fields take their empty defaults,
  // and nothing fails.
  DeviceConfigResponse r;
  r.OK = getBool(v, "ok");
  r.DeviceID = getString(v, "device_id");
  r.StunServers = getStringList(v, "stun_servers");
  return r;
}

HeartbeatResponse decodeHeartbeatResponse(const json::value& v) {
  HeartbeatResponse r;
  r.OK = getBool(v, "ok");
  r.NextHeartbeatSeconds = getInt64(v, "nextHeartbeatSeconds");
  r.UpdateDeviceAgent = getBool(v, "updateDeviceAgent");
  // A present but unparseable timestamp leaves the field nullopt, the same as an absent one.
  if (auto s = getNullableString(v, "deviceAgentUpdateRequestedAt")) r.DeviceAgentUpdateRequestedAt = parseRFC3339(*s);
  return r;
}

DeviceInfo decodeDeviceInfo(const json::value& v) {
  DeviceInfo r;
  r.OK = getBool(v, "ok");
  r.DeviceID = getString(v, "device_id");
  r.EndpointIsFresh = getBool(v, "endpoint_is_fresh");
  r.EndpointStaleAfter = getInt64(v, "endpoint_stale_after_ms");
  r.UPnPEndpoint = getNullableString(v, "upnp_endpoint");
  r.PublicIP = getNullableString(v, "public_ip");
  // public_port is set only when present; a non-integer value stores nullopt.
  if (auto* m = member(v, "public_port")) r.PublicPort = asInt64(*m);
  r.NatType = getNullableString(v, "nat_type");
  r.EndpointUpdatedAt = getNullableString(v, "endpoint_updated_at");
  return r;
}

DerpTokenResponse decodeDerpToken(const json::value& v) {
  DerpTokenResponse r;
  r.OK = getBool(v, "ok");
  r.DeviceID = getString(v, "device_id");
  r.NodePublicKey = getString(v, "node_public_key");
  r.RelayID = getInt64(v, "relay_id");
  r.WsEndpoint = getString(v, "ws_endpoint");
  r.FallbackWSEndpoints = getStringList(v, "fallback_ws_endpoints");
  r.QUICEndpoint = getString(v, "quic_endpoint");
  r.FallbackQUICEndpoints = getStringList(v, "fallback_quic_endpoints");
  r.Token = getString(v, "token");
  r.ExpiresInSeconds = getInt64(v, "expires_in_seconds");
  return r;
}

MasqueTokenResponse decodeMasqueToken(const json::value& v) {
  MasqueTokenResponse r;
  r.OK = getBool(v, "ok");
  r.DeviceID = getString(v, "device_id");
  r.RelayID = getInt64(v, "relay_id");
  r.HTTP3RelayURL = getString(v, "http3_relay_url");
  r.HTTP2RelayURL = getString(v, "http2_relay_url");
  r.DNSOverHTTPSURL = getString(v, "dns_over_https_url");
  r.PreferredProtocol = getString(v, "preferred_protocol");
  r.AuthHeader = decodeAuthHeader(member(v, "auth_header"));
  r.Token = getString(v, "token");
  r.TokenExpiresAt = getString(v, "token_expires_at");
  r.TokenExpiresInSeconds = getInt64(v, "token_expires_in_seconds");
  // relay is decoded only when it is an object; otherwise Relay keeps its default.
  if (auto* m = member(v, "relay"); m && m->is_object()) r.Relay = decodeRelayInfo(*m);
  r.FallbackRelays = decodeRelayList(v, "fallback_relays");
  r.MasqueRelays = decodeRelayList(v, "masque_relays");
  return r;
}

// ---- operations ----

namespace {

// id is inserted unescaped.
std::string devicePath(const std::string& id, std::string_view rest) { return fmt::format("/devices/{}/{}", id, rest); }

std::vector<DesiredPeer> peersFrom(const json::value& v) {
  std::vector<DesiredPeer> out;
  auto* m = member(v, "peers");
  if (!m || !m->is_array()) return out;
  out.reserve(m->as_array().size());
  // Each array element yields one peer. Fields that are missing or not strings read as empty, and
  // the rest are trimmed.
  for (const auto& p : m->as_array()) {
    out.push_back(DesiredPeer{trimmed(getString(p, "peer_public_key")), trimmed(getString(p, "preshared_key")),
                              trimmed(getString(p, "assigned_ip"))});
  }
  return out;
}

// Run before decoding, so a mistyped member fails the whole answer instead of being read as empty.
// Null peer entries pass this check.
Status checkPeersShape(const json::object& o) {
  if (auto st = expectType(o, "ok", json::kind::bool_); !st) return st;
  if (auto st = expectType(o, "hash", json::kind::string); !st) return st;
  if (auto st = expectType(o, "peers", json::kind::array); !st) return st;
  if (auto* peers = o.if_contains("peers"); peers && peers->is_array()) {
    for (const auto& p : peers->as_array()) {
      if (p.is_null()) continue;
      if (!p.is_object()) return fail(common::errorf("json: cannot unmarshal {} into field peers", json::to_string(p.kind())));
      for (auto key : {"peer_public_key", "preshared_key", "assigned_ip"})
        if (auto st = expectType(p.as_object(), key, json::kind::string); !st) return st;
    }
  }
  return {};
}

// A desired-peers answer as received. A missing or null "peers" is kept
// apart from an empty list: only the latter means "no peers".
struct DesiredPeersBody {
  bool hasPeers = false;
  std::vector<DesiredPeer> peers;
  std::string hash;  // trimmed
};

// The peer set is applied as a whole, so a body that was cut at the cap or
// does not decode is an error, never an empty set.
Result<DesiredPeersBody> decodeDesiredPeersBody(const JSONResponse& resp) {
  if (resp.BodyTruncated)
    return fail(common::errorf("desired peers response larger than {} bytes", kMaxDesiredPeersBytes));
  DesiredPeersBody out;
  // An empty body decodes with hasPeers false, and each caller decides what that means.
  if (resp.Body.empty()) return out;
  auto obj = decodeObject(resp.Body);
  if (!obj) return fail(Error::wrap("decode desired peers response", obj.error()));
  if (auto st = checkPeersShape(*obj); !st) return fail(Error::wrap("decode desired peers response", st.error()));
  json::value body = std::move(*obj);
  auto* peers = member(body, "peers");
  out.hasPeers = peers && peers->is_array();
  out.peers = peersFrom(body);
  out.hash = trimmed(getString(body, "hash"));
  return out;
}

}  // namespace

Task<Result<DeviceConfigResponse>> Client::GetDeviceConfig(Context ctx) {
  json::value out;
  if (auto st = co_await requestDeviceAuthJSONInto(ctx, "GET", "/devices/config", std::nullopt, &out); !st)
    co_return fail(st.error());
  co_return decodeDeviceConfig(out);
}

Task<Result<std::vector<DesiredPeer>>> Client::GetDesiredPeers(Context ctx) {
  const std::string path = devicePath(DeviceID, "peers/desired");
  // The size cap is kMaxDesiredPeersBytes rather than the general limit, and
  // decodeDesiredPeersBody refuses a body cut at that cap.
  auto resp = co_await authorizedRequest(ctx, "GET", path, std::nullopt, kMaxDesiredPeersBytes);
  if (!resp) co_return fail(resp.error());
  if (resp->StatusCode >= 400)
    co_return fail(common::errorf("GET {} failed ({}): {}", path, resp->StatusCode, resp->Body));
  auto body = decodeDesiredPeersBody(*resp);
  if (!body) co_return fail(body.error());
  // Unlike the long poll, a plain fetch must carry a list, since without one there is no set to
  // apply.
  if (!body->hasPeers) co_return fail(common::errorf("desired peers response without peers ({})", resp->Summary()));
  co_return std::move(body->peers);
}

Task<Result<DesiredPeersPoll>> Client::GetDesiredPeersLongPoll(Context ctx, std::string lastHash,
                                                               std::chrono::nanoseconds wait) {
  std::vector<std::string> q;
  // The query holds only what is set: hash "a b" and 30 s give ?hash=a+b&wait_ms=30000, and
  // neither gives no query at all.
  if (!lastHash.empty()) q.push_back("hash=" + queryEscape(lastHash));
  if (wait > std::chrono::nanoseconds::zero()) q.push_back(fmt::format("wait_ms={}", waitMillis(wait)));
  std::string path = devicePath(DeviceID, "peers/desired");
  if (!q.empty()) path += "?" + common::join(q, "&");

  auto resp = co_await authorizedRequest(ctx, "GET", path, std::nullopt, kMaxDesiredPeersBytes);
  if (!resp) co_return fail(resp.error());
  // 304 means unchanged: no peers, the caller's hash, and changed false.
  if (resp->StatusCode == 304) co_return DesiredPeersPoll{{}, lastHash, false};
  if (resp->StatusCode >= 400)
    co_return fail(common::errorf("GET {} failed ({}): {}", path, resp->StatusCode, resp->Body));
  auto body = decodeDesiredPeersBody(*resp);
  if (!body) co_return fail(body.error());
  DesiredPeersPoll out;
  // An answer without a hash keeps lastHash.
  out.hash = body->hash.empty() ? lastHash : body->hash;
  if (!body->hasPeers) {
    // Without a list the answer can only mean "no change": a new hash with
    // nothing to apply would otherwise be taken as an empty set.
    if (!out.hash.empty() && out.hash != lastHash)
      co_return fail(common::errorf("desired peers response for a new hash without peers ({})", resp->Summary()));
    co_return out;
  }
  out.peers = std::move(body->peers);
  // changed is true for a hash that differs from lastHash, or on the first poll (empty lastHash)
  // when peers arrive without a hash. The same hash with a list gives false, so the list is not
  // reapplied.
  out.changed = (!out.hash.empty() && out.hash != lastHash) || (lastHash.empty() && !out.peers.empty());
  co_return out;
}

Task<Status> Client::PostPeerHandshakes(Context ctx, std::vector<PeerHandshakeUpdate> updates) {
  // With nothing to report, no request is made.
  if (updates.empty()) co_return Status{};
  json::array list;
  for (const auto& u : updates) list.emplace_back(toJSON(u));
  json::value body = json::object{{"handshakes", std::move(list)}};
  json::value discard;
  co_return co_await requestDeviceAuthJSONInto(ctx, "POST", devicePath(DeviceID, "peers/handshakes"),
                                               std::move(body), &discard);
}

Task<Status> Client::PostEndpoint(Context ctx, std::string publicIP, int publicPort, std::string localIP,
                                  std::string wireguardPublicKey) {
  // A public endpoint needs both an IP and a positive port. Without one, a non-blank WireGuard key
  // alone is enough.
  bool publicEndpoint = !publicIP.empty() && publicPort > 0;
  if (!publicEndpoint && common::trimSpace(wireguardPublicKey).empty())
    co_return fail("endpoint update missing public endpoint and wireguard public key");
  json::value body = endpointUpdateJSON(publicIP, publicPort, localIP, wireguardPublicKey);
  json::value discard;
  co_return co_await requestDeviceAuthJSONInto(ctx, "POST", devicePath(DeviceID, "endpoint"), std::move(body),
                                               &discard);
}

Task<Result<HeartbeatResponse>> Client::PostHeartbeat(Context ctx, std::string localIP, std::string hostname,
                                                      std::string model, std::string version, std::string commit,
                                                      std::vector<std::string> capabilities, int64_t uptimeSeconds,
                                                      json::value networkHealth) {
  HeartbeatUpdate u{std::move(localIP), std::move(hostname), std::move(model),         std::move(version),
                    std::move(commit),  std::move(capabilities), uptimeSeconds, std::move(networkHealth)};
  json::value body = toJSON(u);
  json::value out;
  if (auto st = co_await requestDeviceAuthJSONInto(ctx, "POST", "/heartbeat", std::move(body), &out); !st)
    co_return fail(st.error());
  co_return decodeHeartbeatResponse(out);
}

Task<Status> Client::PostDeviceAgentUpdateStarted(Context ctx) {
  json::value discard;
  co_return co_await requestDeviceAuthJSONInto(ctx, "POST", devicePath(DeviceID, "device-agent/update-started"),
                                               json::value(json::object{}), &discard);
}

Task<Status> Client::PostDeviceAgentUpdateCompleted(Context ctx, std::string errorText) {
  json::object o;
  // A blank error text sends {} with no error member.
  if (auto t = trimmed(errorText); !t.empty()) o["error"] = t;
  json::value discard;
  co_return co_await requestDeviceAuthJSONInto(ctx, "POST", devicePath(DeviceID, "device-agent/update-completed"),
                                               json::value(std::move(o)), &discard);
}

namespace {

// Top-level shape of a punch-offers answer. A bad member here fails the whole answer, unlike a bad
// single offer, which is skipped.
Status checkOffersShape(const json::object& o) {
  if (auto st = expectType(o, "ok", json::kind::bool_); !st) return st;
  if (auto st = expectType(o, "cursor_ms", json::kind::int64); !st) return st;
  return expectType(o, "offers", json::kind::array);
}

// One offer's shape. A malformed offer is left out rather than failing the
// answer: the cursor could not pass it, so it would come back on every poll
// and hold back every offer after it.
Status checkOfferShape(const json::value& e) {
  // Null entries pass and are decoded as an offer whose fields are all empty.
  if (e.is_null()) return {};
  if (!e.is_object())
    return fail(common::errorf("json: cannot unmarshal {} into field offers", json::to_string(e.kind())));
  const auto& eo = e.as_object();
  for (auto key : {"peer_public_key", "offer_created_at", "offer_expires_at"})
    if (auto st = expectType(eo, key, json::kind::string); !st) return st;
  if (auto st = expectType(eo, "offer", json::kind::object); !st) return st;
  if (auto* offer = eo.if_contains("offer"); offer && offer->is_object()) {
    if (auto st = expectType(offer->as_object(), "attempt_id", json::kind::string); !st) return st;
    if (auto st = expectType(offer->as_object(), "candidates", json::kind::array); !st) return st;
    if (auto* cands = offer->as_object().if_contains("candidates"); cands && cands->is_array()) {
      for (const auto& c : cands->as_array()) {
        if (c.is_null()) continue;
        if (!c.is_object())
          return fail(common::errorf("json: cannot unmarshal {} into field candidates", json::to_string(c.kind())));
        for (auto key : {"type", "endpoint"})
          if (auto st = expectType(c.as_object(), key, json::kind::string); !st) return st;
      }
    }
  }
  return {};
}

// A punch-offers answer (status below 400) as received; the cursor stays at
// since unless the answer moves it on.
Result<PunchOffersPoll> decodePunchOffersBody(const JSONResponse& resp, int64_t since) {
  if (resp.BodyTruncated)
    return fail(common::errorf("punch offers response larger than {} bytes", kMaxPunchOffersBytes));
  json::value body;
  if (!resp.Body.empty()) {
    auto obj = decodeObject(resp.Body);
    if (!obj) return fail(obj.error());
    if (auto st = checkOffersShape(*obj); !st) return fail(st.error());
    body = std::move(*obj);
  }
  PunchOffersPoll out;
  // cursor_ms moves the cursor only when positive; 0, missing or mistyped keeps since. Since 1000
  // with cursor_ms 1500 gives 1500.
  out.cursor = since;
  if (auto c = getInt64(body, "cursor_ms"); c > 0) out.cursor = c;
  if (auto* offers = member(body, "offers"); offers && offers->is_array()) {
    for (const auto& e : offers->as_array()) {
      if (!checkOfferShape(e)) {
        ++out.skipped;
        continue;
      }
      PunchOffer po;
      po.PeerPublicKey = getString(e, "peer_public_key");
      if (auto* offer = member(e, "offer")) {
        po.Offer.AttemptID = trimmed(getString(*offer, "attempt_id"));
        if (auto* cands = member(*offer, "candidates"); cands && cands->is_array())
          for (const auto& c : cands->as_array())
            po.Offer.Candidates.push_back(PunchCandidate{getString(c, "type"), getString(c, "endpoint")});
      }
      po.OfferCreatedRaw = getString(e, "offer_created_at");
      po.OfferExpiresRaw = getString(e, "offer_expires_at");
      // The raw strings are kept, and an unparseable time becomes Time{} rather than dropping the
      // offer.
      if (!po.OfferCreatedRaw.empty()) po.OfferCreatedAt = parseRFC3339(po.OfferCreatedRaw).value_or(Time{});
      if (!po.OfferExpiresRaw.empty()) po.OfferExpiresAt = parseRFC3339(po.OfferExpiresRaw).value_or(Time{});
      out.offers.push_back(std::move(po));
    }
  }
  return out;
}

}  // namespace

Task<Result<PunchOffersPoll>> Client::GetPunchOffersLongPoll(Context ctx, int64_t since,
                                                             std::chrono::nanoseconds wait) {
  // A negative since is sent as 0.
  if (since < 0) since = 0;
  std::string path = fmt::format("/devices/{}/punch/offer?since={}", DeviceID, since);
  if (wait > std::chrono::nanoseconds::zero()) path += fmt::format("&wait_ms={}", waitMillis(wait));

  auto resp = co_await authorizedRequest(ctx, "GET", path, std::nullopt, kMaxPunchOffersBytes);
  if (!resp) co_return fail(resp.error());
  // 204 means no offers arrived during the wait, so the cursor stays at since.
  if (resp->StatusCode == 204) co_return PunchOffersPoll{{}, since};
  if (resp->StatusCode >= 400)
    co_return fail(common::errorf("GET {} failed ({}): {}", path, resp->StatusCode, resp->Body));
  co_return decodePunchOffersBody(*resp, since);
}

Task<Status> Client::PostPunchAnswerWithAttempt(Context ctx, std::string peerPublicKey, std::string attemptID,
                                                std::vector<PunchCandidate> candidates) {
  // The key and candidates are required; an empty attempt id is still sent, as an empty string.
  std::string key = trimmed(peerPublicKey);
  std::string attempt = trimmed(attemptID);
  if (key.empty()) co_return fail("missing peer public key");
  if (candidates.empty()) co_return fail("missing candidates");
  json::array list;
  for (const auto& c : candidates) list.emplace_back(toJSON(c));
  json::object answer;
  answer["attempt_id"] = attempt;
  answer["candidates"] = std::move(list);
  json::object o;
  o["peer_public_key"] = key;
  o["answer"] = std::move(answer);
  json::value discard;
  co_return co_await requestDeviceAuthJSONInto(ctx, "POST", devicePath(DeviceID, "punch/answer"),
                                               json::value(std::move(o)), &discard);
}

Task<Status> Client::PostPunchTelemetry(Context ctx, std::string attemptID, std::string peerPublicKey,
                                        std::string eventType, std::string timestamp, json::value details) {
  // timestamp is not trimmed, unlike the other strings; toJSON leaves it out when empty.
  PunchTelemetryEvent ev{trimmed(attemptID), trimmed(peerPublicKey), trimmed(eventType), std::move(timestamp),
                         std::move(details)};
  if (ev.PeerPublicKey.empty()) co_return fail("missing peer public key");
  if (ev.EventType.empty()) co_return fail("missing event type");
  json::value discard;
  co_return co_await requestDeviceAuthJSONInto(ctx, "POST", devicePath(DeviceID, "punch/telemetry"),
                                               json::value(toJSON(ev)), &discard);
}

Task<Result<DeviceInfo>> Client::GetDeviceInfo(Context ctx) {
  json::value out;
  if (auto st = co_await requestDeviceAuthJSONInto(ctx, "GET", devicePath(DeviceID, "info"), std::nullopt, &out); !st)
    co_return fail(st.error());
  co_return decodeDeviceInfo(out);
}

Task<Result<DerpTokenResponse>> Client::GetDerpToken(Context ctx) {
  json::value out;
  // The body is an empty JSON object, so the POST carries Content-Type application/json.
  if (auto st = co_await requestDeviceAuthJSONInto(ctx, "POST", devicePath(DeviceID, "derp/token"),
                                                   json::value(json::object{}), &out);
      !st)
    co_return fail(st.error());
  co_return decodeDerpToken(out);
}

Task<Result<MasqueTokenResponse>> Client::GetMasqueToken(Context ctx) {
  json::value out;
  if (auto st = co_await requestDeviceAuthJSONInto(ctx, "POST", devicePath(DeviceID, "masque/token"),
                                                   json::value(json::object{}), &out);
      !st)
    co_return fail(st.error());
  co_return decodeMasqueToken(out);
}

Task<Status> Client::PostActiveRelay(Context ctx, int64_t relayID, std::string wsEndpoint) {
  json::object o;
  // relay_id wins when positive, and ws_endpoint is sent only without it, so the body never holds
  // both.
  if (relayID > 0) {
    o["relay_id"] = relayID;
  } else if (auto ep = trimmed(wsEndpoint); !ep.empty()) {
    o["ws_endpoint"] = ep;
  } else {
    co_return fail("missing relay_id or ws_endpoint");
  }
  json::value discard;
  co_return co_await requestDeviceAuthJSONInto(ctx, "POST", devicePath(DeviceID, "relay/active"),
                                               json::value(std::move(o)), &discard);
}

}  // namespace backend
