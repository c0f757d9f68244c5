#include "wg/stun_inbox.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wg {

namespace asio = boost::asio;

namespace {
// A waiter keeps only a few answers: one is enough, the rest are repeats.
constexpr size_t kAnswersPerWaiter = 4;
}  // namespace

struct STUNInbox::Waiter {
  Waiter(const stun::TxID& id, asio::any_io_executor ex)
      : txid(id), ex(ex), wake(ex, asio::steady_timer::time_point::max()) {}
  const stun::TxID txid;
  asio::any_io_executor ex;
  // Touched on ex only: cancelled there to end a wait.
  asio::steady_timer wake;
  std::deque<Datagram> answers;  // guarded by the inbox's mutex
};

bool STUNInbox::tryPush(Datagram d) {
  std::lock_guard lk(mu_);
  if (d.size() >= stun::kHeaderSize) {
    for (auto& w : waiters_) {
      if (!std::equal(w->txid.begin(), w->txid.end(), d.begin() + 8)) continue;
      if (w->answers.size() >= kAnswersPerWaiter) return false;
      w->answers.push_back(std::move(d));
      // Posted under the lock: the waiter, and with it its executor, cannot
      // go away before the post. Posting only queues; it never waits.
      asio::post(w->ex, [w] { w->wake.cancel(); });
      return true;
    }
  }
  if (unclaimed_.size() >= capacity_) return false;
  unclaimed_.push_back(std::move(d));
  return true;
}

std::optional<Datagram> STUNInbox::tryPop() {
  std::lock_guard lk(mu_);
  if (unclaimed_.empty()) return std::nullopt;
  Datagram d = std::move(unclaimed_.front());
  unclaimed_.pop_front();
  return d;
}

size_t STUNInbox::size() const {
  std::lock_guard lk(mu_);
  return unclaimed_.size();
}

size_t STUNInbox::pending() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

std::unique_ptr<STUNInbox::Pending> STUNInbox::expect(const stun::TxID& txid, asio::any_io_executor ex) {
  auto w = std::make_shared<Waiter>(txid, ex);
  {
    std::lock_guard lk(mu_);
    waiters_.push_back(w);
  }
  return std::unique_ptr<Pending>(new Pending(this, std::move(w)));
}

STUNInbox::Pending::~Pending() {
  std::lock_guard lk(inbox_->mu_);
  auto& v = inbox_->waiters_;
  v.erase(std::remove(v.begin(), v.end(), w_), v.end());
}

asio::awaitable<std::optional<Datagram>> STUNInbox::Pending::next(common::Context ctx,
                                                                 std::chrono::steady_clock::time_point until) {
  // The context's end wakes the wait through the same timer.
  auto w = w_;
  common::Registration reg = ctx.onDone([w] { asio::post(w->ex, [w] { w->wake.cancel(); }); });
  for (;;) {
    {
      std::lock_guard lk(inbox_->mu_);
      if (!w->answers.empty()) {
        Datagram d = std::move(w->answers.front());
        w->answers.pop_front();
        co_return d;
      }
    }
    if (ctx.done() || std::chrono::steady_clock::now() >= until) co_return std::nullopt;
    // Cancels posted for earlier answers may wake this early: the loop checks again.
    w->wake.expires_at(until);
    boost::system::error_code ec;
    co_await w->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace wg
