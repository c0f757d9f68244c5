/*
 * Turns a host into endpoints, connects them one by one, and wraps the first socket that connects
 * in a verified TLS stream. Endpoints come from the caller's resolver, from a literal address, or
 * from an asynchronous system lookup. Each endpoint gets a close-on-exec socket with SO_MARK and
 * TCP_NODELAY set. One SSL context, built once in Impl's constructor, is shared by every stream
 * the dialer makes, so the Dialer must outlive those streams. When the caller's context ends or a
 * step's timeout passes, Interrupt closes or cancels the pending I/O, and the code then reports
 * the context's error ahead of the I/O error.
 */
#include "net/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio.h"
#include "common/fd.h"
#include "interrupt.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using common::Error;
using common::Result;

namespace {

// Only a balanced pair is removed, so "[::1]" becomes "::1" while "[::1" is left as it is and
// later fails to parse.
std::string stripBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// An Asio failure as an error value, keeping errno when it is one.
Error ecError(const boost::system::error_code& ec) { return common::errorFromCode(ec); }

// The ALPN wire form: each protocol prefixed with its length.
std::string alpnWire(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    // A protocol name must fit a one-byte length, so empty names and names over 255 bytes are
    // dropped silently; {"h2","http/1.1"} becomes a 2, "h2", an 8, "http/1.1".
    if (p.empty() || p.size() > 255) continue;
    out.push_back(static_cast<char>(p.size()));
    out += p;
  }
  return out;
}

}  // namespace

struct Dialer::Impl {
  explicit Impl(DialOptions o) : opts(std::move(o)), ctx(ssl::context::tls_client) {
    SSL_CTX* c = ctx.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // The system's roots, or SSL_CERT_FILE / SSL_CERT_DIR when set.
    SSL_CTX_set_default_verify_paths(c);
    ctx.set_verify_mode(ssl::verify_peer);
    // When every name was dropped the wire form is empty and no ALPN is offered at all.
    if (auto wire = alpnWire(opts.alpn); !wire.empty())
      SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
  }

  DialOptions opts;
  ssl::context ctx;

  asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(common::Context ctx, const std::string& host,
                                                              uint16_t port) {
    std::vector<tcp::endpoint> out;
    boost::system::error_code ec;
    // The caller's resolver wins even for a literal host. Every entry it returns must parse as an
    // address, and one bad entry fails the whole lookup rather than being skipped.
    if (opts.resolve) {
      auto addrs = opts.resolve(host);
      if (!addrs) co_return std::unexpected(addrs.error());
      for (const auto& a : *addrs) {
        auto ip = asio::ip::make_address(stripBrackets(a), ec);
        if (ec) co_return std::unexpected(Error("resolve " + host + ": bad address " + common::quote(a)));
        out.emplace_back(ip, port);
      }
    } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
      out.emplace_back(ip, port);
    } else {
      auto ex = co_await asio::this_coro::executor;
      tcp::resolver resolver(ex);
      Interrupt stop(ctx, ex, [&resolver] { resolver.cancel(); });
      auto results = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                     asio::redirect_error(asio::use_awaitable, ec));
      // The context is checked before ec, so an ended context is reported as canceled or deadline
      // rather than as the aborted lookup's code.
      if (auto e = ctx.err()) co_return std::unexpected(*e);
      if (ec) co_return std::unexpected(Error::wrap("lookup " + host, ecError(ec)));
      for (const auto& r : results) out.push_back(r.endpoint());
    }
    // Both dialTCP's error text and its use of *last rely on at least one endpoint coming back
    // from here.
    if (out.empty()) co_return std::unexpected(Error("lookup " + host + ": no addresses"));
    co_return out;
  }

  asio::awaitable<Result<tcp::socket>> connectOne(common::Context ctx, const tcp::endpoint& ep) {
    auto ex = co_await asio::this_coro::executor;
    const int family = ep.address().is_v6() ? AF_INET6 : AF_INET;
    // The socket is made by hand so close-on-exec is set atomically at creation and the mark is in
    // place before connect. Any early return before the assign closes the descriptor through
    // UniqueFd.
    common::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!fd) co_return std::unexpected(common::systemError("socket", errno));
    if (opts.socketMark != 0) {
      int mark = static_cast<int>(opts.socketMark);
      if (::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        co_return std::unexpected(common::systemError("setsockopt SO_MARK", errno));
    }
    int one = 1;
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
      co_return std::unexpected(common::systemError("setsockopt TCP_NODELAY", errno));

    tcp::socket sock(ex);
    boost::system::error_code ec;
    sock.assign(ep.protocol(), fd.get(), ec);
    if (ec) co_return std::unexpected(ecError(ec));
    // Once assign has succeeded the tcp::socket owns the descriptor, and releasing it keeps it
    // from being closed twice.
    fd.release();  // the socket owns it now

    // attempt ends at connectTimeout or when ctx ends, whichever comes first; closing the socket
    // is how the pending connect is aborted.
    auto [attempt, cancel] = ctx.withTimeout(
        std::chrono::duration_cast<common::Context::Clock::duration>(opts.connectTimeout));
    {
      Interrupt stop(attempt, ex, [&sock] {
        boost::system::error_code ignore;
        sock.close(ignore);
      });
      co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    }
    // The child context's state is read before cancel() is called. A timeout is then reported only
    // when ctx itself is still live and the connect really failed, so a connect that completed
    // just as the timer fired still succeeds.
    const bool timedOut = attempt.done();
    cancel();
    if (auto e = ctx.err()) co_return std::unexpected(*e);
    if (timedOut && ec) co_return std::unexpected(common::systemError(ETIMEDOUT));
    if (ec) co_return std::unexpected(ecError(ec));
    co_return std::move(sock);
  }
};

Dialer::Dialer(DialOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
Dialer::~Dialer() = default;

const DialOptions& Dialer::options() const { return impl_->opts; }
boost::asio::ssl::context& Dialer::sslContext() { return impl_->ctx; }

asio::awaitable<Result<tcp::socket>> Dialer::dialTCP(common::Context ctx, std::string host, uint16_t port) {
  if (auto e = ctx.err()) co_return std::unexpected(*e);
  host = stripBrackets(std::move(host));
  auto endpoints = co_await impl_->resolve(ctx, host, port);
  if (!endpoints) co_return std::unexpected(endpoints.error());

  // Every address is tried in order; the failure names each one that failed.
  std::string notes;
  std::optional<Error> last;
  for (const auto& ep : *endpoints) {
    auto sock = co_await impl_->connectOne(ctx, ep);
    if (sock) co_return std::move(*sock);
    // Once ctx has ended no further address is tried, and its own error is returned rather than a
    // list of failures.
    if (ctx.err()) co_return std::unexpected(sock.error());
    if (!notes.empty()) notes += "; ";
    notes += endpointText(ep) + ": " + sock.error().message();
    last = sock.error();
  }
  if (endpoints->size() == 1) co_return std::unexpected(Error::wrap("dial tcp " + endpointText(endpoints->front()), *last));
  co_return std::unexpected(Error::withCause(fmt::format("dial tcp {}:{}: {}", host, port, notes), *last));
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> Dialer::dialTLS(common::Context ctx, std::string host,
                                                                    uint16_t port) {
  host = stripBrackets(std::move(host));
  auto sock = co_await dialTCP(ctx, host, port);
  if (!sock) co_return std::unexpected(sock.error());
  auto ex = co_await asio::this_coro::executor;
  // The stream refers to the dialer's shared SSL context rather than a copy of it.
  auto stream = std::make_unique<TlsStream>(beast::tcp_stream(std::move(*sock)), impl_->ctx);

  SSL* s = stream->native_handle();
  boost::system::error_code addrEc;
  asio::ip::make_address(host, addrEc);
  if (!addrEc) {
    // No SNI for an address; the certificate must name the address itself.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
  } else {
    // A name gets SNI, and SSL_set1_host makes the name check part of certificate verification, so
    // a mismatch fails the handshake. The NO_PARTIAL_WILDCARDS flag rejects wildcards such as
    // "a*.example.com".
    SSL_set_tlsext_host_name(s, host.c_str());
    SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(s, host.c_str());
  }

  auto [attempt, cancel] = ctx.withTimeout(
      std::chrono::duration_cast<common::Context::Clock::duration>(impl_->opts.handshakeTimeout));
  boost::system::error_code ec;
  {
    TlsStream& ref = *stream;
    Interrupt stop(attempt, ex, [&ref] {
      boost::system::error_code ignore;
      beast::get_lowest_layer(ref).socket().close(ignore);
    });
    co_await stream->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  }
  const bool timedOut = attempt.done();
  cancel();
  // The handshake counts as done only when it reported no error and the timeout had not fired.
  if (!ec && !timedOut) co_return std::move(stream);
  if (auto e = ctx.err()) co_return std::unexpected(*e);
  // The verify result decides the error kind ahead of the timeout or I/O error. Expired or
  // not-yet-valid certificates become CertValidity, and any other failed check becomes CertVerify,
  // so callers can tell a wrong clock apart from other failures.
  long vr = SSL_get_verify_result(s);
  if (vr == X509_V_ERR_CERT_HAS_EXPIRED || vr == X509_V_ERR_CERT_NOT_YET_VALID)
    co_return std::unexpected(Error(std::string(kCertValidityText), common::ErrorKind::CertValidity));
  if (vr != X509_V_OK)
    co_return std::unexpected(
        Error(std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(vr),
              common::ErrorKind::CertVerify));
  if (timedOut) co_return std::unexpected(common::systemError("tls handshake", ETIMEDOUT));
  // A peer that closes or resets during the handshake shows as EndOfStream or Reset.
  co_return std::unexpected(Error::wrap("tls handshake", ecError(ec)));
}

// The result is empty when ALPN was not offered or the server selected nothing.
std::string Dialer::negotiatedProtocol(TlsStream& s) {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

}  // namespace net
