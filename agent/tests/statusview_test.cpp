// The status summary against recorded /status documents (tests/data): the
// lines and warnings an operator relies on, colour on and off, and documents
// of shapes the renderer has never seen.
#include "agent/statusview.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <boost/json.hpp>

#include "agent/status.h"
#include "common/json.h"

namespace {

namespace json = boost::json;
using agent::renderStatus;
using agent::StatusViewOptions;
using agent::statusWarnings;
using namespace std::chrono_literals;

// Reads the named fixture from the TOVEK_CLI_TEST_DATA directory and parses it. A missing file
// reaches the parser as empty text. A parse failure is recorded with the file's name, and a null
// json::value is returned in place of a document.
json::value load(const std::string& name) {
  std::ifstream in(std::string(TOVEK_CLI_TEST_DATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = common::parseJSON(ss.str());
  EXPECT_TRUE(v) << name;
  return v ? *v : json::value();
}

// getline splits on '\n' and drops the final newline, so "a\nb\n" gives {"a", "b"} with no empty
// last line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The one line holding key; fails the test when there is not exactly one.
std::string lineWith(const std::string& text, const std::string& key) {
  // Matching is by substring, so keys are chosen to hit one line only: "  address:" with two
  // spaces does not match "  LAN address:", where only one space comes before "address".
  std::vector<std::string> hits;
  for (const auto& l : linesOf(text))
    if (l.find(key) != std::string::npos) hits.push_back(l);
  // When nothing matches, an empty string is returned so the caller's comparison fails as well,
  // instead of indexing an empty vector.
  EXPECT_EQ(hits.size(), 1u) << "lines with " << key << " in:\n" << text;
  return hits.empty() ? std::string() : hits[0];
}

// The parts appear in this order on the line.
::testing::AssertionResult inOrder(const std::string& line, const std::vector<std::string>& parts) {
  // Each search starts just past the previous match, so the parts must appear left to right
  // without overlapping. For example, {"a", "b"} fails on "b a".
  size_t pos = 0;
  for (const auto& p : parts) {
    size_t at = line.find(p, pos);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "'" << p << "' not in order in: " << line;
    pos = at + p.size();
  }
  return ::testing::AssertionSuccess();
}

// Removes SGR escapes made of ESC, '[', digits or semicolons, and 'm', such as "\x1b[1;31m" and
// "\x1b[0m".
std::string stripAnsi(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

// With default options, neither the warning list nor the rendered text has any warning, and no
// escape byte appears because colour is off by default.
TEST(StatusView, HealthyDeviceShowsEveryPartAndNoWarnings) {
  auto doc = load("status_healthy.json");
  EXPECT_TRUE(statusWarnings(doc).empty());
  std::string out = renderStatus(doc);
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(lineWith(out, "agent:"),
            "agent: tovek-device-agent 0.4.15 (commit 5a0769d1), device dev-7f3a, up 2h1m");
  EXPECT_EQ(lineWith(out, "interface:"), "interface: tovek0");
  EXPECT_EQ(lineWith(out, "public key:"), "  public key: nh/WykkdS9PsJdeKvydaJp/Q4B53Aln3NGdD1qJxvGA=");
  EXPECT_EQ(lineWith(out, "  address:"), "  address: 10.180.0.1/24");
  EXPECT_EQ(lineWith(out, "listening port:"), "  listening port: 51820");
  EXPECT_EQ(lineWith(out, "peers: 3"), "peers: 3");

  // One line per peer: allowed IPs, endpoint, path, handshake age, rx, tx, key.
  struct Row {
    std::vector<std::string> parts;
  };
  // The first part, the allowed IPs, selects the peer's line, and then every part must appear on
  // it in order.
  for (const auto& r : std::vector<Row>{
           {{"10.180.0.2/32", "192.0.2.10:51820", "direct", "12s ago", "1.50 KiB", "3.00 MiB", "jSKc0QsV.."}},
           // Confirmed at the relay while QUIC is up.
           {{"10.180.0.3/32", "derp:c5b4b748..", "relay over QUIC", "1m5s ago", "5.00 GiB", "716.80 KiB",
             "xbS3SMKj.."}},
           // Not confirmed: the WebSocket carries it.
           {{"10.180.0.4/32", "derp:77a256e3..", "relay over WebSocket", "1m40s ago", "80.00 KiB", "40.00 KiB",
             "d6JW4/e9.."}},
       })
    EXPECT_TRUE(inOrder(lineWith(out, r.parts[0]), r.parts));
  // The columns line up under the header.
  auto head = lineWith(out, "ALLOWED IPS");
  // The row with the longest path text, "relay over WebSocket", shows whether the columns are
  // padded: each column must begin at the same offset as its header word.
  auto row = lineWith(out, "10.180.0.4/32");
  EXPECT_EQ(head.find("PATH"), row.find("relay over WebSocket"));
  EXPECT_EQ(head.find("HANDSHAKE"), row.find("1m40s ago"));

  EXPECT_TRUE(inOrder(lineWith(out, "relay:"), {"relay: connected to wss://relay-fra1.tovek.net/derp", "QUIC up"}));
  EXPECT_EQ(lineWith(out, "dns proxy:"), "dns proxy: ready on 10.180.0.1:53");
  EXPECT_EQ(lineWith(out, "interception:"), "  interception: on for tovek0");
  EXPECT_EQ(lineWith(out, "last upstream:"), "  last upstream: doh, last answer 2s ago");
  EXPECT_EQ(lineWith(out, "queries:"), "  queries: 1204 (1198 answered, 2 rejected, 4 failed)");
  EXPECT_EQ(lineWith(out, "egress:"), "egress: connected to https://egress-fra1.tovek.net, since 2h1m ago");
  EXPECT_EQ(lineWith(out, "token expires:"), "  token expires: in 30m0s");
  EXPECT_EQ(lineWith(out, "network health:"),
            "network health: target 1.1.1.1 of 1.1.1.1, 8.8.8.8, 9.9.9.9, probe every 10s");
  // Windows in time order, not the document's byte order.
  auto lines = linesOf(out);
  // The windows must come in the order 1m, 5m, 15m on consecutive lines, whatever order their
  // members have in the JSON object.
  auto w1 = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("  1m "); });
  ASSERT_NE(w1, lines.end()) << out;
  // Six replies out of six sent gives 0% loss; the rtt is shown with its minimum and maximum in
  // parentheses.
  EXPECT_EQ(*w1, "  1m   6/6 replies, 0% loss, rtt 12.5 ms (11.2 to 14)");
  EXPECT_TRUE(w1[1].starts_with("  5m ") && w1[2].starts_with("  15m ")) << out;
  EXPECT_EQ(lineWith(out, "public endpoint:"),
            "public endpoint: 203.0.113.5:51820 (via stun1.tovek.net:3478, rtt 23.456ms, 1m0s ago)");
  EXPECT_EQ(lineWith(out, "LAN address:"), "  LAN address: 192.168.1.20");
}

// Each warning must come only from members present in the degraded document, in a fixed order. The
// rendered text lists them first, under a counted heading.
TEST(StatusView, DegradedDeviceWarnsFirstAndOnlyFromWhatTheDocumentHolds) {
  auto doc = load("status_degraded.json");
  std::vector<std::string> want = {
      "peer 10.180.0.2/32 (jSKc0QsV..): no handshake for 7m12s",
      "peer 10.180.0.5/32 (swGlCg33..): no handshake since the agent started",
      "relay refused token (25s ago)",
      "DNS interception disabled: upstreams failing (last failure: all DNS upstreams failed: doh: context deadline "
      "exceeded; system: read udp 10.98.0.2:53: i/o timeout)",
      "egress session not connected: dial egress-fra1.tovek.net:443: connection refused",
      "network health: 66.7% packet loss in the last 1m",
      "public endpoint discovery failing: stun1.tovek.net:3478: no response within 3s",
  };
  // The whole vector is compared, so the order and the count are both checked, not just the
  // presence of each warning.
  EXPECT_EQ(statusWarnings(doc), want);

  std::string out = renderStatus(doc);
  auto lines = linesOf(out);
  // The size is checked first so that the loop's lines[i + 1] stays in range.
  ASSERT_GE(lines.size(), want.size() + 1);
  EXPECT_EQ(lines[0], "warnings (7):");
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i + 1], "  ! " + want[i]);
  // The warnings block comes before the agent line.
  EXPECT_LT(out.find("warnings"), out.find("agent:"));

  EXPECT_TRUE(inOrder(lineWith(out, "  10.180.0.2/32 "), {"192.0.2.10:51820", "direct", "7m12s ago"}));
  // "DERP:" in capitals is still the relay; QUIC is down, so the WebSocket.
  EXPECT_TRUE(inOrder(lineWith(out, "  10.180.0.3/32 "), {"derp:c5b4b748..", "relay over WebSocket", "30s ago"}));
  // A peer that never shook hands shows "(none)" for its endpoint, "-" for its path and traffic,
  // and "never" for its handshake age.
  EXPECT_TRUE(inOrder(lineWith(out, "  10.180.0.5/32 "), {"(none)", "-", "never", "-", "-", "swGlCg33.."}));
  EXPECT_EQ(lineWith(out, "interception:"), "  interception: off for tovek0 (clients use their own resolvers)");
  EXPECT_TRUE(inOrder(lineWith(out, "relay:"), {"not connected", "QUIC down"}));
  // "egress: not" matches neither the "egress session not connected" warning nor the "packet
  // egress: backoff" line.
  EXPECT_EQ(lineWith(out, "egress: not"), "egress: not connected (relay https://egress-fra1.tovek.net)");
  EXPECT_EQ(lineWith(out, "packet egress:"), "  packet egress: backoff, 5 attempts, last error: session not connected");
  EXPECT_EQ(lineWith(out, "errors:"),
            "  errors: 3 send, 0 TUN write (last send error: sendmsg: network is unreachable)");
}

// For each fixture, the coloured output with every escape removed must equal the plain output byte
// for byte, so colour never changes the text or its alignment.
TEST(StatusView, ColourOnlyWrapsTheSameText) {
  for (const char* name : {"status_healthy.json", "status_degraded.json", "status_minimal.json"}) {
    auto doc = load(name);
    StatusViewOptions plain, colour;
    colour.color = true;
    std::string p = renderStatus(doc, plain), c = renderStatus(doc, colour);
    EXPECT_EQ(p.find('\x1b'), std::string::npos) << name;
    EXPECT_NE(c.find("\x1b[1m"), std::string::npos) << name;
    EXPECT_EQ(stripAnsi(c), p) << name;
    // The output ends with exactly one newline, with no blank line after it.
    EXPECT_TRUE(p.ends_with("\n") && !p.ends_with("\n\n")) << name;
  }
  StatusViewOptions colour;
  colour.color = true;
  std::string c = renderStatus(load("status_degraded.json"), colour);
  // Green marks the direct path and bold red marks the stale handshake. The warning line is yellow
  // from its "! " marker onward.
  EXPECT_NE(c.find("\x1b[32mdirect\x1b[0m"), std::string::npos);
  EXPECT_NE(c.find("\x1b[1;31m7m12s ago\x1b[0m"), std::string::npos);
  EXPECT_NE(c.find("\x1b[33m! relay refused token"), std::string::npos);
}

// The minimal document has no WireGuard and no components: the sections that need them are left
// out, and each component reads "off".
TEST(StatusView, AgentWithoutTunnelOrComponents) {
  auto doc = load("status_minimal.json");
  EXPECT_TRUE(statusWarnings(doc).empty());
  std::string out = renderStatus(doc);
  EXPECT_EQ(lineWith(out, "agent:"), "agent: tovek-device-agent 0.4.14, device dev-plain, up 2m5s");
  EXPECT_EQ(lineWith(out, "interface:"), "interface: none (userspace WireGuard is off)");
  // Absence is checked with find directly, because lineWith would report a failure when there are
  // no matching lines.
  EXPECT_EQ(out.find("peers:"), std::string::npos);
  EXPECT_EQ(out.find("relay:"), std::string::npos);
  EXPECT_EQ(lineWith(out, "dns proxy:"), "dns proxy: off");
  EXPECT_EQ(lineWith(out, "egress:"), "egress: off");
  EXPECT_EQ(lineWith(out, "public endpoint:"), "public endpoint: not discovered yet");
}

// One change to the healthy document and the warning it must (or must not) bring.
TEST(StatusView, EachWarningFollowsItsCondition) {
  using Edit = std::function<void(json::object&)>;
  // Returns a reference into the document's peers array by index. at() throws when a member is
  // missing, so a change to the fixture's shape shows up as an exception.
  auto peer = [](json::object& d, size_t i) -> json::object& {
    return d["wireguard"].at("dump").at("peers").as_array()[i].as_object();
  };
  // The ages in the cases below are docNow minus a number of seconds. For example, docNow - 300 is
  // exactly 5m0s.
  const int64_t docNow = 1741089665;  // started_at + uptime_seconds
  struct Case {
    const char* name;
    Edit edit;
    std::string warning;  // empty: no warning at all
  };
  // Together these cases fix the handshake bar: an age of 300 s warns and 299 s does not. 3 *
  // 86400 + 7200 = 266400 s is shown as "3d2h", in the two largest units.
  std::vector<Case> cases = {
      {"handshake exactly 5 min old", [&](json::object& d) { peer(d, 0)["latest_handshake_at"] = docNow - 300; },
       "peer 10.180.0.2/32 (jSKc0QsV..): no handshake for 5m0s"},
      {"handshake 4m59s old", [&](json::object& d) { peer(d, 0)["latest_handshake_at"] = docNow - 299; }, ""},
      {"handshake long ago", [&](json::object& d) { peer(d, 1)["latest_handshake_at"] = docNow - 3 * 86400 - 7200; },
       "peer 10.180.0.3/32 (xbS3SMKj..): no handshake for 3d2h"},
      {"never, agent up 4 min",
       [&](json::object& d) {
         // With uptime_seconds at 240 the agent has run for under five minutes, so a peer that
         // never shook hands is not yet reported.
         peer(d, 0)["latest_handshake_at"] = nullptr;
         d["uptime_seconds"] = 240;
       },
       ""},
      {"dump failed", [](json::object& d) { d["wireguard"].at("dump").as_object()["peers"] = nullptr; },
       "WireGuard dump failed: peers unknown"},
      {"dns proxy failed to start", [](json::object& d) { d.erase("dns_proxy"); },
       "DNS proxy enabled but not running (its start failed)"},
      {"dns proxy not ready", [](json::object& d) { d["dns_proxy"].as_object()["ready"] = false; },
       "DNS proxy not ready"},
      {"interception off, no failure text",
       [](json::object& d) { d["dns_proxy"].as_object()["interception_ready"] = false; },
       "DNS interception disabled: upstreams failing"},
      {"relay down", [](json::object& d) { d["relay"].as_object()["connected"] = false; }, "relay not connected"},
      {"relay refused, then connected",
       [](json::object& d) { d["relay"].as_object()["token_refused"] = true; }, ""},
      {"relay refusal count", [](json::object& d) {
         // A refused token while still connected gives no warning, as the previous case shows.
         // Once disconnected with auth_failures set, the only warning is "relay refused token" and
         // not "relay not connected".
         auto& r = d["relay"].as_object();
         r["connected"] = false;
         r["auth_failures"] = 2;
       },
       "relay refused token"},
      {"clock", [](json::object& d) { d["time_synced"] = false; }, "system clock not synchronised"},
      {"all pings lost", [](json::object& d) {
         // With no replies at all, the wording changes from a percentage, like the degraded
         // document's "66.7% packet loss", to "no ping replies".
         auto& w = d["network_health"].at("windows").at("1m").as_object();
         w["received"] = 0;
         w["packet_loss_percent"] = 100.0;
       },
       "network health: no ping replies in the last 1m"},
      {"some loss under the bar", [](json::object& d) {
         // One loss in six, about 16.7%, stays under the warning bar.
         d["network_health"].at("windows").at("1m").as_object()["packet_loss_percent"] = 16.666666666666664;
       },
       ""},
      {"stun failed before a later success",
       [](json::object& d) { d["endpoint_report"].as_object()["last_error"] = "old failure"; }, ""},
      {"egress down", [](json::object& d) { d["masque_session"].as_object()["connected"] = false; },
       "egress session not connected"},
  };
  // Each case starts from a freshly loaded fixture, so the edits never add up. It expects either
  // no warning or exactly the one given.
  for (const auto& c : cases) {
    auto doc = load("status_healthy.json");
    c.edit(doc.as_object());
    auto w = statusWarnings(doc);
    if (c.warning.empty())
      EXPECT_TRUE(w.empty()) << c.name << ": " << (w.empty() ? "" : w[0]);
    else
      EXPECT_EQ(w, std::vector<std::string>{c.warning}) << c.name;
  }
}

// The path shown for the peer behind the relay follows what the relay section says about QUIC. The
// section's heading and extra lines come from whatever members the section has.
TEST(StatusView, RelayPathAndSectionFollowWhatTheRelayReports) {
  struct Case {
    const char* name;
    const char* relay;  // JSON, or nullptr for no relay section
    const char* path;   // of the peer 10.180.0.3/32
  };
  // "relay " with a trailing space is a prefix of every relay path text, so where the transport
  // cannot be told, only that the peer goes over the relay is checked. A "connected" state string
  // without an up flag still gives WebSocket.
  std::vector<Case> cases = {
      {"no relay section (older agents)", nullptr, "relay "},
      {"QUIC up, peer confirmed by base64 key",
       R"({"quic":{"up":true,"confirmed_peers":["xbS3SMKjXzV55eYknvpcAsdlDdkaRxdx1ffcPkiL+AQ="]}})", "relay over QUIC"},
      {"QUIC down as a flag", R"({"connected":true,"quic_connected":false})", "relay over WebSocket"},
      {"transport named", R"({"transport":"websocket"})", "relay over WebSocket"},
      {"QUIC state text", R"({"quic":{"state":"connected","peers":[]}})", "relay over WebSocket"},
      {"a plain string", R"("wss://relay.example")", "relay "},
  };
  // Each case replaces or removes the relay member of a fresh healthy document.
  for (const auto& c : cases) {
    auto doc = load("status_healthy.json");
    auto& o = doc.as_object();
    if (c.relay)
      o["relay"] = *common::parseJSON(c.relay);
    else
      o.erase("relay");
    std::string out = renderStatus(doc);
    EXPECT_TRUE(inOrder(lineWith(out, "  10.180.0.3/32 "), {"derp:c5b4b748..", c.path})) << c.name;
  }
  // Members of unknown meaning are still shown, nested ones by their path.
  auto doc = load("status_healthy.json");
  // State and region form the heading "reconnecting to fra". Every other member gets its own
  // indented "name: value" line, with arrays joined by ", " and nested members named by a dotted
  // path.
  doc.as_object()["relay"] = *common::parseJSON(
      R"({"state":"reconnecting","region":"fra","attempts":3,"rtt_ms":12.5,"nodes":["a","b"],"quic":{"datagrams_sent":42}})");
  std::string out = renderStatus(doc);
  EXPECT_EQ(lineWith(out, "relay:"), "relay: reconnecting to fra");
  EXPECT_EQ(lineWith(out, "attempts:"), "  attempts: 3");
  EXPECT_EQ(lineWith(out, "rtt_ms:"), "  rtt_ms: 12.5");
  EXPECT_EQ(lineWith(out, "nodes:"), "  nodes: a, b");
  EXPECT_EQ(lineWith(out, "quic.datagrams_sent:"), "  quic.datagrams_sent: 42");
}

// The relay section as the agent itself writes it: the peer confirmed on
// QUIC is shown on QUIC while QUIC is up, and a refused token is a warning.
TEST(StatusView, RelaySectionAsTheAgentWritesIt) {
  // A 64-digit hex key given to the relay as its QUIC peer. The test expects it to be the peer
  // shown with endpoint "derp:c5b4b748..".
  const std::string peerHex = "c5b4b748c2a35f3579e5e6249efa5c02c7650dd91a471771d5f7dc3e488bf804";
  struct Case {
    const char* name;
    bool wsUp, quicUp, refused;
    const char* heading;
    const char* path;  // of the peer 10.180.0.3/32, which the relay has on QUIC
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases = {
      {"both up", true, true, false, "relay: connected to wss://relay-fra1.tovek.net/derp, QUIC up",
       "relay over QUIC", {}},
      {"QUIC down", true, false, false, "relay: connected to wss://relay-fra1.tovek.net/derp, QUIC down",
       "relay over WebSocket", {}},
      {"token refused", false, false, true, "relay: not connected to wss://relay-fra1.tovek.net/derp, QUIC down",
       "relay over WebSocket", {"relay refused token"}},
      {"down, not refused", false, false, false,
       "relay: not connected to wss://relay-fra1.tovek.net/derp, QUIC down", "relay over WebSocket",
       {"relay not connected"}},
  };
  // The stats are built the way the agent holds them and turned into the document section by
  // relaySection. The heading, the peer's path and the warnings are then checked together.
  for (const auto& c : cases) {
    wg::RelayStats r;
    r.websocket.endpoint = "wss://relay-fra1.tovek.net/derp";
    r.websocket.connected = c.wsUp;
    r.websocket.tokenRefused = c.refused;
    r.quic.connected = c.quicUp;
    // The peer is listed on QUIC only while QUIC is up, matching the "QUIC down" cases where the
    // path falls back to WebSocket.
    if (c.quicUp) r.quicPeers = {peerHex};
    auto doc = load("status_healthy.json");
    doc.as_object()["relay"] = agent::relaySection(r, std::nullopt);
    std::string out = renderStatus(doc);
    EXPECT_EQ(lineWith(out, "relay:"), c.heading) << c.name;
    EXPECT_TRUE(inOrder(lineWith(out, "  10.180.0.3/32 "), {"derp:c5b4b748..", c.path})) << c.name;
    // When the token is refused while disconnected, the warning is "relay refused token" and not
    // "relay not connected". Exactly one of the two appears.
    EXPECT_EQ(statusWarnings(doc), c.warnings) << c.name;
  }
}

// Members of the wrong type, out-of-range numbers and times that cannot be parsed must still
// render. The only demand is that the agent line is there.
TEST(StatusView, StrangeDocumentsRenderWithoutFailing) {
  for (const char* text : {
           "{}",
           R"({"wireguard":[],"dns_proxy":"yes","relay":{"connected":"maybe"},"network_health":{"windows":[1,2]}})",
           R"({"wireguard":{"dump":{"peers":[1,"x",null,{"endpoint":7,"allowed_ips":"10.0.0.1/32",
               "latest_handshake_at":"soon","rx_bytes":-5,"tx_bytes":1e300}]}},"uptime_seconds":-3})",
           R"({"started_at":"not a time","uptime_seconds":1.5e19,"endpoint_report":{"public_ip":"198.51.100.1"},
               "masque_session":{"connected":false,"token_expires_at":"2025-99-99T00:00:00Z"}})",
       }) {
    // Asserting the parse keeps a broken literal from passing as a renderer failure.
    auto doc = common::parseJSON(text);
    ASSERT_TRUE(doc) << text;
    std::string out = renderStatus(*doc);
    EXPECT_NE(out.find("agent:"), std::string::npos) << text;
  }
}

// The units step by 1024 with two decimals. 1048575 is still below 1 MiB, so it stays in KiB and
// rounds to "1024.00 KiB".
TEST(StatusView, UnitsAndAges) {
  struct B {
    uint64_t n;
    const char* want;
  };
  for (auto [n, want] : std::vector<B>{{0, "0 B"},
                                       {1023, "1023 B"},
                                       {1024, "1.00 KiB"},
                                       {1536, "1.50 KiB"},
                                       {1048575, "1024.00 KiB"},
                                       {1048576, "1.00 MiB"},
                                       {5368709120, "5.00 GiB"},
                                       {1099511627776ull * 3, "3.00 TiB"}})
    EXPECT_EQ(agent::formatBytes(n), want) << n;
  // Ages use at most two units, dropping the smaller ones: 90000 s is 1d1h. A negative age shows
  // as "0s".
  struct A {
    int64_t s;
    const char* want;
  };
  for (auto [s, want] : std::vector<A>{{-4, "0s"},
                                       {0, "0s"},
                                       {59, "59s"},
                                       {60, "1m0s"},
                                       {65, "1m5s"},
                                       {3599, "59m59s"},
                                       {3600, "1h0m"},
                                       {86399, "23h59m"},
                                       {90000, "1d1h"}})
    EXPECT_EQ(agent::formatAge(std::chrono::seconds(s)), want) << s;
}

// When started_at is present, the document's own time is used to work out ages. Without it,
// options.now is used instead.
TEST(StatusView, AgesUseTheReadersClockOnlyWhenTheDocumentHasNone) {
  auto doc = load("status_healthy.json");
  StatusViewOptions far;
  far.now = std::chrono::system_clock::now() + 24h * 365;
  // The document's own time wins: the reader's clock is a year off.
  EXPECT_TRUE(statusWarnings(doc, far).empty());
  doc.as_object().erase("started_at");
  StatusViewOptions at;
  // 1741089665 is the document's own time. Ten minutes later, the first peer's handshake, 12 s old
  // at that time, is 612 s old, shown as 10m12s. All three peers pass the five-minute bar, which
  // gives three warnings.
  at.now = std::chrono::system_clock::time_point(std::chrono::seconds(1741089665 + 600));
  auto w = statusWarnings(doc, at);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], "peer 10.180.0.2/32 (jSKc0QsV..): no handshake for 10m12s");
}

}  // namespace
