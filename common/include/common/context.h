#pragma once
// Cancellation context: a cheap copyable handle on shared state that ends
// when cancelled, when its deadline passes, or when its parent ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"

namespace common {

class Context;

// Ends a context made by withCancel/withTimeout/withDeadline.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void cancel(const Error& cause) const;  // cancel with a cause of our own

 private:
  friend class Context;
  struct State;
  explicit CancelFunc(std::shared_ptr<void> s) : state_(std::move(s)) {}
  std::shared_ptr<void> state_;
};

// Keeps a done-callback registered; unregisters on destruction. After the
// destructor returns, the callback is not running and will not run, and what
// it captured has been destroyed.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void reset();

 private:
  friend class Context;
  std::shared_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root of all contexts: never ends.
  static Context background();

  std::pair<Context, CancelFunc> withCancel() const;
  std::pair<Context, CancelFunc> withDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> withTimeout(Clock::duration timeout) const;

  bool done() const;
  // "context canceled" or "context deadline exceeded" once done.
  std::optional<Error> err() const;
  // The cause given to cancel (or err() when none was given).
  std::optional<Error> cause() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (nullopt when there is none).
  std::optional<Clock::duration> remaining() const;

  // Runs fn once when the context ends: at once (synchronously) when it
  // already has, otherwise from the thread that ends it.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  // Blocks the calling thread until the context has ended and its onDone
  // callbacks have run, or until the timeout; true in the first case.
  bool waitFor(Clock::duration timeout) const;

 struct State;  // opaque; public only so the implementation's helpers can name it

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend class CancelFunc;
};

}  // namespace common
