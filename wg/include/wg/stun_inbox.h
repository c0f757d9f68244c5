#pragma once
// Where the receive path of the WireGuard socket leaves STUN responses. A
// binding in progress registers its transaction id first; its answers are
// handed to it on its own executor, so the wait for them holds no thread.
// Responses nobody waits for are kept, bounded, for inspection.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/context.h"
#include "stun/stun.h"

namespace wg {

using Datagram = std::vector<uint8_t>;

class STUNInbox {
 public:
  explicit STUNInbox(size_t capacity) : capacity_(capacity) {}
  STUNInbox(const STUNInbox&) = delete;
  STUNInbox& operator=(const STUNInbox&) = delete;

  // From the receive path; never waits. A response to a registered
  // transaction goes to its waiter; any other is kept when there is room.
  // False when the datagram was dropped.
  bool tryPush(Datagram d);
  // The oldest response nobody waited for.
  std::optional<Datagram> tryPop();
  size_t size() const;
  size_t capacity() const { return capacity_; }

  struct Waiter;
  // One transaction's answers; unregisters when destroyed. Used from the
  // executor given to expect only.
  class Pending {
   public:
    ~Pending();
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    // The next answer; nullopt when ctx ended or `until` passed first.
    boost::asio::awaitable<std::optional<Datagram>> next(common::Context ctx,
                                                         std::chrono::steady_clock::time_point until);

   private:
    friend class STUNInbox;
    Pending(STUNInbox* inbox, std::shared_ptr<Waiter> w) : inbox_(inbox), w_(std::move(w)) {}
    STUNInbox* inbox_;
    std::shared_ptr<Waiter> w_;
  };
  // Registers txid; call before the request leaves so a quick answer is not
  // missed. The inbox must outlive the result.
  std::unique_ptr<Pending> expect(const stun::TxID& txid, boost::asio::any_io_executor ex);
  // Transactions registered now.
  size_t pending() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Datagram> unclaimed_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace wg
