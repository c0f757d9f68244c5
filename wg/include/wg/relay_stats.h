#pragma once
// What each relay transport has done, for /status and /metrics. The relay
// clients record events as they happen; readers take a copy.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace wg {

struct RelayTransportStats {
  std::string endpoint;  // the one connected, else the one dialled next (redacted)
  bool connected = false;
  std::chrono::system_clock::time_point connectedAt{};  // of the live connection
  uint64_t connects = 0;
  uint64_t dialFailures = 0;  // refusals included
  uint64_t refusals = 0;      // HTTP 401: the relay refused the token
  std::chrono::system_clock::time_point lastRefusalAt{};
  // The latest dial was refused and nothing has connected since.
  bool tokenRefused = false;
  uint64_t datagramsSent = 0;
  uint64_t datagramsReceived = 0;
};

struct RelayStats {
  RelayTransportStats websocket;
  RelayTransportStats quic;
  // Hex keys of the peers the relay has confirmed reachable over QUIC: the
  // peers whose relayed traffic goes over QUIC now.
  std::vector<std::string> quicPeers;
};

// One transport's record. Connection events take a lock (they are rare);
// datagram counts are atomics, bumped on the device's threads.
class RelayTransportRecord {
 public:
  void connected(std::string endpoint);
  void disconnected();
  void dialFailed(bool refused);
  void sent(uint64_t n) { sentCount.fetch_add(n, std::memory_order_relaxed); }
  void received(uint64_t n) { receivedCount.fetch_add(n, std::memory_order_relaxed); }
  // nextEndpoint stands in for the endpoint while not connected.
  RelayTransportStats snapshot(const std::string& nextEndpoint) const;

 private:
  mutable std::mutex mu;
  RelayTransportStats s;
  std::atomic<uint64_t> sentCount{0}, receivedCount{0};
};

}  // namespace wg
