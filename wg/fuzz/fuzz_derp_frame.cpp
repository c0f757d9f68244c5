// The relay frame parser on arbitrary bytes: every datagram it returns lies
// inside the input, a batch never yields more entries than its count, and a
// parsed frame rebuilt from its datagrams parses back to the same datagrams.
#include <cstdlib>
#include <cstring>

#include "wg/derp_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto f = wg::parseDerpFrame(in);
  if (!f) return 0;
  if (f->datagrams.empty() && f->kind == wg::kDerpFrameSingle) std::abort();
  for (const auto& d : f->datagrams) {
    if (d.data() < data || d.data() + d.size() > data + size) std::abort();
    if (f->kind == wg::kDerpFrameBatch && d.empty()) std::abort();
  }
  if (f->kind == wg::kDerpFrameBatch && f->datagrams.size() > ((size_t(data[33]) << 8) | data[34])) std::abort();
  if (f->datagrams.empty()) return 0;
  std::vector<size_t> sizes;
  for (const auto& d : f->datagrams) sizes.push_back(d.size());
  size_t n = wg::takeDerpBatchChunk(sizes, wg::kDerpBatchMaxBytes, wg::kDerpBatchMaxCount);
  if (n == 0 || n > sizes.size()) std::abort();
  std::string frame = wg::buildDerpFrame(std::span(f->datagrams).first(n), f->key);
  auto back = wg::parseDerpFrame(frame);
  if (!back || back->datagrams.size() != n || back->key != f->key) std::abort();
  for (size_t i = 0; i < n; ++i)
    if (back->datagrams[i].size() != f->datagrams[i].size() ||
        std::memcmp(back->datagrams[i].data(), f->datagrams[i].data(), f->datagrams[i].size()) != 0)
      std::abort();
  return 0;
}
