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
#include <string_view>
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

// The text of a failure caused by a certificate that is expired or not yet
// valid (kind CertValidity). Other verification failures read
// "tls: failed to verify certificate: x509: <reason>" (kind CertVerify).
inline constexpr std::string_view kCertValidityText = "x509: certificate has expired or is not yet valid";

// True when err, or any cause it wraps, is a certificate that is expired or
// not yet valid: the usual sign of a local clock that is wrong.
inline bool isCertValidityError(const common::Error& err) { return err.is(common::ErrorKind::CertValidity); }
// True for any failed certificate verification, validity included.
inline bool isCertError(const common::Error& err) {
  return err.is(common::ErrorKind::CertValidity) || err.is(common::ErrorKind::CertVerify);
}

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

  // A connected TCP socket to host:port (host may be a name or an address,
  // IPv6 with or without brackets), with SO_MARK set, close-on-exec,
  // TCP_NODELAY. Addresses are tried in order, each within connectTimeout;
  // a connect timeout is an error with errno ETIMEDOUT. Ends with the
  // context. The socket is bound to the calling coroutine's executor, which
  // must not run handlers concurrently (one thread or a strand).
  boost::asio::awaitable<common::Result<boost::asio::ip::tcp::socket>> dialTCP(common::Context ctx,
                                                                                std::string host, uint16_t port);
  // A verified TLS connection (TLS 1.2 or newer): SNI and certificate
  // checked against host (an IP address host is checked as an address). A
  // handshake that outlasts handshakeTimeout fails with errno ETIMEDOUT.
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
