#pragma once
// Redirects port-53 traffic (UDP and TCP) arriving on chosen interfaces to
// the proxy with iptables nat rules: the chain "TOVEK_DNS" with two DNAT
// rules and one PREROUTING jump per interface. Rules are checked before they
// are added, so a start after a crash takes over what it finds without
// duplicates, and are removed completely.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/context.h"
#include "common/error.h"

namespace dnsproxy {

inline constexpr std::string_view kChain = "TOVEK_DNS";

// Runs a program with its arguments and no shell under the context, awaited.
// Arguments go by reference and are copied before the first await: GCC 12
// destroys twice a temporary argument built in an awaiting coroutine's
// frame, so callers pass named values.
using CommandRunner = std::function<boost::asio::awaitable<common::Status>(
    const common::Context& ctx, const std::string& program, const std::vector<std::string>& args)>;

// How long one iptables command may run before it is killed. The commands
// wait at most 2 s for the xtables lock themselves (-w 2); this catches one
// that hangs beyond that.
inline constexpr std::chrono::seconds kInterceptCommandLimit{10};

// The runner the agent uses: "%s %s: %w: %s" on failure (program, arguments,
// run error, trimmed output). A command still running after
// kInterceptCommandLimit is killed and fails with a deadline error.
boost::asio::awaitable<common::Status> runInterceptCommand(const common::Context& ctx, const std::string& program,
                                                           const std::vector<std::string>& args);
// The same with another time limit.
CommandRunner interceptCommandRunnerWithin(std::chrono::nanoseconds limit);

// The operations run one at a time, also across their awaits; callers share
// one executor.
class Interceptor {
 public:
  // Removes any earlier rules and installs them afresh.
  boost::asio::awaitable<common::Status> Enable(common::Context ctx);
  // Re-adds whatever rule is missing while enabled.
  boost::asio::awaitable<common::Status> Ensure(common::Context ctx);
  // Removes every rule and the chain; disabled whatever the result.
  boost::asio::awaitable<common::Status> Disable(common::Context ctx);
  // Disable on a loop of its own, blocking the caller: for the exit steps,
  // which run after the event loop stopped. An operation that loop left
  // suspended never resumes, so the one-at-a-time gate is not taken.
  common::Status DisableBlocking();

  const std::string& destination() const { return destination_; }
  const std::vector<std::string>& interfaces() const { return interfaces_; }

 private:
  friend common::Result<std::unique_ptr<Interceptor>> newInterceptor(const std::vector<std::string>&,
                                                                      std::string_view, CommandRunner);
  Interceptor() = default;
  boost::asio::awaitable<common::Status> ensureRules(common::Context ctx);
  boost::asio::awaitable<common::Status> removeRules(common::Context ctx);
  boost::asio::awaitable<common::Status> disableUngated(common::Context ctx);
  boost::asio::awaitable<common::Status> ipt(const common::Context& ctx, const std::vector<std::string>& args);
  boost::asio::awaitable<void> acquire();
  void release();

  bool busy_ = false;  // these two only on the executor
  std::deque<std::weak_ptr<boost::asio::steady_timer>> waiters_;
  std::mutex mu_;  // guards enabled_; never held across an await
  std::vector<std::string> interfaces_;
  std::string destination_;
  CommandRunner run_;
  bool ipv6_ = false;  // rules go to ip6tables
  bool enabled_ = false;
};

// Validates the interface names and the destination (an IP on port 53); runs nothing.
common::Result<std::unique_ptr<Interceptor>> newInterceptor(const std::vector<std::string>& interfaces,
                                                            std::string_view destination, CommandRunner run);

// Removes interception that an earlier run left behind on these interfaces
// (IPv4 and IPv6 rules), for a start that cannot bring the proxy up: clients
// must never stay redirected to a proxy that is not there. interfaces and
// run must outlive the call.
boost::asio::awaitable<common::Status> RemoveLeftoverInterception(common::Context ctx,
                                                                  const std::vector<std::string>& interfaces,
                                                                  const CommandRunner& run);
// The same on a loop of its own, blocking the caller: for a start that ends
// with no event loop turning.
common::Status RemoveLeftoverInterceptionBlocking(const std::vector<std::string>& interfaces,
                                                  const CommandRunner& run);

}  // namespace dnsproxy
