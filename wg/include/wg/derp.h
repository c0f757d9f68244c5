#pragma once
// The WebSocket relay: a client that keeps one connection to a relay server
// (datagrams addressed by the peers' WireGuard keys), and the bind that puts
// it under the device next to the UDP sockets.
//
// The client's connection runs on its own thread (an io_context of its own),
// so neither the device nor the control plane ever waits on it: the device's
// sends go into a bounded queue that drops when full, and received datagrams
// wait in a bounded queue that drops when full.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/queue.h"
#include "net/dialer.h"
#include "wg/binds.h"
#include "wg/derp_frame.h"
#include "wg/relay_stats.h"
#include "wireguard/bind.h"

namespace net {
class WebSocket;
}

namespace wg {

class quicRelayClient;
struct QuicRelayOptions;

// A bounded queue filled from any thread without waiting (a full queue drops
// the item) and awaited by coroutines on any executor.
template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(size_t capacity)
      : capacity_(capacity), ch_(common::blockingPool().get_executor(), capacity) {}
  bool tryPush(T v) {
    if (!ch_.try_send(boost::system::error_code{}, std::move(v))) return false;
    n_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::optional<T> tryPop() {
    std::optional<T> out;
    ch_.try_receive([&](boost::system::error_code, T v) { out = std::move(v); });
    if (out) n_.fetch_sub(1, std::memory_order_relaxed);
    return out;
  }
  // The next item; nullopt once ctx has ended.
  boost::asio::awaitable<std::optional<T>> pop(common::Context ctx) {
    if (auto v = tryPop()) co_return v;
    if (ctx.done()) co_return std::nullopt;
    auto ex = co_await boost::asio::this_coro::executor;
    common::CancelBinding cb(ctx, ex);
    boost::system::error_code ec;
    T v = co_await ch_.async_receive(
        boost::asio::bind_cancellation_slot(cb.slot(), boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
    if (ec) co_return std::nullopt;
    n_.fetch_sub(1, std::memory_order_relaxed);
    co_return std::optional<T>(std::move(v));
  }
  size_t size() const {
    long n = n_.load(std::memory_order_relaxed);
    return n < 0 ? 0 : size_t(n);
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::atomic<long> n_{0};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> ch_;
};

struct derpSend {
  DerpKey dstKeyRaw{};
  std::vector<Datagram> payloads;
};

struct derpPacket {
  DerpKey SrcKeyRaw{};
  Datagram Payload;
};

// A relay's refusal of the node's token (HTTP 401), as typed event.
struct RelayRefusal {
  enum class Transport { kWebSocket, kQuic, kCarrier };
  Transport transport = Transport::kWebSocket;
  std::string endpoint;  // redacted
  // The token refused: a refusal of a token already replaced is no reason
  // to fetch again. Compared only, never shown.
  std::string token;
};
std::string_view transportName(RelayRefusal::Transport t);
// One pending refusal is enough: whoever drains it fetches one new token.
using DerpAuthQueue = AsyncQueue<RelayRefusal>;

// What the backend issues for reaching the relay, applied as one: a dial
// never carries a new endpoint with an old token or the other way round.
struct RelayCredential {
  std::string token;
  std::vector<std::string> wsEndpoints;    // the primary first
  std::vector<std::string> quicEndpoints;  // the primary first; may be empty
  bool operator==(const RelayCredential&) const = default;
};
using DerpEndpointQueue = AsyncQueue<std::string>;

inline constexpr size_t kDerpSendQueueCapacity = 2048;
inline constexpr size_t kDerpRecvQueueCapacity = 1024;

// Timings of the connection loop; tests shorten them.
struct DerpClientOptions {
  net::DialOptions dial;  // connect and TLS timeouts default to 5 s here
  std::chrono::nanoseconds keepaliveInterval = std::chrono::seconds(25);
  // A relay that sends nothing (not even a pong) for this long is dropped.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(75);
  std::chrono::nanoseconds upgradeTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds rotateEvery = std::chrono::seconds(5);
  std::chrono::nanoseconds initialBackoff = std::chrono::milliseconds(250);
  std::chrono::nanoseconds maxBackoff = std::chrono::seconds(10);
  size_t maxMessageBytes = 256 * 1024;
  // Logs every connection step and refused send.
  bool debug = false;
  // The QUIC relay client's timings (its dial options come from dial).
  std::shared_ptr<const QuicRelayOptions> quic;
  // Where both transports report refusals; null: a queue of the client's own.
  std::shared_ptr<DerpAuthQueue> refusals;
};

class derpClient : public std::enable_shared_from_this<derpClient> {
 public:
  static std::shared_ptr<derpClient> newDerpClient(std::string_view wsURL, std::string_view token,
                                                   std::string_view nodeKey, DerpClientOptions opts = {});
  ~derpClient();

  void SetWSEndpoint(std::string_view url);
  void SetWSEndpoints(const std::vector<std::string>& urls);
  void SetToken(std::string_view token);
  // The QUIC relay endpoints (the environment's come first).
  void SetQUICEndpoints(const std::vector<std::string>& urls);
  // Token and both endpoint lists at once (blank parts keep what is set).
  // A new token is used at once: the live connections end and a wait
  // between failed dials is cut short. New endpoints alone wait for the
  // next WebSocket dial; the QUIC session moves at once.
  void SetCredential(const RelayCredential& c);
  // Drops the live connection; the loop dials again at once.
  void ForceReconnect();
  // Ends the loops for good; sends then fail with "derp client closed".
  void Close();
  bool closed() const { return closedCtx.done(); }
  // Ends when the client is closed.
  common::Context Done() const { return closedCtx; }

  std::shared_ptr<common::BoundedQueue<derpPacket>> Recv() const { return recv; }
  std::shared_ptr<DerpAuthQueue> AuthFailures() const { return authCh; }
  std::shared_ptr<DerpEndpointQueue> EndpointChanges() const { return endpointCh; }

  // Starts the loops on the first call (on the client's own thread).
  void Start(const common::Context& ctx);
  common::Status Send(std::span<const uint8_t> datagram, const DerpKey& dst);
  common::Status SendMany(std::span<const std::span<const uint8_t>> datagrams, const DerpKey& dst);

  std::string currentEndpoint() const;
  // Both transports' records and the peers on QUIC. Any thread.
  RelayStats stats() const;
  // The QUIC relay client every send is offered to first.
  const std::shared_ptr<quicRelayClient>& quicClient() const { return quic; }
  const std::string& nodeKey() const { return nodeKeyHex; }
  bool debugEnabled() const { return debug; }

 private:
  explicit derpClient(DerpClientOptions opts);
  boost::asio::awaitable<void> run(common::Context ctx);
  boost::asio::awaitable<common::Result<std::unique_ptr<net::WebSocket>>> dial(common::Context ctx);
  boost::asio::awaitable<void> readLoop(common::Context ctx, net::WebSocket* conn, common::CancelFunc endConn);
  boost::asio::awaitable<void> writeLoop(common::Context ctx, net::WebSocket* conn);
  void maybeRotateEndpoint(int failures, std::chrono::steady_clock::time_point& lastRotation);
  // Waits span between dials; true when a new credential cut it short.
  boost::asio::awaitable<bool> backOff(common::Context ctx, std::chrono::nanoseconds span);

  DerpClientOptions opts;
  mutable std::shared_mutex cfgMu;
  std::string wsEndpoint;
  std::vector<std::string> wsEndpoints;
  size_t wsIndex = 0;
  std::string token;
  std::string nodeKeyHex;
  bool debug = false;

  common::Context closedCtx = common::Context::background();
  common::CancelFunc closeFn;
  std::shared_ptr<AsyncQueue<derpSend>> send;
  std::shared_ptr<common::BoundedQueue<derpPacket>> recv;
  std::shared_ptr<DerpAuthQueue> authCh;
  std::shared_ptr<DerpEndpointQueue> endpointCh;
  std::shared_ptr<AsyncQueue<int>> wake = std::make_shared<AsyncQueue<int>>(1);

  RelayTransportRecord record;
  std::mutex connMu;
  common::CancelFunc endConn;  // ends the live connection, if any
  std::shared_ptr<quicRelayClient> quic;

  std::once_flag startOnce;
  std::unique_ptr<net::Dialer> dialer;
  boost::asio::io_context io;
  std::thread thread;
};

// The endpoint of a peer reached through the relay: "derp:" and its key in hex.
class derpEndpoint final : public wireguard::Endpoint {
 public:
  explicit derpEndpoint(const DerpKey& key);
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return "derp:" + dstKeyHex; }
  std::string DstToBytes() const override { return std::string(reinterpret_cast<const char*>(dstKeyRaw.data()), 32); }
  std::string dstKeyHex;
  DerpKey dstKeyRaw{};
};

// Sends to relay endpoints through the client and everything else over the
// UDP bind under it; adds one receive function per open for relayed
// datagrams, and answers relay probes.
class derpBind final : public wireguard::Bind {
 public:
  derpBind(std::shared_ptr<wireguard::Bind> udp, std::shared_ptr<derpClient> derp, DemuxCallbacks cb)
      : udp(std::move(udp)), derp(std::move(derp)), cb(std::move(cb)) {}
  ~derpBind() override;
  std::expected<wireguard::BindOpenResult, std::error_code> Open(uint16_t port) override;
  std::error_code Close() override;
  std::error_code SetMark(uint32_t mark) override { return udp->SetMark(mark); }
  std::error_code Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::EndpointPtr& ep) override;
  // Relay sends only queue, so only the UDP path needs the waiting-free form.
  std::error_code SendNoWait(std::span<const std::span<const uint8_t>> bufs,
                             const wireguard::EndpointPtr& ep) override {
    if (!dynamic_cast<derpEndpoint*>(ep.get())) return udp->SendNoWait(bufs, ep);
    return Send(bufs, ep);
  }
  std::expected<wireguard::EndpointPtr, std::error_code> ParseEndpoint(std::string_view s) override;
  size_t BatchSize() override { return udp->BatchSize(); }

  const std::shared_ptr<derpClient>& client() const { return derp; }

 private:
  std::shared_ptr<wireguard::Bind> udp;
  std::shared_ptr<derpClient> derp;
  DemuxCallbacks cb;
  std::mutex openMu;
  common::CancelFunc openClose;  // ends the current generation's receive function
};

// Relay errors that have no errno of their own, for the device's send path.
enum class DerpErrc { kClosed = 1, kQueueFull, kBadNodeKey };
const std::error_category& derpCategory();
inline std::error_code make_error_code(DerpErrc e) { return {int(e), derpCategory()}; }

// 64 hex digits (any case), else standard base64 with or without padding.
common::Result<DerpKey> parseNodeKeyHex(std::string_view text);
// Trimmed, blanks and repeats dropped, order kept.
std::vector<std::string> normalizeWSEndpoints(const std::vector<std::string>& urls);
// A refused credential: an HTTP 401 (the relay's answer to a bad token) or an
// Unauthorized error anywhere in the chain; the text plays no part.
bool isDerpAuthError(const common::Error& err);
// The URL without user information, query and fragment ("<invalid>" when
// unparsable, "" when blank).
std::string redactURL(std::string_view url);
// A relay dial query: parameters sorted by name (stable), every character
// but the unreserved ones percent-escaped.
std::string encodeRelayQuery(std::vector<std::pair<std::string, std::string>> params);
// The dial URL: the query gains node_pubkey, token and (when batch) batch=1,
// parameters sorted by name.
common::Result<std::string> derpDialURL(std::string_view url, std::string_view nodeKey, std::string_view token,
                                        bool batch);
// The Origin sent on relay upgrades.
inline constexpr std::string_view kDerpOrigin = "https://device-agent.tovek.local";

}  // namespace wg

template <>
struct std::is_error_code_enum<wg::DerpErrc> : std::true_type {};
