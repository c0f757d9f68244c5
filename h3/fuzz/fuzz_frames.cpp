// Feeds arbitrary bytes to the frame reader (in two pieces), the SETTINGS
// parser and the datagram prefix parser: none may crash or overread.
#include <cstddef>
#include <cstdint>
#include <span>

#include "h3/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  h3::Settings s;
  (void)h3::parseSettings(in, s);
  h3::DatagramView d;
  (void)h3::parseDatagram(in, d);
  h3::FrameReader reader(4096);
  size_t cut = size ? data[0] % (size + 1) : 0;
  auto wants = [](uint64_t t) { return t == h3::frame::kSettings || t == h3::frame::kHeaders; };
  auto onFrame = [](uint64_t type, std::span<const uint8_t> payload, bool whole) -> uint64_t {
    if (whole && type == h3::frame::kSettings) {
      h3::Settings s;
      return h3::parseSettings(payload, s);
    }
    return 0;
  };
  if (reader.feed(in.subspan(0, cut), wants, onFrame) == 0) (void)reader.feed(in.subspan(cut), wants, onFrame);
  (void)reader.midFrame();
  return 0;
}
