// The dialer against real sockets and TLS servers in a namespace of the
// test's own: address fallback, socket options, timeouts, cancellation and
// certificate verification by kind.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/asio.h"
#include "net/dialer.h"
#include "net_test_util.h"

namespace {

using namespace nettest;
using common::Context;
using common::Result;
using namespace std::chrono_literals;

// Completes the TLS handshake, then holds the connection until the client goes.
Server::Handler tlsHolder(std::shared_ptr<asio::ssl::context> tls) {
  // The handler owns a copy of the shared TLS context, so the context lives as long as any
  // connection using it.
  return [tls](tcp::socket sock) -> asio::awaitable<void> {
    asio::ssl::stream<tcp::socket> s(std::move(sock), *tls);
    boost::system::error_code ec;
    co_await s.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    // After a failed handshake the handler returns, and destroying s closes the connection.
    if (ec) co_return;
    char buf[256];
    while (!ec) co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  };
}

// Accepts and reads, never answering: a TLS handshake against it stalls.
asio::awaitable<void> silent(tcp::socket sock) {
  // Reads until the client closes or an error occurs, so the connection stays open without a
  // reply.
  char buf[256];
  boost::system::error_code ec;
  while (!ec) co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
}

net::DialOptions resolvingTo(std::vector<std::string> addrs) {
  net::DialOptions o;
  // The hostname is ignored and the fixed list is returned, which lets a test choose exactly which
  // addresses are tried and in what order.
  o.resolve = [addrs](const std::string&) -> Result<std::vector<std::string>> { return addrs; };
  return o;
}

class DialerTest : public NetnsTest {};

TEST_F(DialerTest, TriesEachAddressInOrderUntilOneConnects) {
  // Runs inside the test's own network namespace, so the iptables rule below affects only this
  // test.
  inNs([&] {
    // 127.0.0.2 drops every SYN (its connect only times out); 127.0.0.3 refuses.
    ASSERT_TRUE(ns_->exec("iptables", {"-A", "OUTPUT", "-p", "tcp", "-d", "127.0.0.2", "-j", "DROP"}));
    Server srv(silent);
    struct Case {
      const char* name;
      std::vector<std::string> addrs;
      bool ok;
      std::vector<std::string> named;  // addresses the failure must name
    };
    // With a 300 ms connect timeout, each silent address costs about 300 ms before the next one is
    // tried.
    const std::vector<Case> cases = {
        {"refused then live", {"127.0.0.3", "127.0.0.1"}, true, {}},
        {"silent then live", {"127.0.0.2", "127.0.0.1"}, true, {}},
        {"both dead", {"127.0.0.2", "127.0.0.3"}, false, {"127.0.0.2", "127.0.0.3"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto o = resolvingTo(c.addrs);
      o.connectTimeout = 300ms;
      net::Dialer d(o);
      auto r = run<Result<tcp::socket>>([&]() { return d.dialTCP(Context::background(), "relay.test", srv.port()); });
      ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
      if (c.ok) {
        EXPECT_EQ(r->remote_endpoint().address().to_string(), "127.0.0.1");
        continue;
      }
      // Every address that failed must appear in the combined error message.
      for (const auto& a : c.named) EXPECT_NE(r.error().message().find(a), std::string::npos) << r.error().message();
      // The last address refused: its errno is kept for callers.
      EXPECT_EQ(r.error().sysErrno(), ECONNREFUSED);
    }
    // Only the two passing cases reach the live server, one connection each.
    EXPECT_EQ(srv.accepted.load(), 2);
  });
}

TEST_F(DialerTest, SilentAddressTimesOutWithEtimedout) {
  inNs([&] {
    ASSERT_TRUE(ns_->exec("iptables", {"-A", "OUTPUT", "-p", "tcp", "-d", "127.0.0.2", "-j", "DROP"}));
    auto o = resolvingTo({"127.0.0.2"});
    o.connectTimeout = 200ms;
    net::Dialer d(o);
    auto r = run<Result<tcp::socket>>([&]() { return d.dialTCP(Context::background(), "relay.test", 443); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sysErrno(), ETIMEDOUT);
    EXPECT_FALSE(r.error().isDeadline()) << "a connect timeout is not the caller's deadline";
    // The message takes the form "dial tcp <address>:<port>: <strerror text>".
    EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.2:443: connection timed out");
  });
}

TEST_F(DialerTest, SocketCarriesMarkCloexecAndNodelay) {
  inNs([&] {
    Server srv(silent);
    // Mark 0 checks the default; a nonzero mark checks that the option is applied to the socket
    // before it connects.
    for (uint32_t mark : {0u, 0x5a17u}) {
      SCOPED_TRACE(mark);
      auto o = resolvingTo({"127.0.0.1"});
      o.socketMark = mark;
      net::Dialer d(o);
      auto r = run<Result<tcp::socket>>([&]() { return d.dialTCP(Context::background(), "x.test", srv.port()); });
      ASSERT_TRUE(r) << r.error().message();
      int fd = r->native_handle();
      int got = -1;
      socklen_t len = sizeof got;
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_MARK, &got, &len), 0);
      EXPECT_EQ(static_cast<uint32_t>(got), mark);
      // The descriptor must not leak into child processes.
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      int nodelay = 0;
      len = sizeof nodelay;
      ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
      EXPECT_NE(nodelay, 0);
    }
  });
}

// A TLS handshake against a server that never answers must end with ETIMEDOUT, and it must not be
// classed as a certificate error.
TEST_F(DialerTest, HandshakeAgainstSilentServerTimesOut) {
  inNs([&] {
    Server srv(silent);
    auto pki = makePki();
    TrustOnly trust(pki->caFile);
    net::DialOptions o;
    o.handshakeTimeout = 300ms;
    net::Dialer d(o);
    auto r = run<Result<std::unique_ptr<net::TlsStream>>>(
        [&]() { return d.dialTLS(Context::background(), "127.0.0.1", srv.port()); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sysErrno(), ETIMEDOUT) << r.error().message();
    EXPECT_FALSE(net::isCertError(r.error()));
  });
}

TEST_F(DialerTest, ContextEndsConnectAndHandshake) {
  inNs([&] {
    ASSERT_TRUE(ns_->exec("iptables", {"-A", "OUTPUT", "-p", "tcp", "-d", "127.0.0.2", "-j", "DROP"}));
    Server srv(silent);
    auto pki = makePki();
    TrustOnly trust(pki->caFile);
    // Connect and handshake timeouts far beyond the test's: only the context can end them.
    for (const char* addr : {"127.0.0.2", "127.0.0.1"}) {
      SCOPED_TRACE(addr);
      auto o = resolvingTo({addr});
      o.connectTimeout = 1h;
      o.handshakeTimeout = 1h;
      net::Dialer d(o);
      auto [ctx, cancel] = Context::background().withCancel();
      // The cancel comes from another thread while run() blocks this one.
      std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
      });
      auto r = run<Result<std::unique_ptr<net::TlsStream>>>(
          [&]() { return d.dialTLS(ctx, "localhost", srv.port()); });
      // Joined before the assertions, so the thread is finished whichever way the checks go.
      canceller.join();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().isCanceled()) << r.error().message();
    }
  });
}

TEST_F(DialerTest, CertificateTrustFollowsSslCertFile) {
  inNs([&] {
    auto pki = makePki();
    // The server offers only h2, while the client offers h2 and http/1.1, so "h2" is expected on
    // success.
    Server srv(tlsHolder(serverTls(*pki, {"h2"})));
    auto dial = [&](const std::string& host) {
      net::DialOptions o = resolvingTo({"127.0.0.1"});
      o.alpn = {"h2", "http/1.1"};
      net::Dialer d(o);
      return run<Result<std::string>>([&]() -> asio::awaitable<Result<std::string>> {
        auto s = co_await d.dialTLS(Context::background(), host, srv.port());
        if (!s) co_return std::unexpected(s.error());
        co_return net::Dialer::negotiatedProtocol(**s);
      });
    };
    {
      // Another CA only: the server's chain is not trusted.
      auto other = makePki();
      TrustOnly trust(other->caFile);
      auto r = dial("localhost");
      ASSERT_FALSE(r);
      EXPECT_TRUE(net::isCertError(r.error()));
      EXPECT_FALSE(net::isCertValidityError(r.error()));
      EXPECT_EQ(r.error().kind(), common::ErrorKind::CertVerify);
      // Calling rfind at position 0 checks that the message starts with this prefix.
      EXPECT_EQ(r.error().message().rfind("tls: failed to verify certificate: x509: ", 0), 0u) << r.error().message();
    }
    {
      TrustOnly trust(pki->caFile);
      auto byName = dial("localhost");
      ASSERT_TRUE(byName) << byName.error().message();
      EXPECT_EQ(*byName, "h2");
      // Dialling by address also passes verification with the same trusted CA.
      auto byAddress = dial("127.0.0.1");
      ASSERT_TRUE(byAddress) << byAddress.error().message();
      // Trusted chain, wrong name: the name is what is checked, not the address dialled.
      auto wrongName = dial("backend.example.test");
      ASSERT_FALSE(wrongName);
      EXPECT_EQ(wrongName.error().kind(), common::ErrorKind::CertVerify) << wrongName.error().message();
    }
  });
}

TEST_F(DialerTest, OutOfDateCertificateIsRecognisedByKind) {
  inNs([&] {
    struct Case {
      const char* name;
      std::chrono::seconds from, to;
    };
    // The validity windows are relative to now: 48 to 24 hours in the past, and 24 to 48 hours in
    // the future.
    for (const auto& c : {Case{"expired", -48h, -24h}, Case{"not yet valid", 24h, 48h}}) {
      SCOPED_TRACE(c.name);
      auto pki = makePki(c.from, c.to);
      TrustOnly trust(pki->caFile);
      Server srv(tlsHolder(serverTls(*pki)));
      net::Dialer d(resolvingTo({"127.0.0.1"}));
      auto r = run<Result<std::unique_ptr<net::TlsStream>>>(
          [&]() { return d.dialTLS(Context::background(), "localhost", srv.port()); });
      ASSERT_FALSE(r);
      EXPECT_TRUE(net::isCertValidityError(r.error()));
      // Wrapping the error in an outer message keeps it recognisable as a certificate error.
      EXPECT_TRUE(net::isCertError(common::Error::wrap("Post \"https://localhost/x\"", r.error())));
      EXPECT_EQ(r.error().message(), net::kCertValidityText);
    }
  });
}

TEST_F(DialerTest, SystemResolverFindsLocalhost) {
  inNs([&] {
    auto pki = makePki();
    TrustOnly trust(pki->caFile);
    Server srv(tlsHolder(serverTls(*pki)));
    // A default Dialer uses the system resolver. It requests no ALPN, so the negotiated protocol
    // is empty.
    net::Dialer d;
    auto r = run<Result<std::unique_ptr<net::TlsStream>>>(
        [&]() { return d.dialTLS(Context::background(), "localhost", srv.port()); });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(net::Dialer::negotiatedProtocol(**r), "");
  });
}

}  // namespace
