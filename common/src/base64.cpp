/*
 * Encodes and decodes base64 in the standard or URL-safe alphabet, padded or raw, and also hex.
 * The public functions pick the alphabet and padding from the Base64 form and pass them to encode
 * and decode. Decoding is strict: it rejects wrong padding, a lone leftover character and any byte
 * outside the alphabet except line breaks, and it reports the byte offset.
 */
#include "common/base64.h"

#include <algorithm>
#include <iterator>

namespace common {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Room for a padded result: 4 characters for every started group of 3 bytes, so 5 bytes reserve
  // 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // For one or two leftover bytes: 1 byte gives 2 characters plus "==" when padded, and 2 bytes
  // give 3 characters plus "=".
  size_t rest = data.size() - i;
  if (rest) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

// Decodes base64 in the given alphabet. Line breaks are skipped; any other
// unexpected byte is "illegal base64 data at input byte N".
Result<std::string> decode(std::string_view text, const char* alphabet, bool padded) {
  int8_t table[256];
  std::fill(std::begin(table), std::end(table), int8_t(-1));
  // Each alphabet character maps to its 6-bit value; every other byte stays -1 and is rejected.
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  auto illegal = [](size_t pos) { return fail(errorf("illegal base64 data at input byte {}", pos)); };

  std::string out;
  uint32_t acc = 0;
  int n = 0;
  size_t lastPos = 0;
  size_t padAt = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding is legal only in padded forms and only after at least two characters of the
      // quantum.
      if (!padded || n < 2) return illegal(i);
      padAt = i;
      break;
    }
    int8_t v = table[c];
    if (v < 0) return illegal(i);
    lastPos = i;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      n = 0;
    }
  }
  if (padAt != std::string_view::npos) {
    // Exactly the padding that completes the quantum, then nothing else.
    size_t need = 4 - static_cast<size_t>(n);
    size_t seen = 0, i = padAt;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\r' || c == '\n') continue;
      if (c != '=' || seen == need) return illegal(i);
      ++seen;
    }
    // Too few pad characters is reported at the end of the input.
    if (seen != need) return illegal(text.size());
  } else if (padded && n != 0) {
    // Padded input must end on a whole quantum even when it has no '='.
    return illegal(text.size());
  }
  // A lone trailing character carries only 6 bits, less than a byte, so it is reported at its own
  // position.
  if (n == 1) return illegal(lastPos);
  if (n == 2) {
    // Two characters hold 12 bits, whose top 8 are the byte; three hold 18 bits, whose top 16 are
    // two bytes.
    out.push_back(static_cast<char>(acc >> 4));
  } else if (n == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> data, Base64 form) {
  bool url = form == Base64::URL || form == Base64::RawURL;
  bool pad = form == Base64::Std || form == Base64::URL;
  return encode(data, url ? kURLAlphabet : kStdAlphabet, pad);
}

Result<std::string> base64Decode(std::string_view text, Base64 form) {
  bool url = form == Base64::URL || form == Base64::RawURL;
  bool pad = form == Base64::Std || form == Base64::URL;
  return decode(text, url ? kURLAlphabet : kStdAlphabet, pad);
}

std::string hexEncode(std::span<const uint8_t> data) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
  // Odd length or any non-hex character gives nullopt; a-f is accepted in either case.
  if (text.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace common
