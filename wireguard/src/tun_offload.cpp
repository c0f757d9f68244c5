// Segmentation and coalescing for the TUN virtio-net header.

#include <arpa/inet.h>

#include <cstring>

#include "wireguard/tun_offload.h"

namespace wireguard {
namespace {

constexpr size_t kMaxPacket = 65535;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint32_t Be32(const uint8_t* p) { return uint32_t(Be16(p)) << 16 | Be16(p + 2); }
void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, uint16_t(v >> 16));
  PutBe16(p + 2, uint16_t(v));
}

}  // namespace

uint64_t ChecksumAdd(const uint8_t* p, size_t n, uint64_t acc) {
  // Ones' complement sums are byte-order independent: add native words, fold later. Four
  // 64-bit words at a time, each split into 32-bit halves so that no carry is lost (the
  // accumulator has room for 2^31 such additions, far beyond any packet).
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    acc += (w[0] & 0xffffffff) + (w[0] >> 32) + (w[1] & 0xffffffff) + (w[1] >> 32) +
           (w[2] & 0xffffffff) + (w[2] >> 32) + (w[3] & 0xffffffff) + (w[3] >> 32);
    p += 32;
    n -= 32;
  }
  while (n >= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    acc += v;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    acc += v;
    p += 2;
    n -= 2;
  }
  if (n) {
    uint8_t tail[2] = {p[0], 0};
    uint16_t v;
    std::memcpy(&v, tail, 2);
    acc += v;
  }
  return acc;
}

uint64_t ChecksumCopy(uint8_t* dst, const uint8_t* src, size_t n, uint64_t acc) {
  // ChecksumAdd's loop with a store of each block: the bytes are summed while they are in
  // registers instead of being read a second time from the copy.
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, src, 32);
    std::memcpy(dst, w, 32);
    acc += (w[0] & 0xffffffff) + (w[0] >> 32) + (w[1] & 0xffffffff) + (w[1] >> 32) +
           (w[2] & 0xffffffff) + (w[2] >> 32) + (w[3] & 0xffffffff) + (w[3] >> 32);
    src += 32;
    dst += 32;
    n -= 32;
  }
  std::memcpy(dst, src, n);
  return ChecksumAdd(src, n, acc);
}

uint16_t ChecksumFold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return uint16_t(acc);
}

uint64_t PseudoHeaderSum(const uint8_t* ip, int version, uint8_t proto, size_t l4len) {
  uint64_t acc = version == 4 ? ChecksumAdd(ip + 12, 8, 0) : ChecksumAdd(ip + 8, 32, 0);
  acc += htons(uint16_t(proto));
  acc += htons(uint16_t(l4len));
  return acc;
}

void SetIpv4HeaderChecksum(uint8_t* ip) {
  size_t ihl = size_t(ip[0] & 15) * 4;
  ip[10] = ip[11] = 0;
  uint16_t c = uint16_t(~ChecksumFold(ChecksumAdd(ip, ihl, 0)));
  std::memcpy(ip + 10, &c, 2);
}

// Writes the full L4 checksum of a packet whose L4 header starts at l4 (field at
// l4 + csum_off).
void SetL4Checksum(uint8_t* ip, size_t len, size_t l4, size_t csum_off, uint8_t proto) {
  int version = ip[0] >> 4;
  uint8_t* f = ip + l4 + csum_off;
  f[0] = f[1] = 0;
  uint64_t acc = PseudoHeaderSum(ip, version, proto, len - l4);
  acc = ChecksumAdd(ip + l4, len - l4, acc);
  uint16_t c = uint16_t(~ChecksumFold(acc));
  if (proto == IPPROTO_UDP && c == 0) c = 0xffff;
  std::memcpy(f, &c, 2);
}

size_t GsoSplit(const VnetHdr& h, const uint8_t* pkt, size_t len, size_t first,
                std::span<const std::span<uint8_t>> outs, std::span<size_t> sizes,
                size_t offset, size_t* next) {
  *next = 0;
  if (h.gso_type == kGsoNone) {
    if (first > 0 || outs.empty() || len > outs[0].size() - offset) return 0;
    uint8_t* o = outs[0].data() + offset;
    if ((h.flags & kVnetNeedsCsum) && size_t(h.csum_start) + h.csum_offset + 2 <= len) {
      // The field holds the pseudo-header sum; complete it over the L4 bytes as they go by.
      std::memcpy(o, pkt, h.csum_start);
      uint64_t acc = ChecksumCopy(o + h.csum_start, pkt + h.csum_start, len - h.csum_start, 0);
      uint16_t c = uint16_t(~ChecksumFold(acc));
      std::memcpy(o + h.csum_start + h.csum_offset, &c, 2);
    } else {
      std::memcpy(o, pkt, len);
    }
    sizes[0] = len;
    return 1;
  }
  uint8_t gso = h.gso_type & ~kGsoEcn;
  bool tcp = gso == kGsoTcpV4 || gso == kGsoTcpV6;
  bool udp = gso == kGsoUdpL4;
  if ((!tcp && !udp) || len < 20) return 0;
  int version = pkt[0] >> 4;
  size_t l4 = h.csum_start;
  if (l4 < (version == 4 ? 20u : 40u) || l4 + (tcp ? 20 : 8) > len) return 0;
  size_t l4hdr = tcp ? size_t(pkt[l4 + 12] >> 4) * 4 : 8;
  size_t hdr = l4 + l4hdr;
  size_t mss = h.gso_size;
  // A TCP header shorter than its fixed part would put the checksum field in the payload.
  if (hdr > len || mss == 0 || (tcp && l4hdr < 20)) return 0;
  size_t payload = len - hdr;
  size_t segs = (payload + mss - 1) / mss;
  uint16_t id = version == 4 ? Be16(pkt + 4) : 0;
  uint32_t seq = tcp ? Be32(pkt + l4 + 4) : 0;
  size_t n = 0;
  size_t i = first;
  for (; i < segs && n < outs.size(); ++i, ++n) {
    size_t off = i * mss;
    size_t chunk = std::min(mss, payload - off);
    if (hdr + chunk > outs[n].size() - offset) return n;
    uint8_t* o = outs[n].data() + offset;
    // The payload is summed while it is copied; the header, edited below, is summed after.
    // Both L4 header lengths are even, so the two sums add up to the segment's.
    uint64_t payload_sum = ChecksumCopy(o + hdr, pkt + hdr + off, chunk, 0);
    std::memcpy(o, pkt, hdr);
    size_t total = hdr + chunk;
    if (version == 4) {
      PutBe16(o + 2, uint16_t(total));
      PutBe16(o + 4, uint16_t(id + i));
      SetIpv4HeaderChecksum(o);
    } else {
      PutBe16(o + 4, uint16_t(total - 40));
    }
    if (tcp) {
      PutBe32(o + l4 + 4, seq + uint32_t(off));
      if (i + 1 < segs) o[l4 + 13] &= uint8_t(~(0x01 | 0x08));  // FIN, PSH on the last only
      if (i > 0) o[l4 + 13] &= uint8_t(~0x80);                   // CWR on the first only
    } else {
      PutBe16(o + l4 + 4, uint16_t(total - l4));
    }
    uint8_t* f = o + l4 + (tcp ? 16 : 6);
    f[0] = f[1] = 0;
    uint64_t acc = PseudoHeaderSum(o, version, tcp ? IPPROTO_TCP : IPPROTO_UDP, total - l4);
    acc = ChecksumAdd(o + l4, l4hdr, acc + payload_sum);
    uint16_t c = uint16_t(~ChecksumFold(acc));
    if (!tcp && c == 0) c = 0xffff;
    std::memcpy(f, &c, 2);
    sizes[n] = total;
  }
  *next = i < segs ? i : 0;
  return n;
}

void CompleteChecksum(const VnetHdr& h, uint8_t* pkt, size_t len) {
  if (!(h.flags & kVnetNeedsCsum) || size_t(h.csum_start) + h.csum_offset + 2 > len) return;
  uint16_t c = uint16_t(~ChecksumFold(ChecksumAdd(pkt + h.csum_start, len - h.csum_start, 0)));
  std::memcpy(pkt + h.csum_start + h.csum_offset, &c, 2);
}

namespace {

struct TcpInfo {
  bool ok = false;
  int version = 0;
  size_t iphl = 0, l4hdr = 0, payload = 0;
};

// The header length of an IPv4 packet without options and not a fragment, or of an IPv6
// packet without extension headers, that carries proto, whose length field matches len and
// that leaves room for min_l4 bytes; 0 for anything else.
size_t PlainIpHeader(const uint8_t* p, size_t len, uint8_t proto, size_t min_l4) {
  if (len < 20 + min_l4) return 0;
  int v = p[0] >> 4;
  if (v == 4) {
    if ((p[0] & 15) != 5 || p[9] != proto || Be16(p + 2) != len) return 0;
    if ((Be16(p + 6) & 0x3fff) != 0) return 0;  // fragments
    return 20;
  }
  if (v == 6 && len >= 40 + min_l4 && p[6] == proto && size_t(Be16(p + 4)) + 40 == len) return 40;
  return 0;
}

TcpInfo ParseTcp(const uint8_t* p, size_t len) {
  TcpInfo t;
  t.iphl = PlainIpHeader(p, len, IPPROTO_TCP, 20);
  if (t.iphl == 0) return t;
  int v = p[0] >> 4;
  t.l4hdr = size_t(p[t.iphl + 12] >> 4) * 4;
  if (t.l4hdr < 20 || t.iphl + t.l4hdr > len) return t;
  t.payload = len - t.iphl - t.l4hdr;
  t.version = v;
  t.ok = t.payload > 0;
  return t;
}

// Can packet q follow the group whose first packet is p and whose last is l?
bool Coalescible(const uint8_t* p, const TcpInfo& pi, const uint8_t* l, const TcpInfo& li,
                 const uint8_t* q, const TcpInfo& qi) {
  if (qi.version != pi.version || qi.l4hdr != pi.l4hdr || qi.payload > pi.payload) return false;
  if (li.payload != pi.payload) return false;  // a short segment ends the group
  const uint8_t* pt = p + pi.iphl;
  const uint8_t* lt = l + li.iphl;
  const uint8_t* qt = q + qi.iphl;
  if (pi.version == 4) {
    // tos, ttl, protocol, addresses; DF must agree.
    if (p[1] != q[1] || p[8] != q[8] || std::memcmp(p + 12, q + 12, 8) != 0 ||
        (p[6] & 0x40) != (q[6] & 0x40))
      return false;
  } else {
    if (std::memcmp(p, q, 4) != 0 || p[7] != q[7] || std::memcmp(p + 8, q + 8, 32) != 0)
      return false;
  }
  if (std::memcmp(pt, qt, 4) != 0) return false;            // ports
  if (std::memcmp(pt + 8, qt + 8, 4) != 0) return false;    // ack
  if (Be32(lt + 4) + uint32_t(li.payload) != Be32(qt + 4)) return false;
  if (pt[13] != 0x10 || lt[13] != 0x10) return false;       // group so far: pure ACK
  if (qt[13] != 0x10 && qt[13] != 0x18) return false;       // next: ACK or ACK|PSH
  if (Be16(pt + 14) != Be16(qt + 14)) return false;         // window
  return std::memcmp(pt + 20, qt + 20, pi.l4hdr - 20) == 0;  // options, timestamps too
}

}  // namespace

size_t CoalesceTcp(std::span<const std::span<uint8_t>> pkts, size_t offset, uint8_t* out,
                   VnetHdr* h, size_t* out_len) {
  if (pkts.empty()) return 0;
  const uint8_t* p = pkts[0].data() + offset;
  size_t plen = pkts[0].size() - offset;
  TcpInfo pi = ParseTcp(p, plen);
  if (!pi.ok) return 1;
  const uint8_t* last = p;
  TcpInfo li = pi;
  size_t total = plen, j = 1;
  while (j < pkts.size()) {
    const uint8_t* q = pkts[j].data() + offset;
    size_t qlen = pkts[j].size() - offset;
    TcpInfo qi = ParseTcp(q, qlen);
    if (!qi.ok || total + qi.payload > kMaxPacket || !Coalescible(p, pi, last, li, q, qi)) break;
    total += qi.payload;
    last = q;
    li = qi;
    ++j;
  }
  if (j == 1) return 1;
  size_t hdr = pi.iphl + pi.l4hdr;
  std::memcpy(out, p, hdr);
  size_t len = hdr;
  for (size_t k = 0; k < j; ++k) {
    const uint8_t* q = pkts[k].data() + offset;
    size_t qlen = pkts[k].size() - offset;
    std::memcpy(out + len, q + hdr, qlen - hdr);
    len += qlen - hdr;
  }
  uint8_t* tcp = out + pi.iphl;
  tcp[13] = last[pi.iphl + 13];  // PSH of the last segment
  if (pi.version == 4) {
    PutBe16(out + 2, uint16_t(len));
    SetIpv4HeaderChecksum(out);
  } else {
    PutBe16(out + 4, uint16_t(len - 40));
  }
  // With NEEDS_CSUM the checksum field carries only the pseudo-header sum.
  uint16_t partial = ChecksumFold(PseudoHeaderSum(out, pi.version, IPPROTO_TCP, len - pi.iphl));
  std::memcpy(tcp + 16, &partial, 2);
  *h = VnetHdr{};
  h->flags = kVnetNeedsCsum;
  h->gso_type = pi.version == 4 ? kGsoTcpV4 : kGsoTcpV6;
  h->hdr_len = uint16_t(hdr);
  h->gso_size = uint16_t(pi.payload);
  h->csum_start = uint16_t(pi.iphl);
  h->csum_offset = 16;
  *out_len = len;
  return j;
}

namespace {

struct UdpInfo {
  bool ok = false;
  int version = 0;
  size_t iphl = 0, payload = 0;
};

UdpInfo ParseUdp(const uint8_t* p, size_t len) {
  UdpInfo u;
  u.iphl = PlainIpHeader(p, len, IPPROTO_UDP, 8);
  if (u.iphl == 0) return u;
  int v = p[0] >> 4;
  if (Be16(p + u.iphl + 4) != len - u.iphl) return u;  // UDP length must cover the packet
  u.payload = len - u.iphl - 8;
  u.version = v;
  u.ok = u.payload > 0;
  return u;
}

// Same flow and same header fields the kernel copies into every segment it cuts.
bool SameUdpFlow(const uint8_t* p, const UdpInfo& pi, const uint8_t* q, const UdpInfo& qi) {
  if (qi.version != pi.version) return false;
  if (pi.version == 4) {
    // tos, DF, ttl, addresses
    if (p[1] != q[1] || (p[6] & 0x40) != (q[6] & 0x40) || p[8] != q[8] ||
        std::memcmp(p + 12, q + 12, 8) != 0)
      return false;
  } else {
    // traffic class, flow label, hop limit, addresses
    if (std::memcmp(p, q, 4) != 0 || p[7] != q[7] || std::memcmp(p + 8, q + 8, 32) != 0)
      return false;
  }
  return std::memcmp(p + pi.iphl, q + qi.iphl, 4) == 0;  // ports
}

}  // namespace

size_t CoalesceUdp(std::span<const std::span<uint8_t>> pkts, size_t offset, uint8_t* out,
                   VnetHdr* h, size_t* out_len) {
  if (pkts.empty()) return 0;
  const uint8_t* p = pkts[0].data() + offset;
  size_t plen = pkts[0].size() - offset;
  UdpInfo pi = ParseUdp(p, plen);
  if (!pi.ok) return 1;
  size_t hdr = pi.iphl + 8, total = plen, j = 1;
  bool short_seen = false;
  while (j < pkts.size() && j < kMaxUdpSegments && !short_seen) {
    const uint8_t* q = pkts[j].data() + offset;
    size_t qlen = pkts[j].size() - offset;
    UdpInfo qi = ParseUdp(q, qlen);
    // Every segment carries the first one's size; only the last may be shorter.
    if (!qi.ok || qi.payload > pi.payload || total + qi.payload > kMaxPacket ||
        !SameUdpFlow(p, pi, q, qi))
      break;
    short_seen = qi.payload < pi.payload;
    total += qi.payload;
    ++j;
  }
  if (j == 1) return 1;
  std::memcpy(out, p, hdr);
  size_t len = hdr;
  for (size_t k = 0; k < j; ++k) {
    const uint8_t* q = pkts[k].data() + offset;
    size_t qlen = pkts[k].size() - offset;
    std::memcpy(out + len, q + hdr, qlen - hdr);
    len += qlen - hdr;
  }
  if (pi.version == 4) {
    PutBe16(out + 2, uint16_t(len));
    SetIpv4HeaderChecksum(out);
  } else {
    PutBe16(out + 4, uint16_t(len - 40));
  }
  uint8_t* udp = out + pi.iphl;
  PutBe16(udp + 4, uint16_t(len - pi.iphl));
  // The kernel cuts this into segments and derives each one's checksum from the
  // pseudo-header sum left in the field.
  uint16_t partial = ChecksumFold(PseudoHeaderSum(out, pi.version, IPPROTO_UDP, len - pi.iphl));
  std::memcpy(udp + 6, &partial, 2);
  *h = VnetHdr{};
  h->flags = kVnetNeedsCsum;
  h->gso_type = kGsoUdpL4;
  h->hdr_len = uint16_t(hdr);
  h->gso_size = uint16_t(pi.payload);
  h->csum_start = uint16_t(pi.iphl);
  h->csum_offset = 6;
  *out_len = len;
  return j;
}

}  // namespace wireguard
