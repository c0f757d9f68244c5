#pragma once
// The relay loops around the credential keeper: report the relay the runner
// is connected through, keep the kernel carrier registered with the keeper's
// credential, and a one-shot relay connection test for start-up.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/backend.h"
#include "carrier/carrier.h"
#include "relay/keeper.h"
#include "common/context.h"
#include "common/error.h"
#include "wg/runner.h"

namespace agent {

// 64 hex digits (either case) or standard base64, padded or not, to 64
// lower-case hex digits. Errors: "empty key", "invalid base64 key: %w",
// "invalid key length: expected 32 bytes, got %d".
common::Result<std::string> normalizeWireguardKeyToHex(std::string_view key);

boost::asio::awaitable<void> runDerpActiveRelayReporter(common::Context ctx, backend::Client* client,
                                                        wg::Runner* runner);

// One WebSocket connection to the relay with the node key and token, closed
// at once: "missing ws endpoint/token/node key" when any is blank.
boost::asio::awaitable<common::Status> probeDerpWebSocket(common::Context ctx, std::string endpoint,
                                                          std::string token, std::string nodeKey);

struct CarrierLoopDeps {
  relay::Keeper* keeper = nullptr;
  carrier::Manager* manager = nullptr;
  std::chrono::nanoseconds period = std::chrono::seconds(45);  // below 15 s: 45 s
};

// Keeps the kernel carrier registered with the keeper's credential: at once
// when a new one arrives, and again on every tick. A registration the relay
// refuses (401) is reported to the keeper like any relay refusal. Logs
// "ready" once per new carrier address.
boost::asio::awaitable<void> runDeviceCarrierLoop(common::Context ctx, CarrierLoopDeps deps);

// What start-up learns about the relay before the runner starts.
struct RelayStartup {
  std::string nodeKeyHex;               // the local node key, empty when unknown
  std::optional<wg::DerpConfig> derp;   // the relay configuration, when there is one
  // The token's expiry on the monotonic clock, zero when no usable token came back.
  std::chrono::steady_clock::time_point expiry{};
  // The credential the token response carries, when it has endpoint and token.
  std::optional<wg::RelayCredential> credential;
};

// The relay client's settings from the configuration (relaySettings).
struct RelaySettings {
  bool probe = false;  // one relay connection test at start-up
  bool debug = false;  // the relay client's diagnostics
  std::vector<std::string> extraQUICEndpoints;  // tried before the backend's
};

// Local node key from the device's public key (standard base64, may be
// empty), one token fetch (10 s), and with settings.probe one relay
// connection test; every outcome is logged and none is fatal. The relay
// configuration, when there is one, carries the other settings.
boost::asio::awaitable<RelayStartup> prepareRelay(common::Context ctx, backend::Client* client,
                                                  std::string wgPublicKey, RelaySettings settings);

}  // namespace agent
