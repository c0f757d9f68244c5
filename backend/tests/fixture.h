/*
 * Shared scaffolding for backend tests: a clock that tests move by hand, a helper that drives one
 * coroutine to its end, small file helpers, and a gtest fixture. The fixture starts a test backend
 * with its own certificates, registers one device under a keypair kept in a temporary directory,
 * and builds a Client for it. startServer creates that directory on its first call and reuses it
 * afterwards, so keys and state last until TearDown removes the whole tree. Every Client built
 * here shares the fixture's FakeClock.
 */
#pragma once
// A device registered with a fresh test backend, and a client set up for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/backend.h"
#include "net/https.h"
#include "pop/pop.h"
#include "testbackend/testbackend.h"

namespace backend::testing {

// Time that moves only when someone sleeps on it; jumpWall() steps the wall
// clock alone, as setting the date or an NTP step does.
class FakeClock final : public Clock {
 public:
  Time now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  SteadyTime steadyNow() override {
    std::lock_guard lk(mu_);
    return steady_;
  }
  void jumpWall(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<Time::duration>(d);
  }
  // Never waits. It records d and moves both clocks by it, so a 2s backoff adds 2s to sleeps() and
  // to now(). A context that is already done fails with its error and records nothing.
  Task<Status> sleep(Context ctx, std::chrono::nanoseconds d) override {
    std::lock_guard lk(mu_);
    if (ctx.done()) co_return common::fail(*ctx.err());
    sleeps_.push_back(d);
    now_ += std::chrono::duration_cast<Time::duration>(d);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
    co_return Status{};
  }
  // Moves both clocks like sleep but leaves sleeps() alone, so tests can pass time without it
  // counting as a client sleep.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<Time::duration>(d);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  // Every member locks this mutex because polls run on std::async threads while the test thread
  // reads or moves the clock.
  std::mutex mu_;
  // Starts from the real clocks, so absolute values differ from run to run.
  Time now_ = std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now());
  SteadyTime steady_ = std::chrono::steady_clock::now();
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// Runs one coroutine to its end on a fresh single-threaded executor.
template <class T>
T sync(boost::asio::awaitable<T> task) {
  // The io_context runs on the calling thread and returns once the coroutine ends. An exception
  // from the coroutine is rethrown in the completion handler, so it leaves io.run() and this
  // function. out is optional so that T needs no default constructor.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// With the default empty perms the file keeps the mode it was created with; any other value is
// applied afterwards.
inline void writeAll(const std::string& path, const std::string& data, std::filesystem::perms perms = {}) {
  std::ofstream(path, std::ios::binary) << data;
  if (perms != std::filesystem::perms{}) std::filesystem::permissions(path, perms);
}

class BackendFixture : public ::testing::Test {
 protected:
  static constexpr const char* kDevice = "dev-1";

  void SetUp() override { startServer({}); }

  // Tests may call this again with other options. Client and server are dropped first and the
  // directory is kept. The same keypair is loaded again, and the device is registered again with
  // refresh token rt-initial, which is also written back to the token file.
  void startServer(testbackend::ServerOptions opts) {
    client.reset();
    server.reset();
    if (dir.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "tovek-backend-test-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
    }
    opts.certDir = dir + "/certs";
    auto s = testbackend::Server::start(opts);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    ::setenv("SSL_CERT_FILE", server->certs().caFile.c_str(), 1);
    keyDir = dir + "/keys";
    auto kp = pop::loadOrCreateKeypair(keyDir);
    ASSERT_TRUE(kp) << kp.error().message();
    server->registerDevice({kDevice, kp->publicKey, "rt-initial"});
    refreshFile = dir + "/state/refresh_token";
    std::filesystem::create_directories(dir + "/state");
    writeAll(refreshFile, "rt-initial\n");
    client = makeClient();
  }

  // Each call builds a separate Client on the same key directory, token file, lock file and
  // FakeClock. timedatectlPath names a file that is never created.
  std::unique_ptr<Client> makeClient(std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
    auto c = std::make_unique<Client>();
    c->BaseURL = server->baseURL();
    c->DeviceID = kDevice;
    c->KeyDir = keyDir;
    c->RefreshTokenFile = refreshFile;
    c->LockFile = dir + "/refresh.lock";
    net::ClientOptions o;
    o.timeout = timeout;
    c->HTTP = std::make_shared<net::HttpsClient>(o);
    c->clock = clock;
    c->timedatectlPath = dir + "/no-timedatectl";
    return c;
  }

  // The client is released before the server stops. remove_all takes an error_code, so a failed
  // cleanup cannot throw out of TearDown.
  void TearDown() override {
    client.reset();
    if (server) server->stop();
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Files in the refresh token's directory other than the token itself.
  std::vector<std::string> strayStateFiles() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir + "/state"))
      if (e.path().string() != refreshFile) out.push_back(e.path().filename().string());
    return out;
  }

  std::string dir;
  std::string keyDir;
  std::string refreshFile;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<testbackend::Server> server;
  std::unique_ptr<Client> client;
  Context ctx = Context::background();
};

}  // namespace backend::testing
