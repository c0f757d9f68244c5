#pragma once
// The heartbeat reporter: device facts, working capabilities, uptime and the
// network-health windows at a fixed period; starts a self-update when the
// answer asks for one; and ends the process for a restart when device
// authentication has failed for ten minutes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/plannedexit.h"
#include "backend/backend.h"
#include "common/context.h"
#include "common/error.h"
#include "networkhealth/monitor.h"

namespace agent {

inline constexpr auto kAuthFailureExitAfter = std::chrono::minutes(10);

// The device-authentication layer's recovery (refresh, renew, back-off) is
// failing: told by kind through any wrapping, never by text.
bool isAuthRecoveryFailure(const common::Error* err);

// The host name, trimmed; empty on error.
std::string detectHostname();
// The hardware model: the file's text without surrounding blanks, then
// without surrounding NULs; empty when it cannot be read.
std::string detectDeviceModel(const std::string& path = "/proc/device-tree/model");

// The one update that may be in flight in this process.
std::atomic<bool>& updateInProgress();

struct HeartbeatDeps {
  backend::Client* client = nullptr;
  std::atomic<bool>* tunnelProbeReady = nullptr;
  std::atomic<bool>* dnsInterceptionReady = nullptr;
  // The egress runner's CONNECT-IP packet session is connected; empty when
  // there is no egress runner.
  std::function<bool()> connectIPPacketConnected;
  std::atomic<uint64_t>* uptimeSeconds = nullptr;
  std::shared_ptr<networkhealth::Monitor> monitor;
  std::function<std::string()> localIP;  // empty: no local IP sent
  std::string version;
  std::string commit;  // the stamped one
  std::string modelPath = "/proc/device-tree/model";
  // From the configuration (heartbeatDeps).
  std::chrono::nanoseconds period = std::chrono::seconds(30);

  // Seams for tests; the defaults are what the agent uses.
  std::shared_ptr<backend::Clock> clock;  // the ticker and the failure window; absent: system clock
  // Runs one update; it returns only when the update could not start.
  // Empty: runSelfUpdateNow with the client.
  std::function<boost::asio::awaitable<void>()> runUpdate;
  ExitFn exit;  // empty: the process ends
};

boost::asio::awaitable<void> runHeartbeatReporter(common::Context ctx, HeartbeatDeps deps);

}  // namespace agent
