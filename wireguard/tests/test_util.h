/*
 * Hex and byte helpers for tests: FromHex reads each pair of hex digits as one byte, ToHex writes
 * two lowercase digits per byte, KeyFromHex decodes into a zero-filled Key, and Str views a
 * string's characters as Bytes.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wireguard/crypto.h"

namespace wireguard::test {

inline std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  // The loop needs two characters left, so an odd final digit is ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string ToHex(Bytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline Key KeyFromHex(std::string_view h) {
  Key k{};
  auto v = FromHex(h);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

inline Bytes Str(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace wireguard::test
