#pragma once
// The wire pieces of HTTP/3 this layer speaks, kept free of any I/O so they
// can be fuzzed: QUIC varints, frame headers, SETTINGS, the quarter stream
// id prefix of HTTP datagrams and a static-table-only QPACK encoder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace h3 {

// HTTP/3 error codes (connection close and stream reset reasons).
namespace code {
inline constexpr uint64_t kNoError = 0x100;
inline constexpr uint64_t kGeneralProtocolError = 0x101;
inline constexpr uint64_t kInternalError = 0x102;
inline constexpr uint64_t kStreamCreationError = 0x103;
inline constexpr uint64_t kClosedCriticalStream = 0x104;
inline constexpr uint64_t kFrameUnexpected = 0x105;
inline constexpr uint64_t kFrameError = 0x106;
inline constexpr uint64_t kExcessiveLoad = 0x107;
inline constexpr uint64_t kIdError = 0x108;
inline constexpr uint64_t kSettingsError = 0x109;
inline constexpr uint64_t kMissingSettings = 0x10a;
inline constexpr uint64_t kRequestCancelled = 0x10c;
inline constexpr uint64_t kMessageError = 0x10e;
inline constexpr uint64_t kQpackDecompressionFailed = 0x200;
inline constexpr uint64_t kDatagramError = 0x33;
}  // namespace code

namespace frame {
inline constexpr uint64_t kData = 0x00;
inline constexpr uint64_t kHeaders = 0x01;
inline constexpr uint64_t kCancelPush = 0x03;
inline constexpr uint64_t kSettings = 0x04;
inline constexpr uint64_t kPushPromise = 0x05;
inline constexpr uint64_t kGoaway = 0x07;
inline constexpr uint64_t kMaxPushId = 0x0d;
// Frame types HTTP/2 had that HTTP/3 forbids.
inline bool isReservedHttp2(uint64_t t) { return t == 0x02 || t == 0x06 || t == 0x08 || t == 0x09; }
}  // namespace frame

namespace setting {
inline constexpr uint64_t kQpackMaxTableCapacity = 0x01;
inline constexpr uint64_t kMaxFieldSectionSize = 0x06;
inline constexpr uint64_t kQpackBlockedStreams = 0x07;
inline constexpr uint64_t kH3Datagram = 0x33;
}  // namespace setting

namespace stream_type {
inline constexpr uint64_t kControl = 0x00;
inline constexpr uint64_t kPush = 0x01;
inline constexpr uint64_t kQpackEncoder = 0x02;
inline constexpr uint64_t kQpackDecoder = 0x03;
}  // namespace stream_type

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

size_t varintLength(uint64_t v);
// Writes v at p (varintLength(v) bytes); returns the end.
uint8_t* putVarint(uint8_t* p, uint64_t v);
void appendVarint(std::string& out, uint64_t v);

struct Varint {
  uint64_t value = 0;
  size_t length = 0;
};
// nullopt when the input ends inside the varint.
std::optional<Varint> readVarint(std::span<const uint8_t> in);

struct Settings {
  uint64_t h3Datagram = 0;
  uint64_t qpackMaxTableCapacity = 0;
  uint64_t qpackBlockedStreams = 0;
  std::optional<uint64_t> maxFieldSectionSize;
};

// A SETTINGS payload into out: 0, or the HTTP/3 error code to close with.
// Unknown and reserved identifiers are ignored. (Codes rather than
// std::expected so the fuzzer builds with the clang at hand.)
uint64_t parseSettings(std::span<const uint8_t> payload, Settings& out);
// A whole SETTINGS frame: no dynamic QPACK table, HTTP datagrams as asked.
std::string encodeSettingsFrame(bool h3Datagram);

// Type and length of a frame.
std::string encodeFrameHeader(uint64_t type, uint64_t length);

// An HTTP datagram: the quarter stream id and what follows it.
struct DatagramView {
  uint64_t quarterStreamId = 0;
  std::span<const uint8_t> payload;
};
// 0, or H3_DATAGRAM_ERROR when the prefix is truncated.
uint64_t parseDatagram(std::span<const uint8_t> in, DatagramView& out);

// Reads the frames of one stream as bytes arrive in pieces. Frames whose
// payload the caller asks for (wantPayload) are gathered whole up to
// maxPayload; other payloads (DATA, unknown types) are skipped as they pass.
class FrameReader {
 public:
  explicit FrameReader(size_t maxPayload = 65536) : maxPayload_(maxPayload) {}

  // onFrame(type, payload, buffered) is called when a frame starts (for
  // skipped types, payload empty) or when a gathered payload is complete.
  // It returns 0 to go on or an error code, which feed returns at once.
  template <class Wants, class OnFrame>
  uint64_t feed(std::span<const uint8_t> in, Wants&& wantPayload, OnFrame&& onFrame);

  // True between a frame's first byte and its last: a stream ending here
  // is a truncated frame (H3_FRAME_ERROR).
  bool midFrame() const { return state_ != State::Type || !head_.empty(); }

 private:
  enum class State { Type, Length, Gather, Skip };
  std::optional<Varint> takeVarint(std::span<const uint8_t>& in);

  size_t maxPayload_;
  State state_ = State::Type;
  std::string head_;  // a varint split across pieces
  uint64_t type_ = 0;
  uint64_t left_ = 0;
  std::string payload_;
};

// A static-table-only QPACK field section (no dynamic table, no Huffman):
// what a peer advertising QPACK_MAX_TABLE_CAPACITY 0 can always decode.
std::string qpackEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// ---- implementation of the template ----

inline std::optional<Varint> FrameReader::takeVarint(std::span<const uint8_t>& in) {
  if (head_.empty()) {
    if (auto v = readVarint(in)) {
      in = in.subspan(v->length);
      return v;
    }
  }
  // Gather byte by byte until the varint is whole.
  while (!in.empty()) {
    head_.push_back(static_cast<char>(in[0]));
    in = in.subspan(1);
    auto v = readVarint({reinterpret_cast<const uint8_t*>(head_.data()), head_.size()});
    if (v) {
      head_.clear();
      return v;
    }
  }
  return std::nullopt;
}

template <class Wants, class OnFrame>
uint64_t FrameReader::feed(std::span<const uint8_t> in, Wants&& wantPayload, OnFrame&& onFrame) {
  for (;;) {
    switch (state_) {
      case State::Type: {
        if (in.empty()) return 0;
        auto v = takeVarint(in);
        if (!v) return 0;
        type_ = v->value;
        state_ = State::Length;
        break;
      }
      case State::Length: {
        if (in.empty()) return 0;
        auto v = takeVarint(in);
        if (!v) return 0;
        left_ = v->value;
        if (wantPayload(type_)) {
          if (left_ > maxPayload_) return code::kExcessiveLoad;
          payload_.clear();
          state_ = State::Gather;
        } else {
          if (uint64_t e = onFrame(type_, std::span<const uint8_t>{}, false)) return e;
          state_ = State::Skip;
        }
        break;
      }
      case State::Gather: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
        payload_.append(reinterpret_cast<const char*>(in.data()), n);
        in = in.subspan(n);
        left_ -= n;
        if (left_ != 0) return 0;
        state_ = State::Type;
        if (uint64_t e = onFrame(type_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload_.data()),
                                                                 payload_.size()),
                                 true))
          return e;
        break;
      }
      case State::Skip: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
        in = in.subspan(n);
        left_ -= n;
        if (left_ != 0) return 0;
        state_ = State::Type;
        break;
      }
    }
  }
}

}  // namespace h3
