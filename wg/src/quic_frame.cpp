/*
 * Builds and parses relay datagrams of three kinds (whole packet, readiness probe or answer,
 * fragment), each opening with a type byte and the peer's key. Payloads too large for one datagram
 * are cut into numbered chunks. The chunks go into two QuicRelayFrames buffers, one for the full
 * fragments and one for each packet's last or only frame, so a caller can send all full fragments
 * first. Incoming fragments go to quicRelayReassembler. It keys partial packets by source and
 * packet id, drops them after a fixed lifetime and hands back the joined payload once every index
 * has arrived.
 */
#include "wg/quic_frame.h"

#include <algorithm>
#include <cstring>

namespace wg {

namespace {

void putHeader(std::vector<uint8_t>& out, uint8_t type, const DerpKey& key) {
  out.push_back(type);
  out.insert(out.end(), key.begin(), key.end());
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }

}  // namespace

// ends_ holds one end offset per frame: pushing the current size opens an empty frame, and each
// append then moves that end forward.
void QuicRelayFrames::start(uint8_t type, const DerpKey& key) {
  ends_.push_back(bytes_.size());
  append({&type, 1});
  append(key);
}

// Must follow start, since it moves the last frame's end and ends_ has no last element before the
// first start.
void QuicRelayFrames::append(std::span<const uint8_t> b) {
  bytes_.insert(bytes_.end(), b.begin(), b.end());
  ends_.back() = bytes_.size();
}

// Returns false without touching either buffer when the payload needs too many fragments.
// Otherwise a payload of two and a half chunks gives count 3: chunks 0 and 1 go to full, and chunk
// 2 goes to last.
bool appendFramesForPayload(std::span<const uint8_t> payload, const DerpKey& dst, std::atomic<uint32_t>& seq,
                            QuicRelayFrames& full, QuicRelayFrames& last) {
  if (payload.size() <= kQuicRelayMaxSingle) {
    last.start(kQuicRelayDatagram, dst);
    last.append(payload);
    return true;
  }
  size_t count = (payload.size() + kQuicRelayChunk - 1) / kQuicRelayChunk;
  if (count > kQuicRelayMaxFragments) return false;
  // Ids start at 1 and wrap with the counter; the relay keys partial
  // packets by source too, so senders never collide.
  uint32_t id = seq.fetch_add(1, std::memory_order_relaxed) + 1;
  for (size_t k = 0; k < count; ++k) {
    size_t from = k * kQuicRelayChunk;
    size_t to = std::min(from + kQuicRelayChunk, payload.size());
    auto& out = k + 1 < count ? full : last;
    out.start(kQuicRelayFragment, dst);
    // Fragment header after type and key: packet id as 4 big-endian bytes, then the low 16 bits of
    // index and count, 2 bytes each. receiveFragment reads these back at offsets 33, 37 and 39.
    const uint8_t hdr[8] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id),
                            uint8_t(k >> 8),   uint8_t(k),        uint8_t(count >> 8), uint8_t(count)};
    out.append(hdr);
    out.append(payload.subspan(from, to - from));
  }
  return true;
}

// Copies each frame into a vector of its own, full fragments first. The result is empty when the
// payload needs too many fragments.
std::vector<std::vector<uint8_t>> framesForPayload(std::span<const uint8_t> payload, const DerpKey& dst,
                                                   std::atomic<uint32_t>& seq) {
  QuicRelayFrames full, last;
  std::vector<std::vector<uint8_t>> out;
  if (!appendFramesForPayload(payload, dst, seq, full, last)) return out;
  for (const auto* f : {&full, &last})
    for (size_t i = 0; i < f->size(); ++i) out.emplace_back((*f)[i].begin(), (*f)[i].end());
  return out;
}

// The probe carries type and key only. The answer that parseQuicRelayDatagram accepts has exactly
// one more byte, the ready flag.
std::vector<uint8_t> buildQuicRelayProbe(const DerpKey& dst) {
  std::vector<uint8_t> d;
  d.reserve(kQuicRelayHeaderLen);
  putHeader(d, kQuicRelayReady, dst);
  return d;
}

// The key is copied from bytes 1 to 32 for every accepted type. A data datagram needs at least one
// payload byte, and a ready answer counts as ready only when its last byte is 1.
std::optional<QuicRelayMessage> parseQuicRelayDatagram(std::span<const uint8_t> d) {
  if (d.empty()) return std::nullopt;
  QuicRelayMessage m;
  m.type = d[0];
  switch (m.type) {
    case kQuicRelayDatagram:
      if (d.size() < kQuicRelayHeaderLen + 1) return std::nullopt;
      m.payload = d.subspan(kQuicRelayHeaderLen);
      break;
    case kQuicRelayReady:
      if (d.size() != kQuicRelayHeaderLen + 1) return std::nullopt;
      m.ready = d[kQuicRelayHeaderLen] == 1;
      break;
    case kQuicRelayFragment:
      if (d.size() < kQuicRelayHeaderLen) return std::nullopt;
      // The whole datagram is kept, because the reassembler reads key, id, index and count from
      // their own offsets.
      m.payload = d;
      break;
    default:
      return std::nullopt;
  }
  std::memcpy(m.key.data(), d.data() + 1, 32);
  return m;
}

// Payload bytes held in partial packets, headers not counted.
size_t quicRelayReassembler::bytesHeld() const {
  size_t n = 0;
  for (const auto& [k, f] : fragments) n += f.size;
  return n;
}

std::optional<QuicRelayPacket> quicRelayReassembler::receiveFragment(std::span<const uint8_t> d) {
  // Requiring at least one byte past the header means every stored chunk is non-empty, so an empty
  // slot below always means a chunk not yet received.
  if (d.size() <= kQuicRelayFragmentHeaderLen) return std::nullopt;
  quicRelayFragmentKey key;
  std::memcpy(key.source.data(), d.data() + 1, 32);
  key.packetID = be32(d.data() + 33);
  uint16_t index = be16(d.data() + 37);
  uint16_t count = be16(d.data() + 39);
  // Bad counts or indices are rejected before any state changes.
  if (count == 0 || count > kQuicRelayMaxFragments || index >= count) return std::nullopt;

  // Purged when the oldest partial packet can have expired, not by a walk over
  // all of them per fragment: with a batch's full fragments sent first, dozens
  // are partial at any time.
  auto now = clock();
  if (now > nextPurge) {
    std::erase_if(fragments, [&](const auto& e) { return now - e.second.createdAt > kQuicRelayFragmentTTL; });
    // Recomputed as the earliest expiry among the survivors, or max when none remain, so no purge
    // runs until a new partial arrives.
    nextPurge = std::chrono::steady_clock::time_point::max();
    for (const auto& [k, f] : fragments) nextPurge = std::min(nextPurge, f.createdAt + kQuicRelayFragmentTTL);
  }

  auto it = fragments.find(key);
  if (it == fragments.end()) {
    // When the table is full, new packet ids are dropped, but packets already in it can still
    // complete.
    if (fragments.size() >= kQuicRelayMaxPartials) return std::nullopt;
    quicRelayFragments f;
    f.createdAt = now;
    f.count = count;
    f.chunks.resize(count);
    it = fragments.emplace(key, std::move(f)).first;
    nextPurge = std::min(nextPurge, now + kQuicRelayFragmentTTL);
  }
  auto& f = it->second;
  // The chunk vector was sized for the first count seen, so a disagreeing fragment discards the
  // whole partial packet.
  if (f.count != count) {
    fragments.erase(it);
    return std::nullopt;
  }
  auto& slot = f.chunks[index];
  if (!slot.empty()) return std::nullopt;  // a repeat changes nothing
  slot.assign(d.begin() + long(kQuicRelayFragmentHeaderLen), d.end());
  ++f.received;
  f.size += slot.size();
  if (f.size > kQuicRelayMaxPacketBytes) {
    fragments.erase(it);
    return std::nullopt;
  }
  // received counts distinct indices only, since each slot is filled once.
  if (f.received != f.count) return std::nullopt;
  QuicRelayPacket p;
  p.source = key.source;
  p.payload.reserve(f.size);
  // Chunks are joined in index order, whatever order they arrived in.
  for (const auto& c : f.chunks) p.payload.insert(p.payload.end(), c.begin(), c.end());
  fragments.erase(it);
  return p;
}

}  // namespace wg
