#pragma once
// The test backend and the test relay side by side, a fresh node key and
// the log lines captured: what the relay credential's tests stand on. The
// process must already be in a network namespace of its own (root).
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/tests/fixture.h"
#include "common/log.h"
#include "common/random.h"
#include "common/testing.h"
#include "testrelay/testrelay.h"
#include "wg/derp.h"
#include "wg/keys.h"

namespace relay::testing {

class RelayFixture : public backend::testing::BackendFixture {
 protected:
  explicit RelayFixture(std::string relaySecret) : secret(std::move(relaySecret)) {}

  void SetUp() override {
    if (::geteuid() != 0) {
      if (common::test::inCI()) FAIL() << "needs root for its network namespace";
      GTEST_SKIP() << "needs root for its network namespace";
    }
    BackendFixture::SetUp();
    testrelay::Options o;
    o.secret = secret;
    o.ports = {0, 0};
    o.certFile = server->certs().certFile;
    o.keyFile = server->certs().keyFile;
    o.caFile = server->certs().caFile;
    auto r = testrelay::Server::start(o);
    ASSERT_TRUE(r) << r.error().message();
    relay = std::move(*r);
    urls = relay->wsURLs();
    wg::RawKey raw;
    (void)common::randomBytes(raw);
    nodeHex = wg::rawKeyToHex(raw);
    common::setLogSink([this](std::string_view line) {
      std::lock_guard lk(logMu);
      logs.emplace_back(line);
    });
  }
  void TearDown() override {
    common::setLogSink({});
    if (derp) derp->Close();
    if (relay) relay->stop();
    BackendFixture::TearDown();
  }

  // Runs task on a loop of its own until done() holds (or limit passes).
  void runUntil(const std::function<boost::asio::awaitable<void>(common::Context)>& task,
                const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto [ctx, cancel] = common::Context::background().withCancel();
    boost::asio::io_context io;
    boost::asio::co_spawn(io, task(ctx), boost::asio::detached);
    std::thread watcher([&, cancel = cancel] {
      auto until = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancel();
    });
    io.run();
    watcher.join();
  }

  size_t tokenFetches() { return server->posted("derp_token").size(); }

  int countLogs(const std::string& text) {
    std::lock_guard lk(logMu);
    int n = 0;
    for (auto& l : logs)
      if (l.find(text) != std::string::npos) n++;
    return n;
  }

  const std::string secret;  // the relay's token secret
  std::unique_ptr<testrelay::Server> relay;
  std::vector<std::string> urls;
  std::string nodeHex;
  std::shared_ptr<wg::derpClient> derp;  // closed at tear-down when a test made one
  std::mutex logMu;
  std::vector<std::string> logs;
};

}  // namespace relay::testing
