/*
 * Recognises and builds fixed-size probe messages (a magic prefix, a type byte at offset 8 and a
 * token from offset 9), and sorts WireGuard and STUN-response datagrams by their leading bytes.
 */
#include "wg/probe.h"

#include <cstring>

namespace wg {

bool isProbeMessage(std::span<const uint8_t> b) {
  return b.size() >= kProbeSize && std::memcmp(b.data(), kProbeMagic.data(), kProbeMagic.size()) == 0;
}

ProbeMessage parseProbeMessage(std::span<const uint8_t> b) {
  ProbeMessage m;
  // Short input gives a default-constructed message, not an error.
  if (b.size() < kProbeSize) return m;
  m.type = b[8];
  std::memcpy(m.token.data(), b.data() + 9, m.token.size());
  return m;
}

std::array<uint8_t, kProbeSize> buildProbeMessage(uint8_t type, const ProbeToken& token) {
  std::array<uint8_t, kProbeSize> out{};
  std::memcpy(out.data(), kProbeMagic.data(), kProbeMagic.size());
  out[8] = type;
  std::memcpy(out.data() + 9, token.data(), token.size());
  return out;
}

bool isWireGuardMessage(std::span<const uint8_t> b) { return b.size() >= 4 && b[0] >= 1 && b[0] <= 4; }

bool isWireGuardDatagram(std::span<const uint8_t> b) {
  if (b.size() < 4) return false;
  // Reads a little-endian type word, so unlike isWireGuardMessage the three bytes after the type
  // must be zero.
  uint32_t t = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return t >= 1 && t <= 4;
}

bool isSTUNResponseShape(std::span<const uint8_t> b) {
  // A first byte below 64 has its top two bits clear; bytes 4 to 7 must be the STUN magic cookie.
  if (b.size() < 20 || b[0] >= 64) return false;
  if (b[4] != 0x21 || b[5] != 0x12 || b[6] != 0xA4 || b[7] != 0x42) return false;
  size_t len = size_t(b[2]) << 8 | b[3];
  return b.size() >= 20 + len;
}

}  // namespace wg
