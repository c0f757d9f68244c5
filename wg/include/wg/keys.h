#pragma once
// WireGuard key notations: 64 lower-case hex digits (UAPI, relay node key)
// and standard base64 (files, backend records, dumps shown to users).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace wg {

std::string rawKeyToHex(std::span<const uint8_t, 32> key);
common::Result<std::string> normalizeKeyToHex(std::string_view key);
common::Result<std::string> hexKeyToBase64(std::string_view hexKey);
common::Result<std::string> PublicKeyFromPrivateKey(std::string_view privateKeyBase64);

}  // namespace wg
