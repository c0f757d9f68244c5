#pragma once
// The protocol on the wire: message types and layouts, padding, the protocol's timing
// constants and limits. Everything a packet's bytes or a timer's length depend on is here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wireguard/crypto.h"

namespace wireguard {

// ---------------------------------------------------------------------------------------
// Handshake construction

inline constexpr std::string_view kNoiseConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kNoiseIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

// ---------------------------------------------------------------------------------------
// Message types: the first byte, followed by three zero bytes (read as little-endian u32).

enum MessageType : uint32_t {
  kMessageInitiation = 1,
  kMessageResponse = 2,
  kMessageCookieReply = 3,
  kMessageTransport = 4,
};

inline constexpr size_t kTimestampSize = 12;  // TAI64N
inline constexpr size_t kCookieSize = kMacSize;

// Handshake initiation (148 bytes).
inline constexpr size_t kInitiationSenderOffset = 4;
inline constexpr size_t kInitiationEphemeralOffset = 8;
inline constexpr size_t kInitiationStaticOffset = 40;  // sealed static key
inline constexpr size_t kInitiationStaticSealedSize = kKeySize + kTagSize;
inline constexpr size_t kInitiationTimestampOffset = 88;  // sealed timestamp
inline constexpr size_t kInitiationTimestampSealedSize = kTimestampSize + kTagSize;
inline constexpr size_t kInitiationSize = 148;

// Handshake response (92 bytes).
inline constexpr size_t kResponseSenderOffset = 4;
inline constexpr size_t kResponseReceiverOffset = 8;
inline constexpr size_t kResponseEphemeralOffset = 12;
inline constexpr size_t kResponseEmptyOffset = 44;  // sealed empty payload
inline constexpr size_t kResponseEmptySealedSize = kTagSize;
inline constexpr size_t kResponseSize = 92;

// MAC1 and MAC2 close every handshake message: mac1 at size - 32, mac2 at size - 16.
inline constexpr size_t kMac1FromEnd = 2 * kMacSize;
inline constexpr size_t kMac2FromEnd = kMacSize;

// Cookie reply (64 bytes).
inline constexpr size_t kCookieReplyReceiverOffset = 4;
inline constexpr size_t kCookieReplyNonceOffset = 8;
inline constexpr size_t kCookieReplyCookieOffset = 32;  // sealed cookie
inline constexpr size_t kCookieReplySize = 64;

// Transport data: type, receiver index, 64-bit counter, then the sealed payload.
inline constexpr size_t kTransportReceiverOffset = 4;
inline constexpr size_t kTransportCounterOffset = 8;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagSize;  // a keepalive
// Plaintext is padded to a multiple of this (but never beyond the MTU).
inline constexpr size_t kTransportPadding = 16;

static_assert(kInitiationTimestampOffset + kInitiationTimestampSealedSize + kMac1FromEnd ==
              kInitiationSize);
static_assert(kResponseEmptyOffset + kResponseEmptySealedSize + kMac1FromEnd == kResponseSize);
static_assert(kCookieReplyCookieOffset + kCookieSize + kTagSize == kCookieReplySize);

// ---------------------------------------------------------------------------------------
// Timing (nanoseconds) and limits

inline constexpr int64_t kSecond = 1'000'000'000;
inline constexpr int64_t kRekeyAfterTime = 120 * kSecond;
inline constexpr int64_t kRejectAfterTime = 180 * kSecond;
inline constexpr int64_t kRekeyAttemptTime = 90 * kSecond;
inline constexpr int64_t kRekeyTimeout = 5 * kSecond;
inline constexpr int64_t kRekeyTimeoutJitterMax = kSecond / 3;
inline constexpr int64_t kKeepaliveTimeout = 10 * kSecond;
inline constexpr int kMaxTimerHandshakes = int(kRekeyAttemptTime / kRekeyTimeout);
// Keys of a session are wiped this long after it was derived, whatever happens.
inline constexpr int64_t kZeroKeyMaterialAfter = 3 * kRejectAfterTime;
// The secret that cookies are derived from is replaced this often.
inline constexpr int64_t kCookieRefreshTime = 120 * kSecond;
// A peer may not get more than 50 initiations per second through.
inline constexpr int64_t kInitiationMinInterval = kSecond / 50;
// Under load for this long once the handshake queue is an eighth full.
inline constexpr int64_t kUnderLoadAfterTime = kSecond;

inline constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);
inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;

// ---------------------------------------------------------------------------------------
// Little-endian fields

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t LoadLe64(const uint8_t* p) { return LoadLe32(p) | uint64_t(LoadLe32(p + 4)) << 32; }
inline void StoreLe64(uint8_t* p, uint64_t v) {
  StoreLe32(p, uint32_t(v));
  StoreLe32(p + 4, uint32_t(v >> 32));
}

}  // namespace wireguard
