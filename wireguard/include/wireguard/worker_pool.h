#pragma once
// Fork-join pool for the AEAD work of one batch: the caller publishes the batch, claims index
// ranges alongside the workers and returns only when every range is done, so packet order is
// never disturbed. One batch at a time; a second caller that finds the pool busy does its work
// alone.
//
// Hand-offs are what cost here (each futex call and context switch pays a hypervisor exit on
// small guests), so:
//  - a worker that finished a batch polls briefly for the next one before it sleeps, but only
//    while batches have lately come that close together; the caller wakes only workers that
//    are really asleep, never when all are polling;
//  - a batch small enough to finish before a sleeping worker would be up is done alone;
//  - the caller waits only for ranges a worker has actually claimed: a worker that never woke
//    joins nothing. For a range still in progress the caller sleeps rather than spins: on two
//    oversubscribed CPUs the worker is often preempted, or queued on the caller's own CPU, and
//    a spin there only delays it (measured: a 3-10us tail spin cost the receiving side of a
//    UDP flood 10-25 % more CPU per byte and gained nothing in TCP).
// The idle poll is bounded in time for the same reason.

#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace wireguard {

class WorkerPool {
 public:
  // Non-owning view of the caller's callable: no allocation per batch.
  struct Fn {
    void* ctx;
    void (*call)(void*, size_t, size_t);
    void operator()(size_t b, size_t e) const { call(ctx, b, e); }
  };

  struct Tuning {
    // Longest an idle worker polls for the next batch before it sleeps. It polls only while
    // recent gaps between batches were this short: with longer gaps a spin never pays.
    std::chrono::nanoseconds idle_spin = std::chrono::microseconds(50);
    // Batches below this many items are done alone unless some worker is awake: a sleeping
    // worker needs about as long to arrive as the caller takes for them.
    size_t wake_min = 64;
  };

  explicit WorkerPool(size_t threads) : WorkerPool(threads, Tuning{}) {}
  WorkerPool(size_t threads, Tuning t) : tuning_(t) {
    for (size_t i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "wg-crypto");
        Loop();
      });
  }
  ~WorkerPool() {
    stop_.store(true, std::memory_order_seq_cst);
    {
      std::lock_guard l(mu_);
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t size() const { return threads_.size(); }

  // Calls f(begin, end) over disjoint ranges covering [0, n), at most `grain` items each, and
  // returns after all calls returned.
  template <class F>
  void ParallelFor(size_t n, size_t grain, F&& f) {
    Fn fn{&f, [](void* c, size_t b, size_t e) { (*static_cast<std::remove_reference_t<F>*>(c))(b, e); }};
    grain = std::max<size_t>(grain, 1);
    if (threads_.empty() || n < 2 * grain || busy_.exchange(true, std::memory_order_acquire)) {
      if (n) fn(0, n);
      return;
    }
    if (n < tuning_.wake_min && sleepers_.load(std::memory_order_relaxed) >= threads_.size()) {
      busy_.store(false, std::memory_order_release);
      fn(0, n);
      return;
    }
    // No worker is inside a batch now (the last one was closed and drained), so these plain
    // fields are ours until the state below opens the batch.
    job_ = &fn;
    n_ = n;
    grain_ = grain;
    next_.store(0, std::memory_order_relaxed);
    uint64_t g = ++gen_;
    state_.store(g << 1 | 1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      // Taking the lock orders this against a worker between its last check and its wait.
      { std::lock_guard l(mu_); }
      cv_.notify_all();
    }
    Work(fn, n, grain);
    // Every range is claimed; close the batch so late workers stay out, then wait for the
    // ranges still in progress elsewhere.
    state_.store(g << 1, std::memory_order_seq_cst);
    if (active_.load(std::memory_order_seq_cst) != 0) WaitDrained();
    busy_.store(false, std::memory_order_release);
  }

 private:
  using Clock = std::chrono::steady_clock;

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // Polls pred with a pause between tries until it holds or `limit` passed.
  template <class P>
  static bool SpinFor(std::chrono::nanoseconds limit, P&& pred) {
    if (limit.count() <= 0) return pred();
    auto deadline = Clock::now() + limit;
    for (;;) {
      for (int i = 0; i < 32; ++i) {
        if (pred()) return true;
        Pause();
      }
      if (Clock::now() >= deadline) return pred();
    }
  }

  void Work(const Fn& fn, size_t n, size_t grain) {
    for (;;) {
      size_t b = next_.fetch_add(grain, std::memory_order_relaxed);
      if (b >= n) return;
      fn(b, std::min(n, b + grain));
    }
  }

  void WaitDrained() {
    auto drained = [&] { return active_.load(std::memory_order_seq_cst) == 0; };
    waiting_.store(true, std::memory_order_seq_cst);
    {
      std::unique_lock l(mu_);
      done_cv_.wait(l, drained);
    }
    waiting_.store(false, std::memory_order_relaxed);
  }

  void Loop() {
    uint64_t seen = 0;
    auto ready = [&] {
      if (stop_.load(std::memory_order_seq_cst)) return true;
      uint64_t s = state_.load(std::memory_order_seq_cst);
      return (s & 1) && (s >> 1) != seen;
    };
    // Smoothed gap between the end of one batch and the start of the next; starts short so
    // that a burst right after start-up is caught.
    std::chrono::nanoseconds gap{0};
    for (;;) {
      auto idle_since = Clock::now();
      bool spin = tuning_.idle_spin.count() > 0 && gap <= tuning_.idle_spin;
      if (!(spin && SpinFor(tuning_.idle_spin, ready))) {
        std::unique_lock l(mu_);
        // Counted before the last check, so a caller that opens a batch after it sees us.
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        cv_.wait(l, ready);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
      }
      if (stop_.load(std::memory_order_relaxed)) return;
      gap = (3 * gap + (Clock::now() - idle_since)) / 4;
      // Enter before looking at the job: a caller that closes the batch and then finds no one
      // inside may reuse the fields, so the state is read again after entering.
      active_.fetch_add(1, std::memory_order_seq_cst);
      uint64_t s = state_.load(std::memory_order_seq_cst);
      if (s & 1) Work(*job_, n_, grain_);
      seen = s >> 1;
      if (active_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
          waiting_.load(std::memory_order_seq_cst)) {
        { std::lock_guard l(mu_); }
        done_cv_.notify_one();
      }
    }
  }

  const Tuning tuning_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> waiting_{false};
  // Batch generation << 1 | open.
  std::atomic<uint64_t> state_{0};
  std::atomic<size_t> active_{0};
  std::atomic<size_t> sleepers_{0};
  std::atomic<size_t> next_{0};
  uint64_t gen_ = 0;  // the caller's counter; only touched while holding busy_
  const Fn* job_ = nullptr;
  size_t n_ = 0, grain_ = 1;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::vector<std::thread> threads_;
};

}  // namespace wireguard
