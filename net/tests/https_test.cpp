// The HTTPS/1.1 client against a Beast server of the test's own that counts
// requests and misbehaves on cue, in a namespace of the test's own.
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/https.h"
#include "net_test_util.h"

namespace {

using namespace nettest;
using common::Context;
using common::Result;
using namespace std::chrono_literals;
namespace http = boost::beast::http;

struct Reply {
  enum Kind {
    Answer,           // answer and keep the connection
    CloseAfterRead,   // read the request, then drop the connection unanswered
    AnswerThenClose,  // answer as if keeping the connection, then drop it
    Stall,            // never answer
  } kind = Answer;
  std::size_t bodySize = 2;  // "ok" by default; larger bodies are 'x' * size
};

class HttpServer {
 public:
  using Decide = std::function<Reply(int n, const http::request<http::string_body>&)>;
  HttpServer(const Pki& pki, Decide decide)
      : tls_(serverTls(pki)), decide_(std::move(decide)), srv_([this](tcp::socket s) { return serve(std::move(s)); }) {}
  uint16_t port() const { return srv_.port(); }
  int requests() const { return requests_.load(); }
  int closes() const { return closes_.load(); }
  int connections() { return srv_.accepted.load(); }
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port()) + path; }

 private:
  asio::awaitable<void> serve(tcp::socket sock) {
    asio::ssl::stream<tcp::socket> s(std::move(sock), *tls_);
    boost::system::error_code ec;
    co_await s.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    boost::beast::flat_buffer buf;
    while (!ec) {
      http::request<http::string_body> req;
      co_await http::async_read(s, buf, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      int n = ++requests_;
      {
        std::lock_guard lk(mu_);
        bodies_.push_back(req.body());
      }
      Reply r = decide_(n, req);
      if (r.kind == Reply::CloseAfterRead) break;
      if (r.kind == Reply::Stall) {
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      http::response<http::string_body> res(http::status::ok, 11);
      res.body() = r.bodySize == 2 ? "ok" : std::string(r.bodySize, 'x');
      res.keep_alive(true);
      res.prepare_payload();
      co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
      if (r.kind == Reply::AnswerThenClose) break;
    }
    // Dropped without a TLS close: what a crashing or impatient server does.
    s.next_layer().close(ec);
    closes_++;
  }

  std::shared_ptr<asio::ssl::context> tls_;
  Decide decide_;
  std::atomic<int> requests_{0}, closes_{0};
  std::mutex mu_;
  std::vector<std::string> bodies_;
  Server srv_;  // last: its thread stops before the rest goes
};

net::Request post(const std::string& url, std::string body) {
  net::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

net::Request get(const std::string& url) {
  net::Request r;
  r.method = "GET";
  r.url = url;
  return r;
}

class HttpsTest : public NetnsTest {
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

// A POST whose bytes reached the server must not be sent again when the
// kept-alive connection then breaks: a token renewal would run twice with
// one nonce.
TEST_F(HttpsTest, RequestThatWentOutIsNeverSentAgain) {
  inNs([&] {
    HttpServer srv(*pki_, [](int n, const auto&) { return Reply{n == 2 ? Reply::CloseAfterRead : Reply::Answer}; });
    net::HttpsClient client;
    auto first = client.send(Context::background(), post(srv.url("/devices/auth/refresh"), R"({"n":1})"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->statusCode, 200);

    auto second = client.send(Context::background(), post(srv.url("/devices/auth/renew"), R"({"n":2})"));
    ASSERT_FALSE(second) << "the server never answered the second request";
    EXPECT_EQ(second.error().message().rfind("Post \"https://localhost:", 0), 0u) << second.error().message();
    EXPECT_EQ(srv.requests(), 2);
    EXPECT_EQ(srv.bodies(), (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
    EXPECT_EQ(client.connectionsOpened(), 1u);
  });
}

// The benign race the resend exists for: the server closed the idle
// connection before the next request. Nothing of it went out, so it goes on a
// fresh connection and the caller never sees the closed one.
TEST_F(HttpsTest, ConnectionClosedWhileIdleIsReplacedUnseen) {
  inNs([&] {
    HttpServer srv(*pki_, [](int, const auto&) { return Reply{Reply::AnswerThenClose}; });
    net::HttpsClient client;
    for (int i = 1; i <= 3; ++i) {
      SCOPED_TRACE(i);
      // Let the server's close reach the client's idle socket first.
      for (int w = 0; w < 200 && srv.closes() < i - 1; ++w) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(20ms);
      auto r = client.send(Context::background(), post(srv.url("/x"), std::to_string(i)));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, "ok");
    }
    EXPECT_EQ(srv.requests(), 3);
    EXPECT_EQ(client.connectionsOpened(), 3u);
  });
}

TEST_F(HttpsTest, KeptAliveConnectionIsReused) {
  inNs([&] {
    HttpServer srv(*pki_, [](int, const auto&) { return Reply{}; });
    net::HttpsClient client;
    for (int i = 0; i < 3; ++i) {
      auto r = client.send(Context::background(), get(srv.url("/health?i=" + std::to_string(i))));
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(client.connectionsOpened(), 1u);
    client.closeIdle();
    ASSERT_TRUE(client.send(Context::background(), get(srv.url("/health"))));
    EXPECT_EQ(client.connectionsOpened(), 2u);
  });
}

TEST_F(HttpsTest, BodyIsCutAtTheCapWithoutAnError) {
  inNs([&] {
    struct Case {
      const char* name;
      std::size_t clientCap, requestCap, bodySize, want;
      bool truncated;
    };
    const std::vector<Case> cases = {
        {"request cap below body", 1000, 10, 100, 10, true},
        {"client cap when request gives none", 1000, 0, 5000, 1000, true},
        {"request cap above client cap", 1000, 4000, 5000, 4000, true},
        {"body fits", 1000, 0, 1000, 1000, false},
        {"256 KiB default against a larger body", 0, 0, 262144 + 7, 262144, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      HttpServer srv(*pki_, [&](int, const auto&) { return Reply{Reply::Answer, c.bodySize}; });
      net::ClientOptions o;
      if (c.clientCap) o.maxBodyBytes = c.clientCap;
      net::HttpsClient client(o);
      auto req = get(srv.url("/big"));
      req.maxBodyBytes = c.requestCap;
      auto r = client.send(Context::background(), req);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body.size(), c.want);
      EXPECT_EQ(r->bodyTruncated, c.truncated);
      EXPECT_FALSE(r->bodyError);
      // A connection with body left unread cannot carry the next exchange.
      ASSERT_TRUE(client.send(Context::background(), get(srv.url("/small"))));
      EXPECT_EQ(client.connectionsOpened(), c.truncated ? 2u : 1u);
    }
  });
}

TEST_F(HttpsTest, ContextAndTimeoutEndAStalledExchange) {
  inNs([&] {
    HttpServer srv(*pki_, [](int, const auto&) { return Reply{Reply::Stall}; });
    {
      net::HttpsClient client;
      auto [ctx, cancel] = Context::background().withCancel();
      std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
      });
      auto r = client.send(ctx, get(srv.url("/stall?secret=1")));
      canceller.join();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().isCanceled());
      EXPECT_EQ(r.error().message(), "Get \"https://localhost:" + std::to_string(srv.port()) + "/stall\": context canceled");
    }
    {
      net::ClientOptions o;
      o.timeout = 200ms;
      net::HttpsClient client(o);
      auto r = client.send(Context::background(), get(srv.url("/stall")));
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().isDeadline()) << r.error().message();
    }
  });
}

TEST_F(HttpsTest, DialsThroughResolveListAndReportsCertificateKind) {
  inNs([&] {
    HttpServer srv(*pki_, [](int, const auto&) { return Reply{}; });
    net::ClientOptions o;
    o.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
      EXPECT_EQ(host, "localhost");
      return std::vector<std::string>{"127.0.0.3", "127.0.0.1"};
    };
    o.socketMark = 0x77;
    o.connectTimeout = 2s;
    net::HttpsClient client(o);
    auto r = client.send(Context::background(), get(srv.url("/")));
    ASSERT_TRUE(r) << r.error().message();

    // Trusting another CA only: the failure keeps its kind through the URL wrapping.
    auto other = makePki();
    TrustOnly trust(other->caFile);
    net::HttpsClient untrusting;
    auto bad = untrusting.send(Context::background(), get(srv.url("/")));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(net::isCertError(bad.error()));
    EXPECT_FALSE(net::isCertValidityError(bad.error()));
  });
}

// With an executor given, exchanges run on it: here one test thread drives
// several concurrent requests and the client has no thread of its own.
TEST_F(HttpsTest, RunsOnTheGivenExecutor) {
  inNs([&] {
    HttpServer srv(*pki_, [](int, const auto&) { return Reply{}; });
    asio::io_context ioc(1);
    net::ClientOptions o;
    o.executor = ioc.get_executor();
    auto client = std::make_shared<net::HttpsClient>(o);
    std::vector<int> codes;
    for (int i = 0; i < 4; ++i)
      asio::co_spawn(
          ioc,
          [&, i]() -> asio::awaitable<void> {
            auto r = co_await client->request(Context::background(), get(srv.url("/c" + std::to_string(i))));
            codes.push_back(r ? r->statusCode : -1);
          },
          asio::detached);
    ioc.run();
    EXPECT_EQ(codes, (std::vector<int>{200, 200, 200, 200}));
    EXPECT_EQ(srv.requests(), 4);
    client.reset();  // the executor has stopped: dropping the client must not wait for it
  });
}

}  // namespace
