// The WebSocket client against a Beast WebSocket server of the test's own
// over TLS, in a namespace of the test's own.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket.h"
#include "net_test_util.h"

namespace {

using namespace nettest;
using common::Context;
using common::Result;
using common::Status;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Msg = net::WebSocketMessage;

// Chooses the branch serve takes for every connection a server accepts; the last three let the
// client see a connection end with no HTTP response at all, each at a different point of the
// handshake.
enum class Mode {
  Echo,        // echoes every message with its kind; answers pings
  Silent,      // upgrades, then never reads: pings go unanswered
  CloseFirst,  // reads one message, then closes with 4001 "bye"
  Refuse,      // answers the upgrade with 401
  // No HTTP answer at all:
  HangUpBeforeTls,    // reads the ClientHello, then closes the TCP connection
  HangUpAfterRequest, // reads the upgrade request, then closes the TCP connection
  TlsCloseAfterRequest,  // reads the upgrade request, then ends TLS cleanly (close_notify)
};

// One TLS WebSocket endpoint for one test: each TCP socket the Server hands over runs serve as a
// coroutine. What serve observes is stored in seen_ under mu_, so the test thread can read it
// while the Server's thread keeps writing.
class WsServer {
 public:
  // Members are built in declaration order, so tls_ and mode_ are set before srv_ starts and
  // before any connection can reach serve through the captured this.
  WsServer(const Pki& pki, Mode mode)
      : tls_(serverTls(pki)), mode_(mode), srv_([this](tcp::socket s) { return serve(std::move(s)); }) {}
  std::string url(const std::string& pathAndQuery) const {
    return "wss://localhost:" + std::to_string(srv_.port()) + pathAndQuery;
  }
  // Each field is zero or empty until serve reaches the step that fills it; closeCode stays 0
  // until a read ends, which is why the echo test polls on it.
  struct Seen {
    std::string target, origin, userAgent, custom;
    int pings = 0;
    int closeCode = 0;
    std::string closeReason;
  };
  // Returns a copy taken under the lock, so the caller's fields belong to one moment even while
  // serve goes on updating seen_.
  Seen seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // Runs the TLS handshake, reads the HTTP upgrade request itself, records its headers, then
  // branches on mode_. A failure at any step just ends the coroutine, since the tests judge the
  // client's side.
  asio::awaitable<void> serve(tcp::socket sock) {
    boost::system::error_code ec;
    // Reads one chunk of raw bytes with no TLS layer at all, then closes both directions, so the
    // client's TLS handshake is what fails.
    if (mode_ == Mode::HangUpBeforeTls) {
      char hello[16384];
      co_await sock.async_read_some(asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
      sock.shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), *tls_);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // Reading the request here, not inside async_accept, lets the headers be recorded and lets
    // Refuse and the hang-up modes act before any WebSocket reply.
    co_await http::async_read(ws.next_layer(), buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
      // A header the client did not send comes back as an empty string.
      std::lock_guard lk(mu_);
      seen_.target = std::string(req.target());
      seen_.origin = std::string(req[http::field::origin]);
      seen_.userAgent = std::string(req[http::field::user_agent]);
      seen_.custom = std::string(req["X-Test"]);
    }
    if (mode_ == Mode::HangUpAfterRequest) {
      // Closes the TCP socket under TLS directly, so the client gets no close_notify, unlike
      // TlsCloseAfterRequest below.
      beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    if (mode_ == Mode::TlsCloseAfterRequest) {
      co_await ws.next_layer().async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    if (mode_ == Mode::Refuse) {
      // A plain HTTP/1.1 401 with a body and no upgrade; the client must turn it into an error
      // that carries the status.
      http::response<http::string_body> res(http::status::unauthorized, 11);
      res.body() = "bad token";
      res.prepare_payload();
      co_await http::async_write(ws.next_layer(), res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    // Installed before the accept so every ping after the upgrade is counted; pongs and close
    // frames also reach the callback but are ignored.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      std::lock_guard lk(mu_);
      seen_.pings++;
    });
    // Finishes the upgrade from the request already read, so Beast sends its 101 response without
    // reading the request a second time.
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Holds the upgraded connection open without ever starting a read, so incoming pings are
    // neither processed, counted nor answered.
    if (mode_ == Mode::Silent) {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    for (;;) {
      beast::flat_buffer msg;
      // A close frame from the client also ends the read with an error; ws.reason() then holds the
      // code and reason it sent, which the echo test checks.
      co_await ws.async_read(msg, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        std::lock_guard lk(mu_);
        seen_.closeCode = ws.reason().code;
        seen_.closeReason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
        co_return;
      }
      if (mode_ == Mode::CloseFirst) {
        co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      // Replies with the frame kind it received, so a text message comes back as text and a binary
      // one as binary.
      ws.text(ws.got_text());
      co_await ws.async_write(msg.data(), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  std::shared_ptr<asio::ssl::context> tls_;
  Mode mode_;
  std::mutex mu_;
  Seen seen_;
  Server srv_;  // last: its thread stops before the rest goes
};

// Each test runs inside the namespace through inNs. SetUp returns before making the PKI when the
// base skipped or failed, and trust_ is built from the test CA's file.
class WebSocketTest : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pki_ = makePki();
    trust_ = std::make_unique<TrustOnly>(pki_->caFile);
  }
  void TearDown() override { trust_.reset(); }
  std::unique_ptr<Pki> pki_;
  std::unique_ptr<TrustOnly> trust_;
};

using Ws = std::unique_ptr<net::WebSocket>;

// One connection carries three write/read pairs in turn, so each reply lines up with its message.
// The server's record then shows the options' headers, the request target passed through byte for
// byte with its percent escape, and the client's default user agent.
TEST_F(WebSocketTest, EchoesBinaryAndTextAndSendsUpgradeHeaders) {
  inNs([&] {
    WsServer srv(*pki_, Mode::Echo);
    net::Dialer dialer;
    net::WebSocketOptions o;
    o.headers = {{"Origin", "https://device.tovek.local"}, {"X-Test", "yes"}};
    // The explicit length keeps the embedded NUL bytes that the plain literal constructor would
    // stop at.
    const std::string binary("\x01\x00\xff payload\x00", 13);
    auto got = run<Result<std::vector<Msg>>>([&]() -> asio::awaitable<Result<std::vector<Msg>>> {
      auto ws = co_await net::WebSocket::connect(Context::background(), dialer,
                                                 srv.url("/derp?batch=1&node_pubkey=ab&token=t%2B1"), o);
      if (!ws) co_return std::unexpected(ws.error());
      std::vector<Msg> out;
      for (auto [data, isBinary] : {std::pair<std::string, bool>{binary, true}, {"hello", false}, {"", true}}) {
        if (auto st = co_await (*ws)->write(Context::background(), data, isBinary); !st)
          co_return std::unexpected(st.error());
        auto m = co_await (*ws)->read(Context::background());
        if (!m) co_return std::unexpected(m.error());
        out.push_back(*m);
      }
      if (auto st = co_await (*ws)->close(Context::background(), 1000, "done"); !st)
        co_return std::unexpected(st.error());
      co_return out;
    });
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].kind, Msg::Kind::Binary);
    EXPECT_EQ((*got)[0].data, binary);
    EXPECT_EQ((*got)[1].kind, Msg::Kind::Text);
    EXPECT_EQ((*got)[1].data, "hello");
    EXPECT_EQ((*got)[2].kind, Msg::Kind::Binary);
    EXPECT_EQ((*got)[2].data, "");
    auto seen = srv.seen();
    EXPECT_EQ(seen.target, "/derp?batch=1&node_pubkey=ab&token=t%2B1");
    EXPECT_EQ(seen.origin, "https://device.tovek.local");
    EXPECT_EQ(seen.custom, "yes");
    EXPECT_EQ(seen.userAgent, "tovek-device-agent");
    // The server saw a clean close with our code and reason.
    for (int i = 0; i < 200 && srv.seen().closeCode == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(srv.seen().closeCode, 1000);
    EXPECT_EQ(srv.seen().closeReason, "done");
  });
}

// A close frame from the server reaches the caller as a message of kind Close, with its code in
// closeCode and its reason in data, not as an error; only the read after it fails, with
// ConnectionClosed.
TEST_F(WebSocketTest, ServerCloseIsAResultAndLaterReadsFail) {
  inNs([&] {
    WsServer srv(*pki_, Mode::CloseFirst);
    net::Dialer dialer;
    auto got = run<Result<std::pair<Msg, common::Error>>>(
        [&]() -> asio::awaitable<Result<std::pair<Msg, common::Error>>> {
          auto ws = co_await net::WebSocket::connect(Context::background(), dialer, srv.url("/"));
          if (!ws) co_return std::unexpected(ws.error());
          if (auto st = co_await (*ws)->write(Context::background(), "x"); !st) co_return std::unexpected(st.error());
          auto m = co_await (*ws)->read(Context::background());
          if (!m) co_return std::unexpected(m.error());
          auto after = co_await (*ws)->read(Context::background());
          // Turns an unexpected success into an error, so the assertion below fails with a
          // message.
          if (after) co_return std::unexpected(common::Error("a read after the close succeeded"));
          co_return std::pair<Msg, common::Error>{*m, after.error()};
        });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first.kind, Msg::Kind::Close);
    EXPECT_EQ(got->first.closeCode, 4001);
    EXPECT_EQ(got->first.data, "bye");
    EXPECT_TRUE(got->second.is(common::ErrorKind::ConnectionClosed)) << got->second.message();
  });
}

// With a keep-alive, a peer that answers pings keeps the connection up for
// many idle periods; one that never answers ends it with ETIMEDOUT.
TEST_F(WebSocketTest, KeepAlivePingEndsAConnectionWithoutPong) {
  inNs([&] {
    // Echo answers pings while its read loop runs, so the read lasts until its 1 s deadline;
    // Silent never reads, so the client's keep-alive gives up first, with ETIMEDOUT.
    for (Mode mode : {Mode::Echo, Mode::Silent}) {
      SCOPED_TRACE(mode == Mode::Echo ? "answering" : "silent");
      WsServer srv(*pki_, mode);
      net::Dialer dialer;
      net::WebSocketOptions o;
      o.idleTimeout = 200ms;
      auto r = run<Result<Msg>>([&]() -> asio::awaitable<Result<Msg>> {
        auto ws = co_await net::WebSocket::connect(Context::background(), dialer, srv.url("/"), o);
        if (!ws) co_return std::unexpected(ws.error());
        // Five idle periods with nothing to read.
        auto [ctx, cancel] = Context::background().withTimeout(1s);
        auto m = co_await (*ws)->read(ctx);
        cancel();
        co_return m;
      });
      ASSERT_FALSE(r);
      if (mode == Mode::Echo) {
        EXPECT_TRUE(r.error().isDeadline()) << "the connection ended early: " << r.error().message();
        // The read lasted 1 s against a 200 ms idle timeout, so at least two keep-alive pings are
        // expected at the answering server.
        EXPECT_GE(srv.seen().pings, 2);
      } else {
        EXPECT_EQ(r.error().sysErrno(), ETIMEDOUT) << r.error().message();
        // The keep-alive's own timeout, not the context deadline, ended the silent case.
        EXPECT_FALSE(r.error().isDeadline());
      }
    }
  });
}

TEST_F(WebSocketTest, FailuresAreErrors) {
  inNs([&] {
    WsServer refusing(*pki_, Mode::Refuse);
    WsServer echo(*pki_, Mode::Echo);
    net::Dialer dialer;

    // The 401 becomes an error whose message and httpStatus carry the status, and whose
    // Unauthorized kind still shows through a wrapping error.
    auto refused = run<Result<Ws>>([&]() { return net::WebSocket::connect(Context::background(), dialer, refusing.url("/")); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "websocket: bad handshake (HTTP 401 Unauthorized)");
    EXPECT_EQ(refused.error().httpStatus(), 401);
    EXPECT_TRUE(common::Error::wrap("dial", refused.error()).is(common::ErrorKind::Unauthorized));

    auto plain = run<Result<Ws>>([&]() { return net::WebSocket::connect(Context::background(), dialer, "ws://localhost/"); });
    ASSERT_FALSE(plain);

    // A message above the cap ends the read with an error.
    net::WebSocketOptions small;
    // The echo server returns 1000 bytes against a 64-byte cap; the read must fail with an error
    // other than ConnectionClosed.
    small.maxMessageBytes = 64;
    auto big = run<Result<Msg>>([&]() -> asio::awaitable<Result<Msg>> {
      auto ws = co_await net::WebSocket::connect(Context::background(), dialer, echo.url("/"), small);
      if (!ws) co_return std::unexpected(ws.error());
      std::string data(1000, 'b');
      if (auto st = co_await (*ws)->write(Context::background(), data); !st) co_return std::unexpected(st.error());
      co_return co_await (*ws)->read(Context::background());
    });
    ASSERT_FALSE(big);
    EXPECT_FALSE(big.error().is(common::ErrorKind::ConnectionClosed)) << big.error().message();

    // A read waiting for a message ends with its context.
    auto [ctx, cancel] = Context::background().withCancel();
    // Cancels from another thread after 100 ms, while the read waits. The thread is joined before
    // the assertions, so it has finished with its copy of cancel.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto waited = run<Result<Msg>>([&]() -> asio::awaitable<Result<Msg>> {
      auto ws = co_await net::WebSocket::connect(Context::background(), dialer, echo.url("/"));
      if (!ws) co_return std::unexpected(ws.error());
      // The echo server sends nothing unprompted, so only ctx can end this read.
      co_return co_await (*ws)->read(ctx);
    });
    canceller.join();
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().isCanceled()) << waited.error().message();
  });
}

// A server that takes the connection and goes away without an HTTP answer
// gives an end of stream (or, before TLS, possibly a reset), never a status.
TEST_F(WebSocketTest, NoHttpAnswerIsAnEndOfStreamNotAStatus) {
  inNs([&] {
    struct Case {
      const char* name;
      Mode mode;
      bool mayReset;  // the hang-up may race our ClientHello into a TCP reset
    } cases[] = {
        {"before TLS", Mode::HangUpBeforeTls, true},
        {"after the request", Mode::HangUpAfterRequest, false},
        {"TLS close after the request", Mode::TlsCloseAfterRequest, false},
    };
    net::Dialer dialer;
    // A fresh server for each case. Whatever the hang-up point, the error has no HTTP status, no
    // Unauthorized kind and no "HTTP" in its message. It is an end of stream, or a reset where
    // mayReset allows one.
    for (const auto& c : cases) {
      WsServer srv(*pki_, c.mode);
      auto r = run<Result<Ws>>([&]() { return net::WebSocket::connect(Context::background(), dialer, srv.url("/")); });
      ASSERT_FALSE(r) << c.name;
      const auto& e = r.error();
      EXPECT_FALSE(e.httpStatus()) << c.name << ": " << e.message();
      EXPECT_FALSE(e.is(common::ErrorKind::Unauthorized)) << c.name;
      EXPECT_EQ(e.message().find("HTTP"), std::string::npos) << c.name << ": " << e.message();
      const bool eos = e.is(common::ErrorKind::EndOfStream);
      EXPECT_TRUE(eos || (c.mayReset && e.is(common::ErrorKind::Reset))) << c.name << ": " << e.message();
    }
  });
}

}  // namespace
