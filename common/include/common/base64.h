#pragma once
// Base64 in the standard and URL alphabets, padded or not. Decoding is strict
// about the alphabet and padding (line breaks are skipped); errors read
// "illegal base64 data at input byte N".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

enum class Base64 { Std, RawStd, URL, RawURL };

std::string base64Encode(std::span<const uint8_t> data, Base64 form);
inline std::string base64Encode(std::string_view data, Base64 form) {
  return base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), form);
}
Result<std::string> base64Decode(std::string_view text, Base64 form);

std::string hexEncode(std::span<const uint8_t> data);  // lower case
// Exactly 2n hex digits of either case; nullopt otherwise.
std::optional<std::string> hexDecode(std::string_view text);

}  // namespace common
