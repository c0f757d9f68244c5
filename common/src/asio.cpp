/*
 * Connects the project's Context and Error types to Boost.Asio. It translates Asio error codes
 * into Errors and turns a context's end into a terminal cancellation on an executor. It also
 * provides a shared pool for blocking work and sleeps that a context can cut short.
 */
#include "common/asio.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/random.h"
#include "common/thread.h"

namespace common {

Error errorFromCode(const boost::system::error_code& ec) {
  // Both system categories become an errno-based Error, however Asio reported the failure.
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category())
    return systemError(ec.value());
  if (ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated)
    return Error(ec.message(), ErrorKind::EndOfStream);
  return Error(ec.message());
}

struct CancelBinding::Shared {
  asio::cancellation_signal signal;
  bool active = true;  // guarded by the executor: only touched there
};

CancelBinding::CancelBinding(const Context& ctx, asio::any_io_executor ex) : shared_(std::make_shared<Shared>()) {
  std::weak_ptr<Shared> weak = shared_;
  // The onDone callback may run on any thread, so it only posts; the emit happens on ex.
  reg_ = ctx.onDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock(); s && s->active) s->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

CancelBinding::~CancelBinding() {
  reg_.reset();
  shared_->active = false;
}

asio::cancellation_slot CancelBinding::slot() { return shared_->signal.slot(); }

asio::thread_pool& blockingPool() {
  static auto* pool = [] {
    common::ThreadNameScope named("blocking-pool");
    return new asio::thread_pool(8);  // lives for the process
  }();
  return *pool;
}

asio::awaitable<Status> sleepFor(Context ctx, std::chrono::nanoseconds d) {
  if (auto e = ctx.err()) co_return fail(*e);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(d);
  CancelBinding cb(ctx, ex);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::bind_cancellation_slot(cb.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  // Checked again after the wait: a wait cut short by the context reports the context's error, not
  // success.
  if (auto e = ctx.err()) co_return fail(*e);
  co_return Status{};
}

asio::awaitable<bool> sleepWithJitter(Context ctx, std::chrono::nanoseconds d) {
  if (d.count() <= 0) co_return true;
  // Jitter of d/2 gives a wait in [d/2, 3d/2], so 4 s sleeps 2 to 6 s. The one-second floor stops
  // short periods from spinning. False means the context ended.
  auto wait = d + jitterDuration(d / 2);
  if (wait < std::chrono::seconds(1)) wait = std::chrono::seconds(1);
  auto st = co_await sleepFor(ctx, wait);
  co_return st.has_value();
}

}  // namespace common
