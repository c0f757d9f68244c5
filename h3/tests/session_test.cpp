// HTTP/3 datagram sessions between this layer's client and server over
// loopback, with the test backend's CA and certificate.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/asio.h"
#include "h3/frames.h"
#include "h3/h3.h"
#include "internal.h"
#include "testbackend/testbackend.h"

namespace h3 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class H3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/h3-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto c = testbackend::generateCerts(dir_);
    ASSERT_TRUE(c) << c.error().message();
    certs_ = *c;
    ::setenv("SSL_CERT_FILE", certs_.caFile.c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    servers_.clear();
    std::this_thread::sleep_for(50ms);
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // A server whose sessions are collected; handler decides the status.
  Server& serve(RequestHandler onRequest, detail::Hooks hooks = {}, ServerConfig cfg = {}) {
    cfg.listen = {asio::ip::make_address("127.0.0.1"), 0};
    cfg.certFile = certs_.certFile;
    cfg.keyFile = certs_.keyFile;
    auto s = detail::listenWithHooks(
        io_.get_executor(), cfg, std::move(onRequest),
        [this](std::shared_ptr<Session> s) {
          std::lock_guard lk(mu_);
          sessions_.push_back(std::move(s));
          cv_.notify_all();
        },
        std::move(hooks));
    EXPECT_TRUE(s) << s.error().message();
    servers_.push_back(std::move(*s));
    return *servers_.back();
  }

  std::string url(const Server& s, const std::string& path = "/relay/quic?node_pubkey=ab") {
    return "https://127.0.0.1:" + std::to_string(s.port()) + path;
  }

  DialResult dialSync(ClientConfig cfg, detail::Hooks hooks = {}, common::Context ctx = common::Context::background()) {
    auto fut = asio::co_spawn(io_, detail::dialWithHooks(ctx, std::move(cfg), std::move(hooks)), asio::use_future);
    if (fut.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "dial hangs";
      std::abort();
    }
    return fut.get();
  }

  common::Result<std::vector<uint8_t>> receiveSync(Session& s, std::chrono::milliseconds timeout = 10s) {
    auto [ctx, cancel] = common::Context::background().withTimeout(timeout);
    auto fut = asio::co_spawn(io_, s.receiveDatagram(ctx), asio::use_future);
    auto r = fut.get();
    cancel();
    return r;
  }

  std::shared_ptr<Session> serverSession(size_t i = 0) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return sessions_.size() > i; });
    return sessions_.size() > i ? sessions_[i] : nullptr;
  }

  static inline std::string dir_;
  static inline testbackend::Certs certs_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Session>> sessions_;
};

TEST_F(H3, DialCarriesRequestFieldsAndDatagramsBothWays) {
  std::mutex m;
  Request seen;
  auto& srv = serve([&](const Request& r) {
    std::lock_guard lk(m);
    seen = r;
    return 200;
  });
  ClientConfig cfg;
  cfg.url = url(srv, "/relay/quic?node_pubkey=" + std::string(64, 'c'));
  cfg.headers = {{"authorization", "Bearer tok-1"}};
  auto d = dialSync(cfg);
  ASSERT_TRUE(d.session) << d.session.error().message();
  EXPECT_EQ(d.status, 200);
  auto client = *d.session;
  EXPECT_EQ(client->status(), 200);
  EXPECT_GE(client->maxDatagramPayload(), 1000u);
  {
    std::lock_guard lk(m);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.scheme, "https");
    EXPECT_EQ(seen.authority, "127.0.0.1:" + std::to_string(srv.port()));
    EXPECT_EQ(seen.path, "/relay/quic?node_pubkey=" + std::string(64, 'c'));
    EXPECT_EQ(seen.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(seen.header("absent"), "");
  }
  auto server = serverSession();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->request().header("authorization"), "Bearer tok-1");

  // Client to server and back, sizes up to the device's largest.
  constexpr int kCount = 200;
  std::set<std::string> sent;
  for (int i = 0; i < kCount; ++i) {
    std::string p = "c2s-" + std::to_string(i) + std::string(static_cast<size_t>(i * 5), 'x');
    sent.insert(p);
    ASSERT_TRUE(client->sendDatagram(bytes(p)));
  }
  std::set<std::string> got;
  for (int i = 0; i < kCount; ++i) {
    auto r = receiveSync(*server);
    ASSERT_TRUE(r) << r.error().message() << " after " << i;
    got.insert(std::string(r->begin(), r->end()));
  }
  EXPECT_EQ(got, sent);  // loopback loses nothing at this rate; order not required
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(server->sendDatagram(bytes("s2c-" + std::to_string(i))));
  for (int i = 0; i < kCount; ++i) {
    auto r = receiveSync(*client);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(std::string(r->begin(), r->begin() + 4), "s2c-");
  }
  auto cs = client->stats();
  EXPECT_EQ(cs.datagramsSent, static_cast<uint64_t>(kCount));
  EXPECT_EQ(cs.datagramsReceived, static_cast<uint64_t>(kCount));
  EXPECT_EQ(server->stats().datagramsReceived, static_cast<uint64_t>(kCount));

  // Too large for the peer: an error, not a silent drop.
  std::string huge(client->maxDatagramPayload() + 1, 'h');
  EXPECT_FALSE(client->sendDatagram(bytes(huge)));
  client->close();
}

TEST_F(H3, RefusedRequestReturnsStatusBesideError) {
  for (int status : {401, 404, 503}) {
    auto& srv = serve([status](const Request&) { return status; });
    ClientConfig cfg;
    cfg.url = url(srv);
    auto d = dialSync(cfg);
    ASSERT_FALSE(d.session);
    EXPECT_EQ(d.status, status);
    EXPECT_EQ(d.session.error().message(), "HTTP " + std::to_string(status));
  }
  EXPECT_TRUE(sessions_.empty());
}

}  // namespace
}  // namespace h3
