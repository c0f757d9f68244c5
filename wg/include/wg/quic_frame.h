#pragma once
// The QUIC relay's datagrams (each one HTTP/3 datagram payload) and the
// reassembly of fragmented ones. Kept free of the rest of the agent so the
// parser and the reassembler can be fuzzed on their own.
//
//   datagram  0x01 | key[32] | WireGuard datagram (at most 967 bytes)
//   probe     0x02 | key[32]               device -> relay: is key reachable?
//   ready     0x02 | key[32] | flag        relay -> device: 1 = ready
//   fragment  0x03 | key[32] | id[4] | index[2] | count[2] | chunk
//
// Integers are big-endian; the key names the destination (device to relay)
// or the source (relay to device). Nothing written exceeds 1000 bytes, which
// keeps every datagram inside a 1452-byte first QUIC packet.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "wg/derp_frame.h"

namespace wg {

inline constexpr uint8_t kQuicRelayDatagram = 0x01;
inline constexpr uint8_t kQuicRelayReady = 0x02;
inline constexpr uint8_t kQuicRelayFragment = 0x03;
inline constexpr size_t kQuicRelayHeaderLen = 33;          // type + key
inline constexpr size_t kQuicRelayFragmentHeaderLen = 41;  // + id, index, count
inline constexpr size_t kQuicRelayMaxSingle = 967;
inline constexpr size_t kQuicRelayChunk = 959;
inline constexpr size_t kQuicRelayMaxFragments = 128;
inline constexpr size_t kQuicRelayMaxDatagram = kQuicRelayHeaderLen + kQuicRelayMaxSingle;  // 1000
// Reassembly limits: partial packets held, bytes per packet, age.
inline constexpr size_t kQuicRelayMaxPartials = 256;
inline constexpr size_t kQuicRelayMaxPacketBytes = 65536;
inline constexpr std::chrono::seconds kQuicRelayFragmentTTL{10};

// The relay datagrams carrying one WireGuard datagram to dst: one 0x01 for
// up to 967 bytes, else 959-byte 0x03 fragments under the next id of seq.
// Empty when it would take more than 128 fragments.
std::vector<std::vector<uint8_t>> framesForPayload(std::span<const uint8_t> payload, const DerpKey& dst,
                                                   std::atomic<uint32_t>& seq);
// Relay datagrams laid end to end in one buffer, so that a batch of them
// costs no allocation once the buffers have grown.
class QuicRelayFrames {
 public:
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  size_t size() const { return ends_.size(); }
  std::span<const uint8_t> operator[](size_t i) const {
    size_t from = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + from, ends_[i] - from};
  }
  // Starts a datagram with its header: type, key and for a fragment the id,
  // index and count. append() adds to the datagram last started.
  void start(uint8_t type, const DerpKey& key);
  void append(std::span<const uint8_t> b);

 private:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> ends_;
};

// As framesForPayload, into full (every full-sized fragment) and last (the
// last or only datagram). False, adding nothing, when it would take more
// than 128 fragments.
bool appendFramesForPayload(std::span<const uint8_t> payload, const DerpKey& dst, std::atomic<uint32_t>& seq,
                            QuicRelayFrames& full, QuicRelayFrames& last);

// The 33-byte readiness probe for dst.
std::vector<uint8_t> buildQuicRelayProbe(const DerpKey& dst);

struct QuicRelayMessage {
  uint8_t type = 0;
  DerpKey key{};
  std::span<const uint8_t> payload;  // 0x01: the datagram; 0x03: the whole fragment
  bool ready = false;                // 0x02
};

// A datagram from the relay: nullopt for what the device ignores (empty,
// unknown type, a 0x01 without payload, a 0x02 not exactly 34 bytes). A 0x03
// is returned whole and checked by the reassembler.
std::optional<QuicRelayMessage> parseQuicRelayDatagram(std::span<const uint8_t> d);

struct quicRelayFragmentKey {
  DerpKey source{};
  uint32_t packetID = 0;
  auto operator<=>(const quicRelayFragmentKey&) const = default;
};

struct quicRelayFragments {
  std::chrono::steady_clock::time_point createdAt;
  uint16_t count = 0;
  uint16_t received = 0;
  size_t size = 0;
  std::vector<std::vector<uint8_t>> chunks;  // count slots, empty until filled
};

struct QuicRelayPacket {
  DerpKey source{};
  std::vector<uint8_t> payload;
};

// Partial packets by (source, id). Used from one task only: the relay
// session's read loop. Bounded: at most 256 partial packets of at most
// 65536 bytes each; a packet not completed within 10 s is dropped.
class quicRelayReassembler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit quicRelayReassembler(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock(std::move(clock)) {}

  // Stores one 0x03 datagram; the whole packet once its last fragment is in.
  std::optional<QuicRelayPacket> receiveFragment(std::span<const uint8_t> d);

  size_t partials() const { return fragments.size(); }
  size_t bytesHeld() const;

 private:
  Clock clock;
  std::map<quicRelayFragmentKey, quicRelayFragments> fragments;
  // No partial packet expires before this.
  std::chrono::steady_clock::time_point nextPurge = std::chrono::steady_clock::time_point::max();
};

}  // namespace wg
