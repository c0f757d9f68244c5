// Capsule stream and varint reader: arbitrary bytes in arbitrary chunks must
// give datagrams within the limits or a clean error, never a crash.
#include <cstdint>
#include <cstdlib>

#include "masque/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace masque;
  if (auto v = decodeQUICVarint(ByteView(data, size))) {
    Bytes again;
    appendQUICVarint(again, v->first);
    auto back = decodeQUICVarint(again);
    if (!back || back->first != v->first || again.size() > v->second) std::abort();
  }
  CapsuleDecoder d;
  std::size_t chunk = size > 0 ? (data[0] % 17) + 1 : 1;
  for (std::size_t i = 0; i < size; i += chunk) {
    d.push(ByteView(data + i, std::min(chunk, size - i)));
    for (auto s = d.next(); s != CapsuleDecoder::Step::NeedMore; s = d.next()) {
      if (s == CapsuleDecoder::Step::Error) return 0;
      if (d.payload().size() > kMaxDatagramCapsule) std::abort();
    }
  }
  return 0;
}
