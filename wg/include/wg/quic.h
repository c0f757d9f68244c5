#pragma once
// The QUIC relay client: relayed WireGuard datagrams as HTTP/3 datagrams on
// one long-lived request to a QUIC relay, so that a lost packet holds up only
// itself and not the whole WebSocket stream behind it.
//
// It belongs to the WebSocket relay client, shares its receive queue, its
// credential-failure signal and its close signal, and is offered every
// relayed send first. A destination is used only once the relay has answered
// a probe saying the peer is reachable over QUIC; until then, and whenever
// the session is down, sends fall through to the WebSocket.
//
// Run (dial loop and reader) runs on the WebSocket client's own thread;
// TrySend runs on the device's send threads and never waits on the network.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/queue.h"
#include "h3/h3.h"
#include "net/dialer.h"
#include "wg/derp.h"
#include "wg/quic_frame.h"

namespace wg {

struct QuicRelayOptions {
  net::DialOptions dial;  // resolver and socket mark, as for the WebSocket
  std::chrono::nanoseconds initialBackoff = std::chrono::milliseconds(250);
  std::chrono::nanoseconds maxBackoff = std::chrono::seconds(10);
  std::chrono::nanoseconds unconfiguredRecheck = std::chrono::seconds(1);
  std::chrono::nanoseconds probeInterval = std::chrono::seconds(1);
  // A ready peer in use is probed again every probeInterval; without a ready
  // answer for this long it is treated as not ready. A path that silently
  // stops carrying datagrams (UDP blocked on the way) would otherwise swallow
  // relayed traffic until the QUIC idle timeout.
  std::chrono::nanoseconds readyTTL = std::chrono::seconds(3);
  // Replaces h3::dial (tests watch what is dialled).
  std::function<boost::asio::awaitable<h3::DialResult>(common::Context, h3::ClientConfig)> dialer;
  // The reassembly's clock (tests move time).
  quicRelayReassembler::Clock clock;
  // Endpoints tried before every list SetEndpoints is given.
  std::vector<std::string> extraEndpoints;
};

// Keeps https URLs with a host, re-serialised, first occurrence wins.
std::vector<std::string> normalizeQUICEndpoints(const std::vector<std::string>& urls);
// The request URL: node_pubkey set, the query re-encoded sorted by name.
common::Result<std::string> quicRelayDialURL(std::string_view url, std::string_view nodeKey);
// "host:port" dialled for an endpoint (port 443 unless given; IPv6 in brackets).
common::Result<std::string> quicRelayAddress(std::string_view url);

class quicRelayClient : public std::enable_shared_from_this<quicRelayClient> {
 public:
  static std::shared_ptr<quicRelayClient> newQUICRelayClient(std::shared_ptr<common::BoundedQueue<derpPacket>> recv,
                                                             std::shared_ptr<DerpAuthQueue> authCh,
                                                             common::Context closed, bool debug,
                                                             std::string_view nodeKey, QuicRelayOptions opts = {});

  void SetEndpoints(const std::vector<std::string>& urls);
  void SetToken(std::string_view token);
  // Token (blank: kept) and endpoints at once; the session moves when either changed.
  void SetCredential(std::string_view token, const std::vector<std::string>& urls);
  // Cuts short a reconnect wait; never waits itself.
  void notify();
  void ForceReconnect();
  // True when the QUIC path took every datagram. Any thread; never waits.
  bool TrySend(std::span<const std::span<const uint8_t>> datagrams, const DerpKey& dst);
  // The connect loop; ends with ctx or the close signal.
  boost::asio::awaitable<void> Run(common::Context ctx);

  std::vector<std::string> endpoints() const;
  std::string currentEndpoint() const { return snapshot().url; }
  bool connected() const;
  bool peerIsReady(const DerpKey& key) const;
  h3::SessionStats sessionStats() const;
  RelayTransportStats stats() const { return record.snapshot(snapshot().url); }
  // Hex keys of the peers confirmed reachable over QUIC on the live session.
  std::vector<std::string> readyPeers() const;

 private:
  struct Snapshot {
    std::string url, token, nodeKey;
  };
  explicit quicRelayClient(QuicRelayOptions opts);
  Snapshot snapshot() const;
  void rotateEndpoint();
  void resetSession();
  void setPeerReady(const DerpKey& key, bool ready);
  boost::asio::awaitable<void> readLoop(common::Context ctx, std::shared_ptr<h3::Session> s);
  void receiveDatagram(std::span<const uint8_t> d);
  void receiveFragment(std::span<const uint8_t> d);
  // False when the loop should end (closed or ctx ended).
  boost::asio::awaitable<bool> wait(common::Context ctx, std::chrono::nanoseconds span);
  boost::asio::awaitable<h3::DialResult> dialQUICRelay(common::Context ctx, const Snapshot& s);

  QuicRelayOptions opts;
  mutable std::shared_mutex cfgMu;
  std::vector<std::string> endpointList;
  size_t index = 0;
  std::string token;
  std::string nodeKey;

  mutable std::shared_mutex sessionMu;
  std::shared_ptr<h3::Session> session;

  mutable std::mutex peerMu;
  std::map<DerpKey, bool> peerReady;
  std::map<DerpKey, std::chrono::steady_clock::time_point> lastProbeAt;
  std::map<DerpKey, std::chrono::steady_clock::time_point> lastReadyAt;

  std::atomic<uint32_t> fragmentSeq{0};
  quicRelayReassembler fragments;

  std::shared_ptr<common::BoundedQueue<derpPacket>> recv;
  std::shared_ptr<DerpAuthQueue> authCh;
  common::Context closed = common::Context::background();
  bool debug = false;
  std::shared_ptr<AsyncQueue<int>> wake;
  RelayTransportRecord record;
};

}  // namespace wg
