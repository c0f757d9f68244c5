#pragma once
// A small io_uring that only reads: the TUN device submits a run of reads of its
// non-blocking descriptor in one system call instead of one call per packet.

#include <linux/io_uring.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

#include "wireguard/fd.h"

namespace wireguard {

class TunRing {
 public:
  struct Req {
    uint8_t* dst;
    size_t cap;
  };

  // A ring of `entries` read slots, restricted to IORING_OP_READ and left disabled until
  // the first Read (so a single-issuer ring binds to the reading thread). The error when
  // the kernel has no io_uring, refuses it (EPERM from a sysctl or a seccomp filter) or
  // refuses the restriction; the caller then reads one packet per call.
  static std::expected<std::unique_ptr<TunRing>, std::error_code> Create(unsigned entries);
  TunRing(const TunRing&) = delete;
  TunRing& operator=(const TunRing&) = delete;
  ~TunRing();

  unsigned Entries() const { return sq_entries_; }
  int RingFd() const { return ring_.get(); }

  // Submits reads of fd into reqs (at most Entries()) and waits for all of them; they
  // never wait for data, so they complete inside the call, in order. res[i] gets read i's
  // result: a length or -errno. The first thread to call owns a single-issuer ring; any
  // other thread gets EEXIST. After an error the ring is not to be used again.
  std::error_code Read(int fd, std::span<const Req> reqs, std::span<int> res);

  // Replaces io_uring_setup, to make the fallback testable; nullptr restores the real call.
  using SetupFn = int (*)(unsigned entries, io_uring_params* p);
  static void SetSetupForTest(SetupFn fn);

 private:
  TunRing() = default;
  std::error_code Map(const io_uring_params& p);
  std::error_code Enable();

  UniqueFd ring_;
  void* sq_map_ = nullptr;
  size_t sq_map_len_ = 0;
  void* cq_map_ = nullptr;  // == sq_map_ with a single mapping
  size_t cq_map_len_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  size_t sqes_len_ = 0;
  unsigned sq_entries_ = 0;
  unsigned* sq_head_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  bool enabled_ = false;
};

}  // namespace wireguard
