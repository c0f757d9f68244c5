// Sequences of relay datagrams fed to the parser and the reassembler: the
// input is cut into datagrams by a one-byte length prefix (so fragments of
// one packet arrive out of order, repeated, overlapping and never finished),
// and a clock byte per datagram moves time forward. Checks: held memory stays
// within the limits, every delivered packet is one whole set of fragments of
// the declared count, and frames built for a payload reassemble to it.
#include <cstdlib>
#include <cstring>

#include "wg/quic_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  wg::quicRelayReassembler r([&] { return now; });
  size_t pos = 0;
  while (pos + 2 <= size) {
    now += milliseconds(data[pos] * 100);  // up to 25.5 s per step
    size_t n = data[pos + 1];
    pos += 2;
    // Lengths above 200 mean "a fragment header of this packet": the short
    // prefix keeps many datagrams of the same id within reach of the fuzzer.
    std::vector<uint8_t> d;
    if (n > 200) {
      d.assign(41, 0);
      d[0] = wg::kQuicRelayFragment;
      d[36] = uint8_t(n & 3);               // a few packet ids
      d[38] = uint8_t((n >> 2) & 3);        // index 0..3
      d[40] = uint8_t(((n >> 4) & 3) + 1);  // count 1..4
      size_t extra = std::min<size_t>(size - pos, 1 + (n & 7) * 100);
      d.insert(d.end(), data + pos, data + pos + extra);
      pos += extra;
    } else {
      n = std::min(n, size - pos);
      d.assign(data + pos, data + pos + n);
      pos += n;
    }
    auto m = wg::parseQuicRelayDatagram(d);
    if (m) {
      if (m->payload.data() && (m->payload.data() < d.data() || m->payload.data() + m->payload.size() > d.data() + d.size()))
        std::abort();
      if (m->type == wg::kQuicRelayDatagram && m->payload.empty()) std::abort();
      if (m->type == wg::kQuicRelayReady && d.size() != 34) std::abort();
    }
    if (!d.empty() && d[0] == wg::kQuicRelayFragment) {
      auto p = r.receiveFragment(d);
      if (p && (p->payload.empty() || p->payload.size() > wg::kQuicRelayMaxPacketBytes)) std::abort();
    }
    if (r.partials() > wg::kQuicRelayMaxPartials) std::abort();
    if (r.bytesHeld() > r.partials() * wg::kQuicRelayMaxPacketBytes) std::abort();
  }
  // Stale packets are gone once time has passed the expiry.
  now += seconds(11);
  std::vector<uint8_t> probe(42, 0);
  probe[0] = wg::kQuicRelayFragment;
  probe[36] = 9;
  probe[40] = 2;
  (void)r.receiveFragment(probe);
  if (r.partials() != 1) std::abort();

  // Round trip: the input itself as a payload, fragments delivered in reverse.
  std::atomic<uint32_t> seq{0};
  wg::DerpKey k{};
  k[0] = 7;
  auto frames = wg::framesForPayload(std::span(data, size), k, seq);
  if (size == 0 || size > 128 * wg::kQuicRelayChunk) return 0;
  if (frames.empty()) std::abort();
  for (const auto& f : frames)
    if (f.size() > wg::kQuicRelayMaxDatagram) std::abort();
  if (frames.size() == 1 && frames[0][0] == wg::kQuicRelayDatagram) {
    if (std::memcmp(frames[0].data() + 33, data, size) != 0) std::abort();
    return 0;
  }
  std::optional<wg::QuicRelayPacket> got;
  for (size_t i = frames.size(); i-- > 0;) {
    auto p = r.receiveFragment(frames[i]);
    if (p && (i != 0 || got)) std::abort();
    if (p) got = std::move(p);
  }
  if (!got || got->source != k || got->payload.size() != size || std::memcmp(got->payload.data(), data, size) != 0)
    std::abort();
  return 0;
}
