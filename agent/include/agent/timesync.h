#pragma once
// Whether the system clock is synchronised, as systemd's timedatectl sees it.
// Signed requests and certificate checks fail on a wrong clock, so operators
// read this next to those failures.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/context.h"
#include "common/error.h"

namespace agent {

struct TimeSyncOptions {
  std::string program = "timedatectl";
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);
  // The search path; the process's PATH when unset.
  std::optional<std::string> searchPath;
};

// True when synchronised. A system without the program counts as
// synchronised (nothing to ask); a failing or hanging program is an error.
// The program is awaited and killed after the timeout; opts (defaults when
// null) must outlive the call. Options go by pointer: GCC 12 frees a
// coroutine's class-type argument built in the caller's frame twice.
boost::asio::awaitable<common::Result<bool>> detectTimeSyncAsync(common::Context ctx,
                                                                 const TimeSyncOptions* opts = nullptr);
// The same on a private event loop, blocking the calling thread for at most
// the timeout (for callers with no loop).
common::Result<bool> detectTimeSync(const common::Context& ctx, const TimeSyncOptions& opts = {});

// The answer of a check kept for maxAge: /status and /metrics may be polled
// several times a second, and each check is a child process that may take up
// to its timeout. A caller that finds a check running takes the previous
// answer (or runs its own when there is none yet). Used on one executor.
class TimeSyncCache {
 public:
  using Check = std::function<boost::asio::awaitable<common::Result<bool>>()>;
  struct Answer {
    common::Result<bool> synced;
    bool fresh = false;  // this call ran the check
  };
  TimeSyncCache(Check check, std::chrono::nanoseconds maxAge) : check_(std::move(check)), maxAge_(maxAge) {}
  boost::asio::awaitable<Answer> get();

 private:
  Check check_;
  std::chrono::nanoseconds maxAge_;
  std::optional<common::Result<bool>> last_;
  std::chrono::steady_clock::time_point lastAt_{};
  bool running_ = false;
};

// The executable file name found in searchPath (":"-separated; an empty
// entry is the current directory), or nothing.
std::optional<std::string> lookPath(std::string_view name, std::string_view searchPath);

}  // namespace agent
