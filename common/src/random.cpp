/*
 * Draws random bytes from the kernel with getrandom, and builds uniform integers in [0, n] and
 * symmetric random jitter on top of them. Every failure is passed upward: as a Status, as nullopt,
 * or as a zero duration for jitter.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>

namespace common {

Status randomBytes(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    // Flags 0 read the default pool. Short reads and EINTR simply continue the loop.
    ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

std::optional<uint64_t> randomUpTo(uint64_t n) {
  // This case is handled separately because range = n + 1 would wrap to 0.
  if (n == UINT64_MAX) {
    uint64_t v;
    if (!randomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v})) return std::nullopt;
    return v;
  }
  uint64_t range = n + 1;
  // Rejection sampling keeps the draw uniform.
  uint64_t limit = UINT64_MAX - (UINT64_MAX % range);
  for (;;) {
    uint64_t v;
    if (!randomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v})) return std::nullopt;
    if (v < limit) return v % range;
  }
}

std::chrono::nanoseconds jitterDuration(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return std::chrono::nanoseconds(0);
  uint64_t span = static_cast<uint64_t>(d.count()) * 2;
  auto v = randomUpTo(span);
  if (!v) return std::chrono::nanoseconds(0);
  // The draw v lies in [0, 2d], so the result lies in [-d, +d]. A failed draw gives no jitter at
  // all.
  return std::chrono::nanoseconds(static_cast<int64_t>(*v) - d.count());
}

}  // namespace common
