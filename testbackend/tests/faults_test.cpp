// The misbehaving answers as a client sees them on the wire, and that
// stopping the server ends connections it holds open on purpose.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "testbackend/testbackend.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testbackend::Fault;

struct Wire {
  std::string bytes;       // everything the server sent
  bool closedByPeer = false;  // false: our own deadline ended the read
};

// Sends one request over TLS and reads until the server closes or limit passes.
Wire exchange(const testbackend::Server& server, const std::string& request, std::chrono::seconds limit) {
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(server.certs().caFile);
  ctx.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket> s(io, ctx);
  Wire w;
  bool timedOut = false;
  asio::steady_timer deadline(io);
  deadline.expires_after(limit);
  deadline.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    timedOut = true;
    boost::system::error_code ignored;
    s.lowest_layer().close(ignored);
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        auto r = asio::redirect_error(asio::use_awaitable, ec);
        co_await s.lowest_layer().async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, r);
        if (!ec) co_await s.async_handshake(ssl::stream_base::client, r);
        if (!ec) co_await asio::async_write(s, asio::buffer(request), r);
        std::array<char, 4096> buf;
        for (int i = 0; !ec && i < 100000; ++i) {
          size_t n = co_await s.async_read_some(asio::buffer(buf), r);
          w.bytes.append(buf.data(), n);
        }
        w.closedByPeer = !timedOut;
        deadline.cancel();
      },
      asio::detached);
  io.run();
  return w;
}

// A server whose certificates live in a directory removed afterwards.
struct TempServer {
  TempServer() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovek-faults-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
    if (!dir.empty()) started = testbackend::Server::start({.certDir = dir + "/certs"});
  }
  ~TempServer() {
    if (started && *started) (*started)->stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string dir;
  common::Result<std::unique_ptr<testbackend::Server>> started = common::fail("no temporary directory");
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

TEST(FaultsTest, EachFaultOnTheWire) {
  TempServer t;
  ASSERT_TRUE(t.started) << t.started.error().message();
  auto& s = **t.started;
  const std::string path = "/devices/dev-1/info";

  // Closed without a byte of answer.
  s.pushFault({.kind = Fault::Kind::CloseConnection, .pathPrefix = path});
  auto closed = exchange(s, get(path), 20s);
  EXPECT_TRUE(closed.closedByPeer);
  EXPECT_EQ(closed.bytes, "");

  // Nothing at all for the fault's time, then closed.
  s.pushFault({.kind = Fault::Kind::StallHeaders, .pathPrefix = path, .delay = 200ms});
  auto stalled = exchange(s, get(path), 20s);
  EXPECT_TRUE(stalled.closedByPeer);
  EXPECT_EQ(stalled.bytes, "");

  // A header promising twice the body that follows.
  s.pushFault({.kind = Fault::Kind::StallMidBody, .pathPrefix = path, .delay = 200ms});
  auto half = exchange(s, get(path), 20s);
  EXPECT_TRUE(half.closedByPeer);
  auto end = half.bytes.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << half.bytes;
  const std::string head = half.bytes.substr(0, end);
  const std::string body = half.bytes.substr(end + 4);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size() * 2)), std::string::npos) << head;
  EXPECT_TRUE(body.starts_with(R"({"ok":true,"peers":[)"));

  // Faults used up: an unsigned request is refused as usual, and the
  // connection closes because the request asked for it.
  auto normal = exchange(s, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 20s);
  EXPECT_TRUE(normal.closedByPeer);
  EXPECT_TRUE(normal.bytes.starts_with("HTTP/1.1 401 ")) << normal.bytes;
  EXPECT_NE(normal.bytes.find("missing signature headers"), std::string::npos);

  EXPECT_EQ(s.stats().connections, 4u);
  EXPECT_EQ(s.stats().requests, 4u);
}

TEST(FaultsTest, StopEndsConnectionsHeldOpen) {
  for (auto kind : {Fault::Kind::StallHeaders, Fault::Kind::StallMidBody}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempServer t;
    ASSERT_TRUE(t.started) << t.started.error().message();
    auto& s = **t.started;
    s.pushFault({.kind = kind, .pathPrefix = "/"});  // no delay: held until stop
    std::atomic<bool> stopped = false;
    std::thread stopper([&] {
      for (int i = 0; i < 2000 && s.stats().requests == 0; ++i) std::this_thread::sleep_for(5ms);
      s.stop();
      stopped = true;
    });
    auto held = exchange(s, get("/devices/dev-1/info"), 60s);
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(s.stats().requests, 1u);
    EXPECT_TRUE(held.closedByPeer);
  }
}

}  // namespace
