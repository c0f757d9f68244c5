/*
 * Encodes and decodes DERP frames that carry WireGuard datagrams for one 32-byte key. A frame
 * holds either one datagram after a kind byte and the key, or a batch with a big-endian 16-bit
 * count and a 16-bit length before each datagram. takeDerpBatchChunk picks how many queued
 * datagrams fit one batch, buildDerpFrame writes it, and parseDerpFrame reads either kind back as
 * views into the input.
 */
#include "wg/derp_frame.h"

#include <algorithm>

namespace wg {

std::string buildDerpFrame(std::span<const std::span<const uint8_t>> datagrams, const DerpKey& key) {
  std::string out;
  // Exactly one datagram uses the single form, with no count or lengths; zero datagrams fall
  // through and give a batch frame with count 0.
  if (datagrams.size() == 1) {
    out.reserve(kDerpHeaderLen + datagrams[0].size());
    out.push_back(char(kDerpFrameSingle));
    out.append(reinterpret_cast<const char*>(key.data()), key.size());
    out.append(reinterpret_cast<const char*>(datagrams[0].data()), datagrams[0].size());
    return out;
  }
  size_t total = kDerpBatchHeaderLen;
  for (const auto& d : datagrams) total += 2 + d.size();
  out.reserve(total);
  out.push_back(char(kDerpFrameBatch));
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  out.push_back(char((datagrams.size() >> 8) & 0xff));
  out.push_back(char(datagrams.size() & 0xff));
  for (const auto& d : datagrams) {
    out.push_back(char((d.size() >> 8) & 0xff));
    out.push_back(char(d.size() & 0xff));
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  return out;
}

// Counts the leading sizes that fit one batch, each costing its size plus two length bytes. The
// first is always taken, even past byteLimit, so a queue always moves: with room for 100 entry
// bytes, sizes 60 and 50 cost 62 and 52, so only one is taken.
size_t takeDerpBatchChunk(std::span<const size_t> sizes, long byteLimit, long countLimit) {
  if (sizes.empty()) return 0;
  if (byteLimit <= 0) byteLimit = 1564;
  if (countLimit <= 0) countLimit = 1;
  size_t total = kDerpBatchHeaderLen;
  size_t n = 0;
  for (size_t s : sizes) {
    if (n >= size_t(countLimit)) break;
    if (n > 0 && total + s + 2 > size_t(byteLimit)) break;
    total += s + 2;
    ++n;
  }
  return n;
}

std::optional<DerpFrame> parseDerpFrame(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  DerpFrame f;
  f.kind = b[0];
  if (f.kind == kDerpFrameSingle) {
    // A single frame needs at least one payload byte after the key.
    if (b.size() < kDerpHeaderLen + 1) return std::nullopt;
    std::copy_n(b.begin() + 1, 32, f.key.begin());
    f.datagrams.push_back(b.subspan(kDerpHeaderLen));
    return f;
  }
  if (f.kind == kDerpFrameBatch) {
    if (b.size() < kDerpBatchHeaderLen) return std::nullopt;
    std::copy_n(b.begin() + 1, 32, f.key.begin());
    size_t count = (size_t(b[33]) << 8) | b[34];
    size_t pos = kDerpBatchHeaderLen;
    // Every entry needs at least three bytes, so a lying count cannot make us reserve much.
    f.datagrams.reserve(std::min(count, (b.size() - pos) / 3 + 1));
    for (size_t i = 0; i < count; ++i) {
      if (b.size() - pos < 2) break;
      size_t len = (size_t(b[pos]) << 8) | b[pos + 1];
      pos += 2;
      // A short or zero-length entry ends parsing and the entries read so far are returned, so a
      // count larger than the real contents still parses.
      if (len == 0 || b.size() - pos < len) break;
      f.datagrams.push_back(b.subspan(pos, len));
      pos += len;
    }
    return f;
  }
  return std::nullopt;
}

}  // namespace wg
