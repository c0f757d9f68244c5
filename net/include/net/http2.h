#pragma once
// HTTP/2 client over the shared TLS dialer, for long-lived full-duplex
// streams (control sessions, flows, packet streams) and unary exchanges
// (DNS-over-HTTPS).
//
// An Http2Pool holds up to `connections` HTTP/2 connections to one https
// origin and never shares them with another pool. Everything runs as
// coroutines on the pool's executor (serialised through a strand); no thread
// is added and none is held while waiting on the network.
//
// Streams are full duplex: the request body can still be written while the
// response body is read. Both directions honour HTTP/2 flow control:
//  - write() returns once the pool has taken every byte into frames; while the
//    peer's window is closed it waits, so a slow peer slows the writer and
//    nothing is buffered beyond the caller's own data;
//  - received data re-opens the stream's window only as read() consumes it,
//    so a slow reader slows the peer; at most `streamWindowBytes` per stream
//    are buffered.
// Every wait ends with its common::Context. There is no per-stream timeout:
// a stream lasts as long as both sides and the caller's contexts allow.
//
// Errors keep their kind through any wrapping:
//  - the peer reset the stream: common::ErrorKind::StreamReset, with the
//    RST_STREAM code as protocolCode();
//  - the connection went away (GOAWAY, I/O or TLS failure, missed PING):
//    common::ErrorKind::ConnectionClosed; after a GOAWAY, protocolCode() is
//    its error code, after an I/O failure sysErrno() is set when known;
//  - the context ended: isCanceled() / isDeadline().
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/context.h"
#include "common/error.h"
#include "net/dialer.h"
#include "net/https.h"

namespace net {

// HTTP/2 error codes (RFC 9113, section 7).
enum class H2Code : uint32_t {
  NoError = 0x0,
  ProtocolError = 0x1,
  InternalError = 0x2,
  FlowControlError = 0x3,
  SettingsTimeout = 0x4,
  StreamClosed = 0x5,
  FrameSizeError = 0x6,
  RefusedStream = 0x7,
  Cancel = 0x8,
  CompressionError = 0x9,
  ConnectError = 0xa,
  EnhanceYourCalm = 0xb,
  InadequateSecurity = 0xc,
  Http11Required = 0xd,
};

struct Http2Options {
  // Most connections the pool keeps to its origin; streams are spread over them.
  std::size_t connections = 1;
  // How much of a stream's response body may wait unread (the stream's
  // receive window), and the connection's receive window.
  uint32_t streamWindowBytes = 1 << 20;
  uint32_t connectionWindowBytes = 16 << 20;
  // A PING goes out after this long without any frame from the peer; no ACK
  // within pingTimeout closes the connection. Zero turns keep-alive off.
  std::chrono::nanoseconds pingInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds pingTimeout = std::chrono::seconds(15);
  // Response header block limit (names and values together).
  std::size_t maxHeaderBytes = 64 * 1024;
  std::string userAgent = "tovek-device-agent";
  // Used to dial when no dialer is given to the pool; ALPN is always "h2".
  DialOptions dial;
};

struct Http2Request {
  std::string method = "GET";
  std::string path = "/";  // request target: path and query, sent as given
  std::vector<Header> headers;  // names are sent in lower case
  // True: no request body follows (HEADERS carries END_STREAM).
  bool endStream = false;
};

struct Http2ResponseHead {
  int status = 0;
  std::vector<Header> headers;
  std::string header(std::string_view name) const;  // first value, any case; "" when absent
};

class Http2Pool;

// One request/response exchange. Operations may be called from any
// executor; one write and one read may be outstanding at the same time.
// Dropping the handle before both sides ended resets the stream (CANCEL).
class Http2Stream {
 public:
  ~Http2Stream();
  Http2Stream(const Http2Stream&) = delete;
  Http2Stream& operator=(const Http2Stream&) = delete;

  // Sends data on the request body. Returns once every byte is taken into
  // frames; waits while the peer's window is closed. If the context ends
  // first the stream is reset (CANCEL), since part of the data may be sent.
  boost::asio::awaitable<common::Status> write(common::Context ctx, boost::asio::const_buffer data);
  // Ends the request body (END_STREAM) after everything written so far.
  boost::asio::awaitable<common::Status> closeWrite(common::Context ctx);

  // The response's status and headers (informational 1xx heads are skipped).
  boost::asio::awaitable<common::Result<Http2ResponseHead>> response(common::Context ctx);

  // Reads up to buf.size() bytes of the response body; 0 at its clean end.
  // A cancelled read leaves the stream intact.
  boost::asio::awaitable<common::Result<std::size_t>> read(common::Context ctx, boost::asio::mutable_buffer buf);
  // Reads the rest of the body; at most maxBytes, `truncated` set (and the
  // stream reset) when there was more.
  boost::asio::awaitable<common::Result<std::string>> readAll(common::Context ctx, std::size_t maxBytes,
                                                              bool* truncated = nullptr);

  // Resets the stream with the code; later operations fail. Does not wait.
  void reset(H2Code code = H2Code::Cancel);

  uint32_t id() const;

  struct State;

 private:
  friend class Http2Pool;
  explicit Http2Stream(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

class Http2Pool {
 public:
  // origin: "https://host[:port]" (a path, if any, is ignored). Uses its own
  // dialer built from opts.dial unless one is given; a given dialer must
  // offer ALPN "h2" and outlive every open() and stream of the pool.
  Http2Pool(boost::asio::any_io_executor ex, std::string origin, Http2Options opts = {}, Dialer* dialer = nullptr);
  ~Http2Pool();
  Http2Pool(const Http2Pool&) = delete;
  Http2Pool& operator=(const Http2Pool&) = delete;

  // Opens a stream on one of the pool's connections, dialing one when the
  // chosen slot has none or its connection died. Returns once the request
  // HEADERS are queued; response() waits for the answer.
  boost::asio::awaitable<common::Result<std::unique_ptr<Http2Stream>>> open(common::Context ctx, Http2Request req);

  // A unary exchange: target is a path ("/dns-query?x") or an absolute URL of
  // this origin. The body (when given) is sent whole, then the response body
  // is read up to maxBodyBytes (0: the pool's default of 256 KiB).
  boost::asio::awaitable<common::Result<Response>> request(common::Context ctx, std::string method,
                                                           std::string target, std::vector<Header> headers,
                                                           std::optional<std::string> body,
                                                           std::size_t maxBodyBytes = 0);

  // Closes every connection (GOAWAY, then the socket); open streams fail
  // with ConnectionClosed. Later open() calls dial again.
  void closeAll();

  // Connections dialed so far and live now; lets tests see pooling.
  uint64_t connectionsOpened() const;
  std::size_t liveConnections() const;

  const std::string& origin() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The HTTP/2 name of an error code ("CANCEL", "REFUSED_STREAM").
std::string_view h2CodeName(uint32_t code);

}  // namespace net
