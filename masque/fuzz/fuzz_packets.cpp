// Packet frames and IPv4/UDP parsing: what parses must rebuild consistently.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "masque/wire.h"

// The whole input goes in with one push, so frame boundaries come only from the length prefixes.
// Every decoded packet must be non-empty and no larger than kMaxPacketFrame. A packet that parses
// as IPv4/UDP must rebuild into one that parses again with the same payload bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace masque;
  PacketFrameDecoder d;
  d.push(ByteView(data, size));
  for (auto s = d.next(); s == PacketFrameDecoder::Step::Packet; s = d.next()) {
    ByteView pkt = d.packet();
    if (pkt.empty() || pkt.size() > kMaxPacketFrame) std::abort();
    (void)connectIPPacketSummary(pkt);
    if (auto u = parseIPv4UDPPacket(pkt)) {
      // The parsed payload is a view into pkt, so it must lie wholly inside pkt's bytes.
      if (u->payload.data() < pkt.data() || u->payload.data() + u->payload.size() > pkt.data() + pkt.size())
        std::abort();
      auto rebuilt = buildIPv4UDPPacket(u->src, u->srcPort, u->dst, u->dstPort, u->payload);
      if (!rebuilt) std::abort();
      auto again = parseIPv4UDPPacket(*rebuilt);
      if (!again || again->payload.size() != u->payload.size() ||
          std::memcmp(again->payload.data(), u->payload.data(), u->payload.size()) != 0)
        std::abort();
    }
  }
  (void)parseIPv4UDPPacket(ByteView(data, size));
  return 0;
}
