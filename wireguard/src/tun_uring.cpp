/*
 * Runs batches of reads of one non-blocking descriptor through a private io_uring that only allows
 * IORING_OP_READ, so a whole batch costs one system call instead of one per packet. Create sets up
 * the ring disabled, registers the read-only restriction and maps the submission and completion
 * rings into this process. The first Read enables the ring and then fills the submission slots,
 * publishes the new tail and calls io_uring_enter until every read has completed. The ring indices
 * live in memory shared with the kernel, so they are read and written with acquire and release
 * ordering.
 */
#include "tun_uring.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace wireguard {
namespace {

std::error_code Errno() { return {errno, std::system_category()}; }

// Calls the raw system call, since no io_uring helper library is used; it returns the ring
// descriptor or -1 with errno set.
int RealSetup(unsigned entries, io_uring_params* p) {
  return int(::syscall(__NR_io_uring_setup, entries, p));
}

// Atomic so the test hook can be swapped while another thread creates a ring; nullptr selects
// RealSetup.
std::atomic<TunRing::SetupFn> g_setup{nullptr};

int Register(int fd, unsigned op, const void* arg, unsigned n) {
  return int(::syscall(__NR_io_uring_register, fd, op, arg, n));
}

int Enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  return int(::syscall(__NR_io_uring_enter, fd, to_submit, min_complete, flags, nullptr, 0));
}

// The kernel writes these counters concurrently, so atomic_ref gives plain mapped memory atomic
// access.
unsigned LoadAcquire(unsigned* p) { return std::atomic_ref<unsigned>(*p).load(std::memory_order_acquire); }
void StoreRelease(unsigned* p, unsigned v) {
  std::atomic_ref<unsigned>(*p).store(v, std::memory_order_release);
}

}  // namespace

void TunRing::SetSetupForTest(SetupFn fn) { g_setup.store(fn); }

std::expected<std::unique_ptr<TunRing>, std::error_code> TunRing::Create(unsigned entries) {
  SetupFn setup = g_setup.load();
  if (!setup) setup = RealSetup;
  std::unique_ptr<TunRing> r(new (std::nothrow) TunRing());
  if (!r) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  io_uring_params p{};
  // Disabled until the reader enables it: restrictions can only be registered before,
  // and a single-issuer ring belongs to whichever thread enables it.
  p.flags = IORING_SETUP_R_DISABLED | IORING_SETUP_SINGLE_ISSUER;
  int fd = setup(entries, &p);
  // EINVAL here is taken to mean the single-issuer flag is unknown, so setup is retried once with
  // a cleared parameter block.
  if (fd < 0 && errno == EINVAL) {
    p = io_uring_params{};
    p.flags = IORING_SETUP_R_DISABLED;  // kernels before single-issuer rings
    fd = setup(entries, &p);
  }
  if (fd < 0) return std::unexpected(Errno());
  // From here on the descriptor belongs to the ring, so it is closed on every later failure path.
  r->ring_.reset(fd);
  // The kernel makes ring descriptors close-on-exec; make sure of it all the same.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(Errno());
  io_uring_restriction only_read{};
  only_read.opcode = IORING_RESTRICTION_SQE_OP;
  only_read.sqe_op = IORING_OP_READ;
  // No other operation, no SQE flags and no further registration once enabled.
  if (Register(fd, IORING_REGISTER_RESTRICTIONS, &only_read, 1) < 0) return std::unexpected(Errno());
  // Map needs the offsets and entry counts that setup wrote into p.
  if (auto e = r->Map(p)) return std::unexpected(e);
  return r;
}

std::error_code TunRing::Map(const io_uring_params& p) {
  int fd = ring_.get();
  // The submission map must reach the end of the index array; for example, an array offset of 64
  // with 8 entries gives 64 + 8*4 = 96 bytes.
  sq_map_len_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  cq_map_len_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  bool single = p.features & IORING_FEAT_SINGLE_MMAP;
  // With one shared mapping, both rings are reached through the larger of the two lengths.
  if (single) sq_map_len_ = cq_map_len_ = std::max(sq_map_len_, cq_map_len_);
  void* sq = ::mmap(nullptr, sq_map_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                    IORING_OFF_SQ_RING);
  if (sq == MAP_FAILED) return Errno();
  sq_map_ = sq;
  void* cq = sq;
  if (!single) {
    cq = ::mmap(nullptr, cq_map_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                IORING_OFF_CQ_RING);
    if (cq == MAP_FAILED) return Errno();
  }
  cq_map_ = cq;
  sqes_len_ = p.sq_entries * sizeof(io_uring_sqe);
  void* sqes = ::mmap(nullptr, sqes_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                      IORING_OFF_SQES);
  if (sqes == MAP_FAILED) return Errno();
  sqes_ = static_cast<io_uring_sqe*>(sqes);
  auto* s = static_cast<uint8_t*>(sq);
  auto* c = static_cast<uint8_t*>(cq);
  sq_entries_ = p.sq_entries;
  sq_head_ = reinterpret_cast<unsigned*>(s + p.sq_off.head);
  sq_tail_ = reinterpret_cast<unsigned*>(s + p.sq_off.tail);
  // The mask never changes after setup, so its value is copied instead of keeping a pointer.
  sq_mask_ = *reinterpret_cast<unsigned*>(s + p.sq_off.ring_mask);
  sq_array_ = reinterpret_cast<unsigned*>(s + p.sq_off.array);
  cq_head_ = reinterpret_cast<unsigned*>(c + p.cq_off.head);
  cq_tail_ = reinterpret_cast<unsigned*>(c + p.cq_off.tail);
  cq_mask_ = *reinterpret_cast<unsigned*>(c + p.cq_off.ring_mask);
  cqes_ = reinterpret_cast<io_uring_cqe*>(c + p.cq_off.cqes);
  return {};
}

TunRing::~TunRing() {
  if (sqes_) ::munmap(sqes_, sqes_len_);
  // With a single mapping cq_map_ equals sq_map_, and it is unmapped only once, through sq_map_.
  if (cq_map_ && cq_map_ != sq_map_) ::munmap(cq_map_, cq_map_len_);
  if (sq_map_) ::munmap(sq_map_, sq_map_len_);
}

std::error_code TunRing::Enable() {
  // Restrictions take effect from this point; enabled_ makes sure this runs only once.
  if (Register(ring_.get(), IORING_REGISTER_ENABLE_RINGS, nullptr, 0) < 0) return Errno();
  enabled_ = true;
  return {};
}

std::error_code TunRing::Read(int fd, std::span<const Req> reqs, std::span<int> res) {
  if (reqs.empty()) return {};
  // More requests than slots would wrap onto entries that have not been submitted yet.
  if (reqs.size() > sq_entries_ || res.size() < reqs.size())
    return std::make_error_code(std::errc::invalid_argument);
  if (!enabled_) {
    if (auto e = Enable()) return e;
  }
  unsigned tail = *sq_tail_;  // only this thread moves the tail
  for (size_t i = 0; i < reqs.size(); ++i) {
    // With 16 slots (mask 15), tail 14 and i = 3, the read goes to slot 17 & 15 = 1.
    unsigned idx = (tail + unsigned(i)) & sq_mask_;
    io_uring_sqe& e = sqes_[idx];
    std::memset(&e, 0, sizeof e);
    e.opcode = IORING_OP_READ;
    e.fd = fd;
    e.addr = reinterpret_cast<uint64_t>(reqs[i].dst);
    // Clamps each length so it fits the 32-bit len field; a larger cap is cut to 0x7ffff000.
    e.len = unsigned(std::min<size_t>(reqs[i].cap, 0x7ffff000));
    e.off = uint64_t(-1);  // the file position, which a character device ignores
    // io_uring would wait on an empty O_NONBLOCK descriptor for data; a read that finds
    // nothing must fail at once so that the whole run completes inside the one call.
    e.rw_flags = RWF_NOWAIT;
    // The request index comes back in each completion, so res is filled by index and does not
    // depend on the order completions arrive in.
    e.user_data = i;
    // The index array simply maps each slot to itself.
    sq_array_[idx] = idx;
  }
  // The release store makes the filled entries visible before the kernel can see the new tail.
  StoreRelease(sq_tail_, tail + unsigned(reqs.size()));
  unsigned want = unsigned(reqs.size());
  unsigned to_submit = want, done = 0;
  while (done < want) {
    // min_complete = want - done makes the kernel wait until the remaining reads have completed.
    int r = Enter(ring_.get(), to_submit, want - done, IORING_ENTER_GETEVENTS);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Nothing was taken from the ring: withdraw the reads so they never run.
      if (to_submit == want && done == 0 && LoadAcquire(sq_head_) == tail) {
        StoreRelease(sq_tail_, tail);
        return Errno();
      }
      // On EAGAIN or EBUSY the completions are drained below and the call is retried with the same
      // to_submit.
      if (errno != EAGAIN && errno != EBUSY) return Errno();
    } else {
      // r counts the entries the kernel consumed, and only the remainder is submitted again.
      to_submit -= std::min<unsigned>(to_submit, unsigned(r));
    }
    // Only this thread advances the completion head, so a plain load is enough.
    unsigned head = *cq_head_;
    unsigned ctail = LoadAcquire(cq_tail_);
    for (; head != ctail; ++head) {
      const io_uring_cqe& c = cqes_[head & cq_mask_];
      // Completions whose user_data is not a request index of this batch are consumed without
      // being counted.
      if (c.user_data < want) {
        res[c.user_data] = c.res;
        ++done;
      }
    }
    // Publishing the head frees the completion slots for the kernel to use again.
    StoreRelease(cq_head_, head);
  }
  return {};
}

}  // namespace wireguard
