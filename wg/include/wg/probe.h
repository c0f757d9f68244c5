#pragma once
// The 17-byte probe message shared by hole punching and relay reachability
// probes, and the cheap datagram classifiers of the WireGuard socket.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace wg {

inline constexpr std::string_view kProbeMagic = "TOVEKPRB";
inline constexpr size_t kProbeSize = 17;
inline constexpr uint8_t kProbeRequest = 1;
inline constexpr uint8_t kProbeReply = 2;

using ProbeToken = std::array<uint8_t, 8>;

struct ProbeMessage {
  uint8_t type = 0;
  ProbeToken token{};
};

bool isProbeMessage(std::span<const uint8_t> b);
// Type 0 and a zero token when shorter than 17 bytes.
ProbeMessage parseProbeMessage(std::span<const uint8_t> b);
std::array<uint8_t, kProbeSize> buildProbeMessage(uint8_t type, const ProbeToken& token);

// Relay path: at least 4 bytes and a first byte of 1-4.
bool isWireGuardMessage(std::span<const uint8_t> b);
// UDP path: the first four bytes, little-endian, are 1, 2, 3 or 4.
bool isWireGuardDatagram(std::span<const uint8_t> b);
// Two top bits zero, the magic cookie, and room for the declared length.
bool isSTUNResponseShape(std::span<const uint8_t> b);

}  // namespace wg
