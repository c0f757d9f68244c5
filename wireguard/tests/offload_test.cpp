#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <functional>
#include <vector>

#include "wireguard/tun_offload.h"

namespace wireguard {
namespace {

// A TCP super-packet as the kernel hands it over with TSO: one header, a long payload.
std::vector<uint8_t> TcpSuper(int version, size_t payload, uint8_t flags) {
  size_t iphl = version == 4 ? 20 : 40;
  std::vector<uint8_t> p(iphl + 32 + payload);
  if (version == 4) {
    p[0] = 0x45;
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
  t[4] = 0xff; t[5] = 0xff; t[6] = 0xff; t[7] = 0x00;        // seq near wrap-around
  t[8] = 0; t[9] = 0; t[10] = 0x10; t[11] = 0;               // ack
  t[12] = 0x80;                                               // 32-byte header
  t[13] = flags;
  t[14] = 0x01; t[15] = 0x00;
  t[20] = 1; t[21] = 1; t[22] = 8; t[23] = 10;                // NOP NOP timestamps
  for (size_t i = 0; i < payload; ++i) p[iphl + 32 + i] = uint8_t(i * 7 + 3);
  return p;
}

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
    size_t iphl = version == 4 ? 20 : 40, hdr = iphl + 32, mss = 1000, payload = 2500;
    auto super = TcpSuper(version, payload, 0x18 | 0x01);  // PSH|ACK|FIN
    VnetHdr h{kVnetNeedsCsum, uint8_t(version == 4 ? kGsoTcpV4 : kGsoTcpV6), uint16_t(hdr),
              uint16_t(mss), uint16_t(iphl), 16};
    std::vector<std::vector<uint8_t>> store(3, std::vector<uint8_t>(2000));
    std::vector<std::span<uint8_t>> outs(store.begin(), store.end());
    std::vector<size_t> sizes(3);
    size_t next = 0;
    // Only two slots at first: the third segment comes on the resumed call.
    size_t n = GsoSplit(h, super.data(), super.size(), 0, std::span(outs).first(2), sizes, 16, &next);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(next, 2u);
    n = GsoSplit(h, super.data(), super.size(), next, std::span(outs).subspan(2), std::span(sizes).subspan(2), 16, &next);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(next, 0u);
    uint32_t seq = 0xffffff00;
    for (size_t i = 0; i < 3; ++i) {
      const uint8_t* s = store[i].data() + 16;
      size_t chunk = std::min(mss, payload - i * mss);
      ASSERT_EQ(sizes[i], hdr + chunk);
      EXPECT_TRUE(ChecksumsValid(s, sizes[i])) << i;
      const uint8_t* t = s + iphl;
      EXPECT_EQ(uint32_t(t[4] << 24 | t[5] << 16 | t[6] << 8 | t[7]), seq + uint32_t(i * mss));
      EXPECT_EQ(t[13], i == 2 ? 0x19 : 0x10) << "PSH and FIN only on the last";
      EXPECT_EQ(0, memcmp(s + hdr, super.data() + hdr + i * mss, chunk));
      if (version == 4) {
        EXPECT_EQ(size_t(s[2] << 8 | s[3]), sizes[i]);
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
  SetIpv4HeaderChecksum(pkt.data());
  VnetHdr h{kVnetNeedsCsum, kGsoNone, 0, 0, 20, 16};
  std::vector<uint8_t> out(256);
  std::span<uint8_t> outs[1] = {out};
  size_t size = 0, next = 0;
  ASSERT_EQ(GsoSplit(h, pkt.data(), pkt.size(), 0, outs, std::span(&size, 1), 16, &next), 1u);
  EXPECT_TRUE(ChecksumsValid(out.data() + 16, size));
}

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
    for (size_t k = 0; k < 5; ++k) segs.push_back(Segment(version, k, mss, k == 4 ? 0x18 : 0x10));
    segs.push_back(Segment(version, 5, mss, 0x10));  // continues the flow, but after a PSH
    std::vector<std::span<uint8_t>> views(segs.begin(), segs.end());
    std::vector<uint8_t> super(70000);
    VnetHdr h;
    size_t len = 0;
    ASSERT_EQ(CoalesceTcp(views, 16, super.data(), &h, &len), 5u);
    std::vector<std::vector<uint8_t>> store(5, std::vector<uint8_t>(2000));
    std::vector<std::span<uint8_t>> outs(store.begin(), store.end());
    std::vector<size_t> sizes(5);
    size_t next = 0;
    ASSERT_EQ(GsoSplit(h, super.data(), len, 0, outs, sizes, 16, &next), 5u);
    for (size_t k = 0; k < 5; ++k) {
      std::vector<uint8_t> got(store[k].begin() + 16, store[k].begin() + 16 + ptrdiff_t(sizes[k]));
      std::vector<uint8_t> want(segs[k].begin() + 16, segs[k].end());
      EXPECT_EQ(got, want) << k;
    }
  }
}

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
