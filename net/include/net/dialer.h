#pragma once
// The one TLS dialer of every client (HTTPS/1.1, HTTP/2, WebSocket, DoH):
// resolution (the system's or a caller's), SO_MARK, connect and handshake
// timeouts, and certificate verification that is always on. The trusted
// roots are the system's, or SSL_CERT_FILE / SSL_CERT_DIR when set.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "common/context.h"
#include "common/error.h"

namespace net {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct DialOptions {
  // Replaces the system resolver: the IP addresses to dial for a host, tried
  // in order. Certificates are still checked against the host name.
  std::function<common::Result<std::vector<std::string>>(const std::string& host)> resolve;
  uint32_t socketMark = 0;  // SO_MARK on every socket (0: none)
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);    // each address tried
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);  // TLS
  std::vector<std::string> alpn;  // protocols offered in order ("h2", "http/1.1"); empty: no ALPN
};

class Dialer {
 public:
  explicit Dialer(DialOptions opts = {});
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // A connected TCP socket to host:port (host may be a name or an address),
  // with SO_MARK set, close-on-exec, TCP_NODELAY. Ends with the context.
  boost::asio::awaitable<common::Result<boost::asio::ip::tcp::socket>> dialTCP(common::Context ctx,
                                                                                std::string host, uint16_t port);
  // A verified TLS connection: SNI and certificate checked against host
  // (an IP address host is checked as an address).
  boost::asio::awaitable<common::Result<std::unique_ptr<TlsStream>>> dialTLS(common::Context ctx, std::string host,
                                                                             uint16_t port);

  // The protocol the server chose by ALPN on a stream from dialTLS ("" when none).
  static std::string negotiatedProtocol(TlsStream& s);
  const DialOptions& options() const;
  boost::asio::ssl::context& sslContext();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
