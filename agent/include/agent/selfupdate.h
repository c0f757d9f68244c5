#pragma once
// Self-update: the service hands the update to a transient one-shot systemd
// unit that runs this program in "self-update-runner" mode; the runner
// upgrades the package with apt-get under a lock, reports the outcome and
// restarts the service. No text from outside reaches a command line: the
// package, unit and argument words are fixed here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/config.h"
#include "agent/plannedexit.h"
#include "backend/backend.h"
#include "common/command.h"
#include "common/context.h"
#include "common/error.h"

namespace agent {

inline constexpr std::string_view kSelfUpdateLockFile = "/var/lock/tovek-device-agent-apt.lock";
inline constexpr std::string_view kAgentPackage = "tovek-device-agent";
inline constexpr std::string_view kAgentServiceUnit = "tovek-device-agent.service";
inline constexpr size_t kCommandOutputKeep = 4000;
inline constexpr auto kSelfUpdateLimit = std::chrono::minutes(20);

// The program on the search path, as the shell would find it.
common::Result<std::string> lookPath(const std::string& name);

// How long one command of the self-update may run: as long as the whole
// update may take (apt-get over a slow link, or the runner unit itself).
inline constexpr std::chrono::nanoseconds kSelfUpdateCommandLimit = kSelfUpdateLimit;
// systemctl daemon-reload and restart.
inline constexpr auto kSystemctlLimit = std::chrono::minutes(2);

// Runs program with args (no shell) with DEBIAN_FRONTEND=noninteractive
// added to the environment, output and errors together. The output is
// trimmed and cut to its last 4000 bytes. Awaited on the caller's executor;
// the child is killed after limit (a deadline error).
boost::asio::awaitable<common::CommandResult> runCmdTrunc(common::Context ctx, std::string program,
                                                          std::vector<std::string> args,
                                                          std::chrono::nanoseconds limit = kSelfUpdateCommandLimit);

// True when the child was ended by exactly that signal.
bool wasTerminatedBySignal(const common::CommandResult& r, int sig);

// Runs action while holding an exclusive flock on path (created 0600 when
// missing); waits for the lock as long as it takes, or until ctx ends.
boost::asio::awaitable<common::Status> withFileLock(
    common::Context ctx, std::string path, std::function<boost::asio::awaitable<common::Status>()> action);

// Seams for tests; the defaults are what the agent uses.
struct SelfUpdateOptions {
  std::string lockFile = std::string(kSelfUpdateLockFile);
  std::string selfPath;                       // empty: /proc/self/exe
  std::function<int64_t()> unixNow;           // empty: the system clock
  ExitFn exit;                                // empty: the process ends
  std::chrono::nanoseconds limit = kSelfUpdateLimit;
};

// systemd-run --unit=tovek-device-agent-update-<unix> --collect --quiet
// --service-type=oneshot <self> self-update-runner. Completes when the unit
// ends (or systemd-run is ended by SIGTERM, which is how the restart of the
// service reaches it: no error).
boost::asio::awaitable<common::Status> startSelfUpdateRunnerUnit(common::Context ctx, SelfUpdateOptions opts);

// Reports update-started, starts the runner unit and ends the process with
// status 0; returns only when the unit could not be started (reported as
// update-completed with the error).
boost::asio::awaitable<void> runSelfUpdateNow(backend::Client* client, SelfUpdateOptions opts);

// The whole "self-update-runner" mode: apt-get update and install
// --only-upgrade under the lock, the outcome to the backend, then
// systemctl daemon-reload and restart of the service. Returns the process
// exit status (0; failures are reported, not signalled by the status).
int runSelfUpdateRunner(const config& cfg, SelfUpdateOptions opts, backend::Client* client);

}  // namespace agent
