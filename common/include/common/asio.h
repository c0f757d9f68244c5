#pragma once
// Waiting on Asio coroutines while watching a cancellation context.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/context.h"
#include "common/error.h"

namespace common {

namespace asio = boost::asio;

// Emits a terminal cancellation on its slot, on the executor, when the
// context ends. Bind it to any async operation that must stop with the context.
class CancelBinding {
 public:
  CancelBinding(const Context& ctx, asio::any_io_executor ex);
  ~CancelBinding();
  CancelBinding(const CancelBinding&) = delete;
  CancelBinding& operator=(const CancelBinding&) = delete;
  asio::cancellation_slot slot();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Registration reg_;
};

// An Asio, Beast or TLS failure as an error value with the library's text:
// errno kept for system errors (so Refused and Reset show through is()), a
// clean end of the peer's stream (EOF, HTTP end of stream, TLS truncation)
// as EndOfStream.
Error errorFromCode(const boost::system::error_code& ec);

// Waits d; returns the context's error when it ends first.
asio::awaitable<Status> sleepFor(Context ctx, std::chrono::nanoseconds d);

// Waits d plus jitterDuration(d/2), at least one second; false when the
// context ended first. d <= 0 returns true at once.
asio::awaitable<bool> sleepWithJitter(Context ctx, std::chrono::nanoseconds d);

// Threads for blocking calls (backend requests, system commands) made from
// coroutines, so that they never stall the control-plane executor.
asio::thread_pool& blockingPool();

// Runs f() on the blocking pool and resumes the caller on its own executor.
// f must watch its own context to end early. Give f only trivially copyable
// captures (pointers, references into the caller's frame): GCC 12 destroys
// non-trivial captures of this lambda twice.
//
// The caller's executor is kept busy until the caller has resumed (that
// hold is let go on the caller's own thread) and until the pool thread has
// finished handing the result over, so a loop run to completion and then
// destroyed is never touched afterwards.
template <class F>
asio::awaitable<std::invoke_result_t<F>> offload(F f) {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto caller = co_await asio::this_coro::executor;
  auto initiate = [&f, caller](auto handler) {
    auto guard = asio::make_work_guard(caller);
    asio::post(blockingPool(), [f = std::move(f), handler = std::move(handler), guard = std::move(guard)]() mutable {
      std::exception_ptr e;
      std::optional<Value> v;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          v.emplace();
        } else {
          v.emplace(f());
        }
      } catch (...) {
        e = std::current_exception();
      }
      auto ex = asio::get_associated_executor(handler, guard.get_executor());
      // Asio wakes the loop only after queueing the result, outside its
      // lock: without a hold of its own until post returns, this thread
      // could still be waking a loop that has already run the result,
      // finished and been destroyed.
      auto posting = asio::make_work_guard(guard.get_executor());
      asio::post(ex, [handler = std::move(handler), guard = std::move(guard), e, v = std::move(v)]() mutable {
        guard.reset();
        std::move(handler)(e, std::move(v));
      });
    });
  };
  std::optional<Value> v =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Value>)>(
          initiate, asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*v);
}

}  // namespace common
