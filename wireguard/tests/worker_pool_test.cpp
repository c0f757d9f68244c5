#include "wireguard/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wireguard {
namespace {

using namespace std::chrono_literals;
using Tuning = WorkerPool::Tuning;

// The pool's waiting paths: as shipped (idle poll, small batches kept from sleeping workers),
// every batch handed out even to sleepers, sleeping at once (every hand-off goes through the
// condition variables), and a poll so short the worker races its own sleep.
struct NamedTuning {
  const char* name;
  Tuning t;
};
std::vector<NamedTuning> Tunings() {
  Tuning eager;
  eager.wake_min = 0;
  Tuning sleepy{0ns, 0};
  Tuning racy{1us, 0};
  return {{"default", Tuning{}}, {"eager", eager}, {"sleepy", sleepy}, {"racy", racy}};
}

// Aborts the process if a scope outlives its deadline: a lost wake-up shows up as a hang,
// and this names it instead of leaving it to the runner's timeout.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds limit) : what_(std::move(what)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, limit, [&] { return done_; })) {
        std::fprintf(stderr, "hung: %s\n", what_.c_str());
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Runs one batch and checks every index was covered exactly once by ranges of at most
// `grain`, all finished by the time ParallelFor returned. `worker_delay` slows ranges run on
// other threads so that a return before they finish would be seen as a missing index.
void CheckBatch(WorkerPool& pool, size_t n, size_t grain, std::chrono::microseconds worker_delay,
                const std::string& what) {
  std::vector<std::atomic<int>> hits(n);
  std::atomic<bool> bad_range{false};
  const auto caller = std::this_thread::get_id();
  pool.ParallelFor(n, grain, [&](size_t b, size_t e) {
    // Either the whole batch done alone, or one range of at most `grain`.
    if (b >= e || e > n || (e - b > grain && !(b == 0 && e == n))) bad_range = true;
    if (worker_delay.count() && std::this_thread::get_id() != caller)
      std::this_thread::sleep_for(worker_delay);
    for (size_t i = b; i < e && i < n; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
  });
  EXPECT_FALSE(bad_range) << what;
  size_t wrong = 0, first = n;
  for (size_t i = 0; i < n; ++i)
    if (hits[i].load() != 1 && wrong++ == 0) first = i;
  EXPECT_EQ(wrong, 0u) << what << ": first wrong index " << first << " hit "
                       << (first < n ? hits[first].load() : 0) << " times";
}

TEST(WorkerPool, EveryIndexOnceAndDoneOnReturn) {
  const size_t sizes[] = {0, 1, 7, 15, 16, 17, 64, 1000, 100000};
  const size_t grains[] = {1, 8, 64};
  const std::chrono::microseconds delays[] = {0us, 20us, 2000us};
  Watchdog dog("EveryIndexOnceAndDoneOnReturn", 120s);
  for (size_t threads : {size_t(0), size_t(1), size_t(3)}) {
    for (const auto& nt : Tunings()) {
      WorkerPool pool(threads, nt.t);
      for (size_t n : sizes)
        for (size_t grain : grains)
          for (auto delay : delays) {
            if (delay > 20us && n > 1000) continue;  // thousands of slow ranges prove nothing more
            CheckBatch(pool, n, grain, delay,
                       std::string(nt.name) + " threads=" + std::to_string(threads) +
                           " n=" + std::to_string(n) + " grain=" + std::to_string(grain) +
                           " delay=" + std::to_string(delay.count()) + "us");
          }
    }
  }
}

// Batches below the fork size, and all batches of a pool without threads, run as one range
// on the calling thread.
TEST(WorkerPool, SmallBatchesRunAloneOnTheCaller) {
  struct Case {
    size_t threads, n, grain, wake_min;
  };
  const Case cases[] = {{0, 100, 8, 0}, {2, 15, 8, 0}, {2, 1, 1, 0}, {2, 63, 8, 64}};
  for (const auto& c : cases) {
    Tuning t;
    t.wake_min = c.wake_min;
    WorkerPool pool(c.threads, t);
    // Let the workers give up spinning, so that wake_min applies.
    std::this_thread::sleep_for(5ms);
    std::vector<std::pair<size_t, size_t>> calls;
    std::vector<std::thread::id> who;
    pool.ParallelFor(c.n, c.grain, [&](size_t b, size_t e) {
      calls.emplace_back(b, e);
      who.push_back(std::this_thread::get_id());
    });
    ASSERT_EQ(calls.size(), 1u) << "threads=" << c.threads << " n=" << c.n;
    EXPECT_EQ(calls[0], std::make_pair(size_t(0), c.n));
    EXPECT_EQ(who[0], std::this_thread::get_id());
  }
}

// A worker asleep, or still spinning, when a batch opens must come and help: the caller's
// ranges hold out until some other thread has run one.
TEST(WorkerPool, SleepingAndSpinningWorkersJoinABatch) {
  for (const auto& nt : Tunings()) {
    for (auto pause : {0ms, 5ms}) {
      WorkerPool pool(1, nt.t);
      std::this_thread::sleep_for(pause);  // 5ms: past every idle spin, the worker sleeps
      std::mutex mu;
      std::condition_variable cv;
      bool helped = false;
      const auto me = std::this_thread::get_id();
      pool.ParallelFor(64, 8, [&](size_t, size_t) {
        std::unique_lock l(mu);
        if (std::this_thread::get_id() != me) {
          helped = true;
          cv.notify_all();
        } else {
          cv.wait_for(l, 20s, [&] { return helped; });
        }
      });
      EXPECT_TRUE(helped) << nt.name << " after " << pause.count() << "ms idle";
    }
  }
}

// A second caller arriving while a batch is open must not join or disturb it: it does all
// of its own work on its own thread and returns while the first batch is still running.
TEST(WorkerPool, SecondCallerWorksAlone) {
  for (const auto& nt : Tunings()) {
    WorkerPool pool(2, nt.t);
    Watchdog dog(std::string("SecondCallerWorksAlone ") + nt.name, 60s);
    std::mutex mu;
    std::condition_variable cv;
    bool first_inside = false, second_done = false;
    std::vector<std::atomic<int>> first_hits(64);
    std::thread first([&] {
      pool.ParallelFor(64, 8, [&](size_t b, size_t e) {
        {
          std::unique_lock l(mu);
          first_inside = true;
          cv.notify_all();
          // Hold every range of the first batch until the second caller is through.
          cv.wait(l, [&] { return second_done; });
        }
        for (size_t i = b; i < e; ++i) first_hits[i]++;
      });
    });
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return first_inside; });
    }
    std::vector<std::atomic<int>> hits(1000);
    std::atomic<int> foreign{0};
    const auto me = std::this_thread::get_id();
    pool.ParallelFor(1000, 8, [&](size_t b, size_t e) {
      if (std::this_thread::get_id() != me) foreign++;
      for (size_t i = b; i < e; ++i) hits[i]++;
    });
    EXPECT_EQ(foreign.load(), 0) << nt.name;
    for (auto& h : hits) ASSERT_EQ(h.load(), 1) << nt.name;
    {
      std::lock_guard l(mu);
      second_done = true;
    }
    cv.notify_all();
    first.join();
    for (auto& h : first_hits) ASSERT_EQ(h.load(), 1) << nt.name;
    // The pool is usable again with its workers once the first batch is over.
    CheckBatch(pool, 500, 8, 0us, std::string("after two callers ") + nt.name);
  }
}

TEST(WorkerPool, DestroyIdleAndRightAfterABatch) {
  Watchdog dog("DestroyIdleAndRightAfterABatch", 60s);
  for (const auto& nt : Tunings()) {
    for (int i = 0; i < 50; ++i) {
      // Workers may not even have started yet.
      { WorkerPool pool(3, nt.t); }
      {
        WorkerPool pool(3, nt.t);
        CheckBatch(pool, 256, 8, 0us, std::string("destroy after batch ") + nt.name);
      }
      {
        WorkerPool pool(1, nt.t);
        std::this_thread::sleep_for(std::chrono::microseconds(i * 10));
      }
    }
  }
}

// Many short batches, the workers caught at every point between spinning and sleeping; a
// lost wake-up or a caller left waiting for a drained batch hangs here. Two callers at once
// mix the alone path in.
TEST(WorkerPool, StressManyBatches) {
  const size_t sizes[] = {16, 17, 33, 64, 200, 1};
  for (const auto& nt : Tunings()) {
    Watchdog dog(std::string("StressManyBatches ") + nt.name, 100s);
    WorkerPool pool(2, nt.t);
    auto run = [&](unsigned seed, int batches, std::atomic<long>& bad) {
      std::vector<int> hits(256);
      for (int k = 0; k < batches; ++k) {
        size_t n = sizes[(k + seed) % std::size(sizes)];
        std::fill(hits.begin(), hits.begin() + n, 0);
        pool.ParallelFor(n, 8, [&](size_t b, size_t e) {
          for (size_t i = b; i < e; ++i) hits[i]++;  // disjoint ranges: no race if correct
        });
        for (size_t i = 0; i < n; ++i)
          if (hits[i] != 1) bad++;
        // Now and then give the workers time to fall asleep between batches.
        if (k % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(60 + k % 50));
      }
    };
    std::atomic<long> bad{0};
    run(0, 20000, bad);
    EXPECT_EQ(bad.load(), 0) << nt.name << " single caller";
    std::thread other([&] { run(3, 5000, bad); });
    run(1, 5000, bad);
    other.join();
    EXPECT_EQ(bad.load(), 0) << nt.name << " two callers";
  }
}

}  // namespace
}  // namespace wireguard
