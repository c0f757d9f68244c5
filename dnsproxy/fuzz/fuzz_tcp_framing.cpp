// TCP framing on arbitrary byte streams delivered in arbitrary pieces: the
// framer yields exactly the messages a whole-stream reading finds, stops at
// the first length below a header, never offers room past the current frame
// and gives back every message it frames.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dnsproxy/message.h"

using namespace dnsproxy;

namespace {

struct Reference {
  std::vector<std::string> messages;
  TcpFramer::State end = TcpFramer::State::NeedMore;
};

Reference readWhole(std::string_view s) {
  Reference r;
  while (s.size() >= 2) {
    std::size_t len = (std::size_t(uint8_t(s[0])) << 8) | uint8_t(s[1]);
    if (len < kHeaderSize) {
      r.end = TcpFramer::State::TooShort;
      return r;
    }
    if (s.size() < 2 + len) break;
    r.messages.emplace_back(s.substr(2, len));
    s.remove_prefix(2 + len);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes seed the piece sizes; the rest is the stream.
  uint32_t seed = (uint32_t(data[0]) << 8) | data[1];
  std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  auto want = readWhole(stream);

  TcpFramer f;
  std::vector<std::string> got;
  std::size_t pos = 0;
  while (true) {
    auto st = f.state();
    if (st == TcpFramer::State::TooShort) break;
    if (st == TcpFramer::State::Message) {
      auto m = f.take();
      if (m.size() < kHeaderSize || m.size() > kMaxMessageSize) abort();
      got.push_back(std::move(m));
      continue;
    }
    auto room = f.space();
    if (room.empty() || room.size() > kMaxMessageSize) abort();
    if (pos == stream.size()) break;
    seed = seed * 1103515245u + 12345u;
    std::size_t piece = 1 + (seed >> 16) % room.size();
    piece = std::min(piece, stream.size() - pos);
    std::memcpy(room.data(), stream.data() + pos, piece);
    f.commit(piece);
    pos += piece;
  }
  if (got != want.messages) abort();
  if ((f.state() == TcpFramer::State::TooShort) != (want.end == TcpFramer::State::TooShort)) abort();

  // Every message framed comes back whole from a fresh framer.
  for (const auto& m : got) {
    auto framed = frameMessage(m);
    if (!framed || framed->size() != m.size() + 2) abort();
    TcpFramer g;
    std::string_view in(*framed);
    while (g.state() == TcpFramer::State::NeedMore) {
      auto room = g.space();
      std::size_t n = std::min(room.size(), in.size());
      if (n == 0) abort();
      std::memcpy(room.data(), in.data(), n);
      g.commit(n);
      in.remove_prefix(n);
    }
    if (g.state() != TcpFramer::State::Message || g.take() != m || !in.empty()) abort();
  }
  static const std::string tooLong(kMaxMessageSize + 1, 'x');
  if (frameMessage(tooLong)) abort();
  return 0;
}
