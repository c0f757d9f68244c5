#pragma once
// Keeps the device's peer set equal to the backend's desired set and reports
// handshake times with their transport.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/config.h"
#include "backend/backend.h"
#include "common/context.h"
#include "wg/runner.h"

namespace agent {

// "relay" for relay endpoints ("derp:...") and addresses inside the carrier
// prefix, "direct" otherwise, empty for a blank endpoint.
std::string classifyPeerTransport(std::string_view endpoint, std::string_view carrierPrefix);

// Desired peers as the runner takes them: one /32 per peer, blanks skipped.
std::vector<wg::Peer> desiredToWGPeers(const std::vector<backend::DesiredPeer>& desired);

struct ReconcilerDeps {
  backend::Client* client = nullptr;
  wg::Runner* runner = nullptr;
  // The kernel carrier's network prefix, when a carrier exists.
  std::function<std::string()> carrierCIDR;
  // Replaced by tests to observe and shorten the back-off.
  std::function<boost::asio::awaitable<bool>(common::Context, std::chrono::nanoseconds)> sleep;
  std::chrono::nanoseconds serverWait = std::chrono::seconds(25);
  std::chrono::nanoseconds pollTimeout = std::chrono::seconds(35);
  std::chrono::nanoseconds reportEvery = std::chrono::seconds(60);
};

boost::asio::awaitable<void> runPeerReconciler(common::Context ctx, ReconcilerDeps deps, config cfg);

}  // namespace agent
