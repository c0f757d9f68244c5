#pragma once
// The egress runner on an io thread of its own, the test egress relay with a
// throw-away CA (trusted through SSL_CERT_FILE), and a token provider that
// issues a fresh egress token on every call and lets the relay accept only
// tokens it issued.
#include <gtest/gtest.h>
#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "common/testing.h"
#include "common/timefmt.h"
#include "masque/runner.h"
#include "testbackend/testbackend.h"
#include "testegress/testegress.h"

namespace masquetest {

namespace json = boost::json;
using namespace std::chrono_literals;

inline int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

class Harness {
 public:
  // Starts the relay (on relayAddress) and prepares tokens; call startRunner next.
  // certs: the test backend's, when one runs beside the relay (one CA for both).
  explicit Harness(const std::string& relayAddress = "127.0.0.1", std::optional<testbackend::Certs> certs = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovek-egress-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    if (!certs) {
      auto made = testbackend::generateCerts(dir_);
      if (!made) throw std::runtime_error(made.error().message());
      certs = *made;
    }
    certs_ = *certs;
    ::setenv("SSL_CERT_FILE", certs_.caFile.c_str(), 1);
    testegress::ServerOptions o;
    o.certFile = certs_.certFile;
    o.keyFile = certs_.keyFile;
    o.listenAddress = relayAddress;
    o.acceptToken = [this](const std::string& t) {
      std::lock_guard lk(mu_);
      if (acceptToken) return acceptToken(t);
      return issued_.count(t) > 0;
    };
    auto r = testegress::Server::start(o);
    if (!r) throw std::runtime_error(r.error().message());
    relay = std::move(*r);
  }
  ~Harness() {
    stopRunner();
    // The runner's channels belong to io_: it goes first.
    runner.reset();
    relay.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  masque::Config baseConfig() {
    masque::Config c;
    c.DeviceID = "dev-egress";
    c.tokenProvider = [this](common::Context) -> masque::Task<common::Result<backend::MasqueTokenResponse>> {
      backend::MasqueTokenResponse t;
      {
        std::lock_guard lk(mu_);
        t.Token = "egress-token-" + std::to_string(++tokenCalls_);
        issued_.insert(t.Token);
        t.HTTP2RelayURL = relayURL_.empty() ? relay->origin() + "/ignored/path?q=1" : relayURL_;
      }
      t.AuthHeader = {"X-Tovek-Egress-Token", t.Token};
      t.TokenExpiresAt = common::formatTimestamp(std::chrono::system_clock::now() + tokenLife);
      co_return t;
    };
    c.ReconnectInitialDelay = 100ms;
    c.ReconnectMaxDelay = 400ms;
    c.FlowHTTPConnections = 2;
    return c;
  }

  void startRunner(masque::Config c) {
    auto r = masque::NewRunner(io_.get_executor(), std::move(c));
    ASSERT_TRUE(r) << r.error().message();
    runner = *r;
    auto [ctx, cancel] = common::Context::background().withCancel();
    cancel_ = cancel;
    boost::asio::co_spawn(io_, runner->Run(ctx), boost::asio::detached);
    thread_ = std::thread([this] {
      io_.run();
      ioDone_ = true;
    });
  }

  void stopRunner() {
    if (!thread_.joinable()) return;
    cancel_();
    // Flows end with the context; once the connections are closed the
    // executor runs out of work and the io thread returns by itself.
    std::this_thread::sleep_for(100ms);
    boost::asio::post(io_, [r = runner] { r->CloseConnections(); });
    work_.reset();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ioDone_.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ioDone_.load()) << "the runner's executor still had work 10 s after cancellation";
    io_.stop();
    thread_.join();
  }

  int tokenCalls() {
    std::lock_guard lk(mu_);
    return tokenCalls_;
  }

  // Frames from the device.
  std::optional<json::object> waitFrameType(const std::string& type, std::chrono::milliseconds t = 10s) {
    return relay->waitFrame([&](const json::object& o) { return o.contains("type") && o.at("type") == type.c_str(); }, t);
  }
  std::optional<json::object> waitOpenResult(const std::string& flowID, std::chrono::milliseconds t = 20s) {
    return relay->waitFrame(
        [&](const json::object& o) {
          return o.contains("type") && o.at("type") == "open_result" && o.contains("flow_id") &&
                 o.at("flow_id") == flowID.c_str();
        },
        t);
  }
  bool open(const std::string& type, const std::string& flowID, const std::string& host, int64_t port,
            const std::string& nonce = "nonce-1") {
    json::object f{{"type", type}, {"flow_id", flowID}, {"target_host", host}, {"target_port", port}};
    if (!nonce.empty()) f["flow_nonce"] = nonce;
    return relay->sendFrame(f);
  }

  masque::StatusSnapshot status() { return runner->Status(); }

  std::unique_ptr<testegress::Server> relay;
  std::shared_ptr<masque::Runner> runner;
  // Overrides the URL in issued tokens; read by the token provider on the
  // runner's thread, so set it through here.
  void setRelayURL(std::string url) {
    std::lock_guard lk(mu_);
    relayURL_ = std::move(url);
  }
  // Replaces the relay's token check (set before the runner starts).
  std::function<bool(const std::string&)> acceptToken;
  const std::string& dir() const { return dir_; }
  std::chrono::seconds tokenLife{3600};

 private:
  std::string dir_;
  testbackend::Certs certs_;
  std::mutex mu_;
  std::string relayURL_;  // guarded by mu_
  std::set<std::string> issued_;
  int tokenCalls_ = 0;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::atomic<bool> ioDone_{false};
  common::CancelFunc cancel_;
};

using common::test::eventually;

}  // namespace masquetest
