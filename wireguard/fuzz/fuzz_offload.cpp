// Virtio-net segmentation and TCP/UDP coalescing over untrusted packets: no out-of-bounds
// access, and anything coalesced splits back into as many packets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "wireguard/tun_offload.h"

using namespace wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(VnetHdr)) return 0;
  VnetHdr h;
  std::memcpy(&h, data, sizeof h);
  const uint8_t* pkt = data + sizeof h;
  size_t len = size - sizeof h;
  static std::vector<std::vector<uint8_t>> store(64, std::vector<uint8_t>(1600));
  std::vector<std::span<uint8_t>> outs(store.begin(), store.end());
  std::vector<size_t> sizes(outs.size());
  size_t next = 0, first = 0;
  for (int rounds = 0; rounds < 4; ++rounds) {
    size_t n = GsoSplit(h, pkt, len, first, outs, sizes, 16, &next);
    for (size_t i = 0; i < n; ++i)
      if (sizes[i] > outs[i].size() - 16) abort();
    if (!next) break;
    first = next;
  }

  // Cut the input into packets at bytes whose value is 0xff, coalesce, split back.
  std::vector<std::vector<uint8_t>> pkts;
  size_t start = 0;
  for (size_t i = 0; i <= len; ++i) {
    if (i == len || pkt[i] == 0xff) {
      std::vector<uint8_t> p(16, 0);
      p.insert(p.end(), pkt + start, pkt + i);
      pkts.push_back(std::move(p));
      start = i + 1;
    }
  }
  std::vector<std::span<uint8_t>> views(pkts.begin(), pkts.end());
  static std::vector<uint8_t> super(70000);
  VnetHdr sh;
  size_t slen = 0;
  size_t merged = CoalesceTcp(views, 16, super.data(), &sh, &slen);
  if (merged > views.size()) abort();
  if (merged > 1) {
    size_t got = GsoSplit(sh, super.data(), slen, 0, outs, sizes, 16, &next);
    if (got != merged && !(got == outs.size() && next)) abort();
  }
  merged = CoalesceUdp(views, 16, super.data(), &sh, &slen);
  if (merged > views.size() || merged > kMaxUdpSegments) abort();
  if (merged > 1) {
    if (slen > 65535) abort();
    size_t got = GsoSplit(sh, super.data(), slen, 0, outs, sizes, 16, &next);
    // Short only when a segment does not fit the 1600-byte slots.
    if (got > merged || (got < merged && size_t(sh.hdr_len) + sh.gso_size <= outs[0].size() - 16))
      abort();
  }
  return 0;
}
