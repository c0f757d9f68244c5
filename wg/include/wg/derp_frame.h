#pragma once
// The WebSocket relay's binary frames. Kept free of the rest of the agent so
// the parser can be fuzzed on its own.
//
//   single    0x01 | key[32] | datagram
//   batch     0x02 | key[32] | count[2] | count x (len[2] | datagram)
//   keepalive 0x00
//
// Integers are big-endian; the key names the destination (device to relay)
// or the source (relay to device).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wg {

using DerpKey = std::array<uint8_t, 32>;

inline constexpr uint8_t kDerpFrameKeepalive = 0x00;
inline constexpr uint8_t kDerpFrameSingle = 0x01;
inline constexpr uint8_t kDerpFrameBatch = 0x02;
inline constexpr size_t kDerpHeaderLen = 33;       // kind + key
inline constexpr size_t kDerpBatchHeaderLen = 35;  // kind + key + count
inline constexpr size_t kDerpBatchMaxBytes = 49152;
inline constexpr size_t kDerpBatchMaxCount = 96;

// One frame for datagrams to one key: the single layout for one datagram,
// the batch layout for more. Callers keep each datagram below 64 KiB and the
// count below 65536 (takeDerpBatchChunk does).
std::string buildDerpFrame(std::span<const std::span<const uint8_t>> datagrams, const DerpKey& key);

// How many datagrams from the front of sizes go into the next frame: at most
// countLimit, and no more than byteLimit bytes of batch frame unless the
// first datagram alone is larger (it then travels alone). Limits <= 0 mean
// 1564 bytes and one datagram. Returns at least 1 for a non-empty list.
size_t takeDerpBatchChunk(std::span<const size_t> sizes, long byteLimit, long countLimit);

struct DerpFrame {
  uint8_t kind = 0;
  DerpKey key{};
  // Views into the parsed bytes.
  std::vector<std::span<const uint8_t>> datagrams;
};

// A received frame: nullopt for frames to ignore (empty, keepalive, unknown
// kind, a single frame without a datagram, a batch shorter than its header).
// A batch is cut at its first bad entry (short length field, zero length,
// length past the end); entries before it are kept.
std::optional<DerpFrame> parseDerpFrame(std::span<const uint8_t> frame);
inline std::optional<DerpFrame> parseDerpFrame(std::string_view frame) {
  return parseDerpFrame(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
}

}  // namespace wg
