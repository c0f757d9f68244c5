#pragma once
// WireGuard key notations: 64 hex digits (UAPI, relay node key) and standard
// base64 (files, backend records, dumps shown to users). Every reader accepts
// both, through one decoder.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace wg {

using RawKey = std::array<uint8_t, 32>;

// Trimmed text as 64 hex digits of either case, else standard base64 with or
// without padding. Errors: "empty key", "invalid base64 key: %w",
// "invalid key length: expected 32 bytes, got %d".
common::Result<RawKey> decodeKey(std::string_view text);

std::string rawKeyToHex(std::span<const uint8_t, 32> key);
// Any accepted form to 64 lower-case hex digits.
common::Result<std::string> normalizeKeyToHex(std::string_view key);
// Any accepted form to standard base64; a failure reads "invalid hex key".
common::Result<std::string> hexKeyToBase64(std::string_view hexKey);
// The X25519 public key (standard base64) of a private key in either form;
// an empty text reads "empty private key".
common::Result<std::string> PublicKeyFromPrivateKey(std::string_view privateKey);
// The private key file as 64 lower-case hex digits: "empty private key" or
// "invalid private key format: %w"; read errors as they are.
common::Result<std::string> readPrivateKeyFile(const std::string& path);

}  // namespace wg
