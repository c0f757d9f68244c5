#pragma once
// A WebSocket client (RFC 6455) over the shared TLS dialer: extra headers on
// the upgrade request, binary and text messages, automatic pongs, a
// keep-alive ping that ends a connection whose peer has gone quiet, and a
// clean close with code and reason.
//
// One WebSocket is used from the executor of the coroutine that connected
// it. One read and one write may be in flight at a time each. A read, write
// or close whose context ends ends the connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context.h"
#include "common/error.h"
#include "net/dialer.h"
#include "net/https.h"

namespace net {

struct WebSocketOptions {
  std::vector<Header> headers;  // set on the upgrade request (Origin, ...)
  std::string userAgent = "tovek-device-agent";
  // The upgrade exchange after TLS, and later the closing handshake.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);
  // With no frame from the peer for half of this a ping goes out; with none
  // for all of it the connection ends and reads fail with errno ETIMEDOUT.
  // Zero: no keep-alive. Pongs are sent while a read is waiting.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(0);
  std::size_t maxMessageBytes = 1 << 20;
};

struct WebSocketMessage {
  enum class Kind { Binary, Text, Close };
  Kind kind = Kind::Binary;
  std::string data;  // the payload; for Close the peer's reason
  uint16_t closeCode = 0;  // Close only (1005 when the peer gave none)
};

class WebSocket {
 public:
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Dials url ("wss://host[:port]/path?query") and upgrades. A refused
  // upgrade fails with "websocket: bad handshake (HTTP <code> <reason>)".
  // (No default arguments on these coroutines: GCC 12 destroys a defaulted
  // class-type argument twice.)
  static boost::asio::awaitable<common::Result<std::unique_ptr<WebSocket>>> connect(common::Context ctx,
                                                                                    Dialer& dialer, std::string url,
                                                                                    WebSocketOptions opts);
  static boost::asio::awaitable<common::Result<std::unique_ptr<WebSocket>>> connect(common::Context ctx,
                                                                                    Dialer& dialer, std::string url);

  // The next whole message. The peer's close frame is a message of kind
  // Close (answered by this side); reads after it fail with ConnectionClosed.
  boost::asio::awaitable<common::Result<WebSocketMessage>> read(common::Context ctx);
  // data must stay valid until the write completes.
  boost::asio::awaitable<common::Status> write(common::Context ctx, std::string_view data, bool binary);
  boost::asio::awaitable<common::Status> write(common::Context ctx, std::string_view data);  // binary
  // Sends a close frame and waits (within handshakeTimeout) for the peer's.
  boost::asio::awaitable<common::Status> close(common::Context ctx, uint16_t code, std::string reason);
  // Ends the connection at once, failing any read or write in flight. Call
  // it on the WebSocket's executor.
  void abort();

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
