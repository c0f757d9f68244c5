#pragma once
// A small HTTP/3 layer over ngtcp2 (GnuTLS) for one purpose: a long-lived
// request whose stream carries HTTP datagrams (RFC 9297). It speaks the
// control stream with SETTINGS (SETTINGS_H3_DATAGRAM), the QPACK streams
// (static table only, no dynamic table), one request stream per session, and
// datagrams prefixed by the quarter stream id. Nothing else of HTTP/3.
//
// A session runs on one executor (one thread or a strand): every ngtcp2 call
// happens there. sendDatagram and sendUrgentDatagram are the entries safe from any thread; it never
// wait, so the packet path can call them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/context.h"
#include "common/error.h"

namespace h3 {

using Fields = std::vector<std::pair<std::string, std::string>>;  // lower-case names

struct Request {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;  // with the query
  Fields headers;    // regular fields, pseudo-headers excluded
  // The first field with this (lower-case) name, "" when absent.
  std::string header(std::string_view name) const;
};

struct SessionStats {
  uint64_t datagramsSent = 0;
  uint64_t datagramsReceived = 0;
  uint64_t sendDropped = 0;     // send queue full
  uint64_t receiveDropped = 0;  // receive queue full
  uint64_t bytesSent = 0;       // datagram payload bytes
  uint64_t bytesReceived = 0;
  // When the peer's last QUIC packet (datagram, ACK or keep-alive) was taken
  // in: a peer that has stopped answering is silent here long before the
  // idle timeout ends the session.
  std::chrono::steady_clock::time_point lastPacketAt{};
};

inline constexpr size_t kSendQueueDatagrams = 1024;
inline constexpr size_t kUrgentSendSlots = 16;
inline constexpr size_t kReceiveQueueDatagrams = 1024;

// One QUIC connection with its one datagram-carrying request stream.
class Session {
 public:
  virtual ~Session() = default;

  // Queues one HTTP datagram on the request stream, from any thread, without
  // waiting. A full send queue drops the datagram and counts it (as a full
  // socket buffer would): that is not an error. Errors: the session has
  // ended, or the payload is larger than the peer accepts.
  virtual common::Status sendDatagram(std::span<const uint8_t> payload) = 0;
  // Queues several datagrams together: all of them, or none when the queue
  // has no room for all (each counted as dropped), so that the pieces of one
  // message are never split by a full queue. Errors as sendDatagram's; a
  // payload too large queues none.
  virtual common::Status sendDatagrams(std::span<const std::span<const uint8_t>> payloads) = 0;
  // As sendDatagram, for a small control message (a path probe or its
  // answer): the last kUrgentSendSlots of the queue are kept for these, so a
  // burst of bulk data cannot crowd them out.
  virtual common::Status sendUrgentDatagram(std::span<const uint8_t> payload) = 0;
  // The next received datagram payload (quarter stream id removed). Fails
  // with the session's end cause once it has ended and nothing is queued,
  // or with the context's cause. Call from one coroutine at a time.
  virtual boost::asio::awaitable<common::Result<std::vector<uint8_t>>> receiveDatagram(common::Context ctx) = 0;
  // From now on hands each received datagram payload to sink on the
  // session's own thread, as it is read, instead of queueing it for
  // receiveDatagram: no copy and no wake-up per datagram. The payload is
  // valid during the call only. Datagrams already queued go to sink first.
  // Any thread; set once.
  using DatagramSink = std::function<void(std::span<const uint8_t>)>;
  virtual void setDatagramSink(DatagramSink sink) = 0;
  // Cancels the request stream both ways and closes the connection with
  // application error 0 and an empty reason. Any thread; idempotent.
  virtual void close() = 0;
  // Ends when the session ends (closed here, by the peer, by idle timeout
  // or by a protocol error); its cause says why.
  virtual common::Context done() const = 0;
  // The response status (client side) or the status sent (server side).
  virtual int status() const = 0;
  // The request (server side: as received; client side: as sent).
  virtual const Request& request() const = 0;
  virtual SessionStats stats() const = 0;
  // Largest payload sendDatagram accepts now (0 before the peer's transport
  // parameters are known or when it refuses datagrams).
  virtual size_t maxDatagramPayload() const = 0;
};

struct ClientConfig {
  // https://host[:port]/path?query; the port defaults to 443.
  std::string url;
  std::string method = "POST";
  Fields headers;  // sent after the pseudo-headers, e.g. {"authorization", "Bearer ..."}
  // Replaces the system resolver (as net::DialOptions::resolve).
  std::function<common::Result<std::vector<std::string>>(const std::string& host)> resolve;
  uint32_t socketMark = 0;  // SO_MARK on the UDP socket (0: none)
  size_t initialPacketSize = 1452;
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(15);
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(30);
};

// The outcome of a dial: the session on success; on failure the error and,
// when the server answered, its status (0 otherwise).
struct DialResult {
  common::Result<std::shared_ptr<Session>> session = common::fail("not dialled");
  int status = 0;
};

// Dials cfg.url over QUIC (TLS 1.3, ALPN "h3", certificates verified for
// the host against the system's roots or SSL_CERT_FILE / SSL_CERT_DIR),
// waits for the server's SETTINGS (which must allow HTTP datagrams), sends
// the request's header section (the stream stays open) and reads the
// response header. A non-2xx status closes the connection and fails with
// "HTTP %d". The session runs on the calling coroutine's executor, which
// must not run handlers concurrently.
boost::asio::awaitable<DialResult> dial(common::Context ctx, ClientConfig cfg);

struct ServerConfig {
  boost::asio::ip::udp::endpoint listen;  // port 0: any
  std::string certFile;                   // PEM chain
  std::string keyFile;                    // PEM key
  size_t maxSessions = 1024;
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(30);
};

// Decides a request: the status to answer. A 2xx keeps the stream open as a
// datagram session handed to onSession; anything else ends the stream.
using RequestHandler = std::function<int(const Request&)>;
using SessionHandler = std::function<void(std::shared_ptr<Session>)>;

class Server {
 public:
  virtual ~Server() = default;
  virtual uint16_t port() const = 0;
  // Closes every session and the socket. Idempotent.
  virtual void close() = 0;
};

// A server on one UDP socket; sessions and handlers run on ex (which must
// not run handlers concurrently).
common::Result<std::unique_ptr<Server>> listen(boost::asio::any_io_executor ex, ServerConfig cfg,
                                               RequestHandler onRequest, SessionHandler onSession);

}  // namespace h3
