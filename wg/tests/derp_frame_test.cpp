// The relay's frame codec and the small helpers of the relay client.
#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>

#include "wg/derp.h"
#include "wg/derp_frame.h"
#include "wg/keys.h"

namespace wg {
namespace {

// Every one of the 32 bytes is b, so a frame's key bytes can be compared against a run of one
// repeated char.
DerpKey keyOf(uint8_t b) {
  DerpKey k;
  k.fill(b);
  return k;
}

std::vector<uint8_t> bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// A single datagram is kind byte 0x01, then the 32-byte key, then the payload with no length
// field: 1 + 32 + 148 = 181 bytes.
TEST(DerpFrame, OneDatagramIsTheSingleLayout) {
  auto d = bytes(148, 0x04);
  std::span<const uint8_t> one[] = {d};
  auto f = buildDerpFrame(one, keyOf(0xAB));
  ASSERT_EQ(f.size(), 181u);
  EXPECT_EQ(uint8_t(f[0]), 0x01);
  EXPECT_EQ(f.substr(1, 32), std::string(32, char(0xAB)));
  EXPECT_EQ(f.substr(33), std::string(148, char(0x04)));
}

// A batch is kind byte 0x02, the key, a 2-byte big-endian count, then each datagram behind its own
// 2-byte big-endian length. The 35-byte header plus 2 + 3 + 2 + 300 gives the size, and b's length
// sits at offset 35 + 2 + 3 = 40.
TEST(DerpFrame, SeveralDatagramsAreABatchWithLengths) {
  auto a = bytes(3, 1), b = bytes(300, 2);
  std::span<const uint8_t> two[] = {a, b};
  auto f = buildDerpFrame(two, keyOf(7));
  ASSERT_EQ(f.size(), 35u + 2 + 3 + 2 + 300);
  EXPECT_EQ(uint8_t(f[0]), 0x02);
  EXPECT_EQ(uint8_t(f[33]), 0);
  EXPECT_EQ(uint8_t(f[34]), 2);
  EXPECT_EQ(uint8_t(f[35]), 0);
  EXPECT_EQ(uint8_t(f[36]), 3);
  EXPECT_EQ(uint8_t(f[40]), 0x01);  // 300 = 0x012C
  EXPECT_EQ(uint8_t(f[41]), 0x2C);
  auto p = parseDerpFrame(f);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key, keyOf(7));
  ASSERT_EQ(p->datagrams.size(), 2u);
  EXPECT_EQ(p->datagrams[1].size(), 300u);
}

// Each 1000-byte datagram costs 1002 bytes with its length field. The expected split matches the
// 49152-byte limit used in ChunkLimits: 35 + 49 × 1002 = 49133 fits, while a fiftieth datagram
// would reach 50135.
TEST(DerpFrame, HundredKilobyteDatagramsTravelAs49And49And2) {
  std::vector<size_t> sizes(100, 1000);
  std::vector<size_t> chunks;
  // The loop advances by each chunk's count, so a zero chunk would never end it; ASSERT_GT stops
  // the test instead.
  for (size_t off = 0; off < sizes.size();) {
    size_t n = takeDerpBatchChunk(std::span(sizes).subspan(off), kDerpBatchMaxBytes, kDerpBatchMaxCount);
    ASSERT_GT(n, 0u);
    chunks.push_back(n);
    off += n;
  }
  EXPECT_EQ(chunks, (std::vector<size_t>{49, 49, 2}));
}

// Limits of zero fall back to one datagram per chunk. A first datagram above the byte limit is
// still taken alone, a big second one ends the chunk after the first, and 200 one-byte datagrams
// stop at the count limit of 96.
TEST(DerpFrame, ChunkLimits) {
  struct Case {
    std::vector<size_t> sizes;
    long bytes, count;
    size_t want;
  } cases[] = {
      {{100, 100, 100}, 0, 0, 1},          // defaults: one datagram
      {{70000}, 49152, 96, 1},             // a large first datagram travels alone
      {{10, 70000}, 49152, 96, 1},         // and is never joined to others
      {std::vector<size_t>(200, 1), 49152, 96, 96},
      {{700, 700, 700}, 1564, 10, 2},      // 35 + 702 + 702 = 1439; a third passes 1564
      {{}, 49152, 96, 0},
  };
  // Each case counts only how many leading sizes fit in one chunk; an empty list gives 0.
  for (const auto& c : cases) EXPECT_EQ(takeDerpBatchChunk(c.sizes, c.bytes, c.count), c.want);
}

// An empty frame, a lone zero byte, an unknown kind or a single frame without payload gives no
// result. A batch keeps the datagrams read before a zero-length, overlong or half-written entry,
// and stops at the frame's end whatever its count says.
TEST(DerpFrame, ReceivedFramesThatAreIgnoredOrCut) {
  auto k = std::string(32, char(9));
  struct Case {
    std::string name;
    std::string frame;
    std::vector<size_t> want;  // datagram sizes; {} and !parsed: ignored
    bool parsed;
  } cases[] = {
      {"empty", "", {}, false},
      {"keepalive", std::string(1, '\0'), {}, false},
      {"unknown kind", "\x07" + k + "abcd", {}, false},
      {"single without datagram", "\x01" + k, {}, false},
      {"single", "\x01" + k + "x", {1}, true},
      {"batch shorter than header", "\x02" + k + std::string(1, '\0'), {}, false},
      {"batch second length zero", "\x02" + k + std::string("\x00\x02\x00\x02", 4) + "ab" + std::string(2, '\0') + "zz",
       {2}, true},
      {"batch length past end", "\x02" + k + std::string("\x00\x02\x00\x01", 4) + "a" + std::string("\x00\x09", 2) + "bc",
       {1}, true},
      {"batch count larger than entries", "\x02" + k + std::string("\xff\xff\x00\x01", 4) + "a", {1}, true},
      {"batch half a length field", "\x02" + k + std::string("\x00\x02\x00\x01", 4) + "a" + std::string(1, '\0'), {1},
       true},
  };
  for (const auto& c : cases) {
    auto p = parseDerpFrame(c.frame);
    EXPECT_EQ(bool(p), c.parsed) << c.name;
    // A frame that does not parse has no datagrams, so only its flag is checked.
    if (!p) continue;
    std::vector<size_t> got;
    for (const auto& d : p->datagrams) got.push_back(d.size());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(DerpHelpers, NodeKeysInEveryNotation) {
  DerpKey raw;
  // Bytes 1 to 32 are all distinct, so a swapped or shifted byte in any conversion changes the
  // result.
  std::iota(raw.begin(), raw.end(), uint8_t(1));
  std::string hex = rawKeyToHex(raw);
  auto b64 = hexKeyToBase64(hex);
  ASSERT_TRUE(b64);
  std::string unpadded = *b64;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string upper = hex;
  for (auto& ch : upper) ch = char(std::toupper(ch));
  // The same key must come back from lower and upper hex, padded and unpadded base64, and hex
  // wrapped in whitespace.
  for (const auto& in : {hex, upper, *b64, unpadded, " " + hex + "\n"}) {
    auto k = parseNodeKeyHex(in);
    ASSERT_TRUE(k) << in;
    EXPECT_EQ(*k, raw) << in;
  }
  // Blank input gets its own message; 63 hex digits and a too-short base64 string are both
  // reported as invalid.
  EXPECT_EQ(parseNodeKeyHex("  ").error().message(), "empty node key");
  EXPECT_EQ(parseNodeKeyHex(hex.substr(1)).error().message(), "invalid node key");
  EXPECT_EQ(parseNodeKeyHex("AAAA").error().message(), "invalid node key");
}

TEST(DerpHelpers, EndpointListsAndAuthErrorsAndRedaction) {
  // Entries are trimmed, blanks are dropped and repeats are removed, with each kept URL staying
  // where it first appeared.
  EXPECT_EQ(normalizeWSEndpoints({" wss://a/derp ", "", "wss://b/derp", "wss://a/derp", "  "}),
            (std::vector<std::string>{"wss://a/derp", "wss://b/derp"}));
  // By kind and status only: the words "401" or "Unauthorized" alone are no refusal.
  struct AuthCase {
    const char* name;
    common::Error err;
    bool auth;
  } auth[] = {
      {"handshake 401",
       common::Error::withHttpStatus("websocket: bad handshake (HTTP 401 Unauthorized)", 401), true},
      {"wrapped 401", common::Error::wrap("dial", common::Error::withHttpStatus("HTTP 401", 401)), true},
      {"unauthorized kind", common::Error("relay said no", common::ErrorKind::Unauthorized), true},
      {"joined 401", common::Error::join({common::Error("x"), common::Error::withHttpStatus("y", 401)}), true},
      {"403", common::Error::withHttpStatus("websocket: bad handshake (HTTP 403 Forbidden)", 403), false},
      {"500", common::Error::withHttpStatus("websocket: bad handshake (HTTP 500 Internal Server Error)", 500), false},
      {"text 401 only", common::Error("websocket: bad handshake (HTTP 401 Unauthorized)"), false},
      {"text Unauthorized only", common::Error("relay said Unauthorized"), false},
      {"refused", common::systemError("dial tcp", ECONNREFUSED), false},
      {"no answer", common::Error("websocket handshake: end of stream", common::ErrorKind::EndOfStream), false},
  };
  // Only status 401 or the Unauthorized kind counts as a refusal, including when it is wrapped or
  // joined. 403, 500, refused dials and end of stream do not count.
  for (const auto& c : auth) EXPECT_EQ(isDerpAuthError(c.err), c.auth) << c.name;
  EXPECT_EQ(redactURL(""), "");
  // Credentials, query and fragment are removed, while scheme, host, port and path stay; input
  // that does not parse gives a fixed placeholder instead of its text.
  EXPECT_EQ(redactURL("wss://user:pw@relay.example:8443/derp?token=secret#frag"), "wss://relay.example:8443/derp");
  EXPECT_EQ(redactURL("wss://[bad"), "<invalid>");
}

TEST(DerpHelpers, DialURLReplacesCredentialsAndSortsTheQuery) {
  // The old token and node_pubkey are replaced, batch=1 is added, the keys come out sorted, and
  // '+' in the token is percent-encoded as %2B.
  auto u = derpDialURL("wss://relay:443/derp?zone=eu&token=old&node_pubkey=x", "ab", "t+k", true);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "wss://relay:443/derp?batch=1&node_pubkey=ab&token=t%2Bk&zone=eu");
  EXPECT_FALSE(derpDialURL("::nope", "ab", "t", true));
}

TEST(DerpEndpoint, ParseAcceptsThePrefixInAnyCase) {
  auto client = derpClient::newDerpClient("", "", "");
  // The bind's client is never started, because parsing endpoints needs no connection.
  derpBind b(std::make_shared<basicBind>(), client, {});
  DerpKey raw;
  raw.fill(0x5a);
  auto b64 = hexKeyToBase64(rawKeyToHex(raw));
  ASSERT_TRUE(b64);
  // The prefix matches in any case and leading space is trimmed. The key goes in as base64 and
  // comes back as "derp:" plus hex.
  auto ep = b.ParseEndpoint(" DERP:" + *b64);
  ASSERT_TRUE(ep);
  EXPECT_EQ((*ep)->DstToString(), "derp:" + rawKeyToHex(raw));
  EXPECT_EQ((*ep)->DstToBytes(), std::string(32, char(0x5a)));
  EXPECT_FALSE(b.ParseEndpoint("derp:nothex"));
  // Strings without the prefix go to the inner bind as UDP addresses.
  auto udp = b.ParseEndpoint("127.0.0.1:51820");
  ASSERT_TRUE(udp);
  EXPECT_EQ((*udp)->DstToString(), "127.0.0.1:51820");
}

TEST(DerpClient, SendsAreCopiedQueuedWithoutWaitingAndRefusedAfterClose) {
  // Start is never called, so no dial happens and sends only fill the queue.
  auto c = derpClient::newDerpClient("wss://127.0.0.1:1/derp", "t", std::string(64, 'a'));
  std::vector<uint8_t> empty;
  std::span<const uint8_t> none[] = {empty, empty};
  // Empty datagrams are skipped, so this succeeds without taking a queue slot; the loop below
  // still fits exactly the capacity.
  EXPECT_TRUE(c->SendMany(none, keyOf(1)));  // nothing to send
  auto d = bytes(10, 1);
  // Never started: the queue fills and then drops with its size in the text.
  for (size_t i = 0; i < kDerpSendQueueCapacity; ++i) ASSERT_TRUE(c->Send(d, keyOf(1))) << i;
  auto full = c->Send(d, keyOf(1));
  ASSERT_FALSE(full);
  // The message gives length and capacity, both 2048 here, which is kDerpSendQueueCapacity.
  EXPECT_EQ(full.error().message(), "derp send queue full (len=2048 cap=2048)");
  c->Close();
  // The queue is still full, yet the error is the closed one, so the closed state is checked
  // before the capacity.
  auto closed = c->Send(d, keyOf(1));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "derp client closed");
}

TEST(DerpClient, EndpointListKeepsTheCurrentURL) {
  // The starting URL is trimmed.
  auto c = derpClient::newDerpClient(" wss://b/derp ", "t", std::string(64, 'a'));
  EXPECT_EQ(c->currentEndpoint(), "wss://b/derp");
  // A new list that contains the current URL keeps it, even when it is not first.
  c->SetWSEndpoints({"wss://a/derp", "wss://b/derp"});
  EXPECT_EQ(c->currentEndpoint(), "wss://b/derp");
  c->SetWSEndpoints({"  ", ""});  // ignored
  EXPECT_EQ(c->currentEndpoint(), "wss://b/derp");
  // A list without the current URL switches to its first entry.
  c->SetWSEndpoints({"wss://c/derp"});
  EXPECT_EQ(c->currentEndpoint(), "wss://c/derp");
  c->SetWSEndpoint("wss://z/derp");  // not in the list: becomes the list
  EXPECT_EQ(c->currentEndpoint(), "wss://z/derp");
}

}  // namespace
}  // namespace wg
