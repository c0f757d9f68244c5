#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "agent/httpserver.h"

using namespace agent;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

namespace {

// Runs the server on its own io thread; clients are plain blocking sockets.
class ServerFixture : public ::testing::Test {
 protected:
  void start(std::chrono::nanoseconds readHeaderTimeout = 5s) {
    router.handle("/health", [](const HttpRequest&) -> asio::awaitable<HttpResponse> { co_return HttpResponse{200, "", "ok"}; });
    router.handle("/slow", [this](const HttpRequest&) -> asio::awaitable<HttpResponse> {
      asio::steady_timer t(co_await asio::this_coro::executor, slowFor);
      co_await t.async_wait(asio::use_awaitable);
      co_return HttpResponse{200, "application/json", "{}\n"};
    });
    router.handle("/echo", [](const HttpRequest& r) -> asio::awaitable<HttpResponse> {
      co_return HttpResponse{200, "", r.method + " " + r.target + " " + r.body + " " + r.remoteAddr.substr(0, 10)};
    });
    server = std::make_unique<HttpServer>(io.get_executor(), router, readHeaderTimeout);
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    port = server->localAddress().substr(server->localAddress().rfind(':') + 1);
    asio::co_spawn(io, [this]() -> asio::awaitable<void> {
      auto st = co_await server->serve();
      served = st.has_value();
    }, asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    if (thread.joinable()) {
      asio::co_spawn(io, server->shutdown(100ms), asio::detached);
      thread.join();
    }
  }
  tcp::socket connect() {
    tcp::socket s(clientIO);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))));
    return s;
  }
  static std::string roundTrip(tcp::socket& s, const std::string& req) {
    asio::write(s, asio::buffer(req));
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
      // Stop after one complete response with a known length.
      auto hdrEnd = out.find("\r\n\r\n");
      auto cl = out.find("Content-Length: ");
      if (hdrEnd != std::string::npos && cl != std::string::npos &&
          out.size() >= hdrEnd + 4 + std::stoul(out.substr(cl + 16)))
        break;
    }
    return out;
  }
  asio::io_context io;
  asio::io_context clientIO;
  Router router;
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  std::string port;
  std::atomic<bool> served{false};
  std::chrono::milliseconds slowFor{300};
};

}  // namespace

TEST_F(ServerFixture, HealthAnswersAnyMethodAndUnknownPathsAre404) {
  start();
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS"}) {
    auto s = connect();
    auto out = roundTrip(s, std::string(method) + " /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK") << method;
    EXPECT_EQ(out.substr(out.size() - 4), "\r\nok") << method;
  }
  auto s = connect();
  auto head = roundTrip(s, "HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");  // no body
  auto s2 = connect();
  auto nf = roundTrip(s2, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(nf.find("404 Not Found"), std::string::npos);
  EXPECT_NE(nf.find("404 page not found\n"), std::string::npos);
}

TEST_F(ServerFixture, KeepAliveServesSeveralRequestsWithBodiesAndQuery) {
  start();
  auto s = connect();
  auto a = roundTrip(s, "POST /echo?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(a.find("POST /echo?x=1 abc 127.0.0.1"), std::string::npos) << a;
  auto b = roundTrip(s, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(b.substr(b.size() - 2), "ok");
}

TEST_F(ServerFixture, SlowHeaderIsCutOffByReadHeaderTimeout) {
  start(200ms);
  auto s = connect();
  asio::write(s, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost")));
  char buf[64];
  boost::system::error_code ec;
  s.read_some(asio::buffer(buf), ec);  // returns when the server closes
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST_F(ServerFixture, ShutdownLetsActiveRequestFinishAndClosesIdleOnes) {
  start();
  auto idle = connect();
  auto busy = connect();
  asio::write(busy, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(50ms);
  asio::co_spawn(io, server->shutdown(5s), asio::detached);
  std::string out;
  char buf[1024];
  boost::system::error_code ec;
  while (!ec) {
    size_t n = busy.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
  }
  EXPECT_NE(out.find("200 OK"), std::string::npos);
  EXPECT_NE(out.find("Connection: close"), std::string::npos);
  idle.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec);
  thread.join();
  EXPECT_TRUE(served);
  // New connections are refused after shutdown.
  tcp::socket s(clientIO);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))), ec);
  EXPECT_TRUE(ec);
}

TEST_F(ServerFixture, ShutdownLimitCutsRequestsThatOverrun) {
  slowFor = 10s;
  start();
  auto busy = connect();
  asio::write(busy, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(50ms);
  auto begin = std::chrono::steady_clock::now();
  asio::co_spawn(io, server->shutdown(200ms), asio::detached);
  char buf[64];
  boost::system::error_code ec;
  busy.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  io.stop();  // the overrunning handler's timer would keep the loop alive
  thread.join();
}

TEST(HttpServerListen, BadAddressesFail) {
  asio::io_context io;
  Router r;
  for (const char* addr : {"127.0.0.1", "256.1.1.1:80", "127.0.0.1:notaport"}) {
    HttpServer s(io.get_executor(), r, 5s);
    EXPECT_FALSE(s.listen(addr)) << addr;
  }
  HttpServer a(io.get_executor(), r, 5s), b(io.get_executor(), r, 5s);
  ASSERT_TRUE(a.listen("127.0.0.1:0"));
  auto busy = b.listen(a.localAddress());
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message().find("address already in use"), std::string::npos) << busy.error().message();
}
