#pragma once
// Byte formats of relay egress, free of I/O so they can be fuzzed on their own:
// QUIC variable-length integers, capsules carrying UDP datagrams, the
// length-prefixed packet frames of the packet stream, and the IPv4/UDP
// packets the packet path parses and builds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace masque {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint64_t kMaxQUICVarint = (uint64_t{1} << 62) - 1;
inline constexpr uint64_t kCapsuleDatagram = 0x00;
// A DATAGRAM capsule's value: up to 8 bytes of context id and a whole UDP payload.
inline constexpr uint64_t kMaxDatagramCapsule = 65543;
// Capsules of other types are skipped, but never one larger than this.
inline constexpr uint64_t kMaxSkippedCapsule = 1048576;
inline constexpr std::size_t kMaxUDPPayload = 65535;
inline constexpr std::size_t kMaxPacketFrame = 65535;

// The shortest encoding (1, 2, 4 or 8 bytes). Values above kMaxQUICVarint
// cannot be encoded and are clamped to it.
void appendQUICVarint(Bytes& out, uint64_t v);
std::size_t quicVarintSize(uint64_t v);
// Decodes the integer at the start of in (any length form): the value and
// the bytes it took, or nullopt when in holds too few bytes.
std::optional<std::pair<uint64_t, std::size_t>> decodeQUICVarint(ByteView in);

// Type, length and value as one buffer, ready for a single write.
Bytes encodeCapsule(uint64_t type, ByteView value);
// A DATAGRAM capsule with context id 0 around a UDP payload.
Bytes encodeDatagramCapsule(ByteView payload);
// The UDP payload of a DATAGRAM capsule value; nullopt when the value is
// empty, its context id is cut short, or the id is not 0.
std::optional<ByteView> parseConnectUDPDatagramPayload(ByteView value);

// Incremental reader of a capsule stream. push() bytes as they arrive, then
// call next() until it asks for more. Memory stays bounded: a DATAGRAM
// capsule is held whole (at most kMaxDatagramCapsule), other capsules are
// discarded as they pass.
class CapsuleDecoder {
 public:
  enum class Step { NeedMore, Datagram, Error };
  void push(ByteView data);
  Step next();
  // The datagram of the last Datagram step; valid until the next push() or next().
  ByteView payload() const { return payload_; }
  const std::string& error() const { return error_; }
  // True when no capsule is partly read: the stream may end here.
  bool atBoundary() const;

 private:
  void compact();
  Bytes buf_;
  std::size_t pos_ = 0;
  uint64_t skip_ = 0;
  ByteView payload_;
  std::string error_;
};

// The packet stream: a 2-byte big-endian length (1 to 65535), then the packet.
// An empty packet gives an empty frame (nothing to send); one too large an error text.
struct FramedPacket {
  Bytes frame;
  std::string error;  // "connect-ip packet too large to frame: N"
};
FramedPacket encodePacketFrame(ByteView packet);

class PacketFrameDecoder {
 public:
  enum class Step { NeedMore, Packet, Error };
  void push(ByteView data);
  Step next();
  ByteView packet() const { return packet_; }
  const std::string& error() const { return error_; }
  bool atBoundary() const { return buf_.size() == pos_; }

 private:
  Bytes buf_;
  std::size_t pos_ = 0;
  ByteView packet_;
  std::string error_;
};

using IPv4 = std::array<uint8_t, 4>;

struct IPv4UDP {
  IPv4 src{};
  IPv4 dst{};
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  ByteView payload;  // points into the parsed packet
};

// An unfragmented IPv4 packet carrying UDP with consistent length fields;
// checksums are not verified.
std::optional<IPv4UDP> parseIPv4UDPPacket(ByteView pkt);
// A 20-byte-header IPv4/UDP packet with TTL 64 and both checksums;
// nullopt when it would exceed 65535 bytes.
std::optional<Bytes> buildIPv4UDPPacket(const IPv4& src, uint16_t srcPort, const IPv4& dst, uint16_t dstPort,
                                        ByteView payload);
// RFC 768 checksum of a UDP segment (header with a zero checksum field, and
// payload) under the IPv4 pseudo-header; 0 is sent as 0xFFFF.
uint16_t udpChecksum(const IPv4& src, const IPv4& dst, ByteView segment);
uint16_t ipv4HeaderChecksum(ByteView header);

std::string ipv4Text(const IPv4& a);
// One-line description of a packet for sampled log lines.
std::string connectIPPacketSummary(ByteView pkt);
// 1023, 1.0K, 1.0M.
std::string formatConnectIPBytes(uint64_t n);

}  // namespace masque
