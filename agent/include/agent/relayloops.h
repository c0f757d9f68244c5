#pragma once
// The relay credential loops: keep the runner's relay token fresh, report
// the relay the runner is connected through, and a one-shot relay
// connection test for start-up.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "backend/backend.h"
#include "carrier/carrier.h"
#include "common/context.h"
#include "common/error.h"
#include "wg/runner.h"

namespace agent {

// 64 hex digits (either case) or standard base64, padded or not, to 64
// lower-case hex digits. Errors: "empty key", "invalid base64 key: %w",
// "invalid key length: expected 32 bytes, got %d".
common::Result<std::string> normalizeWireguardKeyToHex(std::string_view key);

using JitterFunc = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)>;

// 80 % of the lifetime or 5 minutes before expiry, whichever is earlier, at
// least 15 s from now, plus jitter(30 s). The loop keeps its times on the
// monotonic clock: the token's life is the backend's "expires in" counted
// from its arrival, so a stepped wall clock moves no refresh.
std::chrono::system_clock::time_point computeDerpRefreshTime(std::chrono::system_clock::time_point now,
                                                             std::chrono::system_clock::time_point expiry,
                                                             const JitterFunc& jitter);
std::chrono::steady_clock::time_point computeDerpRefreshTime(std::chrono::steady_clock::time_point now,
                                                             std::chrono::steady_clock::time_point expiry,
                                                             const JitterFunc& jitter);

struct DerpRefreshDeps {
  backend::Client* client = nullptr;
  wg::Runner* runner = nullptr;
  std::string nodeKeyHex;
  std::chrono::steady_clock::time_point expiry{};  // monotonic; zero: no usable token yet
  // Injected by tests: the monotonic clock that schedules, and the wall
  // clock that only the log lines show.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wallNow = [] { return std::chrono::system_clock::now(); };
  JitterFunc jitter;  // empty: common::jitterDuration
  std::chrono::nanoseconds fetchTimeout = std::chrono::seconds(15);
};

boost::asio::awaitable<void> runDerpTokenRefreshLoop(common::Context ctx, DerpRefreshDeps deps);
boost::asio::awaitable<void> runDerpActiveRelayReporter(common::Context ctx, backend::Client* client,
                                                        wg::Runner* runner);

// One WebSocket connection to the relay with the node key and token, closed
// at once: "missing ws endpoint/token/node key" when any is blank.
boost::asio::awaitable<common::Status> probeDerpWebSocket(common::Context ctx, std::string endpoint,
                                                          std::string token, std::string nodeKey);

struct CarrierLoopDeps {
  backend::Client* client = nullptr;
  carrier::Manager* manager = nullptr;
  std::string nodeKeyHex;
  std::chrono::nanoseconds period = std::chrono::seconds(45);  // below 15 s: 45 s
  backend::DerpTokenResponse startup;
};

// Keeps the kernel carrier registered with the relay token it fetches on
// every tick; logs "ready" once per new carrier address.
boost::asio::awaitable<void> runDeviceCarrierLoop(common::Context ctx, CarrierLoopDeps deps);

// What start-up learns about the relay before the runner starts.
struct RelayStartup {
  std::string nodeKeyHex;               // the local node key, empty when unknown
  std::optional<wg::DerpConfig> derp;   // the relay configuration, when there is one
  backend::DerpTokenResponse token;     // the start-up token response (empty when the fetch failed)
  // The token's expiry on the monotonic clock, zero when no usable token came back.
  std::chrono::steady_clock::time_point expiry{};
};

// Local node key from the device's public key (standard base64, may be
// empty), one token fetch (10 s), and with probe set one relay connection
// test; every outcome is logged and none is fatal.
boost::asio::awaitable<RelayStartup> prepareRelay(common::Context ctx, backend::Client* client,
                                                  std::string wgPublicKey, bool probe);

}  // namespace agent
