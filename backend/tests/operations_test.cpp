// Every backend operation against the test backend: paths, bodies as sent,
// records as decoded, and the two long polls.
#include <future>
#include <thread>

#include <boost/json.hpp>

#include "fixture.h"

namespace backend::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testbackend::Fault;

// Adds lookups over the server's log of received requests to the shared fixture.
class OperationsTest : public BackendFixture {
 protected:
  // The last request whose target starts with prefix.
  testbackend::RecordedRequest last(const std::string& prefix) {
    auto reqs = server->requests();
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it)
      if (it->target.rfind(prefix, 0) == 0) return *it;
    ADD_FAILURE() << "no request to " << prefix;
    return {};
  }
  // The long-poll tests pass a full target with its query, so a count above zero shows that the
  // server has received that poll.
  size_t countTo(const std::string& prefix) {
    size_t n = 0;
    for (auto& r : server->requests()) n += r.target.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST_F(OperationsTest, PostsSendTheirBodiesInWireOrder) {
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"handshakes",
       [&] {
         // The second handshake has an empty transport, so its object has no transport key.
         return sync(client->PostPeerHandshakes(ctx, {{"k1", "2026-12-15T10:00:00Z", "direct"}, {"k2", "t2", ""}}));
       },
       "/devices/dev-1/peers/handshakes",
       R"({"handshakes":[{"peer_public_key":"k1","last_handshake_at":"2026-12-15T10:00:00Z","transport":"direct"},{"peer_public_key":"k2","last_handshake_at":"t2"}]})"},
      {"endpoint, all members", [&] { return sync(client->PostEndpoint(ctx, "203.0.113.7", 51820, "10.0.0.2", " wg ")); },
       "/devices/dev-1/endpoint",
       R"({"public_ip":"203.0.113.7","public_port":51820,"local_ip":"10.0.0.2","wireguard_public_key":" wg "})"},
      {"endpoint, key only", [&] { return sync(client->PostEndpoint(ctx, "", 0, "", "wgkey")); }, "/devices/dev-1/endpoint",
       R"({"wireguard_public_key":"wgkey"})"},
      {"update started", [&] { return sync(client->PostDeviceAgentUpdateStarted(ctx)); },
       "/devices/dev-1/device-agent/update-started", "{}"},
      {"update completed, no error", [&] { return sync(client->PostDeviceAgentUpdateCompleted(ctx, "  ")); },
       "/devices/dev-1/device-agent/update-completed", "{}"},
      {"update completed, error", [&] { return sync(client->PostDeviceAgentUpdateCompleted(ctx, " apt failed <1> \n")); },
       "/devices/dev-1/device-agent/update-completed", R"({"error":"apt failed \u003c1\u003e"})"},
      {"punch answer",
       [&] {
         // Peer key and attempt id are trimmed. The blank attempt id is still sent, as an empty
         // string, and the candidates keep their order.
         return sync(client->PostPunchAnswerWithAttempt(ctx, " pk ", " ", {{"lan", "10.0.0.2:51820"}, {"stun", "1.2.3.4:5"}}));
       },
       "/devices/dev-1/punch/answer",
       R"({"peer_public_key":"pk","answer":{"attempt_id":"","candidates":[{"type":"lan","endpoint":"10.0.0.2:51820"},{"type":"stun","endpoint":"1.2.3.4:5"}]}})"},
      {"punch telemetry",
       [&] {
         // details keeps insertion order, rtt_ms before a. The surrounding strings are trimmed
         // before sending.
         json::object details;
         details["rtt_ms"] = 12;
         details["a"] = "b";
         return sync(client->PostPunchTelemetry(ctx, " att ", " pk ", " punch_started ", "2026-12-15T10:00:00Z", details));
       },
       "/devices/dev-1/punch/telemetry",
       R"({"attempt_id":"att","peer_public_key":"pk","event_type":"punch_started","timestamp":"2026-12-15T10:00:00Z","details":{"rtt_ms":12,"a":"b"}})"},
      {"punch telemetry, minimal", [&] { return sync(client->PostPunchTelemetry(ctx, "", "pk", "x", "", nullptr)); },
       "/devices/dev-1/punch/telemetry", R"({"peer_public_key":"pk","event_type":"x"})"},
      {"active relay by id", [&] { return sync(client->PostActiveRelay(ctx, 7, "wss://ignored")); },
       "/devices/dev-1/relay/active", R"({"relay_id":7})"},
      {"active relay by endpoint", [&] { return sync(client->PostActiveRelay(ctx, 0, " wss://r1/derp ")); },
       "/devices/dev-1/relay/active", R"({"ws_endpoint":"wss://r1/derp"})"},
  };
  // Cases run in order against one server, so last() finds the request that the case just made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    ASSERT_TRUE(st) << st.error().message();
    auto r = last(c.target);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.contentType, "application/json");
  }
}

TEST_F(OperationsTest, InvalidArgumentsFailWithoutARequest) {
  struct Case {
    std::function<Status()> call;
    std::string want;
  };
  // Each failure names the missing field and sends nothing. An empty handshake list is not an
  // error, yet it is not sent either, which the zero request count after the loop shows. For
  // endpoints, an IP with port 0 counts as no public endpoint and a blank key counts as no key.
  const Case cases[] = {
      {[&] { return sync(client->PostPeerHandshakes(ctx, {})); }, ""},
      {[&] { return sync(client->PostEndpoint(ctx, "", 0, "10.0.0.1", "   ")); },
       "endpoint update missing public endpoint and wireguard public key"},
      {[&] { return sync(client->PostEndpoint(ctx, "1.2.3.4", 0, "", "")); },
       "endpoint update missing public endpoint and wireguard public key"},
      {[&] { return sync(client->PostPunchAnswerWithAttempt(ctx, "  ", "a", {{"lan", "x"}})); }, "missing peer public key"},
      {[&] { return sync(client->PostPunchAnswerWithAttempt(ctx, "pk", "a", {})); }, "missing candidates"},
      {[&] { return sync(client->PostPunchTelemetry(ctx, "a", " ", "t", "", nullptr)); }, "missing peer public key"},
      {[&] { return sync(client->PostPunchTelemetry(ctx, "a", "pk", " ", "", nullptr)); }, "missing event type"},
      {[&] { return sync(client->PostActiveRelay(ctx, 0, "  ")); }, "missing relay_id or ws_endpoint"},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    if (c.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // The count covers every request in this test, the successful empty-handshake call included.
  EXPECT_EQ(server->stats().requests, 0u);
}

TEST_F(OperationsTest, HeartbeatSendsFieldOrderAndReadsCamelCaseAnswer) {
  // The answer holds nextHeartbeatSeconds 45 and next_heartbeat_seconds 1; only the camel-case key
  // is read.
  server->setRecord("heartbeat", json::parse(R"({"ok":true,"nextHeartbeatSeconds":45,"updateDeviceAgent":true,
      "deviceAgentUpdateRequestedAt":"2026-12-15T10:00:00.5+01:00","next_heartbeat_seconds":1})"));
  // Model "" and uptime 0 are passed so the body check below can show them omitted.
  auto hb = sync(client->PostHeartbeat(ctx, "10.0.0.2", "host", "", "0.4.15", "abc", {"wg", "relay"}, 0,
                                  json::parse(R"({"ok":true})")));
  ASSERT_TRUE(hb) << hb.error().message();
  EXPECT_TRUE(hb->OK);
  EXPECT_EQ(hb->NextHeartbeatSeconds, 45);
  EXPECT_TRUE(hb->UpdateDeviceAgent);
  ASSERT_TRUE(hb->DeviceAgentUpdateRequestedAt.has_value());
  EXPECT_EQ(hb->DeviceAgentUpdateRequestedAt->time_since_epoch(),
            std::chrono::seconds(1797325200) + std::chrono::milliseconds(500));
  // The body leaves out the empty model and the zero uptime. network_health is the JSON object
  // passed in, unchanged.
  EXPECT_EQ(last("/heartbeat").body,
            R"({"local_ip":"10.0.0.2","hostname":"host","device_agent_version":"0.4.15","device_agent_commit":"abc","capabilities":["wg","relay"],"network_health":{"ok":true}})");
}

TEST_F(OperationsTest, GettersDecodeTheirRecords) {
  server->setStunServers({"stun1:3478", "stun2:3478"});
  auto cfg = sync(client->GetDeviceConfig(ctx));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->OK);
  EXPECT_EQ(cfg->DeviceID, "dev-1");
  // STUN servers set on the server come back in the same order in the device config.
  EXPECT_EQ(cfg->StunServers, (std::vector<std::string>{"stun1:3478", "stun2:3478"}));

  auto info = sync(client->GetDeviceInfo(ctx));
  ASSERT_TRUE(info);
  // With no record set, the server's default info has no public_ip, so PublicIP is absent.
  EXPECT_FALSE(info->PublicIP.has_value());
  EXPECT_EQ(info->EndpointStaleAfter, 600000);
  server->setRecord("info", json::parse(R"({"ok":true,"device_id":"dev-1","endpoint_is_fresh":true,
      "public_ip":"203.0.113.7","public_port":51820,"nat_type":null,"upnp_endpoint":"1.2.3.4:5"})"));
  info = sync(client->GetDeviceInfo(ctx));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->EndpointIsFresh);
  EXPECT_EQ(info->PublicIP, "203.0.113.7");
  EXPECT_EQ(info->PublicPort, 51820);
  // A JSON null nat_type decodes to an absent NatType rather than an empty string.
  EXPECT_FALSE(info->NatType.has_value());
  EXPECT_EQ(info->UPnPEndpoint, "1.2.3.4:5");

  server->setRecord("derp_token", json::parse(R"({"ok":true,"device_id":"dev-1","node_public_key":"nk",
      "relay_id":3,"ws_endpoint":"wss://r/derp","fallback_ws_endpoints":["wss://f1","wss://f2"],
      "quic_endpoint":"r:443","fallback_quic_endpoints":["q1"],"token":"t","expires_in_seconds":300})"));
  auto derp = sync(client->GetDerpToken(ctx));
  ASSERT_TRUE(derp);
  EXPECT_EQ(derp->RelayID, 3);
  EXPECT_EQ(derp->FallbackWSEndpoints, (std::vector<std::string>{"wss://f1", "wss://f2"}));
  EXPECT_EQ(derp->QUICEndpoint, "r:443");
  EXPECT_EQ(derp->Token, "t");
  // The derp token is fetched with a POST whose body is an empty object.
  EXPECT_EQ(last("/devices/dev-1/derp/token").body, "{}");

  server->setRecord("masque_token", json::parse(R"({"ok":true,"device_id":"dev-1","relay_id":9,
      "http2_relay_url":"https://r2","preferred_protocol":"h2","auth_header":{"name":"Authorization","value":"Bearer m"},
      "token":"m","token_expires_at":"2026-12-15T11:00:00Z","token_expires_in_seconds":3600,
      "relay":{"relay_id":9,"hostname":"r9","healthy":true,"auth_header":{"name":"X","value":"y"}},
      "fallback_relays":[{"relay_id":10}],"masque_relays":[{"relay_id":9},{"relay_id":10,"region":"eu"}]})"));
  auto mq = sync(client->GetMasqueToken(ctx));
  ASSERT_TRUE(mq);
  // Nested records decode as well: the top-level auth header, the relay with its own header, and
  // every entry of masque_relays.
  EXPECT_EQ(mq->AuthHeader.Value, "Bearer m");
  EXPECT_EQ(mq->Relay.Hostname, "r9");
  EXPECT_TRUE(mq->Relay.Healthy);
  EXPECT_EQ(mq->Relay.AuthHeader.Name, "X");
  ASSERT_EQ(mq->MasqueRelays.size(), 2u);
  EXPECT_EQ(mq->MasqueRelays[1].Region, "eu");
  EXPECT_EQ(mq->TokenExpiresInSeconds, 3600);
}

TEST_F(OperationsTest, SuccessBodiesThatAreNotJSONGiveEmptyRecordsAndNoError) {
  // The server answers 200 with each body. HTML, plain text, broken JSON and a JSON array all give
  // a default record with OK false, and no error.
  for (auto body : {"<html>hi</html>", "no braces at all", "{broken", "[1,2]"}) {
    SCOPED_TRACE(body);
    server->pushFault({.kind = Fault::Kind::NonJSON, .pathPrefix = "/devices/dev-1/info", .body = body});
    auto info = sync(client->GetDeviceInfo(ctx));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_FALSE(info->OK);
    EXPECT_EQ(info->DeviceID, "");
  }
}

TEST_F(OperationsTest, ErrorStatusesNameMethodPathStatusAndBody) {
  server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/dev-1/endpoint", .status = 500,
                     .body = " internal \n"});
  auto st = sync(client->PostEndpoint(ctx, "1.2.3.4", 1, "", ""));
  ASSERT_FALSE(st);
  // The message holds the method, the path, the status in brackets and the trimmed body.
  EXPECT_EQ(st.error().message(), "POST /devices/dev-1/endpoint failed (500): internal");
  server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/dev-1/peers/desired", .status = 502,
                     .body = "bad gateway"});
  auto lp = sync(client->GetDesiredPeersLongPoll(ctx, "h 1", 25s));
  ASSERT_FALSE(lp);
  // For a long poll the path includes the query as sent, with the space in the hash encoded as +.
  EXPECT_EQ(lp.error().message(), "GET /devices/dev-1/peers/desired?hash=h+1&wait_ms=25000 failed (502): bad gateway");
}

TEST_F(OperationsTest, DesiredPeersLongPollQueryForms) {
  struct Case {
    std::string hash;
    std::chrono::nanoseconds wait;
    std::string target;
  };
  // The hash is form-encoded: a space becomes +, and reserved characters and the UTF-8 bytes of é
  // are percent-encoded. An empty hash drops hash=, and a zero wait drops wait_ms. The wait is cut
  // to whole milliseconds, so 1999999 ns (1.999999 ms) is sent as wait_ms=1.
  const Case cases[] = {
      {"", 25s, "/devices/dev-1/peers/desired?wait_ms=25000"},
      {"a b", 25s, "/devices/dev-1/peers/desired?hash=a+b&wait_ms=25000"},
      {"x/y&z=é", 0s, "/devices/dev-1/peers/desired?hash=x%2Fy%26z%3D%C3%A9"},
      {"", 1999999ns, "/devices/dev-1/peers/desired?wait_ms=1"},
      {"", 0s, "/devices/dev-1/peers/desired"},
  };
  for (const auto& c : cases) {
    // A 304 keeps the exchange short whatever the query.
    server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/dev-1/peers/desired", .status = 304});
    auto r = sync(client->GetDesiredPeersLongPoll(ctx, c.hash, c.wait));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(last("/devices/dev-1/peers/desired").target, c.target);
  }
}

TEST_F(OperationsTest, DesiredPeersLongPollWaitsAndReportsChanges) {
  json::array peers = json::parse(R"([{"peer_public_key":" k1 ","preshared_key":"","assigned_ip":"10.0.0.3 "},
      {"peer_public_key":"k2","preshared_key":"psk","assigned_ip":"10.0.0.4"}])").as_array();
  server->setDesiredPeers(kDevice, peers, "h 1");  // escaped as h+1 and decoded back by the server

  // First poll: peers and the hash, changed.
  auto first = sync(client->GetDesiredPeersLongPoll(ctx, "", 25s));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->hash, "h 1");
  EXPECT_EQ(first->peers, (std::vector<DesiredPeer>{{"k1", "", "10.0.0.3"}, {"k2", "psk", "10.0.0.4"}}));
  auto plain = sync(client->GetDesiredPeers(ctx));
  ASSERT_TRUE(plain);
  // The plain request returns the same set as the first long poll.
  EXPECT_EQ(*plain, first->peers);

  // Nothing changes: the server waits out wait_ms and answers 304.
  auto idle = sync(client->GetDesiredPeersLongPoll(ctx, "h 1", 150ms));
  ASSERT_TRUE(idle) << idle.error().message();
  // A 304 keeps the hash the caller sent and brings no peers.
  EXPECT_FALSE(idle->changed);
  EXPECT_EQ(idle->hash, "h 1");
  EXPECT_TRUE(idle->peers.empty());

  // A change during the wait wakes the poll.
  auto fut = std::async(std::launch::async, [&] { return sync(client->GetDesiredPeersLongPoll(ctx, "h 1", 20s)); });
  while (countTo("/devices/dev-1/peers/desired?hash=h+1&wait_ms=20000") == 0) std::this_thread::sleep_for(5ms);
  // The loop above waited until the server had recorded the 20s poll. So this change lands while
  // that poll is waiting, not before it starts.
  server->setDesiredPeers(kDevice, json::array{peers[1]}, "h2");
  auto woke = fut.get();
  ASSERT_TRUE(woke) << woke.error().message();
  EXPECT_TRUE(woke->changed);
  EXPECT_EQ(woke->hash, "h2");
  // Only the second peer was kept, so exactly one comes back with the new hash.
  ASSERT_EQ(woke->peers.size(), 1u);
}

TEST_F(OperationsTest, DesiredPeersLongPollAnswerTable) {
  struct Case {
    const char* name;
    std::string lastHash;
    int status;
    std::string body;
    std::string wantHash;
    bool wantChanged;
    size_t wantPeers;
    std::string wantError;
  };
  const std::string onePeer = R"("peers":[{"peer_public_key":"k","preshared_key":"","assigned_ip":"10.0.0.9"}])";
  // A hash equal to the last one means no change, even when peers come with it. A first poll with
  // peers but no hash is a change with an empty hash, and an empty body is no change. A padded new
  // hash is trimmed and, with an explicit empty list, is a change to zero peers.
  const Case cases[] = {
      {"same hash with peers", "h", 200, R"({"ok":true,"hash":"h",)" + onePeer + "}", "h", false, 1, ""},
      {"first poll, peers, no hash", "", 200, "{" + onePeer + "}", "", true, 1, ""},
      {"first poll, nothing", "", 200, "", "", false, 0, ""},
      {"hash padded, empty set", "h", 200, R"({"hash":" h2 ","peers":[]})", "h2", true, 0, ""},
      {"304", "h", 304, "", "h", false, 0, ""},
      // Answers without a list say "no change" at most; a new hash without
      // one would read as an empty set and remove every peer.
      {"empty object", "h", 200, "{}", "h", false, 0, ""},
      {"null peers, same hash", "h", 200, R"({"ok":true,"hash":"h","peers":null})", "h", false, 0, ""},
      {"new hash, no peers", "h", 200, R"({"ok":true,"hash":"h2"})", "", false, 0, "without peers"},
      {"new hash, null peers", "h", 200, R"({"ok":true,"hash":"h2","peers":null})", "", false, 0, "without peers"},
      {"not JSON", "h", 200, "<html><body>maintenance</body></html>", "", false, 0, "decode desired peers"},
      {"truncated", "h", 200, R"({"ok":true,"hash":"h2","peers":[{"peer_public_key":"k")", "", false, 0,
       "decode desired peers"},
      {"peers of the wrong type", "h", 200, R"({"peers":{"a":1}})", "", false, 0, "decode desired peers"},
      {"JSON that is not an object", "h", 200, "[]", "", false, 0, "decode desired peers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/dev-1/peers/desired", .status = c.status,
                       .body = c.body});
    auto r = sync(client->GetDesiredPeersLongPoll(ctx, c.lastHash, 1s));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      // Errors are matched by substring, so the message may wrap the expected words with more
      // context.
      EXPECT_NE(r.error().message().find(c.wantError), std::string::npos) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->hash, c.wantHash);
    EXPECT_EQ(r->changed, c.wantChanged);
    EXPECT_EQ(r->peers.size(), c.wantPeers);
  }
}

// The plain request feeds POST /reconcile, which applies what it gets as
// the whole set: anything but a decoded list is an error.
TEST_F(OperationsTest, DesiredPeersNeedADecodedPeerList) {
  struct Case {
    const char* name;
    Fault fault;
    std::string wantError;  // empty: success with no peers
  };
  const std::string path = "/devices/dev-1/peers/desired";
  // Unlike the long poll, an empty body, {} and a null list are all errors here. Only an explicit
  // empty list is success with no peers. The oversized case is one byte past
  // kMaxDesiredPeersBytes, and the error prints that limit in bytes.
  const Case cases[] = {
      {"HTML", {.kind = Fault::Kind::NonJSON, .pathPrefix = path}, "decode desired peers response"},
      {"truncated", {.kind = Fault::Kind::Status, .pathPrefix = path, .status = 200, .body = R"({"ok":true,"peers":[{)"},
       "decode desired peers response"},
      {"empty body", {.kind = Fault::Kind::Status, .pathPrefix = path, .status = 200, .body = ""}, "without peers"},
      {"empty object", {.kind = Fault::Kind::Status, .pathPrefix = path, .status = 200, .body = "{}"}, "without peers"},
      {"null peers", {.kind = Fault::Kind::Status, .pathPrefix = path, .status = 200, .body = R"({"peers":null})"},
       "without peers"},
      {"over the cap", {.kind = Fault::Kind::Oversized, .pathPrefix = path, .size = kMaxDesiredPeersBytes + 1},
       "desired peers response larger than 33554432 bytes"},
      {"empty list", {.kind = Fault::Kind::Status, .pathPrefix = path, .status = 200, .body = R"({"peers":[]})"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->pushFault(c.fault);
    auto r = sync(client->GetDesiredPeers(ctx));
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.wantError), std::string::npos) << r.error().message();
    }
  }
  // The long poll has the same cap.
  server->pushFault({.kind = Fault::Kind::Oversized, .pathPrefix = path, .size = kMaxDesiredPeersBytes + 1});
  // A stored hash is passed so that only the size limit can make this call fail.
  auto lp = sync(client->GetDesiredPeersLongPoll(ctx, "h", 1s));
  ASSERT_FALSE(lp);
  EXPECT_NE(lp.error().message().find("larger than"), std::string::npos) << lp.error().message();
}

// 10,000 peers are about 1.5 MB of JSON, far past the small records' cap.
TEST_F(OperationsTest, LargeDesiredSetsDecodeWhole) {
  // For i from 0 to 9999 the keys run key-00000 to key-09999, zero-padded to five digits. Each
  // address is 10.(i>>16).((i>>8)&255).(i&255).
  const size_t n = 10000;
  json::array peers;
  for (size_t i = 0; i < n; ++i)
    peers.push_back(json::object{{"peer_public_key", fmt::format("key-{:05}", i)},
                                 {"preshared_key", ""},
                                 {"assigned_ip", fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255)}});
  server->setDesiredPeers(kDevice, peers, "big");
  auto plain = sync(client->GetDesiredPeers(ctx));
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->size(), n);
  EXPECT_EQ(plain->back().PeerPublicKey, "key-09999");
  auto lp = sync(client->GetDesiredPeersLongPoll(ctx, "", 1s));
  ASSERT_TRUE(lp) << lp.error().message();
  EXPECT_TRUE(lp->changed);
  EXPECT_EQ(lp->hash, "big");
  ASSERT_EQ(lp->peers.size(), n);
  // 4242 >> 16 is 0, (4242 >> 8) & 255 is 16 and 4242 & 255 is 146, giving 10.0.16.146. This
  // checks that order is kept across all 10,000 entries.
  EXPECT_EQ(lp->peers[4242].AssignedIP, "10.0.16.146");
}

TEST_F(OperationsTest, PunchOffersLongPoll) {
  // Cursor -5 is sent as 0; no offers within the wait gives 204 and the cursor given.
  auto none = sync(client->GetPunchOffersLongPoll(ctx, -5, 100ms));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->offers.empty());
  EXPECT_EQ(none->cursor, 0);
  // The 100ms wait is sent as wait_ms=100 and the clamped cursor as since=0.
  EXPECT_EQ(last("/devices/dev-1/punch/offer").target, "/devices/dev-1/punch/offer?since=0&wait_ms=100");

  // An offer that arrives during the wait wakes the poll.
  auto fut = std::async(std::launch::async, [&] { return sync(client->GetPunchOffersLongPoll(ctx, 0, 20s)); });
  while (countTo("/devices/dev-1/punch/offer?since=0&wait_ms=20000") == 0) std::this_thread::sleep_for(5ms);
  // addPunchOffer returns the cursor the server gave the offer, and the woken poll has to report
  // that same cursor.
  int64_t cursor = server->addPunchOffer(kDevice, json::parse(R"({"peer_public_key":"pk",
      "offer":{"attempt_id":" att ","candidates":[{"type":"stun","endpoint":"1.2.3.4:5"}]},
      "offer_created_at":"2026-12-15T10:00:00.123456789Z","offer_expires_at":"tomorrow"})").as_object());
  auto got = fut.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->cursor, cursor);
  ASSERT_EQ(got->offers.size(), 1u);
  const auto& o = got->offers[0];
  EXPECT_EQ(o.PeerPublicKey, "pk");
  // The attempt id is trimmed, and the created time keeps all nine fractional digits. The expiry
  // "tomorrow" does not parse, so it becomes a zero Time while its raw text is kept.
  EXPECT_EQ(o.Offer.AttemptID, "att");
  EXPECT_EQ(o.Offer.Candidates, (std::vector<PunchCandidate>{{"stun", "1.2.3.4:5"}}));
  EXPECT_EQ(o.OfferCreatedAt.time_since_epoch(), std::chrono::seconds(1797328800) + std::chrono::nanoseconds(123456789));
  EXPECT_EQ(o.OfferExpiresAt, Time{});
  EXPECT_EQ(o.OfferExpiresRaw, "tomorrow");

  // Already past the cursor: nothing new. Without a wait there is no wait_ms.
  auto after = sync(client->GetPunchOffersLongPoll(ctx, cursor, 0s));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->offers.empty());
  EXPECT_EQ(after->cursor, cursor);
  // With a zero wait the query holds only since=.
  EXPECT_EQ(last("/devices/dev-1/punch/offer").target, fmt::format("/devices/dev-1/punch/offer?since={}", cursor));

  // "cursor_ms" 0 keeps the cursor given; a body that is not JSON is an error.
  server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/dev-1/punch/offer", .status = 200,
                     .body = R"({"ok":true,"cursor_ms":0,"offers":[]})"});
  auto zero = sync(client->GetPunchOffersLongPoll(ctx, 77, 0s));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->cursor, 77);
  server->pushFault({.kind = Fault::Kind::NonJSON, .pathPrefix = "/devices/dev-1/punch/offer"});
  // A body that is not JSON fails the offers poll, unlike the plain getters, which return an empty
  // record.
  EXPECT_FALSE(sync(client->GetPunchOffersLongPoll(ctx, 77, 0s)));
}

// An offer with a field of the wrong type is left out and the cursor passes
// it: failing the whole answer would bring it back on every poll and hold
// back every offer after it. A malformed answer as a whole is still an error.
TEST_F(OperationsTest, PunchOfferOfTheWrongShapeIsSkippedNotTheAnswer) {
  const std::string good = R"({"peer_public_key":"pk","offer":{"attempt_id":"a","candidates":[]},
      "offer_created_at":"","offer_expires_at":""})";
  struct Case {
    const char* name;
    std::string bad;
  } cases[] = {
      {"attempt id a number", R"({"peer_public_key":"pk","offer":{"attempt_id":42,"candidates":[]},
          "offer_created_at":"","offer_expires_at":""})"},
      {"candidates an object", R"({"peer_public_key":"pk","offer":{"attempt_id":"b","candidates":{}},
          "offer_created_at":"","offer_expires_at":""})"},
      {"endpoint a number", R"({"peer_public_key":"pk","offer":{"attempt_id":"b",
          "candidates":[{"type":"stun","endpoint":5}]},"offer_created_at":"","offer_expires_at":""})"},
      {"candidate a string", R"({"peer_public_key":"pk","offer":{"attempt_id":"b","candidates":["x"]},
          "offer_created_at":"","offer_expires_at":""})"},
      {"offer a string", R"("offer")"},
      {"peer key a number", R"({"peer_public_key":5,"offer":{"attempt_id":"b","candidates":[]},
          "offer_created_at":"","offer_expires_at":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/dev-1/punch/offer", .status = 200,
                       .body = R"({"ok":true,"cursor_ms":90,"offers":[)" + good + "," + c.bad + "," + good + "]}"});
    auto r = sync(client->GetPunchOffersLongPoll(ctx, 7, 0s));
    ASSERT_TRUE(r) << r.error().message();
    // The cursor moves to 90 even though one offer was dropped, and skipped counts the dropped
    // offer.
    EXPECT_EQ(r->cursor, 90);
    EXPECT_EQ(r->offers.size(), 2u);
    EXPECT_EQ(r->skipped, 1);
  }
  // cursor_ms given as a string, or offers given as an object, breaks the answer as a whole, so
  // the call fails.
  for (const char* body : {R"({"ok":true,"cursor_ms":"90","offers":[]})", R"({"ok":true,"cursor_ms":90,"offers":{}})"}) {
    SCOPED_TRACE(body);
    server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/dev-1/punch/offer", .status = 200,
                       .body = body});
    EXPECT_FALSE(sync(client->GetPunchOffersLongPoll(ctx, 7, 0s)));
  }
}

TEST_F(OperationsTest, LongPollsRetryOnceAfter401) {
  // count 2 answers 401 twice. The first leads to a refresh and one retry; the second ends the
  // call with the retry error, so there is never a second retry.
  server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/dev-1/punch/offer", .count = 2,
                     .status = 401});
  auto r = sync(client->GetPunchOffersLongPoll(ctx, 0, 0s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "device auth failed after refresh retry");
  // One 401 and then success: the single retry after the refresh is enough.
  server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/dev-1/peers/desired", .count = 1,
                     .status = 401});
  auto p = sync(client->GetDesiredPeersLongPoll(ctx, "", 0s));
  ASSERT_TRUE(p) << p.error().message();
  // The count covers both calls; the punch call alone never gets past 401.
  EXPECT_EQ(server->stats().refreshes, 4u);  // one token per round: every 401 invalidates the cached one
}

}  // namespace
}  // namespace backend::testing
