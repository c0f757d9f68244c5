/*
 * Encodes and decodes the binary pieces of the relay's data paths: QUIC variable-length integers,
 * capsules whose datagram form carries UDP payloads under context ID 0, two-byte length frames
 * around IP packets, and IPv4 UDP packets with their checksums, plus text forms of addresses,
 * packets and byte counts. CapsuleDecoder and PacketFrameDecoder each keep a buffer and a read
 * position: push appends bytes and drops what was already read, next hands out one unit at a time.
 * The views next returns point into the buffer and are cleared by the following push or next, so
 * they must be used before either is called.
 */
#include "masque/wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace masque {

// The thresholds are 2^6, 2^14 and 2^30: 63 fits one byte, 300 two, 70000 four.
std::size_t quicVarintSize(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  return 8;
}

// Values above kMaxQUICVarint are clamped. The value goes out big-endian with the length code in
// the top two bits of the first byte: 300 is 0x012c, written 0x41 0x2c.
void appendQUICVarint(Bytes& out, uint64_t v) {
  v = std::min(v, kMaxQUICVarint);
  std::size_t n = quicVarintSize(v);
  uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    if (i == 0) b |= prefix;
    out.push_back(b);
  }
}

// The top two bits of the first byte give a length of 1, 2, 4 or 8; nullopt means empty or short
// input. Returns the value and the bytes used: 0x41 0x2c gives 300 and 2.
std::optional<std::pair<uint64_t, std::size_t>> decodeQUICVarint(ByteView in) {
  if (in.empty()) return std::nullopt;
  std::size_t n = std::size_t{1} << (in[0] >> 6);
  if (in.size() < n) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  return std::pair{v, n};
}

Bytes encodeCapsule(uint64_t type, ByteView value) {
  Bytes out;
  out.reserve(quicVarintSize(type) + quicVarintSize(value.size()) + value.size());
  appendQUICVarint(out, type);
  appendQUICVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes encodeDatagramCapsule(ByteView payload) {
  Bytes out;
  out.reserve(payload.size() + 10);
  appendQUICVarint(out, kCapsuleDatagram);
  // The length counts the context byte too: a 3-byte payload gets length 4.
  appendQUICVarint(out, payload.size() + 1);
  out.push_back(0x00);  // context id 0: a UDP payload
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<ByteView> parseConnectUDPDatagramPayload(ByteView value) {
  auto id = decodeQUICVarint(value);
  // Only context ID 0 carries a UDP payload; another ID, or one that cannot be read, gives
  // nullopt.
  if (!id || id->first != 0) return std::nullopt;
  return value.subspan(id->second);
}

void CapsuleDecoder::push(ByteView data) {
  compact();
  // Bytes of a capsule being skipped never need to be kept.
  std::size_t drop = static_cast<std::size_t>(std::min<uint64_t>(skip_, data.size()));
  if (drop > 0 && buf_.size() == pos_) {
    skip_ -= drop;
    data = data.subspan(drop);
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

void CapsuleDecoder::compact() {
  // The payload view points into buf_, so it is cleared before erase moves the bytes.
  payload_ = {};
  if (pos_ == 0) return;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ = 0;
}

bool CapsuleDecoder::atBoundary() const { return skip_ == 0 && pos_ == buf_.size(); }

// Nothing is consumed until a whole capsule is present, so after NeedMore the header is parsed
// again on the next call. Unknown types up to kMaxSkippedCapsule are skipped, across pushes
// through skip_; datagrams whose context ID is not 0 are dropped and the loop goes on. Errors
// stick: every later call returns Error.
CapsuleDecoder::Step CapsuleDecoder::next() {
  payload_ = {};
  if (!error_.empty()) return Step::Error;
  while (true) {
    if (skip_ > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(skip_, buf_.size() - pos_));
      pos_ += n;
      skip_ -= n;
      if (skip_ > 0) return Step::NeedMore;
    }
    ByteView rest(buf_.data() + pos_, buf_.size() - pos_);
    auto type = decodeQUICVarint(rest);
    if (!type) return Step::NeedMore;
    auto len = decodeQUICVarint(rest.subspan(type->second));
    if (!len) return Step::NeedMore;
    std::size_t head = type->second + len->second;
    if (type->first != kCapsuleDatagram) {
      if (len->first > kMaxSkippedCapsule) {
        error_ = "connect-udp unknown capsule too large type=" + std::to_string(type->first) +
                 " len=" + std::to_string(len->first) + " max=" + std::to_string(kMaxSkippedCapsule);
        return Step::Error;
      }
      pos_ += head;
      skip_ = len->first;
      continue;
    }
    if (len->first > kMaxDatagramCapsule) {
      error_ = "connect-udp capsule too large type=0 len=" + std::to_string(len->first) +
               " max=" + std::to_string(kMaxDatagramCapsule);
      return Step::Error;
    }
    std::size_t vlen = static_cast<std::size_t>(len->first);
    if (rest.size() - head < vlen) return Step::NeedMore;
    ByteView value = rest.subspan(head, vlen);
    pos_ += head + vlen;
    if (auto p = parseConnectUDPDatagramPayload(value)) {
      payload_ = *p;
      return Step::Datagram;
    }
  }
}

// An empty packet yields an empty frame and no error. The length leads as two big-endian bytes:
// 1500 becomes 0x05 0xdc.
FramedPacket encodePacketFrame(ByteView packet) {
  FramedPacket f;
  if (packet.empty()) return f;
  if (packet.size() > kMaxPacketFrame) {
    f.error = "connect-ip packet too large to frame: " + std::to_string(packet.size());
    return f;
  }
  f.frame.reserve(packet.size() + 2);
  f.frame.push_back(static_cast<uint8_t>(packet.size() >> 8));
  f.frame.push_back(static_cast<uint8_t>(packet.size()));
  f.frame.insert(f.frame.end(), packet.begin(), packet.end());
  return f;
}

void PacketFrameDecoder::push(ByteView data) {
  packet_ = {};
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

PacketFrameDecoder::Step PacketFrameDecoder::next() {
  packet_ = {};
  if (!error_.empty()) return Step::Error;
  std::size_t avail = buf_.size() - pos_;
  if (avail < 2) return Step::NeedMore;
  std::size_t len = (std::size_t{buf_[pos_]} << 8) | buf_[pos_ + 1];
  // The error sticks, so a zero length ends the stream for good.
  if (len == 0) {
    error_ = "connect-ip packet stream: empty packet";
    return Step::Error;
  }
  if (avail < 2 + len) return Step::NeedMore;
  packet_ = ByteView(buf_.data() + pos_ + 2, len);
  pos_ += 2 + len;
  return Step::Packet;
}

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Adds big-endian 16-bit words as the Internet checksum does; an odd last byte counts as a high
// byte with a zero low byte.
uint32_t sumWords(ByteView b, uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>((b[i] << 8) | b[i + 1]);
  if (i < b.size()) sum += static_cast<uint32_t>(b[i] << 8);
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

}  // namespace

// Accepts only unfragmented IPv4 UDP: at least 28 bytes, header length from IHL, protocol 17, no
// more-fragments flag or offset, and IP and UDP lengths that fit the buffer. The payload is
// exactly the UDP length minus 8, so trailing bytes are ignored.
std::optional<IPv4UDP> parseIPv4UDPPacket(ByteView pkt) {
  if (pkt.size() < 28) return std::nullopt;
  if ((pkt[0] >> 4) != 4) return std::nullopt;
  std::size_t ihl = std::size_t{pkt[0] & 0x0fu} * 4;
  if (ihl < 20 || pkt.size() < ihl + 8) return std::nullopt;
  if (pkt[9] != 17) return std::nullopt;
  uint16_t frag = be16(&pkt[6]);
  if ((frag & 0x2000) != 0 || (frag & 0x1fff) != 0) return std::nullopt;
  std::size_t total = be16(&pkt[2]);
  if (total < ihl + 8 || total > pkt.size()) return std::nullopt;
  std::size_t udpLen = be16(&pkt[ihl + 4]);
  if (udpLen < 8 || ihl + udpLen > total) return std::nullopt;
  IPv4UDP r;
  std::memcpy(r.src.data(), &pkt[12], 4);
  std::memcpy(r.dst.data(), &pkt[16], 4);
  r.srcPort = be16(&pkt[ihl]);
  r.dstPort = be16(&pkt[ihl + 2]);
  r.payload = pkt.subspan(ihl + 8, udpLen - 8);
  return r;
}

uint16_t ipv4HeaderChecksum(ByteView header) { return fold(sumWords(header, 0)); }

// The sum covers a pseudo-header of both addresses, protocol 17 and the segment length, then the
// segment. A result of 0 is sent as 0xffff, since 0 in an IPv4 UDP header means no checksum.
uint16_t udpChecksum(const IPv4& src, const IPv4& dst, ByteView segment) {
  uint32_t sum = 0;
  sum = sumWords(ByteView(src.data(), 4), sum);
  sum = sumWords(ByteView(dst.data(), 4), sum);
  sum += 17;
  sum += static_cast<uint32_t>(segment.size());
  sum = sumWords(segment, sum);
  uint16_t c = fold(sum);
  return c == 0 ? 0xffff : c;
}

// Builds a 20-byte header with no options, TTL 64, ID and flags zero. The buffer starts zeroed, so
// each checksum is computed while its own field is still 0; the UDP one comes last, after the
// payload is in place. Totals over 65535, payloads over 65507 bytes, give nullopt.
std::optional<Bytes> buildIPv4UDPPacket(const IPv4& src, uint16_t srcPort, const IPv4& dst, uint16_t dstPort,
                                        ByteView payload) {
  std::size_t total = payload.size() + 28;
  if (total > 65535) return std::nullopt;
  Bytes p(total, 0);
  p[0] = 0x45;
  put16(&p[2], static_cast<uint16_t>(total));
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  put16(&p[10], ipv4HeaderChecksum(ByteView(p.data(), 20)));
  put16(&p[20], srcPort);
  put16(&p[22], dstPort);
  put16(&p[24], static_cast<uint16_t>(payload.size() + 8));
  if (!payload.empty()) std::memcpy(&p[28], payload.data(), payload.size());
  put16(&p[26], udpChecksum(src, dst, ByteView(p.data() + 20, payload.size() + 8)));
  return p;
}

std::string ipv4Text(const IPv4& a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return buf;
}

std::string connectIPPacketSummary(ByteView pkt) {
  std::string len = "len=" + std::to_string(pkt.size());
  if (pkt.size() < 20) return len + " short";
  int version = pkt[0] >> 4;
  if (version != 4) return len + " ip_version=" + std::to_string(version);
  std::size_t ihl = std::size_t{pkt[0] & 0x0fu} * 4;
  if (ihl < 20 || ihl > pkt.size()) return len + " malformed_ipv4";
  IPv4 src, dst;
  std::memcpy(src.data(), &pkt[12], 4);
  std::memcpy(dst.data(), &pkt[16], 4);
  int proto = pkt[9];
  if ((proto == 6 || proto == 17) && pkt.size() >= ihl + 4) {
    return len + " proto=" + (proto == 6 ? "tcp" : "udp") + " src=" + ipv4Text(src) + ":" +
           std::to_string(be16(&pkt[ihl])) + " dst=" + ipv4Text(dst) + ":" + std::to_string(be16(&pkt[ihl + 2]));
  }
  return len + " proto=" + std::to_string(proto) + " src=" + ipv4Text(src) + " dst=" + ipv4Text(dst);
}

// Below 1024 plain digits, then one decimal in K or M: 1536 gives 1.5K, 1048576 gives 1.0M.
std::string formatConnectIPBytes(uint64_t n) {
  char buf[32];
  if (n < 1024) return std::to_string(n);
  if (n < 1048576) {
    std::snprintf(buf, sizeof buf, "%.1fK", static_cast<double>(n) / 1024.0);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(n) / 1048576.0);
  return buf;
}

}  // namespace masque
