#pragma once
// The service manager's notification protocol, spoken directly: one datagram
// per message to the AF_UNIX socket named by NOTIFY_SOCKET ("@name" is in the
// abstract namespace). Start-up completion (READY=1), shutdown (STOPPING=1), a
// human-readable STATUS= line and the watchdog keep-alive (WATCHDOG=1).
//
// Without NOTIFY_SOCKET every call is a no-op. Sends never block; the first
// failure is logged once and later ones are ignored, since the agent's work
// does not depend on anyone listening.
//
// NOTIFY_SOCKET is left in the environment: the commands the agent runs do
// not speak the protocol, and the unit's NotifyAccess=main makes the manager
// ignore anything but the main process anyway.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/context.h"
#include "common/fd.h"
#include "wg/relay_stats.h"

namespace wg {
class Runner;
}

namespace agent {

class Notifier {
 public:
  // Silent.
  Notifier() = default;
  // Towards socketPath as NOTIFY_SOCKET gives it; silent when empty. A path
  // that cannot be used (relative, too long) is logged once and silent.
  explicit Notifier(std::string_view socketPath);

  Notifier(Notifier&&) = delete;
  Notifier& operator=(Notifier&&) = delete;

  bool enabled() const { return static_cast<bool>(fd_); }

  void ready() const { send("READY=1"); }
  void stopping() const { send("STOPPING=1"); }
  void status(std::string_view text) const;
  void watchdog() const { send("WATCHDOG=1"); }
  // One message: newline-separated assignments. Safe from any thread.
  void send(std::string_view message) const;

 private:
  void noteFailure(std::string_view what, int err) const;

  common::UniqueFd fd_;
  sockaddr_un addr_{};
  socklen_t addrLen_ = 0;
  mutable std::atomic<bool> failed_{false};
};

// The pause between watchdog pings: half of WATCHDOG_USEC, when that is a
// positive number of microseconds and WATCHDOG_PID is unset or names self.
// Anything else (unset, garbage, 0, infinity, another process) means no
// watchdog.
std::optional<std::chrono::microseconds> watchdogPingInterval(const char* usec, const char* pid, pid_t self);

// Pings every interval until ctx ends. It runs on the control loop on
// purpose: a loop that stops turning stops the pings, and the manager then
// restarts the agent.
boost::asio::awaitable<void> runWatchdogPings(common::Context ctx, const Notifier& n,
                                              std::chrono::microseconds interval);

// Sends STATUS= with describe()'s text at once and then every period, only
// when the text changed, until ctx ends.
boost::asio::awaitable<void> runStatusUpdates(common::Context ctx, const Notifier& n,
                                              std::function<boost::asio::awaitable<std::string>()> describe,
                                              std::chrono::nanoseconds period);

// The agent's status text: "peers=N relay=STATE" (see relayStateWord), or
// "userspace wireguard off" without a runner. The peer count comes from a
// device dump on the blocking pool, so it is refreshed only every
// peerRecount; "peers=?" until a dump has worked. The relay state is read
// afresh each time.
std::function<boost::asio::awaitable<std::string>()> agentStatusDescriber(wg::Runner* runner,
                                                                           std::chrono::nanoseconds peerRecount);

// The relay in one word for the service manager: "none" without a relay,
// "connected" (with "+quic" while the QUIC side is up too), "refused" while
// the latest dial was refused for the token, else "connecting".
std::string relayStateWord(const std::optional<wg::RelayStats>& relay);

}  // namespace agent
