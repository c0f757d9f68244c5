#pragma once
// Hands freed heap back to the kernel after large transient work.
//
// A /status document or /metrics text at thousands of peers, or a large peer
// set, is built from many small blocks spread over the allocator's arenas.
// Freed, they stay resident until something trims; without it RssAnon after a
// busy spell depends on whatever ran last. Such work notes it here, and one
// loop trims at most once per period, on the blocking pool.
#include <atomic>
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/context.h"

namespace agent {

class MemoryTrimmer {
 public:
  // The trim itself; tests count calls instead.
  using TrimFunc = std::function<void()>;
  explicit MemoryTrimmer(TrimFunc trim = {});

  // Cheap and safe from any thread: asks for one trim at the next period.
  void note() { pending_.store(true, std::memory_order_relaxed); }
  // Until ctx ends: every period, one trim if anything was noted since.
  boost::asio::awaitable<void> run(common::Context ctx, std::chrono::nanoseconds period);

 private:
  TrimFunc trim_;
  std::atomic<bool> pending_{false};
};

// How often the agent's trimmer looks.
inline constexpr std::chrono::seconds kMemoryTrimPeriod{5};

}  // namespace agent
