/*
 * Tests the TUN offload helpers that convert between kernel super-packets and single packets.
 * GsoSplit cuts a packet described by a VnetHdr into segments and can be resumed when output slots
 * run out. CoalesceTcp and CoalesceUdp merge a run of one flow's packets into a super-packet plus
 * header. The checksum helpers (ChecksumAdd, ChecksumCopy, ChecksumFold, PseudoHeaderSum) are
 * checked against recomputation and a plain reference sum. Builders make TCP and UDP packets for
 * IPv4 and IPv6, and the round-trip tests coalesce, split again and compare with the originals;
 * all outputs start after 16 bytes of headroom.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "wireguard/tun_offload.h"

namespace wireguard {
namespace {

// A TCP super-packet as the kernel hands it over with TSO: one header, a long payload.
std::vector<uint8_t> TcpSuper(int version, size_t payload, uint8_t flags) {
  // Layout is the 20- or 40-byte IP header, a 32-byte TCP header (20 fixed plus 12 of options),
  // then the payload; both checksums are left zero.
  size_t iphl = version == 4 ? 20 : 40;
  std::vector<uint8_t> p(iphl + 32 + payload);
  if (version == 4) {
    p[0] = 0x45;
    // The IPv4 total length covers the whole packet, while the IPv6 payload length below excludes
    // the 40-byte header; the IPv4 id is 0x1234, the DF bit is set and the TTL is 64.
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[4] = 0x12;
    p[5] = 0x34;
    p[6] = 0x40;
    p[8] = 64;
    p[9] = IPPROTO_TCP;
    inet_pton(AF_INET, "10.0.0.1", &p[12]);
    inet_pton(AF_INET, "10.0.0.2", &p[16]);
  } else {
    p[0] = 0x60;
    p[4] = uint8_t((p.size() - 40) >> 8);
    p[5] = uint8_t(p.size() - 40);
    p[6] = IPPROTO_TCP;
    p[7] = 64;
    inet_pton(AF_INET6, "fd00::1", &p[8]);
    inet_pton(AF_INET6, "fd00::2", &p[24]);
  }
  uint8_t* t = &p[iphl];
  t[0] = 0x30; t[1] = 0x39; t[2] = 0x01; t[3] = 0xbb;       // ports 12345 -> 443
  // With a 1000-byte MSS the second segment's sequence number, 0xffffff00 + 1000, already passes
  // 2^32 and must wrap.
  t[4] = 0xff; t[5] = 0xff; t[6] = 0xff; t[7] = 0x00;        // seq near wrap-around
  t[8] = 0; t[9] = 0; t[10] = 0x10; t[11] = 0;               // ack
  t[12] = 0x80;                                               // 32-byte header
  t[13] = flags;
  t[14] = 0x01; t[15] = 0x00;
  // The ten-byte timestamp option's eight value bytes stay zero.
  t[20] = 1; t[21] = 1; t[22] = 8; t[23] = 10;                // NOP NOP timestamps
  // A position-dependent payload pattern makes any misplaced or duplicated byte show up in the
  // memcmp checks.
  for (size_t i = 0; i < payload; ++i) p[iphl + 32 + i] = uint8_t(i * 7 + 3);
  return p;
}

// A correct ones'-complement checksum makes the folded sum over the covered bytes, checksum
// included, come out at 0xffff; for IPv4 the header checksum is checked first, then the TCP
// segment with its pseudo-header.
bool ChecksumsValid(const uint8_t* p, size_t len) {
  int v = p[0] >> 4;
  size_t iphl = v == 4 ? 20 : 40;
  if (v == 4 && ChecksumFold(ChecksumAdd(p, 20, 0)) != 0xffff) return false;
  uint64_t acc = PseudoHeaderSum(p, v, IPPROTO_TCP, len - iphl);
  return ChecksumFold(ChecksumAdd(p + iphl, len - iphl, acc)) == 0xffff;
}

TEST(Offload, TsoSuperPacketIsCutIntoValidSegments) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    // An MSS of 1000 and a payload of 2500 give three segments of 1000, 1000 and 500 bytes behind
    // a 52- or 72-byte header.
    size_t iphl = version == 4 ? 20 : 40, hdr = iphl + 32, mss = 1000, payload = 2500;
    auto super = TcpSuper(version, payload, 0x18 | 0x01);  // PSH|ACK|FIN
    // Passed in order: the needs-checksum flag, the GSO type, the full header length, the MSS, the
    // IP header length as the checksum start, and 16, the TCP checksum field's offset within the
    // TCP header.
    VnetHdr h{kVnetNeedsCsum, uint8_t(version == 4 ? kGsoTcpV4 : kGsoTcpV6), uint16_t(hdr),
              uint16_t(mss), uint16_t(iphl), 16};
    std::vector<std::vector<uint8_t>> store(3, std::vector<uint8_t>(2000));
    std::vector<std::span<uint8_t>> outs(store.begin(), store.end());
    std::vector<size_t> sizes(3);
    size_t next = 0;
    // Only two slots at first: the third segment comes on the resumed call.
    size_t n = GsoSplit(h, super.data(), super.size(), 0, std::span(outs).first(2), sizes, 16, &next);
    // next = 2 is the index of the first segment not yet written, and it is passed back as the
    // start on the resumed call.
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(next, 2u);
    n = GsoSplit(h, super.data(), super.size(), next, std::span(outs).subspan(2), std::span(sizes).subspan(2), 16, &next);
    ASSERT_EQ(n, 1u);
    // next returns to 0 once the last segment has been written.
    EXPECT_EQ(next, 0u);
    // Expected sequence numbers start at the builder's 0xffffff00 and advance by one MSS per
    // segment, wrapping through uint32_t.
    uint32_t seq = 0xffffff00;
    for (size_t i = 0; i < 3; ++i) {
      const uint8_t* s = store[i].data() + 16;
      size_t chunk = std::min(mss, payload - i * mss);
      ASSERT_EQ(sizes[i], hdr + chunk);
      EXPECT_TRUE(ChecksumsValid(s, sizes[i])) << i;
      const uint8_t* t = s + iphl;
      EXPECT_EQ(uint32_t(t[4] << 24 | t[5] << 16 | t[6] << 8 | t[7]), seq + uint32_t(i * mss));
      // 0x19 is the original PSH|ACK|FIN; earlier segments keep only ACK (0x10).
      EXPECT_EQ(t[13], i == 2 ? 0x19 : 0x10) << "PSH and FIN only on the last";
      EXPECT_EQ(0, memcmp(s + hdr, super.data() + hdr + i * mss, chunk));
      if (version == 4) {
        EXPECT_EQ(size_t(s[2] << 8 | s[3]), sizes[i]);
        // The IPv4 id's low byte starts at the original 0x34 and goes 0x34, 0x35, 0x36.
        EXPECT_EQ(s[5], uint8_t(0x34 + i)) << "IP id increments";
      } else {
        EXPECT_EQ(size_t(s[4] << 8 | s[5]), sizes[i] - 40);
      }
    }
  }
}

TEST(Offload, SinglePacketChecksumIsCompleted) {
  auto pkt = TcpSuper(4, 77, 0x18);
  // What the kernel leaves with CHECKSUM_PARTIAL: the pseudo-header sum in the field.
  uint16_t partial = ChecksumFold(PseudoHeaderSum(pkt.data(), 4, IPPROTO_TCP, pkt.size() - 20));
  memcpy(&pkt[20 + 16], &partial, 2);
  // The IPv4 header checksum is set so that ChecksumsValid's header check can pass on the output.
  SetIpv4HeaderChecksum(pkt.data());
  VnetHdr h{kVnetNeedsCsum, kGsoNone, 0, 0, 20, 16};
  std::vector<uint8_t> out(256);
  std::span<uint8_t> outs[1] = {out};
  size_t size = 0, next = 0;
  // With kGsoNone, GsoSplit still emits exactly one packet and completes its TCP checksum.
  ASSERT_EQ(GsoSplit(h, pkt.data(), pkt.size(), 0, outs, std::span(&size, 1), 16, &next), 1u);
  EXPECT_TRUE(ChecksumsValid(out.data() + 16, size));
}

// The packet is 3052 bytes, and apart from the noted field each case is a valid TSO header for it
// (header 52, MSS 1000), so each noted field alone makes GsoSplit return zero segments.
TEST(Offload, MalformedSuperPacketsAreRefused) {
  auto super = TcpSuper(4, 3000, 0x10);
  struct Case {
    VnetHdr h;
    size_t len;
  } cases[] = {
      {{kVnetNeedsCsum, kGsoTcpV4, 52, 0, 20, 16}, super.size()},      // zero MSS
      {{kVnetNeedsCsum, kGsoTcpV4, 52, 1000, 10, 16}, super.size()},   // L4 inside IP header
      {{kVnetNeedsCsum, kGsoTcpV4, 52, 1000, 4000, 16}, super.size()}, // L4 beyond the end
      {{kVnetNeedsCsum, 9, 52, 1000, 20, 16}, super.size()},           // unknown type
      {{kVnetNeedsCsum, kGsoTcpV4, 52, 1000, 20, 16}, 30},             // truncated
  };
  std::vector<uint8_t> out(2000);
  std::span<uint8_t> outs[1] = {out};
  size_t size = 0, next = 0;
  for (const auto& c : cases)
    EXPECT_EQ(GsoSplit(c.h, super.data(), c.len, 0, outs, std::span(&size, 1), 16, &next), 0u);
}

}  // namespace
}  // namespace wireguard

namespace wireguard {
namespace {

// Segment k of a flow as a peer's stack sent it (valid checksums, 16 bytes of headroom).
std::vector<uint8_t> Segment(int version, size_t k, size_t mss, uint8_t flags) {
  // Segment k has one full MSS of payload and the sequence number TcpSuper's base plus k * mss.
  // Its IPv4 id is 0x34 + k, matching the ids GsoSplit gives, so a split can reproduce it exactly.
  // It gets full valid checksums, then 16 bytes of headroom are prepended, which is why offsets
  // below start at 16.
  auto p = TcpSuper(version, mss, flags);
  size_t iphl = version == 4 ? 20 : 40;
  uint8_t* t = &p[iphl];
  uint32_t seq = 0xffffff00u + uint32_t(k * mss);
  t[4] = uint8_t(seq >> 24); t[5] = uint8_t(seq >> 16); t[6] = uint8_t(seq >> 8); t[7] = uint8_t(seq);
  for (size_t i = 0; i < mss; ++i) p[iphl + 32 + i] = uint8_t(k * 31 + i);
  if (version == 4) {
    p[5] = uint8_t(0x34 + k);
    SetIpv4HeaderChecksum(p.data());
  }
  SetL4Checksum(p.data(), p.size(), iphl, 16, IPPROTO_TCP);
  p.insert(p.begin(), 16, 0);
  return p;
}

TEST(Offload, CoalescedSegmentsSplitBackIntoTheOriginals) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    size_t mss = 1200;
    std::vector<std::vector<uint8_t>> segs;
    // Segment 4 carries PSH (0x18), so it ends the run; segment 5 continues the sequence but is
    // left out, and CoalesceTcp returns 5.
    for (size_t k = 0; k < 5; ++k) segs.push_back(Segment(version, k, mss, k == 4 ? 0x18 : 0x10));
    segs.push_back(Segment(version, 5, mss, 0x10));  // continues the flow, but after a PSH
    std::vector<std::span<uint8_t>> views(segs.begin(), segs.end());
    // 70000 bytes leaves room for any super-packet, whose length cannot exceed 65535.
    std::vector<uint8_t> super(70000);
    VnetHdr h;
    size_t len = 0;
    ASSERT_EQ(CoalesceTcp(views, 16, super.data(), &h, &len), 5u);
    std::vector<std::vector<uint8_t>> store(5, std::vector<uint8_t>(2000));
    std::vector<std::span<uint8_t>> outs(store.begin(), store.end());
    std::vector<size_t> sizes(5);
    size_t next = 0;
    // Splitting must give back every original byte for byte, including sequence numbers, flags,
    // IPv4 ids and checksums.
    ASSERT_EQ(GsoSplit(h, super.data(), len, 0, outs, sizes, 16, &next), 5u);
    for (size_t k = 0; k < 5; ++k) {
      std::vector<uint8_t> got(store[k].begin() + 16, store[k].begin() + 16 + ptrdiff_t(sizes[k]));
      std::vector<uint8_t> want(segs[k].begin() + 16, segs[k].end());
      EXPECT_EQ(got, want) << k;
    }
  }
}

// Offsets include the 16-byte headroom: 16 + 20 starts the TCP header, +7 and +11 are the low
// bytes of seq and ack, 16 + 15 is the last source-address byte, and TCP byte 30 lies in the
// timestamp value. In every case CoalesceTcp takes only the first segment.
TEST(Offload, SegmentsThatMustNotMerge) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;  // applied to the second segment
  } cases[] = {
      {"sequence gap", [](auto& p) { p[16 + 20 + 7] ^= 1; }},
      {"other ack", [](auto& p) { p[16 + 20 + 11] ^= 1; }},
      {"other port", [](auto& p) { p[16 + 20 + 1] ^= 1; }},
      {"other source", [](auto& p) { p[16 + 15] ^= 1; }},
      {"SYN set", [](auto& p) { p[16 + 20 + 13] |= 0x02; }},
      {"other timestamp", [](auto& p) { p[16 + 20 + 30] ^= 1; }},
      {"longer than the first", [](auto& p) { p.push_back(0); p[16 + 3] += 1; }},
      {"not TCP", [](auto& p) { p[16 + 9] = IPPROTO_UDP; }},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<uint8_t>> segs = {Segment(4, 0, 1000, 0x10), Segment(4, 1, 1000, 0x10)};
    c.change(segs[1]);
    std::vector<std::span<uint8_t>> views(segs.begin(), segs.end());
    std::vector<uint8_t> super(70000);
    VnetHdr h;
    size_t len = 0;
    EXPECT_EQ(CoalesceTcp(views, 16, super.data(), &h, &len), 1u) << c.what;
  }
}

}  // namespace
}  // namespace wireguard

namespace wireguard {
namespace {

// Datagram k of a UDP flow with `payload` bytes, valid checksums and 16 bytes of headroom.
std::vector<uint8_t> Datagram(int version, size_t k, size_t payload, uint16_t sport = 5001) {
  // The IPv4 id is k, the UDP length covers the 8-byte header plus payload, and the UDP checksum
  // field sits at offset 6 within the UDP header.
  size_t iphl = version == 4 ? 20 : 40;
  std::vector<uint8_t> p(iphl + 8 + payload);
  if (version == 4) {
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[5] = uint8_t(k);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    inet_pton(AF_INET, "10.99.0.1", &p[12]);
    inet_pton(AF_INET, "10.99.0.2", &p[16]);
    SetIpv4HeaderChecksum(p.data());
  } else {
    p[0] = 0x60;
    p[4] = uint8_t((p.size() - 40) >> 8);
    p[5] = uint8_t(p.size() - 40);
    p[6] = IPPROTO_UDP;
    p[7] = 64;
    inet_pton(AF_INET6, "fd00::1", &p[8]);
    inet_pton(AF_INET6, "fd00::2", &p[24]);
  }
  uint8_t* u = &p[iphl];
  u[0] = uint8_t(sport >> 8); u[1] = uint8_t(sport);
  u[2] = 0x14; u[3] = 0x51;  // 5201
  u[4] = uint8_t((p.size() - iphl) >> 8);
  u[5] = uint8_t(p.size() - iphl);
  for (size_t i = 0; i < payload; ++i) p[iphl + 8 + i] = uint8_t(k * 13 + i);
  SetL4Checksum(p.data(), p.size(), iphl, 6, IPPROTO_UDP);
  p.insert(p.begin(), 16, 0);
  return p;
}

// Same check as ChecksumsValid, with UDP in the pseudo-header.
bool UdpChecksumValid(const uint8_t* p, size_t len) {
  int v = p[0] >> 4;
  size_t iphl = v == 4 ? 20 : 40;
  if (v == 4 && ChecksumFold(ChecksumAdd(p, 20, 0)) != 0xffff) return false;
  uint64_t acc = PseudoHeaderSum(p, v, IPPROTO_UDP, len - iphl);
  return ChecksumFold(ChecksumAdd(p + iphl, len - iphl, acc)) == 0xffff;
}

// What the kernel does with a UDP super-packet written to the TUN device is what GsoSplit
// does with one read from it: both must give back the datagrams that went in, byte for
// byte apart from the IPv4 id, which the kernel numbers from the first datagram's.
TEST(Offload, CoalescedDatagramsSplitBackIntoTheOriginals) {
  struct Case {
    const char* what;
    int version;
    std::vector<size_t> payloads;  // one per datagram
    size_t merged;                 // how many make the super-packet
  } cases[] = {
      {"equal sizes", 4, {1300, 1300, 1300, 1300}, 4},
      {"short last one", 4, {1300, 1300, 700}, 3},
      {"short one ends the run", 4, {1300, 700, 1300}, 2},
      {"longer one ends the run", 4, {700, 700, 1300}, 2},
      {"odd payload", 4, {1299, 1299, 3}, 3},
      {"IPv6", 6, {1280, 1280, 1280, 100}, 4},
      {"segment cap", 4, std::vector<size_t>(kMaxUdpSegments + 3, 100), kMaxUdpSegments},
      {"64 KiB cap", 4, std::vector<size_t>(60, 1400), 46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<uint8_t>> dgs;
    for (size_t k = 0; k < c.payloads.size(); ++k) dgs.push_back(Datagram(c.version, k, c.payloads[k]));
    std::vector<std::span<uint8_t>> views(dgs.begin(), dgs.end());
    std::vector<uint8_t> super(70000);
    VnetHdr h;
    size_t len = 0;
    ASSERT_EQ(CoalesceUdp(views, 16, super.data(), &h, &len), c.merged);
    EXPECT_EQ(h.gso_type, kGsoUdpL4);
    EXPECT_LE(len, 65535u);
    // The kernel derives each segment's checksum from the field's pseudo-header sum, which
    // must be the one for the super-packet's own UDP length.
    size_t iphl = c.version == 4 ? 20 : 40;
    // The super-packet's UDP length field covers all merged payloads, len minus the IP header.
    EXPECT_EQ(size_t(super[iphl + 4] << 8 | super[iphl + 5]), len - iphl);
    uint16_t partial;
    memcpy(&partial, &super[iphl + 6], 2);
    EXPECT_EQ(partial, ChecksumFold(PseudoHeaderSum(super.data(), c.version, IPPROTO_UDP, len - iphl)));
    std::vector<std::vector<uint8_t>> store(c.merged, std::vector<uint8_t>(2000));
    std::vector<std::span<uint8_t>> outs(store.begin(), store.end());
    std::vector<size_t> sizes(c.merged);
    size_t next = 0;
    ASSERT_EQ(GsoSplit(h, super.data(), len, 0, outs, sizes, 16, &next), c.merged);
    EXPECT_EQ(next, 0u);
    for (size_t k = 0; k < c.merged; ++k) {
      std::vector<uint8_t> got(store[k].begin() + 16, store[k].begin() + 16 + ptrdiff_t(sizes[k]));
      std::vector<uint8_t> want(dgs[k].begin() + 16, dgs[k].end());
      EXPECT_TRUE(UdpChecksumValid(got.data(), got.size())) << k;
      ASSERT_EQ(got.size(), want.size()) << k;
      if (c.version == 4) {
        // Only the id and the IPv4 header checksum that depends on it are taken from the original
        // before comparing; the output's UDP checksum was already checked above.
        got[4] = want[4], got[5] = want[5], got[10] = want[10], got[11] = want[11];  // id, header checksum
        EXPECT_TRUE(UdpChecksumValid(want.data(), want.size()));
      }
      EXPECT_EQ(got, want) << k;
    }
  }
}

// Offsets include the 16-byte headroom: byte 8 is the TTL, byte 1 the TOS, 0x20 at byte 6 sets the
// more-fragments bit, and 0x46 gives a 24-byte header with options. Every case stops the merge
// after the first datagram.
TEST(Offload, DatagramsThatMustNotMerge) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;  // applied to the second datagram
  } cases[] = {
      {"other source port", [](auto& p) { p[16 + 20 + 1] ^= 1; }},
      {"other destination port", [](auto& p) { p[16 + 20 + 3] ^= 1; }},
      {"other source address", [](auto& p) { p[16 + 15] ^= 1; }},
      {"other ttl", [](auto& p) { p[16 + 8] ^= 1; }},
      {"other tos", [](auto& p) { p[16 + 1] ^= 4; }},
      {"fragment", [](auto& p) { p[16 + 6] |= 0x20; }},
      {"UDP length short of the packet", [](auto& p) { p[16 + 20 + 5] -= 1; }},
      {"not UDP", [](auto& p) { p[16 + 9] = IPPROTO_TCP; }},
      {"IP options", [](auto& p) { p[16] = 0x46; }},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<uint8_t>> dgs = {Datagram(4, 0, 1000), Datagram(4, 1, 1000)};
    c.change(dgs[1]);
    std::vector<std::span<uint8_t>> views(dgs.begin(), dgs.end());
    std::vector<uint8_t> super(70000);
    VnetHdr h;
    size_t len = 0;
    EXPECT_EQ(CoalesceUdp(views, 16, super.data(), &h, &len), 1u) << c.what;
  }
  // A flow that alternates with another is left in arrival order, one datagram at a time.
  std::vector<std::vector<uint8_t>> mixed = {Datagram(4, 0, 1000, 1), Datagram(4, 1, 1000, 2),
                                             Datagram(4, 2, 1000, 1)};
  std::vector<std::span<uint8_t>> views(mixed.begin(), mixed.end());
  std::vector<uint8_t> super(70000);
  VnetHdr h;
  size_t len = 0;
  // Source ports 1, 2, 1: the run stops at the other flow and does not reach past it to the third
  // datagram.
  EXPECT_EQ(CoalesceUdp(views, 16, super.data(), &h, &len), 1u);
}

// The wide checksum loop against a plain 16-bit reference, over every length and
// alignment around its 32-byte steps.
TEST(Offload, ChecksumMatchesPlainSum) {
  std::vector<uint8_t> buf(200);
  // The fill pattern avoids repeating 16-bit words; starts 0, 1 and 3 give misaligned input, and
  // lengths go up to 200 bytes across several 32-byte steps.
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 151 + 17 + (i >> 3));
  for (size_t start : {0, 1, 3})
    for (size_t n = 0; n + start <= buf.size(); ++n) {
      uint32_t ref = 0;
      // The reference reads 16-bit words in native byte order with memcpy, padding an odd last
      // byte with zero.
      for (size_t i = 0; i < n; i += 2) {
        uint16_t w;
        uint8_t b[2] = {buf[start + i], i + 1 < n ? buf[start + i + 1] : uint8_t(0)};
        memcpy(&w, b, 2);
        ref += w;
      }
      while (ref >> 16) ref = (ref & 0xffff) + (ref >> 16);
      ASSERT_EQ(ChecksumFold(ChecksumAdd(buf.data() + start, n, 0)), ref) << start << " " << n;
      // The copying sum: the same sum, the bytes copied, nothing written past them.
      std::vector<uint8_t> dst(buf.size() + 8, 0xee);
      // The destination is offset by one byte from the source's alignment, and the 0xee guard
      // bytes on each side must stay untouched.
      uint64_t acc = ChecksumCopy(dst.data() + 1 + start, buf.data() + start, n, 0);
      ASSERT_EQ(ChecksumFold(acc), ref) << start << " " << n;
      ASSERT_TRUE(std::equal(buf.begin() + long(start), buf.begin() + long(start + n),
                             dst.begin() + 1 + long(start)));
      ASSERT_EQ(dst[start], 0xee);
      ASSERT_EQ(dst[1 + start + n], 0xee);
    }
}

// Segment sizes whose payload sums end on an odd byte or a partial 32-byte block, for both
// address families: every segment carries the checksum a full recomputation gives.
TEST(Offload, OddSegmentSizesKeepValidChecksums) {
  // MSS values sit on either side of 32-byte boundaries, and the payloads end on an odd byte or a
  // partial block.
  for (int version : {4, 6})
    for (size_t mss : {1, 7, 31, 33, 1199, 1381})
      for (size_t payload : {mss * 3 + 1, mss * 2 + 31, size_t(4001)}) {
        auto super = TcpSuper(version, payload, 0x18);
        size_t iphl = version == 4 ? 20 : 40;
        VnetHdr h{kVnetNeedsCsum, uint8_t(version == 4 ? kGsoTcpV4 : kGsoTcpV6),
                  uint16_t(iphl + 32), uint16_t(mss), uint16_t(iphl), 16};
        // 64 slots of 1600 bytes; with mss 1 and payload 4001 that is 4001 segments, so the loop
        // resumes through next 63 times until it returns 0.
        std::vector<std::vector<uint8_t>> store(64, std::vector<uint8_t>(1600));
        std::vector<std::span<uint8_t>> outs(store.begin(), store.end());
        std::vector<size_t> sizes(outs.size());
        size_t next = 0, first = 0, total = 0;
        do {
          size_t n = GsoSplit(h, super.data(), super.size(), first, outs, sizes, 16, &next);
          ASSERT_GT(n, 0u);
          for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(ChecksumsValid(outs[i].data() + 16, sizes[i]))
                << "v" << version << " mss " << mss << " payload " << payload << " seg " << first + i;
            // Each segment's payload is its size minus the IP and 32-byte TCP headers, and these
            // must add up to the original payload.
            total += sizes[i] - iphl - 32;
          }
          first = next;
        } while (next);
        EXPECT_EQ(total, payload);
      }
}

}  // namespace
}  // namespace wireguard
