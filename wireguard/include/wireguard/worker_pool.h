#pragma once
// Fork-join pool for the AEAD work of one batch: the caller hands out index ranges, takes
// part itself and returns when all are done, so packet order is never disturbed. One batch
// at a time; a second caller that finds the pool busy simply does its work alone.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <type_traits>
#include <mutex>
#include <thread>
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

  explicit WorkerPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~WorkerPool() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  size_t size() const { return threads_.size(); }

  template <class F>
  void ParallelFor(size_t n, size_t grain, F&& f) {
    Fn fn{&f, [](void* c, size_t b, size_t e) { (*static_cast<std::remove_reference_t<F>*>(c))(b, e); }};
    if (threads_.empty() || n < 2 * grain || !call_mu_.try_lock()) {
      if (n) fn(0, n);
      return;
    }
    {
      std::lock_guard l(mu_);
      job_ = &fn;
      n_ = n;
      grain_ = grain;
      next_.store(0, std::memory_order_relaxed);
      busy_ = threads_.size();
      ++gen_;
    }
    cv_.notify_all();
    Work(fn, n, grain);
    {
      std::unique_lock l(mu_);
      done_cv_.wait(l, [&] { return busy_ == 0; });
      job_ = nullptr;
    }
    call_mu_.unlock();
  }

 private:
  void Work(const Fn& fn, size_t n, size_t grain) {
    for (;;) {
      size_t b = next_.fetch_add(grain, std::memory_order_relaxed);
      if (b >= n) return;
      fn(b, std::min(n, b + grain));
    }
  }
  void Loop() {
    uint64_t seen = 0;
    for (;;) {
      const Fn* fn;
      size_t n, grain;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || gen_ != seen; });
        if (stop_) return;
        seen = gen_;
        fn = job_;
        n = n_;
        grain = grain_;
      }
      Work(*fn, n, grain);
      std::lock_guard l(mu_);
      if (--busy_ == 0) done_cv_.notify_one();
    }
  }

  std::mutex call_mu_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  const Fn* job_ = nullptr;
  size_t n_ = 0, grain_ = 1, busy_ = 0;
  uint64_t gen_ = 0;
  bool stop_ = false;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
};

}  // namespace wireguard
