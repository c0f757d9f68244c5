#pragma once
// Sliding-window replay filter for 64-bit transport counters.

#include <array>
#include <cstdint>

#include "wireguard/messages.h"

namespace wireguard {

class ReplayFilter {
 public:
  static constexpr size_t kWords = 128;
  // Counters older than this behind the newest accepted one are refused.
  static constexpr uint64_t kWindow = (kWords - 1) * 64;

  // Accepts counter at most once; call only after the packet authenticated.
  bool Accept(uint64_t counter) {
    if (counter >= kRejectAfterMessages) return false;
    uint64_t block = counter >> 6;
    if (!any_ || counter > last_) {
      uint64_t cur = any_ ? last_ >> 6 : 0;
      uint64_t diff = any_ ? block - cur : kWords;
      if (diff > kWords) diff = kWords;
      for (uint64_t i = 1; i <= diff; ++i) bits_[(cur + i) % kWords] = 0;
      if (!any_) bits_[block % kWords] = 0;
      last_ = counter;
      any_ = true;
    } else if (last_ - counter > kWindow) {
      return false;
    }
    uint64_t bit = uint64_t(1) << (counter & 63);
    uint64_t& w = bits_[block % kWords];
    if (w & bit) return false;
    w |= bit;
    return true;
  }
  void Reset() { *this = ReplayFilter(); }

 private:
  std::array<uint64_t, kWords> bits_{};
  uint64_t last_ = 0;
  bool any_ = false;
};

}  // namespace wireguard
