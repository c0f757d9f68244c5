/*
 * Encodes and decodes the I/O-free HTTP/3 wire pieces: QUIC variable-length integers, frame
 * headers, SETTINGS payloads, datagram quarter-stream-id prefixes and static-table QPACK field
 * sections. readVarint and appendVarint are the base every other function here builds on.
 * parseSettings and parseDatagram return 0 or an HTTP/3 error code instead of throwing.
 * qpackEncode writes only static-table references and literals, so its output needs no decoder
 * state.
 */
#include "h3/frames.h"

#include <array>
#include <set>

namespace h3 {

// The two top bits of the first byte select 1, 2, 4 or 8 bytes, which leaves 6, 14, 30 or 62 value
// bits.
size_t varintLength(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < 1073741824) return 4;
  return 8;
}

// Example: 300 (0x12c) needs two bytes, written as 0x41 0x2c.
uint8_t* putVarint(uint8_t* p, uint64_t v) {
  switch (varintLength(v)) {
    case 1:
      *p++ = static_cast<uint8_t>(v);
      return p;
    case 2:
      *p++ = static_cast<uint8_t>(0x40 | (v >> 8));
      *p++ = static_cast<uint8_t>(v);
      return p;
    case 4:
      *p++ = static_cast<uint8_t>(0x80 | (v >> 24));
      *p++ = static_cast<uint8_t>(v >> 16);
      *p++ = static_cast<uint8_t>(v >> 8);
      *p++ = static_cast<uint8_t>(v);
      return p;
    default:
      *p++ = static_cast<uint8_t>(0xc0 | (v >> 56));
      for (int shift = 48; shift >= 0; shift -= 8) *p++ = static_cast<uint8_t>(v >> shift);
      return p;
  }
}

void appendVarint(std::string& out, uint64_t v) {
  // Eight bytes is the longest varint.
  uint8_t buf[8];
  uint8_t* end = putVarint(buf, v);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(end - buf));
}

std::optional<Varint> readVarint(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  // The prefix 00, 01, 10 or 11 gives a length of 1, 2, 4 or 8. Reading 0x41 0x2c gives a length
  // of 2 and the value (1 << 8) | 0x2c = 300.
  size_t len = size_t{1} << (in[0] >> 6);
  // A truncated varint is nullopt, and FrameReader then keeps gathering bytes.
  if (in.size() < len) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | in[i];
  return Varint{v, len};
}

uint64_t parseSettings(std::span<const uint8_t> payload, Settings& s) {
  s = Settings{};
  // An identifier is recorded before the switch, so a repeated identifier fails even when it is
  // unknown and would otherwise be ignored.
  std::set<uint64_t> seen;
  while (!payload.empty()) {
    auto id = readVarint(payload);
    if (!id) return code::kFrameError;
    payload = payload.subspan(id->length);
    auto value = readVarint(payload);
    if (!value) return code::kFrameError;
    payload = payload.subspan(value->length);
    if (!seen.insert(id->value).second) return code::kSettingsError;
    switch (id->value) {
      // HTTP/2 settings have no meaning here and must not appear.
      case 0x00:
      case 0x02:
      case 0x03:
      case 0x04:
      case 0x05:
        return code::kSettingsError;
      case setting::kQpackMaxTableCapacity:
        s.qpackMaxTableCapacity = value->value;
        break;
      case setting::kQpackBlockedStreams:
        s.qpackBlockedStreams = value->value;
        break;
      case setting::kMaxFieldSectionSize:
        s.maxFieldSectionSize = value->value;
        break;
      case setting::kH3Datagram:
        // The datagram setting only takes 0 or 1.
        if (value->value > 1) return code::kSettingsError;
        s.h3Datagram = value->value;
        break;
      default:
        break;  // unknown and grease identifiers are ignored
    }
  }
  return 0;
}

std::string encodeFrameHeader(uint64_t type, uint64_t length) {
  std::string out;
  appendVarint(out, type);
  appendVarint(out, length);
  return out;
}

// Zero table capacity and zero blocked streams keep the peer off the dynamic table. With false the
// body is 01 00 07 00 behind the header 04 04; with true, 33 01 is appended and the length becomes
// 6.
std::string encodeSettingsFrame(bool h3Datagram) {
  std::string body;
  appendVarint(body, setting::kQpackMaxTableCapacity);
  appendVarint(body, 0);
  appendVarint(body, setting::kQpackBlockedStreams);
  appendVarint(body, 0);
  if (h3Datagram) {
    appendVarint(body, setting::kH3Datagram);
    appendVarint(body, 1);
  }
  return encodeFrameHeader(frame::kSettings, body.size()) + body;
}

uint64_t parseDatagram(std::span<const uint8_t> in, DatagramView& out) {
  auto id = readVarint(in);
  // Empty input fails. The payload view points into in and may be empty.
  if (!id) return code::kDatagramError;
  out = DatagramView{id->value, in.subspan(id->length)};
  return 0;
}

namespace {

struct StaticEntry {
  uint8_t index;
  std::string_view name;
  std::string_view value;
};

// The entries of the QPACK static table this layer sends.
constexpr std::array<StaticEntry, 21> kStatic{{
    {0, ":authority", ""},       {1, ":path", "/"},           {15, ":method", "CONNECT"},
    {16, ":method", "DELETE"},   {17, ":method", "GET"},      {18, ":method", "HEAD"},
    {19, ":method", "OPTIONS"},  {20, ":method", "POST"},     {21, ":method", "PUT"},
    {22, ":scheme", "http"},     {23, ":scheme", "https"},    {24, ":status", "103"},
    {25, ":status", "200"},      {26, ":status", "304"},      {27, ":status", "404"},
    {28, ":status", "503"},      {64, ":status", "204"},      {67, ":status", "400"},
    {68, ":status", "403"},      {71, ":status", "500"},      {4, "content-length", "0"},
}};

// An integer with an n-bit prefix whose high bits are `first`.
void appendPrefixed(std::string& out, uint8_t first, int n, uint64_t v) {
  // A value below the prefix's all-ones value fits in the first byte. Otherwise the prefix is
  // filled with ones and the rest follows in 7-bit groups, low first. With n=4 and v=20 this gives
  // 0x5f then 0x05.
  const uint64_t max = (uint64_t{1} << n) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void appendString(std::string& out, std::string_view s) {
  appendPrefixed(out, 0x00, 7, s.size());  // H=0: no Huffman
  out.append(s);
}

}  // namespace

std::string qpackEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  // Both zero: the section refers to no dynamic entries.
  out.push_back(0);  // Required Insert Count 0
  out.push_back(0);  // Delta Base 0
  for (const auto& [name, value] : fields) {
    const StaticEntry* nameMatch = nullptr;
    const StaticEntry* fullMatch = nullptr;
    // The loop keeps the first entry with this name and stops at an entry whose value also
    // matches.
    for (const auto& e : kStatic) {
      if (e.name != name) continue;
      if (!nameMatch) nameMatch = &e;
      if (e.value == value) {
        fullMatch = &e;
        break;
      }
    }
    if (fullMatch) {
      // 0xc0 is an indexed field line, T=1 for static. Example: ":method" "POST" is 0xc0|20 =
      // 0xd4.
      appendPrefixed(out, 0xc0, 6, fullMatch->index);  // indexed, static
    } else if (nameMatch) {
      // A literal with a static name reference uses a 4-bit index. Example: ":status" "201"
      // matches index 24 by name, which gives 0x5f 0x09 and then 0x03 "201".
      appendPrefixed(out, 0x50, 4, nameMatch->index);  // literal, static name reference
      appendString(out, value);
    } else {
      // A literal name with a 3-bit length prefix, sent as given.
      appendPrefixed(out, 0x20, 3, name.size());  // literal name, no Huffman
      out.append(name);
      appendString(out, value);
    }
  }
  return out;
}

}  // namespace h3
