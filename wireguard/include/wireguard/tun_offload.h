#pragma once
// Internet checksum and virtio-net segmentation helpers of the offloading TUN device.


#include <cstddef>
#include <cstdint>
#include <span>

namespace wireguard {

// struct virtio_net_hdr, little-endian as the TUN driver uses it on this platform.
struct VnetHdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(VnetHdr) == 10);
inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoUdpL4 = 5;
inline constexpr uint8_t kGsoEcn = 0x80;

uint64_t ChecksumAdd(const uint8_t* p, size_t n, uint64_t acc);
uint16_t ChecksumFold(uint64_t acc);
// Copies n bytes to dst and adds them to acc as ChecksumAdd(src, n, acc) would, in one pass.
uint64_t ChecksumCopy(uint8_t* dst, const uint8_t* src, size_t n, uint64_t acc);
// Completes, in place, the checksum of a single packet the kernel left for us (NEEDS_CSUM).
void CompleteChecksum(const VnetHdr& h, uint8_t* pkt, size_t len);
uint64_t PseudoHeaderSum(const uint8_t* ip, int version, uint8_t proto, size_t l4len);
void SetIpv4HeaderChecksum(uint8_t* ip);
void SetL4Checksum(uint8_t* ip, size_t len, size_t l4, size_t csum_off, uint8_t proto);

// Cuts the packet described by h (a GSO super-packet, or a single packet whose checksum may
// still need completing) into outs[i] + offset, starting with segment `first`. Returns the
// number of packets written; *next is the segment to resume from when outs ran out, else 0.
size_t GsoSplit(const VnetHdr& h, const uint8_t* pkt, size_t len, size_t first,
                std::span<const std::span<uint8_t>> outs, std::span<size_t> sizes,
                size_t offset, size_t* next);

// Merges the longest run of consecutive segments of one TCP flow at the start of pkts
// (packet i is pkts[i].subspan(offset)) into one super-packet written to out, with the
// header that asks the kernel to treat it as received GSO. Returns how many packets were
// merged; 1 means the first packet goes out alone and out is untouched.
size_t CoalesceTcp(std::span<const std::span<uint8_t>> pkts, size_t offset, uint8_t* out,
                   VnetHdr* h, size_t* out_len);

// The same for UDP: a run of datagrams of one flow, all as long as the first except a
// shorter last one, becomes one UDP GSO super-packet (at most kMaxUdpSegments of them).
// Only for a TUN device that accepted UDP segmentation offload.
inline constexpr size_t kMaxUdpSegments = 64;
size_t CoalesceUdp(std::span<const std::span<uint8_t>> pkts, size_t offset, uint8_t* out,
                   VnetHdr* h, size_t* out_len);

}  // namespace wireguard
