/*
 * Keeps one relay transport's connection state under mu, while the datagram counts live in atomics
 * read with relaxed loads. snapshot merges the two into one copy.
 */
#include "wg/relay_stats.h"

#include "wg/derp.h"

namespace wg {

void RelayTransportRecord::connected(std::string endpoint) {
  std::lock_guard lk(mu);
  s.endpoint = redactURL(endpoint);
  s.connected = true;
  s.connectedAt = std::chrono::system_clock::now();
  // A successful connection clears the refusal flag.
  s.tokenRefused = false;
  ++s.connects;
}

void RelayTransportRecord::disconnected() {
  std::lock_guard lk(mu);
  s.connected = false;
  s.connectedAt = {};
}

void RelayTransportRecord::dialFailed(bool refused) {
  std::lock_guard lk(mu);
  ++s.dialFailures;
  // tokenRefused reflects only the latest failed dial.
  s.tokenRefused = refused;
  if (refused) {
    ++s.refusals;
    s.lastRefusalAt = std::chrono::system_clock::now();
  }
}

RelayTransportStats RelayTransportRecord::snapshot(const std::string& nextEndpoint) const {
  RelayTransportStats out;
  {
    std::lock_guard lk(mu);
    out = s;
  }
  // When not connected, the endpoint shown is the one to be tried next.
  if (!out.connected) out.endpoint = redactURL(nextEndpoint);
  out.datagramsSent = sentCount.load(std::memory_order_relaxed);
  out.datagramsReceived = receivedCount.load(std::memory_order_relaxed);
  return out;
}

}  // namespace wg
