#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"

namespace common {

// Fills buf from the kernel's cryptographic random source.
Status randomBytes(std::span<uint8_t> buf);
// Uniform in [0, n]; nullopt when the source fails.
std::optional<uint64_t> randomUpTo(uint64_t n);

// A uniformly drawn span in [-d, +d] (0 for d <= 0 or when the source fails).
std::chrono::nanoseconds jitterDuration(std::chrono::nanoseconds d);

}  // namespace common
