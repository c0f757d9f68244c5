/*
 * Unit tests for the HTTP/3 wire helpers in h3/frames.h: QUIC variable-length integers, SETTINGS
 * payload parsing, the quarter-stream-id prefix of HTTP datagrams, the incremental FrameReader and
 * the static-only QPACK encoder. Inputs come from the encoders under test or from the local hex()
 * helper. Parsers return 0 on success and otherwise an HTTP/3 error code from code::. The QPACK
 * test checks the encoder against nghttp3's decoder, not against its own output.
 */
#include "h3/frames.h"

#include <gtest/gtest.h>

#include <nghttp3/nghttp3.h>

namespace h3 {
namespace {

// Views the string's bytes without copying, so the span is valid only while the string lives
// unchanged.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Turns pairs of hex digits into raw bytes, so "3301" becomes 0x33 0x01. A trailing odd digit is
// ignored because the loop needs both digits of a pair.
std::string hex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Varint, RoundTripsAtEveryLengthBoundary) {
  // Under RFC 9000, 63, 16383 and 1073741823 are the largest values that fit in 1, 2 and 4 bytes.
  // The value after each is the smallest that needs the next length, so every encoded length is
  // tested at both ends.
  for (uint64_t v : std::initializer_list<uint64_t>{0, 63, 64, 16383, 16384, 1073741823, 1073741824, kMaxVarint}) {
    std::string s;
    appendVarint(s, v);
    // The encoder and varintLength must agree, since a frame can be sized with varintLength before
    // the varint is appended.
    EXPECT_EQ(s.size(), varintLength(v));
    auto r = readVarint(bytes(s));
    ASSERT_TRUE(r) << v;
    EXPECT_EQ(r->value, v);
    EXPECT_EQ(r->length, s.size());
    // Every proper prefix is incomplete, never a wrong value.
    for (size_t cut = 0; cut < s.size(); ++cut) EXPECT_FALSE(readVarint(bytes(s).subspan(0, cut)));
  }
  // The RFC 9000 examples.
  EXPECT_EQ(readVarint(bytes(hex("c2197c5eff14e88c")))->value, 151288809941952652ull);
  EXPECT_EQ(readVarint(bytes(hex("9d7f3e7d")))->value, 494878333ull);
  EXPECT_EQ(readVarint(bytes(hex("7bbd")))->value, 15293ull);
}

TEST(Settings, ParsesOwnEncodingAndRejectsBadPayloads) {
  // Splits the encoder's own SETTINGS frame by hand: type varint, then length varint, then the
  // payload handed to parseSettings.
  auto frame = encodeSettingsFrame(true);
  auto in = bytes(frame);
  auto type = readVarint(in);
  ASSERT_EQ(type->value, frame::kSettings);
  auto len = readVarint(in.subspan(type->length));
  Settings s;
  ASSERT_EQ(parseSettings(in.subspan(type->length + len->length), s), 0u);
  EXPECT_EQ(s.h3Datagram, 1u);
  EXPECT_EQ(s.qpackMaxTableCapacity, 0u);

  struct Case {
    const char* name;
    std::string payload;
    // An empty error means the payload must parse; datagram is the h3Datagram value expected in
    // that case.
    std::optional<uint64_t> error;
    uint64_t datagram = 0;
  };
  // The case names say what each payload is. Together they cover ignored ids, duplicate ids, ids
  // kept from HTTP/2, an out-of-range value and values cut short.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"datagram on", hex("3301"), std::nullopt, 1},
      {"grease id ignored", hex("4a5a07") + hex("3301"), std::nullopt, 1},
      {"unknown id ignored", hex("2103"), std::nullopt},
      {"duplicate id", hex("3301") + hex("3300"), code::kSettingsError},
      {"http/2 setting", hex("0201"), code::kSettingsError},
      {"http/2 initial window", hex("0401"), code::kSettingsError},
      {"datagram value 2", hex("3302"), code::kSettingsError},
      {"value missing", hex("33"), code::kFrameError},
      {"value truncated", hex("3340"), code::kFrameError},
  };
  for (const auto& c : cases) {
    Settings r;
    uint64_t e = parseSettings(bytes(c.payload), r);
    // value_or(0) makes the success cases expect a return of 0.
    EXPECT_EQ(e, c.error.value_or(0)) << c.name;
    if (!c.error) {
      EXPECT_EQ(r.h3Datagram, c.datagram) << c.name;
    }
  }
}

TEST(Datagram, QuarterStreamIdPrefix) {
  DatagramView d;
  auto s1 = hex("01") + "abc";
  ASSERT_EQ(parseDatagram(bytes(s1), d), 0u);
  EXPECT_EQ(d.quarterStreamId, 1u);
  EXPECT_EQ(d.payload.size(), 3u);
  // This is the value 1 written as a two-byte varint. The longer-than-needed encoding is accepted,
  // and with no bytes left over the payload is empty.
  auto s2 = hex("4001");
  ASSERT_EQ(parseDatagram(bytes(s2), d), 0u);
  EXPECT_EQ(d.quarterStreamId, 1u);
  EXPECT_TRUE(d.payload.empty());
  // An empty datagram and prefixes cut inside a 2-byte or 4-byte varint all fail with
  // kDatagramError, because the quarter stream id can't be read.
  for (std::string bad : {std::string(), hex("40"), hex("80ffff")})
    EXPECT_EQ(parseDatagram(bytes(bad), d), code::kDatagramError);
}

// One recorded callback call: the frame type, the bytes passed and the whole flag.
struct Seen {
  uint64_t type;
  std::string payload;
  bool whole;
};

// Feeds the stream in pieces of every size: the frames seen must not depend
// on where the network split the bytes.
TEST(FrameReader, SameFramesForEverySplit) {
  std::string stream = encodeSettingsFrame(true);
  stream += encodeFrameHeader(0x21, 3) + "xyz";          // unknown, skipped
  stream += encodeFrameHeader(frame::kData, 5) + "hello";  // skipped
  stream += encodeFrameHeader(frame::kHeaders, 2) + "hh";
  stream += encodeFrameHeader(frame::kHeaders, 0);
  // Only SETTINGS and HEADERS are wanted; the unknown 0x21 frame and the DATA frame are not.
  auto wants = [](uint64_t t) { return t == frame::kSettings || t == frame::kHeaders; };
  std::vector<Seen> want;
  {
    // Reference run that feeds the whole stream at once.
    FrameReader r;
    ASSERT_EQ(r.feed(bytes(stream), wants,
                     [&](uint64_t t, std::span<const uint8_t> p, bool w) -> uint64_t {
                       want.push_back({t, std::string(p.begin(), p.end()), w});
                       return 0;
                     }),
              0u);
    // After a complete stream the reader sits between frames.
    EXPECT_FALSE(r.midFrame());
  }
  // Five calls for five frames show that the callback is reached for the unwanted frames too.
  // Index 3 is the "hh" HEADERS frame and index 4 the empty one, reported whole.
  ASSERT_EQ(want.size(), 5u);
  EXPECT_EQ(want[0].type, frame::kSettings);
  EXPECT_EQ(want[3].payload, "hh");
  EXPECT_TRUE(want[4].whole);
  // Pieces of 1 to 7 bytes cut through frame headers, varints and payloads at many offsets.
  for (size_t piece = 1; piece <= 7; ++piece) {
    FrameReader r;
    std::vector<Seen> got;
    for (size_t off = 0; off < stream.size(); off += piece) {
      auto part = bytes(stream).subspan(off, std::min(piece, stream.size() - off));
      ASSERT_EQ(r.feed(part, wants,
                       [&](uint64_t t, std::span<const uint8_t> p, bool w) -> uint64_t {
                         got.push_back({t, std::string(p.begin(), p.end()), w});
                         return 0;
                       }),
                0u);
      if (off + piece < stream.size()) continue;
    }
    // Only type and payload are compared below, so the whole flag may differ under splitting.
    ASSERT_EQ(got.size(), want.size()) << piece;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, want[i].type);
      EXPECT_EQ(got[i].payload, want[i].payload);
    }
    EXPECT_FALSE(r.midFrame());
  }
}

TEST(FrameReader, TruncationOversizeAndCallbackErrors) {
  auto wants = [](uint64_t t) { return t == frame::kHeaders; };
  auto ok = [](uint64_t, std::span<const uint8_t>, bool) -> uint64_t { return 0; };
  {
    FrameReader r;
    // A HEADERS frame that claims 10 bytes but gets 3 is not an error: the reader waits for the
    // rest and reports midFrame.
    std::string s = encodeFrameHeader(frame::kHeaders, 10) + "abc";
    EXPECT_EQ(r.feed(bytes(s), wants, ok), 0u);
    EXPECT_TRUE(r.midFrame());
  }
  {
    FrameReader r;
    std::string s = hex("40");  // half a varint
    EXPECT_EQ(r.feed(bytes(s), wants, ok), 0u);
    EXPECT_TRUE(r.midFrame());
  }
  {
    // The constructor argument caps a wanted frame's length. A HEADERS length of 101 fails from
    // the header alone, before any payload arrives.
    FrameReader r(100);
    std::string s = encodeFrameHeader(frame::kHeaders, 101);
    EXPECT_EQ(r.feed(bytes(s), wants, ok), code::kExcessiveLoad);
  }
  {
    // A huge DATA frame is skipped, never gathered.
    FrameReader r(100);
    std::string s = encodeFrameHeader(frame::kData, 1 << 20) + std::string(1000, 'd');
    // The 1 MiB length is far above the 100-byte cap and only 1000 of its bytes are fed, yet feed
    // returns 0.
    EXPECT_EQ(r.feed(bytes(s), wants, ok), 0u);
  }
  {
    FrameReader r;
    std::string s = encodeFrameHeader(frame::kSettings, 0);
    // A nonzero return from the callback becomes feed's result.
    EXPECT_EQ(r.feed(bytes(s), wants, [](uint64_t, std::span<const uint8_t>, bool) -> uint64_t {
      return code::kFrameUnexpected;
    }),
              code::kFrameUnexpected);
  }
}

// What we encode must decode in a real QPACK decoder to the same fields.
TEST(Qpack, StaticOnlyEncodingDecodesInNghttp3) {
  // The fields repeat a name (:status), carry an empty value and carry a 300-byte value, covering
  // duplicates, zero lengths and a length prefix longer than one byte.
  std::vector<std::pair<std::string, std::string>> fields{
      {":method", "POST"},          {":scheme", "https"},
      {":authority", "relay.example:8443"},
      {":path", "/relay/quic?node_pubkey=" + std::string(64, 'a')},
      {":status", "200"},           {":status", "401"},
      {"authorization", "Bearer " + std::string(300, 't')},  // multi-byte length prefix
      {"content-length", "0"},      {"x-empty", ""},
  };
  auto block = qpackEncode(fields);
  nghttp3_qpack_decoder* dec = nullptr;
  // The decoder gets a table capacity of 0 and no blocked streams, so any dynamic-table reference
  // in the block would fail to decode.
  ASSERT_EQ(nghttp3_qpack_decoder_new(&dec, 0, 0, nghttp3_mem_default()), 0);
  nghttp3_qpack_stream_context* sctx = nullptr;
  ASSERT_EQ(nghttp3_qpack_stream_context_new(&sctx, 0, nghttp3_mem_default()), 0);
  std::vector<std::pair<std::string, std::string>> got;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    uint8_t flags = 0;
    // fin is 1 because the block is complete, so the decoder can report FINAL at its end. Each
    // call consumes n bytes and may emit one field.
    auto n = nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, p, left, 1);
    ASSERT_GE(n, 0);
    p += n;
    left -= static_cast<size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      auto a = nghttp3_rcbuf_get_buf(nv.name), b = nghttp3_rcbuf_get_buf(nv.value);
      got.emplace_back(std::string(reinterpret_cast<const char*>(a.base), a.len),
                       std::string(reinterpret_cast<const char*>(b.base), b.len));
      // Emitted names and values are reference-counted buffers owned by the caller, so each is
      // released after being copied.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    // Fails rather than looping forever if a call neither consumed bytes nor emitted a field.
    ASSERT_FALSE(n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT));
  }
  nghttp3_qpack_stream_context_del(sctx);
  nghttp3_qpack_decoder_del(dec);
  // Order counts: the decoded list must match the input field for field.
  EXPECT_EQ(got, fields);
}

}  // namespace
}  // namespace h3
