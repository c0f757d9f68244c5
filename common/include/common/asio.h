#pragma once
// Waiting on Asio coroutines while watching a cancellation context.
#include <chrono>
#include <memory>

#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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
template <class F>
asio::awaitable<std::invoke_result_t<F>> offload(F f) {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      blockingPool().get_executor(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

}  // namespace common
