#pragma once
// Keeps the device's peer set equal to the backend's desired set and reports
// handshake times with their transport.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/memtrim.h"
#include "backend/backend.h"
#include "common/context.h"
#include "common/error.h"
#include "wg/runner.h"

namespace agent {

// "relay" for relay endpoints ("derp:...") and addresses inside the carrier
// prefix, "direct" otherwise, empty for a blank endpoint.
std::string classifyPeerTransport(std::string_view endpoint, std::string_view carrierPrefix);

// One desired peer as the runner takes it: keys as 64 hex digits and one
// single-address allowed IP (/32 for IPv4, /128 for IPv6). nullopt for a
// peer without key or address (not yet assigned: skipped quietly); an error
// naming what is wrong for a malformed one. Nothing from the backend reaches
// the device unchecked.
common::Result<std::optional<wg::Peer>> toWGPeer(const backend::DesiredPeer& desired);

// Desired peers as the runner takes them, in order. A malformed peer is
// logged and left out alone; the rest still apply.
std::vector<wg::Peer> desiredToWGPeers(const std::vector<backend::DesiredPeer>& desired);

struct ReconcilerDeps {
  backend::Client* client = nullptr;
  wg::Runner* runner = nullptr;
  // The kernel carrier's network prefix, when a carrier exists.
  std::function<std::string()> carrierCIDR;
  // Called once, with the peers, after the first successful apply.
  std::function<void(const std::vector<wg::Peer>&)> onFirstApply;
  // Told after each applied set, whose decoding and changes freed much of
  // the heap; null: nothing trims.
  MemoryTrimmer* trimmer = nullptr;
  // Replaced by tests to observe and shorten the back-off.
  std::function<boost::asio::awaitable<bool>(common::Context, std::chrono::nanoseconds)> sleep;
  std::chrono::nanoseconds serverWait = std::chrono::seconds(25);
  std::chrono::nanoseconds pollTimeout = std::chrono::seconds(35);
  std::chrono::nanoseconds reportEvery = std::chrono::seconds(60);
};

// A long poll that comes back unchanged well before the server wait is paced
// like a failure, so a backend that answers at once is not polled in a tight
// loop: min(serverWait / 2, 5 s).
std::chrono::nanoseconds earlyAnswerThreshold(std::chrono::nanoseconds serverWait);

boost::asio::awaitable<void> runPeerReconciler(common::Context ctx, ReconcilerDeps deps);

}  // namespace agent
