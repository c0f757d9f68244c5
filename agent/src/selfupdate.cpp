/*
 * Self-updates the agent's package with apt-get, across two processes. In the running agent,
 * runSelfUpdateNow posts update-started, starts this binary again with the self-update-runner
 * argument as a transient systemd-run oneshot unit, and exits. In that unit, runSelfUpdateRunner
 * takes a file lock, runs apt-get update and then install --only-upgrade of the package, and posts
 * the outcome to the backend. After a successful install, it reloads systemd and restarts the
 * agent service. Command output is capped while it is read, and only its trimmed tail is kept for
 * messages.
 */
#include "agent/selfupdate.h"

#include "agent/package_config.h"
#include "agent/timesync.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/asio.h"
#include "common/log.h"
#include "common/strings.h"

namespace agent {

namespace asio = boost::asio;

namespace {

// apt-get can print a lot; only the tail is ever kept, so reading stops
// growing well before that matters.
constexpr size_t kCommandReadCap = 64 * 1024;

std::string orNoOutput(const std::string& s) { return s.empty() ? "no output" : s; }

}  // namespace

// Searches searchPath(); the error quotes the name that was not found.
common::Result<std::string> lookPath(const std::string& name) {
  if (auto found = lookPath(name, searchPath())) return *found;
  return common::fail(fmt::format("exec: {}: executable file not found in $PATH", common::quote(name)));
}

asio::awaitable<common::CommandResult> runCmdTrunc(common::Context ctx, std::string program,
                                                   std::vector<std::string> args, std::chrono::nanoseconds limit) {
  common::CommandOptions opts;
  // Keeps apt from asking questions, since there is no terminal to answer them.
  opts.extraEnv = {"DEBIAN_FRONTEND=noninteractive"};
  opts.maxOutputBytes = kCommandReadCap;
  opts.timeout = limit;
  auto r = co_await common::runCommandAsync(ctx, std::move(program), std::move(args), std::move(opts));
  std::string out(common::trimSpace(r.output));
  // Erases from the front, so the last kCommandOutputKeep bytes remain, where apt's error usually
  // is.
  if (out.size() > kCommandOutputKeep) out.erase(0, out.size() - kCommandOutputKeep);
  r.output = std::move(out);
  co_return r;
}

bool wasTerminatedBySignal(const common::CommandResult& r, int sig) {
  // Signal death shows as an error with exit code -1 and the matching signal; a normal non-zero
  // exit never matches.
  return r.error.has_value() && r.exitCode == -1 && r.termSignal == sig;
}

asio::awaitable<common::Status> withFileLock(common::Context ctx, std::string path,
                                             std::function<asio::awaitable<common::Status>()> action) {
  path = std::string(common::trimSpace(path));
  if (path.empty()) co_return common::fail("lock path missing");
  // When locking fails, the action never runs.
  auto lock = co_await backend::lockFile(ctx, path);
  if (!lock) co_return common::fail(lock.error());
  auto st = co_await action();
  // Released right after the action, whatever its status.
  lock->release();
  co_return st;
}

asio::awaitable<common::Status> startSelfUpdateRunnerUnit(common::Context ctx, SelfUpdateOptions opts) {
  auto systemdRun = lookPath("systemd-run");
  if (!systemdRun) co_return common::fail(common::Error::wrap("systemd-run not found", systemdRun.error()));
  std::string self = opts.selfPath;
  if (self.empty()) {
    std::error_code ec;
    // With no path given, the running executable's path is used.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) co_return common::fail(common::Error::wrap("self path lookup failed", common::systemError(ec.value())));
    self = p.string();
  }
  // opts.unixNow replaces the wall clock so the unit name can be fixed.
  int64_t now = opts.unixNow ? opts.unixNow()
                             : std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  // The seconds value makes each start's unit name distinct; --collect removes the unit after it
  // ends, even after a failure.
  std::vector<std::string> args = {fmt::format("--unit=tovek-device-agent-update-{}", now), "--collect", "--quiet",
                                   "--service-type=oneshot", self, "self-update-runner"};
  common::CommandOptions co;
  co.maxOutputBytes = kCommandReadCap;
  co.timeout = kSelfUpdateCommandLimit;
  auto r = co_await common::runCommandAsync(ctx, *systemdRun, std::move(args), std::move(co));
  if (!r.error) co_return common::Status{};
  // The runner's restart of the service stops every process of the service,
  // this systemd-run among them: the update is under way.
  if (wasTerminatedBySignal(r, SIGTERM)) co_return common::Status{};
  std::string out(common::trimSpace(r.output));
  co_return common::fail(common::Error::withCause(
      fmt::format("systemd-run failed: {} (output: {})", r.error->message(), orNoOutput(out)), *r.error));
}

asio::awaitable<void> runSelfUpdateNow(backend::Client* client, SelfUpdateOptions opts) {
  // One time limit covers both the started post and the runner start; a failed post is only logged
  // and the runner still starts.
  auto [ctx, cancel] = common::Context::background().withTimeout(opts.limit);
  if (auto st = co_await client->PostDeviceAgentUpdateStarted(ctx); !st)
    common::logf("[device-agent] update-started failed: {}", st.error().message());
  auto started = co_await startSelfUpdateRunnerUnit(ctx, opts);
  cancel();
  if (!started) {
    common::logf("[device-agent] self-update failed to start runner: {}", started.error().message());
    // Named arguments: GCC 12 destroys twice a temporary argument of an
    // awaited call.
    const common::Context bg = common::Context::background();
    const std::string why = started.error().message();
    if (auto st = co_await client->PostDeviceAgentUpdateCompleted(bg, why); !st)
      common::logf("[device-agent] update-completed failed: {}", st.error().message());
    co_return;
  }
  ExitFn exit = opts.exit ? opts.exit : processExit();
  // Exits only after the runner unit has started or the service stop has already begun.
  exit(0, "[device-agent] self-update runner started; exiting for update");
}

namespace {

// The locked part of the runner: apt-get update, then the upgrade of the
// agent's package alone.
asio::awaitable<common::Status> upgradePackage(common::Context ctx) {
  auto apt = lookPath("apt-get");
  if (!apt) co_return common::fail(common::Error::wrap("apt-get not found", apt.error()));
  struct Step {
    std::vector<std::string> args;
    const char* log;
    const char* what;
  };
  const std::vector<Step> steps = {
      {{"update"}, "[device-agent] starting self-update: apt-get update", "apt-get update failed"},
      {{"install", "-y", "--only-upgrade", std::string(kAgentPackage)},
       "[device-agent] starting self-update: apt-get install --only-upgrade tovek-device-agent",
       "apt-get install failed"},
  };
  // Stops at the first failing step, so install is never tried after a failed update.
  for (const auto& s : steps) {
    common::logLine(s.log);
    auto r = co_await runCmdTrunc(ctx, *apt, s.args);
    if (r.error)
      co_return common::fail(
          common::Error::withCause(fmt::format("{}: {} (output: {})", s.what, r.error->message(), r.output), *r.error));
  }
  co_return common::Status{};
}

asio::awaitable<void> runnerMain(backend::Client* client, SelfUpdateOptions opts) {
  // The lock file keeps two runners from running apt at the same time.
  auto [ctx, cancel] = common::Context::background().withTimeout(opts.limit);
  // Named arguments throughout: GCC 12 destroys twice a temporary argument
  // of an awaited call (here the function built from a lambda, whose copy
  // of the context was released twice).
  const std::function<asio::awaitable<common::Status>()> upgrade = [ctx]() { return upgradePackage(ctx); };
  auto st = co_await withFileLock(ctx, opts.lockFile, upgrade);
  cancel();
  // Both completion posts run without the upgrade's time limit.
  const common::Context bg = common::Context::background();
  if (!st) {
    common::logf("[device-agent] self-update failed: {}", st.error().message());
    const std::string why = st.error().message();
    // The failure path sends the error message as the reason; the success path below sends none.
    if (auto r = co_await client->PostDeviceAgentUpdateCompleted(bg, why); !r)
      common::logf("[device-agent] update-completed failed: {}", r.error().message());
    co_return;
  }
  const std::string none;
  if (auto r = co_await client->PostDeviceAgentUpdateCompleted(bg, none); !r)
    common::logf("[device-agent] update-completed failed: {}", r.error().message());
  auto systemctl = lookPath("systemctl");
  // Without systemctl the new package stays installed but the running service is not restarted.
  if (!systemctl) co_return;
  common::logLine("[device-agent] self-update installed; restarting tovek-device-agent.service");
  // daemon-reload comes first so the restart uses any unit file the package changed.
  const std::vector<std::vector<std::string>> calls = {{"daemon-reload"},
                                                       {"restart", std::string(kAgentServiceUnit)}};
  for (const auto& args : calls) {
    // Results are not looked at: the restart ends this unit's parent service.
    const common::Context detached = common::Context::background();
    (void)co_await runCmdTrunc(detached, *systemctl, args, kSystemctlLimit);
  }
}

}  // namespace

// Uses its own client configured from cfg when none is given. It runs runnerMain to the end on a
// private loop; get() rethrows anything it threw. The outcome reaches only the log and the
// backend, so the return value is always 0.
int runSelfUpdateRunner(const config& cfg, SelfUpdateOptions opts, backend::Client* client) {
  backend::Client own;
  if (!client) {
    configureBackendClient(own, cfg);
    client = &own;
  }
  asio::io_context io(1);
  auto done = asio::co_spawn(io, runnerMain(client, std::move(opts)), asio::use_future);
  io.run();
  done.get();
  return 0;
}

}  // namespace agent
