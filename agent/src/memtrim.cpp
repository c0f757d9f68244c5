#include "agent/memtrim.h"

#include <malloc.h>

#include "common/asio.h"

namespace agent {

MemoryTrimmer::MemoryTrimmer(TrimFunc trim) : trim_(std::move(trim)) {
  if (!trim_) trim_ = [] { ::malloc_trim(0); };
}

boost::asio::awaitable<void> MemoryTrimmer::run(common::Context ctx, std::chrono::nanoseconds period) {
  for (;;) {
    auto slept = co_await common::sleepFor(ctx, period);
    if (!slept) co_return;
    if (!pending_.exchange(false, std::memory_order_relaxed)) continue;
    // Walks every arena: tens of milliseconds at worst, so not on the loop.
    co_await common::offload([this] { trim_(); });
  }
}

}  // namespace agent
