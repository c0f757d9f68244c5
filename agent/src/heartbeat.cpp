/*
 * Runs the device heartbeat as a coroutine that posts host facts to the backend on a fixed period:
 * capabilities, host name, model, local IP, uptime and network health. When authentication
 * recovery has failed for long enough, it exits the process. When the backend asks for an update,
 * it starts one in the background. Empty members of HeartbeatDeps fall back to the system clock,
 * process exit, a 30-second period and runSelfUpdateNow. A process-wide flag keeps a second
 * self-update from starting while one runs.
 */
#include "agent/heartbeat.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/selfupdate.h"
#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"

namespace agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool isAuthRecoveryFailure(const common::Error* err) {
  // Only a non-null error of kind AuthUnavailable counts; every other failure closes the failure
  // window in the reporter.
  return err && err->is(common::ErrorKind::AuthUnavailable);
}

std::string detectHostname() {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps the zeroed last byte as a terminator even if the
  // name is truncated; on failure the host name is reported empty.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(common::trimSpace(buf));
}

std::string detectDeviceModel(const std::string& path) {
  // Reads at most 4096 bytes; a missing or unreadable file gives an empty model.
  auto text = common::readFile(path, 4096);
  if (!text) return "";
  std::string_view v = common::trimSpace(*text);
  while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
  return std::string(v);
}

std::atomic<bool>& updateInProgress() {
  // A function-local static is initialised once, thread-safely, and is shared by every caller in
  // the process.
  static std::atomic<bool> flag{false};
  return flag;
}

asio::awaitable<void> runHeartbeatReporter(common::Context ctx, HeartbeatDeps d) {
  // Without a client nothing can be posted, so the reporter ends at once.
  if (!d.client) co_return;
  auto clock = d.clock ? d.clock : backend::systemClock();
  ExitFn exit = d.exit ? d.exit : processExit();
  // A zero or negative period means 30 seconds, so an unset HeartbeatInterval in the config still
  // reports.
  auto period = d.period > 0ns ? d.period : std::chrono::nanoseconds(30s);
  if (!d.runUpdate) {
    backend::Client* client = d.client;
    // Captures the raw client pointer, so the client must outlive any update spawned later.
    d.runUpdate = [client]() { return runSelfUpdateNow(client, SelfUpdateOptions{}); };
  }
  auto ex = co_await asio::this_coro::executor;

  // Both the ticker and the failure window run on the monotonic clock: a
  // wall clock set back hours must not hold the next heartbeat for hours, nor
  // one set forward count as ten minutes of failing authentication.
  std::optional<backend::SteadyTime> authFailingSince;
  // The first deadline is now, so the first heartbeat goes out at once and the first sleep ends
  // one period after the start.
  auto next = clock->steadyNow();
  for (;;) {
    if (ctx.done()) co_return;

    std::vector<std::string> caps;
    // A capability is listed only when its dependency is present and currently true.
    if (d.tunnelProbeReady && d.tunnelProbeReady->load()) caps.push_back("tunnel_probe");
    if (d.dnsInterceptionReady && d.dnsInterceptionReady->load()) caps.push_back("dns_proxy");
    if (d.connectIPPacketConnected && d.connectIPPacketConnected()) caps.push_back("masque_connect_ip_packet_egress");
    boost::json::value health;  // null: left out
    if (d.monitor) health = networkhealth::toJSON(d.monitor->snapshot());
    // Every argument a named local: GCC 12 mishandles temporaries (a ?:
    // among them) in the full expression of a co_await.
    std::string localIP;
    if (d.localIP) localIP = d.localIP();
    std::string hostname = detectHostname();
    std::string model = detectDeviceModel(d.modelPath);
    std::string version = d.version;
    std::string commit = d.commit;
    // An absent uptime counter is reported as 0.
    int64_t uptime = d.uptimeSeconds ? static_cast<int64_t>(d.uptimeSeconds->load()) : 0;
    auto resp = co_await d.client->PostHeartbeat(ctx, std::move(localIP), std::move(hostname), std::move(model),
                                                 std::move(version), std::move(commit), std::move(caps), uptime,
                                                 std::move(health));
    // Cancellation during the post ends the loop without logging a failure.
    if (ctx.done()) co_return;

    if (!resp) {
      common::logf("[device-agent] heartbeat failed: {}", resp.error().message());
      if (isAuthRecoveryFailure(&resp.error())) {
        auto now = clock->steadyNow();
        // The first auth failure only opens the window. A later one exits once at least
        // kAuthFailureExitAfter has passed since then, and any success or other error closes the
        // window.
        if (!authFailingSince) {
          authFailingSince = now;
        } else if (now - *authFailingSince >= kAuthFailureExitAfter) {
          auto failing = std::chrono::round<std::chrono::seconds>(now - *authFailingSince);
          exit(1, fmt::format("[device-agent] auth recovery failed for {}; exiting for systemd restart",
                              common::formatDuration(failing)));
          // Returning here stops the loop even when an injected ExitFn comes back.
          co_return;
        }
      } else {
        authFailingSince.reset();
      }
    } else {
      authFailingSince.reset();
      bool expected = false;
      // The exchange sets the flag only if it was false, so a request that arrives while an update
      // runs is dropped. The spawned coroutine clears the flag after run() finishes.
      if (resp->UpdateDeviceAgent && updateInProgress().compare_exchange_strong(expected, true)) {
        asio::co_spawn(
            ex,
            [run = d.runUpdate]() -> asio::awaitable<void> {
              co_await run();
              updateInProgress().store(false);
            },
            asio::detached);
      }
    }

    // A ticker: heartbeats keep their period whatever each one took; ticks
    // missed while one ran are dropped.
    auto now = clock->steadyNow();
    // Example with a 30 s period, next at 0 and a heartbeat that ended at 70 s: next steps to 30,
    // 60 and then 90. The sleep is 20 s, and the ticks at 30 and 60 are dropped.
    do next += std::chrono::duration_cast<backend::SteadyTime::duration>(period);
    while (next <= now);
    // A false result means the context was cancelled during the sleep.
    if (!co_await clock->sleep(ctx, next - now)) co_return;
  }
}

}  // namespace agent
