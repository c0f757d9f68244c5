#pragma once
// Proof of possession: the device's Ed25519 key files and the five signing
// headers every backend request carries.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pop {

using common::Result;

inline constexpr std::string_view kPrivateKeyFile = "device_ed25519.key";
inline constexpr std::string_view kPublicKeyFile = "device_ed25519.pub";

inline constexpr std::string_view kHeaderDeviceID = "X-TOVEK-Device-Id";
inline constexpr std::string_view kHeaderTimestamp = "X-TOVEK-Timestamp";
inline constexpr std::string_view kHeaderNonce = "X-TOVEK-Nonce";
inline constexpr std::string_view kHeaderBodySHA256 = "X-TOVEK-Body-Sha256";
inline constexpr std::string_view kHeaderSignature = "X-TOVEK-Signature";

struct Headers {
  std::string DeviceID;
  std::string Timestamp;
  std::string Nonce;
  std::string BodySHA256;
  std::string Signature;
};

struct Keypair {
  std::array<uint8_t, 64> privateKey{};  // seed followed by the public key
  std::array<uint8_t, 32> publicKey{};
  bool created = false;
};

// unixTime: the timestamp to sign (the backend's time when the caller knows
// it); absent: this machine's wall clock.
Result<Headers> CreateHeaders(std::string_view deviceID, std::string_view method, std::string_view target,
                              std::span<const uint8_t> body, const std::string& keyDir,
                              std::optional<int64_t> unixTime = std::nullopt);
inline Result<Headers> CreateHeaders(std::string_view deviceID, std::string_view method, std::string_view target,
                                     std::string_view body, const std::string& keyDir,
                                     std::optional<int64_t> unixTime = std::nullopt) {
  return CreateHeaders(deviceID, method, target,
                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()), keyDir,
                       unixTime);
}

// "TOVEK1\nMETHOD\ntarget\ntimestamp\nnonce\nbodyhash\n" (method as given).
std::string CanonicalMessage(std::string_view method, std::string_view target, std::string_view timestamp,
                             std::string_view nonce, std::string_view bodyHash);

// Reads the pair, or creates it when neither file exists. A lone private key
// file that is whole gets its public file back; a lone public key file, or a
// key file that exists but cannot be read, is an error and nothing is written.
Result<Keypair> loadOrCreateKeypair(const std::string& keyDir);

namespace detail {
// Tests: runs between the private and the public key file writes.
extern std::function<void()> afterPrivateKeyWritten;
}  // namespace detail

// Signs with pure Ed25519; returns standard padded base64 (88 characters).
Result<std::string> signMessage(const std::array<uint8_t, 64>& privateKey, std::string_view message);
// Checks a standard-base64 signature against a 32-byte public key.
bool Verify(std::span<const uint8_t> publicKey, std::string_view message, std::string_view signatureBase64);

std::string sha256Hex(std::span<const uint8_t> data);
inline std::string sha256Hex(std::string_view data) {
  return sha256Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// base64url without padding; the decoder trims surrounding white space first
// and refuses padding and the standard alphabet's "+" and "/".
std::string Base64urlEncode(std::span<const uint8_t> data);
Result<std::string> base64urlDecode(std::string_view text);
std::string base64StdEncode(std::span<const uint8_t> data);
Result<std::string> base64StdDecode(std::string_view text);

// 24 random bytes, base64url without padding (32 characters).
Result<std::string> newNonce();

}  // namespace pop
