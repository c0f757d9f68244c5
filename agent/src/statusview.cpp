/*
 * Turns the agent's JSON status document into a terminal report and a list of warnings. Every
 * reader returns nothing for a missing or wrongly typed member, so each section shows only what
 * the document holds and never fails on odd input. renderStatus takes one reference time from the
 * document itself and puts the statusWarnings list first. It then calls each section renderer in a
 * fixed order, and each appends lines to a shared Out buffer whose Painter adds ANSI colour only
 * when asked. The peer-row, relay-path and refusal helpers are shared between the peers table and
 * the warnings.
 */
#include "agent/statusview.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "backend/backend.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "common/strings.h"

namespace agent {

namespace {

namespace json = boost::json;
using Clock = std::chrono::system_clock;
using std::chrono::seconds;

// ---- lenient reading

const json::object* asObject(const json::value* v) { return v && v->is_object() ? &v->get_object() : nullptr; }

// Returns null when v is null, is not an object or lacks the key, so calls can be chained through
// absent levels, as in member(member(&doc, "wireguard"), "dump").
const json::value* member(const json::value* v, std::string_view key) {
  const json::object* o = asObject(v);
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->value();
}

// Only JSON strings count; a number or bool at the key yields nothing rather than being converted
// to text.
std::optional<std::string> text(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Non-empty text or nothing.
std::optional<std::string> someText(const json::value* v) {
  auto t = text(v);
  // A string of only spaces counts as empty, but the text returned keeps its original spacing;
  // timeOf trims again before parsing for that reason.
  if (!t || common::trimSpace(*t).empty()) return std::nullopt;
  return t;
}

// Accepts every JSON numeric kind as a double, so callers need not care whether the writer emitted
// 3, 3u or 3.0.
std::optional<double> number(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return std::nullopt;
}

std::optional<int64_t> integer(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
  if (v->is_double() && std::isfinite(v->get_double()))
    return std::llround(std::clamp(v->get_double(), -9.2e18, 9.2e18));
  return std::nullopt;
}

// Seconds that fit a time point without overflow (until the year 2100).
constexpr int64_t kMaxSeconds = 4102444800;

std::optional<Clock::time_point> unixTime(const json::value* v) {
  auto s = integer(v);
  // Zero, negative values and values past kMaxSeconds are treated as absent, so a handshake time
  // of 0 reads as never rather than as the epoch.
  if (!s || *s <= 0 || *s > kMaxSeconds) return std::nullopt;
  return Clock::time_point(seconds(*s));
}

std::optional<bool> flag(const json::value* v) {
  // Only a real JSON bool counts. Callers compare the result with == true or == false so that an
  // absent flag matches neither.
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

std::optional<Clock::time_point> timeOf(const json::value* v) {
  auto t = someText(v);
  if (!t) return std::nullopt;
  auto p = backend::parseRFC3339(common::trimSpace(*t));
  // A parse that yields the clock's zero time point is rejected as well, so a zero timestamp is
  // shown as absent rather than as a decades-old age.
  if (!p || *p == Clock::time_point{}) return std::nullopt;
  return p;
}

// When the document was written: the agent's start plus its uptime, so that
// ages read the same whatever the reader's clock says.
Clock::time_point documentTime(const json::value& doc, const StatusViewOptions& opts) {
  auto started = timeOf(member(&doc, "started_at"));
  auto up = integer(member(&doc, "uptime_seconds"));
  // Both members must be present and the uptime must lie in [0, kMaxSeconds). For example,
  // started_at 10:00:00 with an uptime of 90 gives 10:01:30. Otherwise the caller's opts.now is
  // used.
  if (started && up && *up >= 0 && *up < kMaxSeconds) return *started + seconds(*up);
  return opts.now;
}

seconds since(Clock::time_point now, Clock::time_point t) {
  // Whole seconds from t to now, rounded down and never negative, so a time slightly after now
  // because of clock skew reads as 0s.
  return std::max(seconds(0), std::chrono::floor<seconds>(now - t));
}

std::string ago(Clock::time_point now, Clock::time_point t) { return formatAge(since(now, t)) + " ago"; }

// "12.3" / "12": one decimal, none when it is zero.
std::string decimal(double v) {
  std::string s = fmt::format("{:.1f}", v);
  // Rounding happens before the check, so 12.04 prints as "12" and 12.96 as "13".
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// Keys longer than n keep their first n characters plus "..", so a 44-character key becomes 10
// characters. Shorter keys are returned whole.
std::string shortKey(std::string_view key, size_t n = 8) {
  if (key.size() <= n) return std::string(key);
  return std::string(key.substr(0, n)) + "..";
}

// Joins an array's string elements with ", " and skips non-strings. Once limit strings are in, ",
// ..." is appended and the rest is ignored: limit 2 with ["a","b","c"] gives "a, b, ...", while
// exactly two strings get no ellipsis. A missing or non-array value gives an empty string.
std::string joinTexts(const json::value* v, size_t limit = 6) {
  if (!v || !v->is_array()) return {};
  std::string out;
  size_t n = 0;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) continue;
    if (n == limit) {
      out += ", ...";
      break;
    }
    if (!out.empty()) out += ", ";
    out += std::string(e.get_string());
    ++n;
  }
  return out;
}

// ---- styling

enum class Tone { Plain, Bold, Good, Warn, Bad, Dim };

// Wraps text in an ANSI escape when color is set. With colour off, Plain tone or empty text, the
// text comes back unchanged with no escape codes.
struct Painter {
  bool color;
  std::string operator()(std::string_view s, Tone t) const {
    if (!color || t == Tone::Plain || s.empty()) return std::string(s);
    // Bad is bold red (1;31); Dim and anything not listed fall through to 2, the faint style.
    const char* code = t == Tone::Bold   ? "1"
                       : t == Tone::Good ? "32"
                       : t == Tone::Warn ? "33"
                       : t == Tone::Bad  ? "1;31"
                                         : "2";
    return fmt::format("\x1b[{}m{}\x1b[0m", code, s);
  }
};

// ---- peers

struct PeerRow {
  // Shortened public key, or "?" when the peer has none.
  std::string key;
  std::string allowed;
  std::string endpoint;
  std::string path;
  // Tones colour a cell only; column widths are measured on the uncoloured strings.
  Tone pathTone = Tone::Plain;
  std::string handshake;
  Tone handshakeTone = Tone::Plain;
  std::string rx, tx;
};

bool isDerp(std::string_view endpoint) {
  // A case-insensitive "derp:" prefix marks a relayed endpoint, and peerRow takes the text after
  // the prefix as the peer's hex identifier.
  return endpoint.size() >= 5 && common::equalFold(endpoint.substr(0, 5), "derp:");
}

// Strings anywhere below v (a few levels deep), lower-cased; sawList tells
// whether any list was there, even an empty one.
void collectStrings(const json::value& v, std::vector<std::string>& out, bool& sawList, int depth = 0) {
  // Recursion stops below depth 3, bounding the walk on deeply nested input.
  if (depth > 3) return;
  if (v.is_string()) {
    out.emplace_back(common::toLower(std::string(v.get_string())));
  } else if (v.is_array()) {
    sawList = true;
    for (const auto& e : v.get_array()) collectStrings(e, out, sawList, depth + 1);
  } else if (v.is_object()) {
    // Object members are entered only when they hold arrays or objects, so a bare string directly
    // inside an object is not collected; only strings reached through lists are.
    for (const auto& kv : v.get_object())
      if (kv.value().is_array() || kv.value().is_object()) collectStrings(kv.value(), out, sawList, depth + 1);
  }
}

// Whether the QUIC side of the relay is up, when the relay section says so
// in any of the plain forms ("quic": bool, "quic": {"connected"|"ready"|"up":
// bool or "state": text}, "quic_connected": bool).
std::optional<bool> quicUp(const json::value* relay) {
  const json::value* q = member(relay, "quic");
  // The checks run in the listed order and the first bool found wins. "active" is accepted inside
  // the quic object as well.
  if (auto b = flag(q)) return b;
  for (const char* k : {"connected", "ready", "up", "active"})
    if (auto b = flag(member(q, k))) return b;
  // Any other state text counts as down, so "connecting" gives false.
  if (auto s = someText(member(q, "state"))) return common::equalFold(*s, "connected") || common::equalFold(*s, "up");
  // Flat members on the relay object are consulted only when the quic member told nothing.
  for (const char* k : {"quic_connected", "quic_ready", "quic_up"})
    if (auto b = flag(member(relay, k))) return b;
  return std::nullopt;
}

// The path of a peer with a "derp:" endpoint. QUIC carries a relayed peer
// only when the relay has confirmed it and QUIC is up; everything else goes
// over the WebSocket. Without a relay section (older agents) the transport
// is unknown.
std::string relayPath(const json::value* relay, std::string_view peerHex, std::string_view peerKey) {
  if (!asObject(relay)) return "relay";
  // Gathers every string from list- or object-valued members whose key contains "quic" (for
  // example "quic_peers": ["ab12"]). quicList records that such a list existed, even an empty one.
  std::vector<std::string> quicNames;
  bool quicList = false;
  for (const auto& kv : relay->get_object()) {
    if (common::toLower(std::string(kv.key())).find("quic") == std::string::npos) continue;
    if (kv.value().is_array() || kv.value().is_object()) collectStrings(kv.value(), quicNames, quicList);
  }
  auto up = quicUp(relay);
  std::string hex = common::toLower(std::string(peerHex));
  std::string key = common::toLower(std::string(peerKey));
  bool confirmed = std::any_of(quicNames.begin(), quicNames.end(), [&](const std::string& s) {
    // A peer is confirmed when a collected string equals its lower-cased hex, its lower-cased
    // public key, or "derp:" plus the hex. Empty identifiers never match.
    return (!hex.empty() && s == hex) || (!key.empty() && s == key) || (!hex.empty() && s == "derp:" + hex);
  });
  // An unknown QUIC state does not hold back a confirmed peer; only an explicit false does.
  if (confirmed && up.value_or(true)) return "relay over QUIC";
  // Either QUIC is explicitly down, or a QUIC list exists without this peer in it, so the peer is
  // taken to be on the WebSocket.
  if (up == false || quicList) return "relay over WebSocket";
  // As a last resort, the first of these text members that names a transport decides. The
  // substring "h3" also means QUIC, and text matching neither rule moves on to the next key.
  for (const char* k : {"transport", "path", "protocol"}) {
    if (auto t = someText(member(relay, k))) {
      std::string l = common::toLower(*t);
      if (l.find("quic") != std::string::npos || l.find("h3") != std::string::npos) return "relay over QUIC";
      if (l.find("websocket") != std::string::npos || l == "ws" || l == "wss") return "relay over WebSocket";
    }
  }
  return "relay";
}

bool insideCarrier(const json::value& doc, std::string_view endpoint) {
  // True when the endpoint's host lies inside the carrier section's carrier_cidr; for example,
  // host fd00::5 with fd00::/64 matches. A missing CIDR or any parse failure gives false, so the
  // peer is then shown as direct.
  auto cidr = someText(member(member(&doc, "carrier"), "carrier_cidr"));
  if (!cidr) return false;
  auto hp = common::splitHostPort(endpoint);
  if (!hp) return false;
  std::string host = hp->host;
  // Brackets are removed from the host before it is parsed as an address.
  std::erase(host, '[');
  std::erase(host, ']');
  auto ip = common::parseIP(common::trimSpace(host));
  auto prefix = common::Prefix::parse(common::trimSpace(*cidr));
  return ip && prefix && prefix->contains(*ip);
}

const json::array* peerList(const json::value& doc) {
  // The array at wireguard.dump.peers, or null when any level is missing or of the wrong type.
  // Callers treat null as a failed dump, not as zero peers.
  const json::value* p = member(member(member(&doc, "wireguard"), "dump"), "peers");
  return p && p->is_array() ? &p->get_array() : nullptr;
}

std::string peerName(const json::value& p) {
  std::string allowed = joinTexts(member(&p, "allowed_ips"), 2);
  std::string key = shortKey(text(member(&p, "public_key")).value_or("?"));
  return allowed.empty() ? fmt::format("peer {}", key) : fmt::format("peer {} ({})", allowed, key);
}

PeerRow peerRow(const json::value& doc, const json::value& p, Clock::time_point now) {
  // The path is chosen in this order: no endpoint, a derp: relay endpoint, an endpoint inside the
  // carrier range, and finally direct.
  PeerRow r;
  std::string key = text(member(&p, "public_key")).value_or("");
  r.key = key.empty() ? "?" : shortKey(key);
  r.allowed = joinTexts(member(&p, "allowed_ips"));
  if (r.allowed.empty()) r.allowed = "(none)";
  auto endpoint = someText(member(&p, "endpoint"));
  if (!endpoint) {
    r.endpoint = "(none)";
    r.path = "-";
    r.pathTone = Tone::Dim;
  } else if (isDerp(*endpoint)) {
    // The text after "derp:" is trimmed. The displayed form is lower-cased and shortened, while
    // relayPath gets the full trimmed hex and lower-cases it itself.
    std::string hex(common::trimSpace(std::string_view(*endpoint).substr(5)));
    r.endpoint = "derp:" + shortKey(common::toLower(hex));
    r.path = relayPath(member(&doc, "relay"), hex, key);
    r.pathTone = Tone::Warn;
  } else if (insideCarrier(doc, *endpoint)) {
    r.endpoint = *endpoint;
    r.path = "relay over carrier";
    r.pathTone = Tone::Warn;
  } else {
    r.endpoint = *endpoint;
    r.path = "direct";
    r.pathTone = Tone::Good;
  }
  if (auto at = unixTime(member(&p, "latest_handshake_at"))) {
    r.handshake = ago(now, *at);
    // Handshakes at least kStaleHandshake old turn red; statusWarnings uses the same threshold for
    // its stale-peer warning.
    r.handshakeTone = since(now, *at) >= kStaleHandshake ? Tone::Bad : Tone::Plain;
  } else {
    r.handshake = "never";
    r.handshakeTone = Tone::Dim;
  }
  auto rx = integer(member(&p, "rx_bytes"));
  auto tx = integer(member(&p, "tx_bytes"));
  // Negative byte counts are clamped to 0 B before the unsigned conversion, and a missing count
  // shows as "-".
  r.rx = rx ? formatBytes(static_cast<uint64_t>(std::max<int64_t>(0, *rx))) : "-";
  r.tx = tx ? formatBytes(static_cast<uint64_t>(std::max<int64_t>(0, *tx))) : "-";
  return r;
}

// A value that says something happened: true, a positive count, a time or
// other non-empty text.
bool truthy(const json::value& v) {
  if (v.is_bool()) return v.get_bool();
  // Any numeric kind counts only when positive, so 0 or -1 auth failures do not read as a refusal.
  if (auto n = number(&v)) return *n > 0;
  // Text made only of spaces is false.
  if (v.is_string()) return !common::trimSpace(v.get_string()).empty();
  return false;
}

// A refused relay token, in whatever member the relay section names it
// ("token_refused", "last_token_refusal_at", "auth_failures", ...). A refusal
// followed by a connection is over.
std::optional<std::string> relayRefusal(const json::value* relay, Clock::time_point now) {
  const json::object* o = asObject(relay);
  if (!o) return std::nullopt;
  // An explicit connected=true ends the search before any member is inspected.
  if (flag(member(relay, "connected")) == true) return std::nullopt;
  for (const auto& kv : *o) {
    std::string k = common::toLower(std::string(kv.key()));
    // Keys match case-insensitively on substrings, so "token_refused", "Unauthorized" and
    // "auth_failures" all qualify. The first truthy match in the object's member order is
    // reported.
    bool refusal = k.find("refus") != std::string::npos || k.find("unauthori") != std::string::npos ||
                   k.find("auth_fail") != std::string::npos;
    if (!refusal || !truthy(kv.value())) continue;
    std::string msg = "relay refused token";
    // When the member's value is itself a timestamp, its age is appended, as in "relay refused
    // token (5m0s ago)".
    if (auto t = timeOf(&kv.value())) msg += fmt::format(" ({})", ago(now, *t));
    return msg;
  }
  return std::nullopt;
}

// Window names such as "1m", "5m", "15m", "30s", "1h" in time order.
int64_t windowSeconds(std::string_view name) {
  int64_t n = 0;
  size_t i = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') n = n * 10 + (name[i++] - '0');
  std::string_view unit = name.substr(i);
  if (unit == "s") return n;
  if (unit == "m") return n * 60;
  if (unit == "h") return n * 3600;
  if (unit == "d") return n * 86400;
  return INT64_MAX;
}

std::vector<std::pair<std::string, const json::value*>> healthWindows(const json::value& doc) {
  // Collects the network_health.windows members as (name, value) pairs ordered by length of time,
  // so "5m", "1m", "1h" become 1m, 5m, 1h. stable_sort keeps document order among equal lengths,
  // such as names with unknown units.
  std::vector<std::pair<std::string, const json::value*>> out;
  const json::object* w = asObject(member(member(&doc, "network_health"), "windows"));
  if (!w) return out;
  for (const auto& kv : *w) out.emplace_back(std::string(kv.key()), &kv.value());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return windowSeconds(a.first) < windowSeconds(b.first); });
  return out;
}

// ---- output

struct Out {
  // Accumulated report text; renderStatus compares its size before and after a section to tell
  // whether that section wrote anything.
  std::string s;
  Painter paint;
  // Appends the text and a newline; called with no argument, it writes a blank line.
  void line(std::string_view l = {}) {
    s.append(l);
    s.push_back('\n');
  }
  void heading(std::string_view name, std::string_view rest) {
    // Only the section name is bold; the rest of the heading keeps whatever colour the caller gave
    // it.
    line(fmt::format("{}: {}", paint(name, Tone::Bold), rest));
  }
  // Items are indented two spaces below their heading.
  void item(std::string_view name, std::string_view value) { line(fmt::format("  {}: {}", name, value)); }
};

void agentSection(Out& out, const json::value& doc, Clock::time_point) {
  std::string head = "tovek-device-agent";
  // The heading adds version, commit, device and uptime only where present. A negative uptime
  // shows as 0s because formatAge clamps it.
  if (auto v = someText(member(&doc, "version"))) head += " " + *v;
  if (auto c = someText(member(&doc, "commit"))) head += fmt::format(" (commit {})", *c);
  if (auto d = someText(member(&doc, "device_id"))) head += ", device " + *d;
  if (auto up = integer(member(&doc, "uptime_seconds"))) head += ", up " + formatAge(seconds(*up));
  out.heading("agent", head);
  if (auto a = someText(member(&doc, "api_url"))) out.item("backend", *a);
  // An absent time_synced omits the clock line entirely; only an explicit false is coloured as a
  // warning.
  if (auto t = flag(member(&doc, "time_synced")))
    out.item("clock", *t ? "synchronised" : out.paint("not synchronised", Tone::Warn));
}

void interfaceSection(Out& out, const json::value& doc, Clock::time_point now) {
  const json::value* wg = member(&doc, "wireguard");
  // Without a wireguard object, only a one-line heading is written and nothing else.
  if (!asObject(wg)) {
    out.heading("interface", "none (userspace WireGuard is off)");
    return;
  }
  out.heading("interface", text(member(wg, "interface")).value_or("?"));
  const json::value* iface = member(member(wg, "dump"), "interface");
  // Public key and listen port prefer the top-level wireguard members and fall back to the dump's
  // interface entry.
  auto pub = someText(member(wg, "public_key"));
  if (!pub) pub = someText(member(iface, "public_key"));
  if (pub) out.item("public key", *pub);
  if (auto a = someText(member(wg, "address"))) out.item("address", *a);
  auto port = integer(member(wg, "listen_port"));
  if (!port) port = integer(member(iface, "listen_port"));
  if (port) out.item("listening port", std::to_string(*port));
  if (auto n = someText(member(wg, "nat_out_iface"))) out.item("nat out", *n);
  const json::value* dp = member(wg, "data_plane");
  if (asObject(dp)) {
    // Missing counters read as 0, so the traffic and error lines appear whenever data_plane is an
    // object.
    auto count = [&](const char* k) { return integer(member(dp, k)).value_or(0); };
    std::string traffic =
        fmt::format("{} packets in, {} packets out ({})", count("inbound_packets"), count("outbound_packets"),
                    formatBytes(static_cast<uint64_t>(std::max<int64_t>(0, count("outbound_bytes")))));
    if (auto t = timeOf(member(dp, "last_inbound_at"))) traffic += ", last in " + ago(now, *t);
    out.item("traffic", traffic);
    int64_t sendErr = count("send_err_count"), tunErr = count("tun_write_err_count");
    std::string errors = fmt::format("{} send, {} TUN write", sendErr, tunErr);
    if (auto e = someText(member(dp, "last_send_err"))) errors += fmt::format(" (last send error: {})", *e);
    // The error line turns yellow only when the two counts sum above zero.
    out.item("errors", sendErr + tunErr > 0 ? out.paint(errors, Tone::Warn) : errors);
  }
}

void peersSection(Out& out, const json::value& doc, Clock::time_point now) {
  // Writes nothing when wireguard is absent, since the interface section already said so.
  if (!asObject(member(&doc, "wireguard"))) return;
  const json::array* peers = peerList(doc);
  if (!peers) {
    out.heading("peers", out.paint("unknown (the WireGuard dump failed)", Tone::Warn));
    return;
  }
  out.heading("peers", std::to_string(peers->size()));
  if (peers->empty()) return;
  std::vector<PeerRow> rows;
  for (const auto& p : *peers) rows.push_back(peerRow(doc, p, now));
  // The header row reuses PeerRow, so the width code measures it just like the data rows.
  PeerRow head{"KEY", "ALLOWED IPS", "ENDPOINT", "PATH", Tone::Plain, "HANDSHAKE", Tone::Plain, "RX", "TX"};
  // A column's width is its longest plain string, header included. The key column is last and
  // unpadded, so it needs no width.
  auto width = [&](auto field) {
    size_t w = field(head).size();
    for (const auto& r : rows) w = std::max(w, field(r).size());
    return w;
  };
  size_t wA = width([](const PeerRow& r) -> const std::string& { return r.allowed; });
  size_t wE = width([](const PeerRow& r) -> const std::string& { return r.endpoint; });
  size_t wP = width([](const PeerRow& r) -> const std::string& { return r.path; });
  size_t wH = width([](const PeerRow& r) -> const std::string& { return r.handshake; });
  size_t wR = width([](const PeerRow& r) -> const std::string& { return r.rx; });
  size_t wT = width([](const PeerRow& r) -> const std::string& { return r.tx; });
  // Padding is computed on the plain text; colour codes wrap the padded cell.
  auto cell = [&](const std::string& s, size_t w, Tone t) {
    // A cell already at or beyond its width gets no padding and is not cut.
    return out.paint(s, t) + std::string(w > s.size() ? w - s.size() : 0, ' ');
  };
  auto emit = [&](const PeerRow& r, bool isHead) {
    // Header cells are dim. Data cells are plain, except path and handshake, which carry the row's
    // own tones.
    Tone h = isHead ? Tone::Dim : Tone::Plain;
    std::string l = "  " + cell(r.allowed, wA, h) + "  " + cell(r.endpoint, wE, h) + "  " +
                    cell(r.path, wP, isHead ? h : r.pathTone) + "  " +
                    cell(r.handshake, wH, isHead ? h : r.handshakeTone) + "  " + cell(r.rx, wR, h) + "  " +
                    cell(r.tx, wT, h) + "  " + out.paint(r.key, h);
    out.line(l);
  };
  emit(head, true);
  for (const auto& r : rows) emit(r, false);
}

// The relay section is rendered whatever its shape: known members first in
// words, then every other scalar member as it stands.
void relaySection(Out& out, const json::value& doc, Clock::time_point now) {
  const json::value* relay = member(&doc, "relay");
  // An absent or null relay member writes nothing.
  if (!relay || relay->is_null()) return;
  if (!relay->is_object()) {
    // A relay value that is not an object is shown whole in the heading: strings as they stand,
    // anything else serialised to JSON.
    std::string v = relay->is_string() ? std::string(relay->get_string()) : common::toJSON(*relay);
    out.heading("relay", v);
    return;
  }
  std::string head;
  // The heading status comes from the connected bool, or failing that from the state text.
  if (auto c = flag(member(relay, "connected")))
    head = *c ? out.paint("connected", Tone::Good) : out.paint("not connected", Tone::Warn);
  else if (auto s = someText(member(relay, "state")))
    head = *s;
  std::string headKey;
  // The first non-empty of these keys is appended after " to ", or stands alone when there is no
  // status. It is remembered so that it is not listed again below.
  for (const char* k : {"url", "relay_url", "endpoint", "active", "active_relay", "node", "region"}) {
    if (auto u = someText(member(relay, k))) {
      head += (head.empty() ? "" : " to ") + *u;
      headKey = k;
      break;
    }
  }
  if (auto up = quicUp(relay)) head += *up ? ", QUIC up" : ", QUIC down";
  out.heading("relay", head.empty() ? "present" : head);
  std::vector<std::pair<std::string, std::string>> items;
  // Strings that parse as timestamps become ages; doubles get one decimal and other numbers print
  // whole. An array shows its strings, "none" when empty, or "N entries" when it holds no strings.
  // Objects and null give nothing.
  auto scalar = [&](const json::value& v) -> std::optional<std::string> {
    if (v.is_string()) {
      std::string s(v.get_string());
      if (auto t = timeOf(&v)) return ago(now, *t);
      return s;
    }
    if (v.is_bool()) return std::string(v.get_bool() ? "yes" : "no");
    if (auto n = number(&v)) return v.is_double() ? decimal(*n) : std::to_string(*integer(&v));
    if (v.is_array()) {
      std::string j = joinTexts(&v);
      if (!j.empty() || v.get_array().empty()) return j.empty() ? std::string("none") : j;
      return fmt::format("{} entries", v.get_array().size());
    }
    return std::nullopt;
  };
  for (const auto& kv : relay->get_object()) {
    std::string k(kv.key());
    // Skips the members already shown in the heading.
    if (k == "connected" || k == "state" || k == headKey) continue;
    // One level of nested objects is flattened under dotted names, so quic.connected prints as
    // "quic.connected: yes". Objects nested deeper are skipped.
    if (kv.value().is_object()) {
      for (const auto& inner : kv.value().get_object())
        if (auto s = scalar(inner.value())) items.emplace_back(k + "." + std::string(inner.key()), *s);
    } else if (auto s = scalar(kv.value())) {
      items.emplace_back(k, *s);
    }
  }
  for (const auto& [k, v] : items) out.item(k, v);
}

void dnsSection(Out& out, const json::value& doc, Clock::time_point now) {
  const json::value* d = member(&doc, "dns_proxy");
  if (!asObject(d)) {
    // Without a dns_proxy object, the heading distinguishes a proxy that is enabled but not
    // running from one that is off.
    out.heading("dns proxy", flag(member(&doc, "dns_proxy_enabled")) == true
                                 ? out.paint("enabled but not running", Tone::Warn)
                                 : std::string("off"));
    return;
  }
  // An absent ready flag counts as not ready.
  bool ready = flag(member(d, "ready")).value_or(false);
  std::string head = ready ? out.paint("ready", Tone::Good) : out.paint("not ready", Tone::Warn);
  if (auto a = someText(member(d, "listen_address"))) head += " on " + *a;
  out.heading("dns proxy", head);
  // The interception line appears only when its flag is present.
  if (auto i = flag(member(d, "interception_ready"))) {
    std::string v = *i ? "on" : "off";
    std::string ifs = joinTexts(member(d, "interfaces"));
    if (!ifs.empty()) v += " for " + ifs;
    if (!*i) v += " (clients use their own resolvers)";
    out.item("interception", out.paint(v, *i ? Tone::Good : Tone::Warn));
  }
  // Missing counters read as 0, so the query line always appears.
  auto count = [&](const char* k) { return integer(member(d, k)).value_or(0); };
  out.item("queries", fmt::format("{} ({} answered, {} rejected, {} failed)", count("queries"), count("responses"),
                                  count("rejected"), count("failures")));
  if (auto u = someText(member(d, "last_upstream"))) {
    std::string v = *u;
    if (auto t = timeOf(member(d, "last_success_at"))) v += ", last answer " + ago(now, *t);
    out.item("last upstream", v);
  }
  if (auto t = timeOf(member(d, "last_probe_success_at"))) out.item("last healthy probe", ago(now, *t));
  if (auto f = someText(member(d, "last_failure"))) {
    std::string v = *f;
    // The failure's age is prefixed when known, as in "3m0s ago: timeout".
    if (auto t = timeOf(member(d, "last_failure_at"))) v = ago(now, *t) + ": " + v;
    out.item("last failure", v);
  }
}

void egressSection(Out& out, const json::value& doc, Clock::time_point now) {
  const json::value* m = member(&doc, "masque_session");
  if (!asObject(m)) {
    out.heading("egress", flag(member(&doc, "masque_reliable_enabled")) == true ? "enabled, no session yet" : "off");
    return;
  }
  bool connected = flag(member(m, "connected")).value_or(false);
  std::string head = connected ? out.paint("connected", Tone::Good) : out.paint("not connected", Tone::Warn);
  // When connected this reads " to URL"; otherwise the URL goes in parentheses, giving "not
  // connected (relay URL)".
  if (auto u = someText(member(m, "relay_url"))) head += (connected ? " to " : " (relay ") + *u + (connected ? "" : ")");
  // The "since" age is shown only while connected.
  if (auto t = timeOf(member(m, "connected_at")); t && connected) head += ", since " + ago(now, *t);
  out.heading("egress", head);
  if (auto s = someText(member(m, "current_session_id"))) out.item("session", *s);
  if (auto r = integer(member(m, "reconnect_count"))) out.item("reconnects", std::to_string(*r));
  if (auto t = timeOf(member(m, "token_expires_at"))) {
    // Ages are measured against the document time. A future expiry reads "in 1h0m", and a past one
    // reads "expired 5s ago" in warning colour.
    out.item("token expires", *t > now ? "in " + formatAge(std::chrono::floor<seconds>(*t - now))
                                       : out.paint("expired " + ago(now, *t), Tone::Warn));
  }
  if (auto e = someText(member(m, "last_session_error"))) out.item("last error", *e);
  const json::value* p = member(m, "connect_ip_packet_session");
  if (flag(member(p, "enabled")) == true) {
    // The state text wins when it is a string; otherwise the connected flag chooses between
    // "connected" and "down".
    std::string v = text(member(p, "state")).value_or(flag(member(p, "connected")) == true ? "connected" : "down");
    if (auto a = integer(member(p, "attempt_count"))) v += fmt::format(", {} attempts", *a);
    if (auto e = someText(member(p, "last_error"))) v += ", last error: " + *e;
    out.item("packet egress", v);
  }
}

void healthSection(Out& out, const json::value& doc) {
  const json::value* h = member(&doc, "network_health");
  if (!asObject(h)) return;
  std::string head;
  if (auto t = someText(member(h, "active_target"))) head = "target " + *t;
  std::string all = joinTexts(member(h, "targets"));
  // The heading reads "target X of a, b" when an active target is known, or "targets a, b" when it
  // is not.
  if (!all.empty()) head += (head.empty() ? "targets " : " of ") + all;
  if (auto i = integer(member(h, "probe_interval_seconds"))) head += fmt::format(", probe every {}s", *i);
  out.heading("network health", head.empty() ? "monitoring" : head);
  auto windows = healthWindows(doc);
  size_t wName = 0;
  for (const auto& [name, _] : windows) wName = std::max(wName, name.size());
  for (const auto& [name, w] : windows) {
    auto sent = integer(member(w, "sent")).value_or(0);
    auto received = integer(member(w, "received")).value_or(0);
    // Window names are left-aligned and padded to the longest one, so the reply counts line up.
    std::string l = fmt::format("  {:<{}}  {}/{} replies", name, wName, received, sent);
    // Loss is shown only when probes were sent, so an idle window does not claim 0% loss.
    if (sent > 0) {
      double loss = number(member(w, "packet_loss_percent")).value_or(0);
      std::string lossText = decimal(loss) + "% loss";
      // A loss of 50% or more is red, any lower positive loss is yellow, and zero stays plain.
      l += ", " + (loss > 0 ? out.paint(lossText, loss >= 50 ? Tone::Bad : Tone::Warn) : lossText);
    }
    auto avg = number(member(w, "rtt_avg_ms"));
    auto mn = number(member(w, "rtt_min_ms"));
    auto mx = number(member(w, "rtt_max_ms"));
    if (avg) {
      l += fmt::format(", rtt {} ms", decimal(*avg));
      // The min/max range appears only when both values are present.
      if (mn && mx) l += fmt::format(" ({} to {})", decimal(*mn), decimal(*mx));
    }
    out.line(l);
  }
}

void endpointSection(Out& out, const json::value& doc, Clock::time_point now) {
  const json::value* e = member(&doc, "endpoint_report");
  if (!asObject(e)) return;
  auto ip = someText(member(e, "public_ip"));
  auto port = integer(member(e, "public_port"));
  std::string head;
  if (ip) {
    // A missing port shows as "?" in the host:port form.
    head = common::joinHostPort(*ip, port ? std::to_string(*port) : "?");
    std::vector<std::string> how;
    if (auto s = someText(member(e, "last_server"))) how.push_back("via " + *s);
    if (auto r = someText(member(e, "last_rtt"))) how.push_back("rtt " + *r);
    if (auto t = timeOf(member(e, "last_success_at"))) how.push_back(ago(now, *t));
    // Whatever details exist go in one parenthesis, as in " (via s1, rtt 12ms, 30s ago)"; last_rtt
    // is shown as text just as it stands.
    if (!how.empty()) head += " (" + common::join(how, ", ") + ")";
  } else {
    head = "not discovered yet";
  }
  out.heading("public endpoint", head);
  if (auto l = someText(member(e, "local_ip"))) out.item("LAN address", *l);
  if (auto err = someText(member(e, "last_error"))) {
    std::string v = *err;
    if (auto t = timeOf(member(e, "last_attempt_at"))) v += " (last attempt " + ago(now, *t) + ")";
    out.item("last error", v);
  }
}

void carrierSection(Out& out, const json::value& doc) {
  const json::value* c = member(&doc, "carrier");
  if (!asObject(c)) return;
  std::string head = flag(member(c, "peer_ready")) == true ? "peer ready" : "peer not ready";
  // The carrier address, when present, leads the heading before the readiness.
  if (auto a = someText(member(c, "address_cidr"))) head = *a + ", " + head;
  out.heading("carrier", head);
  if (auto r = someText(member(c, "relay_endpoint"))) out.item("relay endpoint", *r);
  if (auto p = someText(member(c, "peer_address"))) out.item("peer address", *p);
}

}  // namespace

// Below 1024 bytes, the exact count is shown. Otherwise the value is divided by 1024 until it
// falls under 1024 or reaches PiB, and printed with two decimals: 1536 gives "1.50 KiB" and
// 1048576 gives "1.00 MiB".
std::string formatBytes(uint64_t n) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n) / 1024.0;
  size_t u = 0;
  while (v >= 1024.0 && u + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.2f} {}", v, kUnits[u]);
}

// Shows the two most significant units, truncating the rest: 59 gives "59s", 3725 gives "1h2m" and
// 90061 gives "1d1h". Negative durations show as "0s".
std::string formatAge(seconds d) {
  int64_t s = std::max<int64_t>(0, d.count());
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h{}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d{}h", s / 86400, s % 86400 / 3600);
}

// Adds one message per problem found, in a fixed order: the overall ok flag, the clock, peer
// handshakes, the relay, DNS, egress, network health and endpoint discovery. Ages use the same
// document time as the rendered sections.
std::vector<std::string> statusWarnings(const json::value& doc, const StatusViewOptions& opts) {
  std::vector<std::string> w;
  const auto now = documentTime(doc, opts);
  const auto uptime = integer(member(&doc, "uptime_seconds"));

  if (flag(member(&doc, "ok")) == false) w.push_back("the agent reports ok=false");
  if (flag(member(&doc, "time_synced")) == false) w.push_back("system clock not synchronised");

  if (asObject(member(&doc, "wireguard"))) {
    if (const json::array* peers = peerList(doc)) {
      for (const auto& p : *peers) {
        // A peer with a handshake is flagged once the handshake is stale. A peer that never shook
        // hands is flagged only after the agent has been up for kStaleHandshake, so a fresh start
        // stays quiet.
        if (auto at = unixTime(member(&p, "latest_handshake_at"))) {
          auto age = since(now, *at);
          if (age >= kStaleHandshake) w.push_back(fmt::format("{}: no handshake for {}", peerName(p), formatAge(age)));
        } else if (uptime && seconds(*uptime) >= kStaleHandshake) {
          w.push_back(fmt::format("{}: no handshake since the agent started", peerName(p)));
        }
      }
    } else {
      w.push_back("WireGuard dump failed: peers unknown");
    }
  }

  // A refusal replaces the plain not-connected warning. Without one, only an explicit
  // connected=false gives "relay not connected", plus last_error when present.
  if (auto refusal = relayRefusal(member(&doc, "relay"), now)) {
    w.push_back(*refusal);
  } else if (flag(member(member(&doc, "relay"), "connected")) == false) {
    std::string msg = "relay not connected";
    if (auto e = someText(member(member(&doc, "relay"), "last_error"))) msg += ": " + *e;
    w.push_back(msg);
  }

  const json::value* dns = member(&doc, "dns_proxy");
  if (asObject(dns)) {
    if (flag(member(dns, "ready")) == false) w.push_back("DNS proxy not ready");
    // Interception is only switched off while running by the health loop,
    // after consecutive failed upstream probes (it fails open).
    if (flag(member(dns, "interception_ready")) == false) {
      std::string msg = "DNS interception disabled: upstreams failing";
      if (auto f = someText(member(dns, "last_failure"))) msg += " (last failure: " + *f + ")";
      w.push_back(msg);
    }
  } else if (flag(member(&doc, "dns_proxy_enabled")) == true) {
    w.push_back("DNS proxy enabled but not running (its start failed)");
  }

  const json::value* m = member(&doc, "masque_session");
  // Only an explicit connected=false on an existing session object warns.
  if (asObject(m) && flag(member(m, "connected")) == false) {
    std::string msg = "egress session not connected";
    if (auto e = someText(member(m, "last_session_error"))) msg += ": " + *e;
    w.push_back(msg);
  }

  auto windows = healthWindows(doc);
  if (!windows.empty()) {
    // The shortest window says what holds now.
    const auto& [name, win] = windows.front();
    // With probes sent, 100% loss gives the no-replies message, while 20% up to below 100% gives
    // the loss figure, as in "35.5% packet loss in the last 1m".
    auto sent = integer(member(win, "sent")).value_or(0);
    auto loss = number(member(win, "packet_loss_percent")).value_or(0);
    if (sent > 0 && loss >= 100)
      w.push_back(fmt::format("network health: no ping replies in the last {}", name));
    else if (sent > 0 && loss >= 20)
      w.push_back(fmt::format("network health: {}% packet loss in the last {}", decimal(loss), name));
  }

  const json::value* e = member(&doc, "endpoint_report");
  if (auto err = someText(member(e, "last_error"))) {
    auto attempt = timeOf(member(e, "last_attempt_at"));
    auto success = timeOf(member(e, "last_success_at"));
    // Warns when there was never a success, or when the latest attempt came after the latest
    // success. A success without any attempt time raises no warning.
    if (!success || (attempt && *attempt > *success))
      w.push_back("public endpoint discovery failing: " + *err);
  }
  return w;
}

std::string renderStatus(const json::value& doc, const StatusViewOptions& opts) {
  // The buffer starts empty, and the painter carries the caller's colour choice to every section.
  Out out{{}, Painter{opts.color}};
  const auto now = documentTime(doc, opts);
  auto warnings = statusWarnings(doc, opts);
  if (!warnings.empty()) {
    // The warnings block is written only when there are warnings, and it is followed by one blank
    // line.
    out.line(out.paint(fmt::format("warnings ({}):", warnings.size()), Tone::Bad));
    for (const auto& w : warnings) out.line("  " + out.paint("! " + w, Tone::Warn));
    out.line();
  }
  // Sections apart by one blank line; absent ones leave none.
  auto section = [&](auto&& render) {
    size_t before = out.s.size();
    render();
    if (out.s.size() != before) out.line();
  };
  section([&] { agentSection(out, doc, now); });
  section([&] { interfaceSection(out, doc, now); });
  section([&] { peersSection(out, doc, now); });
  section([&] { relaySection(out, doc, now); });
  section([&] { carrierSection(out, doc); });
  section([&] { dnsSection(out, doc, now); });
  section([&] { egressSection(out, doc, now); });
  section([&] { healthSection(out, doc); });
  section([&] { endpointSection(out, doc, now); });
  // Drops the blank line after the last section, so the report ends with a single newline.
  if (out.s.ends_with("\n\n")) out.s.pop_back();
  return out.s;
}

}  // namespace agent
