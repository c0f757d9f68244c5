/*
 * Unit tests for the wire helpers: QUIC variable-length integers, capsule encoding with the
 * incremental CapsuleDecoder, connect-ip packet framing with PacketFrameDecoder, IPv4/UDP packet
 * building, parsing and checksums, and the summary and byte-count formatters. Both decoders are
 * used the same way: push bytes, then call next() until it reports NeedMore. The tests read each
 * delivered payload or packet right after the step that produced it. Inputs are cut into single
 * bytes or small slices so that every partial decoder state is exercised.
 */
#include <gtest/gtest.h>

#include "masque/wire.h"
#include "tunnelprobe/responder.h"

namespace masque {
namespace {

// Each int is cut to its low 8 bits by the cast.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// The cases sit at each edge of the 1-, 2-, 4- and 8-byte forms, whose length is set by the top
// two bits of the first byte. For example, 101 needs two bytes: prefix 0x40 and value 0x0065.
TEST(QUICVarint, ShortestFormAndEveryLengthFormDecodes) {
  struct Case {
    uint64_t v;
    Bytes wire;
  } cases[] = {
      {0, B({0x00})},
      {63, B({0x3f})},
      {64, B({0x40, 0x40})},
      {101, B({0x40, 0x65})},
      {16383, B({0x7f, 0xff})},
      {16384, B({0x80, 0x00, 0x40, 0x00})},
      {(1u << 30) - 1, B({0xbf, 0xff, 0xff, 0xff})},
      {1u << 30, B({0xc0, 0, 0, 0, 0x40, 0, 0, 0})},
      {kMaxQUICVarint, B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  // For the one-byte case 0, cutting one byte leaves an empty view, which must also fail to
  // decode.
  for (const auto& c : cases) {
    Bytes out;
    appendQUICVarint(out, c.v);
    EXPECT_EQ(out, c.wire) << c.v;
    auto d = decodeQUICVarint(c.wire);
    ASSERT_TRUE(d) << c.v;
    EXPECT_EQ(d->first, c.v);
    EXPECT_EQ(d->second, c.wire.size());
    // Cut short by one byte: more is needed.
    EXPECT_FALSE(decodeQUICVarint(ByteView(c.wire).first(c.wire.size() - 1)));
  }
  // Non-shortest forms are accepted by the reader.
  auto d = decodeQUICVarint(B({0x80, 0x00, 0x00, 0x05}));
  ASSERT_TRUE(d);
  // 0x80 marks the 4-byte form, whose 30-bit value here is 5.
  EXPECT_EQ(d->first, 5u);
}

// The type is 0x00 (1 byte), and the length varint is 101 (the payload plus one context-id byte),
// written 0x40 0x65. Then come context id 0x00 and the payload: 1 + 2 + 1 + 100 = 104 bytes.
TEST(Capsules, HundredByteDatagramIsOneBufferWithTwoByteLength) {
  Bytes payload(100, 0xab);
  Bytes c = encodeDatagramCapsule(payload);
  ASSERT_EQ(c.size(), 104u);
  EXPECT_EQ(c[0], 0x00);
  EXPECT_EQ(c[1], 0x40);
  EXPECT_EQ(c[2], 0x65);
  EXPECT_EQ(c[3], 0x00);
  EXPECT_EQ(Bytes(c.begin() + 4, c.end()), payload);
}

// Feeds the stream one byte at a time, so every partial state is visited.
struct Decoded {
  std::vector<Bytes> datagrams;
  std::string error;
  // Stays true when decoding stops on an error, since the early return skips the atBoundary read.
  bool boundary = true;
};
Decoded decodeBytewise(const Bytes& stream) {
  CapsuleDecoder d;
  Decoded out;
  for (uint8_t b : stream) {
    d.push(ByteView(&b, 1));
    while (true) {
      auto s = d.next();
      if (s == CapsuleDecoder::Step::NeedMore) break;
      if (s == CapsuleDecoder::Step::Error) {
        out.error = d.error();
        return out;
      }
      // Copied out at once, before the next call to next().
      out.datagrams.emplace_back(d.payload().begin(), d.payload().end());
    }
  }
  out.boundary = d.atBoundary();
  return out;
}

// Eight capsules yield four datagrams. The empty value has no context id and yields nothing. The
// 2-byte 0x40 0x00 context decodes as 0, so [5, 6] is kept.
TEST(Capsules, ReaderSkipsUnknownTypesAndOtherContextsAndKeepsOrder) {
  Bytes s;
  auto add = [&](const Bytes& b) { s.insert(s.end(), b.begin(), b.end()); };
  add(encodeDatagramCapsule(B({1, 2, 3})));
  add(encodeCapsule(0x2a, Bytes(300, 7)));          // unknown type: skipped
  add(encodeCapsule(0, B({0x02, 9, 9})));            // context id 2: dropped
  add(encodeCapsule(0, B({0x00})));                  // empty datagram
  add(encodeCapsule(0, B({0x40, 0x00, 5, 6})));      // context 0 in its 2-byte form
  add(encodeCapsule(0, {}));                         // empty value: no context id
  add(encodeCapsule(0x1234567, B({1})));             // 4-byte type
  add(encodeDatagramCapsule(B({4})));
  auto d = decodeBytewise(s);
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.datagrams.size(), 4u);
  EXPECT_EQ(d.datagrams[0], B({1, 2, 3}));
  EXPECT_TRUE(d.datagrams[1].empty());
  EXPECT_EQ(d.datagrams[2], B({5, 6}));
  EXPECT_EQ(d.datagrams[3], B({4}));
  // True because the stream ends exactly at the end of a capsule.
  EXPECT_TRUE(d.boundary);
}

TEST(Capsules, SizeLimitsAreExactAndNeverBuffered) {
  // An unknown capsule of exactly 1 MiB passes without being held.
  {
    CapsuleDecoder d;
    Bytes head;
    appendQUICVarint(head, 0x77);
    appendQUICVarint(head, kMaxSkippedCapsule);
    d.push(head);
    EXPECT_EQ(d.next(), CapsuleDecoder::Step::NeedMore);
    Bytes chunk(64 * 1024, 1);
    // 16 chunks of 64 KiB make exactly kMaxSkippedCapsule bytes, and each chunk is consumed with
    // NeedMore and no error.
    for (uint64_t sent = 0; sent < kMaxSkippedCapsule; sent += chunk.size()) {
      d.push(chunk);
      EXPECT_EQ(d.next(), CapsuleDecoder::Step::NeedMore);
    }
    EXPECT_TRUE(d.atBoundary());
    d.push(encodeDatagramCapsule(B({8})));
    ASSERT_EQ(d.next(), CapsuleDecoder::Step::Datagram);
    EXPECT_EQ(Bytes(d.payload().begin(), d.payload().end()), B({8}));
  }
  // Each length is one past its limit, or the largest varint. The error comes from the header
  // alone, before any value byte arrives.
  struct Case {
    uint64_t type, len;
    std::string error;
  } cases[] = {
      {0x77, kMaxSkippedCapsule + 1, "connect-udp unknown capsule too large type=119 len=1048577 max=1048576"},
      {0, kMaxDatagramCapsule + 1, "connect-udp capsule too large type=0 len=65544 max=65543"},
      {0, kMaxQUICVarint, "connect-udp capsule too large type=0 len=4611686018427387903 max=65543"},
  };
  for (const auto& c : cases) {
    Bytes head;
    appendQUICVarint(head, c.type);
    appendQUICVarint(head, c.len);
    CapsuleDecoder d;
    d.push(head);
    EXPECT_EQ(d.next(), CapsuleDecoder::Step::Error);
    EXPECT_EQ(d.error(), c.error);
    // The error sticks.
    d.push(B({0, 1, 0}));
    EXPECT_EQ(d.next(), CapsuleDecoder::Step::Error);
  }
  // The largest DATAGRAM value is accepted.
  Bytes big(kMaxDatagramCapsule, 0);
  // 65543 value bytes are one context-id byte plus 65542 payload bytes.
  auto d = decodeBytewise(encodeCapsule(0, big));
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.datagrams.size(), 1u);
  EXPECT_EQ(d.datagrams[0].size(), kMaxDatagramCapsule - 1);
}

// Dropping the last byte leaves the decoder inside a capsule, for both a datagram and a skipped
// capsule.
TEST(Capsules, TruncatedStreamIsNotAtBoundary) {
  Bytes c = encodeDatagramCapsule(Bytes(50, 1));
  c.pop_back();
  EXPECT_FALSE(decodeBytewise(c).boundary);
  Bytes skip = encodeCapsule(9, Bytes(10, 1));
  skip.pop_back();
  EXPECT_FALSE(decodeBytewise(skip).boundary);
}

// A 65535-byte packet fits the 2-byte big-endian length 0xffff, giving a 65537-byte frame. 65536
// cannot be framed, and an empty packet frames to nothing.
TEST(PacketFrames, LengthLimitsAndStreamSplitting) {
  Bytes max(65535, 0x45);
  auto f = encodePacketFrame(max);
  EXPECT_EQ(f.error, "");
  ASSERT_EQ(f.frame.size(), 65537u);
  EXPECT_EQ(f.frame[0], 0xff);
  EXPECT_EQ(f.frame[1], 0xff);
  EXPECT_EQ(encodePacketFrame(Bytes(65536, 0)).error, "connect-ip packet too large to frame: 65536");
  EXPECT_TRUE(encodePacketFrame({}).frame.empty());

  Bytes stream;
  // Each packet is filled with its size cut to a byte, so 300 becomes 44. The check below compares
  // against that same cut size.
  for (int n : {1, 300, 20}) {
    auto fr = encodePacketFrame(Bytes(static_cast<std::size_t>(n), static_cast<uint8_t>(n)));
    stream.insert(stream.end(), fr.frame.begin(), fr.frame.end());
  }
  stream.push_back(0);
  stream.push_back(0);  // an empty frame ends the stream
  PacketFrameDecoder d;
  std::vector<std::size_t> sizes;
  std::string err;
  // Seven-byte slices make length prefixes and bodies straddle pushes. Feeding stops after the
  // first error.
  for (std::size_t i = 0; i < stream.size() && err.empty(); i += 7) {
    d.push(ByteView(stream).subspan(i, std::min<std::size_t>(7, stream.size() - i)));
    for (auto s = d.next(); s != PacketFrameDecoder::Step::NeedMore; s = d.next()) {
      if (s == PacketFrameDecoder::Step::Error) {
        err = d.error();
        break;
      }
      sizes.push_back(d.packet().size());
      EXPECT_EQ(d.packet()[0], static_cast<uint8_t>(d.packet().size()));
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 300, 20}));
  EXPECT_EQ(err, "connect-ip packet stream: empty packet");
}

TEST(IPv4UDP, BuiltPacketsParseBackWithValidChecksums) {
  IPv4 a{198, 51, 100, 2}, b{100, 96, 0, 7};
  Bytes payload = B({1, 2, 3, 4, 5});  // odd length: padded checksum
  auto p = buildIPv4UDPPacket(a, 53, b, 40000, payload);
  ASSERT_TRUE(p);
  // 20 bytes of IPv4 header plus 8 of UDP header plus 5 of payload.
  ASSERT_EQ(p->size(), 33u);
  EXPECT_EQ(ipv4HeaderChecksum(ByteView(*p).first(20)), 0);  // a valid header sums to zero
  auto u = parseIPv4UDPPacket(*p);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->src, a);
  EXPECT_EQ(u->dst, b);
  EXPECT_EQ(u->srcPort, 53);
  EXPECT_EQ(u->dstPort, 40000);
  EXPECT_EQ(Bytes(u->payload.begin(), u->payload.end()), payload);
  // The UDP checksum over the pseudo-header verifies to zero (0xffff folded).
  Bytes seg(p->begin() + 20, p->end());
  // Recomputing with the checksum field zeroed must give the value that was sent.
  uint16_t sent = static_cast<uint16_t>((seg[6] << 8) | seg[7]);
  seg[6] = seg[7] = 0;
  EXPECT_EQ(udpChecksum(a, b, seg), sent);
  // 20 + 8 + 65507 = 65535 is the largest total length, so one byte more is refused.
  EXPECT_FALSE(buildIPv4UDPPacket(a, 1, b, 2, Bytes(65535 - 27, 0)));
  EXPECT_TRUE(buildIPv4UDPPacket(a, 1, b, 2, Bytes(65535 - 28, 0)));
}

TEST(IPv4UDP, ParserRefusesEveryInconsistentPacket) {
  IPv4 a{10, 0, 0, 1}, b{10, 0, 0, 2};
  // The good packet is 38 bytes long with a UDP length of 18. Each mutation below breaks one rule:
  // p[3] and p[25] are the low bytes of the IPv4 total length and the UDP length, 0x44 gives a
  // 16-byte header, and p[6] = 0x20 sets more-fragments.
  Bytes good = *buildIPv4UDPPacket(a, 1000, b, 2000, Bytes(10, 0));
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
  } cases[] = {
      {"short", [](Bytes& p) { p.resize(27); }},
      {"ipv6", [](Bytes& p) { p[0] = 0x65; }},
      {"ihl 16", [](Bytes& p) { p[0] = 0x44; }},
      {"tcp", [](Bytes& p) { p[9] = 6; }},
      {"more fragments", [](Bytes& p) { p[6] = 0x20; }},
      {"fragment offset", [](Bytes& p) { p[7] = 0x01; }},
      {"total beyond packet", [](Bytes& p) { p[3] = static_cast<uint8_t>(p.size() + 1); }},
      {"total below header", [](Bytes& p) { p[3] = 27; }},
      {"udp length 7", [](Bytes& p) { p[25] = 7; }},
      {"udp length beyond total", [](Bytes& p) { p[25] = 40; }},
  };
  ASSERT_TRUE(parseIPv4UDPPacket(good));
  for (const auto& c : cases) {
    Bytes p = good;
    c.mutate(p);
    EXPECT_FALSE(parseIPv4UDPPacket(p)) << c.name;
  }
}

// 32 = 20 + 8 + 4. Ports are shown only for UDP, and other protocols are printed as numbers.
TEST(IPv4UDP, SummaryAndByteCounts) {
  IPv4 a{198, 51, 100, 2}, b{100, 96, 0, 7};
  auto p = *buildIPv4UDPPacket(a, 53, b, 40000, Bytes(4, 0));
  EXPECT_EQ(connectIPPacketSummary(p), "len=32 proto=udp src=198.51.100.2:53 dst=100.96.0.7:40000");
  Bytes icmp = p;
  icmp[9] = 1;
  EXPECT_EQ(connectIPPacketSummary(icmp), "len=32 proto=1 src=198.51.100.2 dst=100.96.0.7");
  EXPECT_EQ(connectIPPacketSummary(Bytes(19, 0x45)), "len=19 short");
  Bytes v6(40, 0);
  v6[0] = 0x60;
  EXPECT_EQ(connectIPPacketSummary(v6), "len=40 ip_version=6");
  Bytes bad(20, 0);
  // An IHL of 15 claims a 60-byte header in a 20-byte packet.
  bad[0] = 0x4f;
  EXPECT_EQ(connectIPPacketSummary(bad), "len=20 malformed_ipv4");
  // Values below 1024 print plainly, and from 1024 up they print with one decimal and a K or M
  // suffix.
  EXPECT_EQ(formatConnectIPBytes(1023), "1023");
  EXPECT_EQ(formatConnectIPBytes(1024), "1.0K");
  EXPECT_EQ(formatConnectIPBytes(1048576), "1.0M");
}

}  // namespace
}  // namespace masque
