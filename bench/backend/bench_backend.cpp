// Requests per second of an authenticated operation against the test backend
// over one kept-alive connection, the cost of signing a request, and what
// long polls in flight cost the control plane: threads, resident memory and
// the latency of a local /health request served on the same executor.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/backend.h"
#include "common/fd.h"
#include "net/https.h"
#include "net/server.h"
#include "pop/pop.h"
#include "testbackend/testbackend.h"

namespace {

namespace asio = boost::asio;

// Drives one coroutine to completion on a private io_context. The handler ignores the exception
// pointer and keeps only the returned value.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
  io.run();
  return std::move(*out);
}

// mkdtemp rewrites the XXXXXX in the string's own buffer, so the string returned is the created
// directory's path.
std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovek-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void BM_AuthenticatedGetDeviceConfig(benchmark::State& state) {
  const std::string dir = tempDir();
  auto server = testbackend::Server::start({.certDir = dir + "/certs"});
  if (!server) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  ::setenv("SSL_CERT_FILE", (*server)->certs().caFile.c_str(), 1);
  auto kp = pop::loadOrCreateKeypair(dir + "/keys");
  (*server)->registerDevice({"dev-b", kp->publicKey, "rt"});
  std::ofstream(dir + "/refresh_token") << "rt\n";

  backend::Client c;
  c.BaseURL = (*server)->baseURL();
  c.DeviceID = "dev-b";
  c.KeyDir = dir + "/keys";
  c.RefreshTokenFile = dir + "/refresh_token";
  c.LockFile = dir + "/lock";
  c.HTTP = std::make_shared<net::HttpsClient>();
  auto ctx = common::Context::background();
  // The untimed first request obtains the access token, so the loop measures only steady-state
  // signed requests.
  if (!run(c.GetDeviceConfig(ctx))) {
    state.SkipWithError("warm-up request failed");
    return;
  }
  for (auto _ : state) {
    auto r = run(c.GetDeviceConfig(ctx));
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // Items per iteration make the report show requests per second. "connections" is how many
  // connections the client opened over the whole run.
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(c.HTTP->connectionsOpened());
  // The client is released before the server stops and the directory is removed.
  c.HTTP.reset();
  (*server)->stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AuthenticatedGetDeviceConfig)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What every request pays for its signing headers: key files read, body
// hashed, nonce drawn, Ed25519 signature.
void BM_CreateHeaders(benchmark::State& state) {
  const std::string dir = tempDir();
  (void)pop::loadOrCreateKeypair(dir);
  const std::string body = R"({"peer_public_key":"k","last_handshake_at":"2026-12-15T10:00:00Z"})";
  for (auto _ : state) {
    auto h = pop::CreateHeaders("dev-b", "POST", "/devices/dev-b/peers/handshakes", std::string_view(body), dir);
    benchmark::DoNotOptimize(h);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CreateHeaders)->Unit(benchmark::kMicrosecond);

// The Ed25519 signature alone.
void BM_SignMessage(benchmark::State& state) {
  const std::string dir = tempDir();
  auto kp = pop::loadOrCreateKeypair(dir);
  // The message is built once from fixed values, so the loop times only signMessage.
  const std::string msg = pop::CanonicalMessage("GET", "/devices/dev-b/peers/desired?wait_ms=25000", "1797328800",
                                                "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", pop::sha256Hex(""));
  for (auto _ : state) {
    auto s = pop::signMessage(kp->privateKey, msg);
    benchmark::DoNotOptimize(s);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SignMessage)->Unit(benchmark::kMicrosecond);

// "Threads:" or "VmRSS:" (kB) of this process.
long procStatus(const char* key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// One GET /health over a fresh connection; false on any failure.
bool health(uint16_t port) {
  // UniqueFd closes the socket on every early return. The 10 s receive timeout bounds the read
  // loop if the server never closes.
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  static const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // With MSG_NOSIGNAL a reset peer makes send fail instead of raising SIGPIPE.
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string resp;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<size_t>(n));
  return resp.rfind("HTTP/1.1 200", 0) == 0;
}

// /health latency on the control-plane executor (one thread) while N
// desired-peer long polls wait in the backend on that same executor.
void BM_HealthWithLongPollsInFlight(benchmark::State& state) {
  const int polls = static_cast<int>(state.range(0));
  const std::string dir = tempDir();
  // The backend's long-poll cap is raised to 120 s, the wait each poll below asks for.
  auto server = testbackend::Server::start({.certDir = dir + "/certs", .maxLongPollWait = std::chrono::seconds(120)});
  if (!server) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  ::setenv("SSL_CERT_FILE", (*server)->certs().caFile.c_str(), 1);
  auto kp = pop::loadOrCreateKeypair(dir + "/keys");
  (*server)->registerDevice({"dev-b", kp->publicKey, "rt"});
  (*server)->setDesiredPeers("dev-b", boost::json::array{}, "h1");
  std::ofstream(dir + "/refresh_token") << "rt\n";
  // Baselines are taken before the client and executor thread exist, so the *_added counters show
  // what they add.
  const long threadsBefore = procStatus("Threads:");
  const long rssBefore = procStatus("VmRSS:");

  backend::Client c;
  c.BaseURL = (*server)->baseURL();
  c.DeviceID = "dev-b";
  c.KeyDir = dir + "/keys";
  c.RefreshTokenFile = dir + "/refresh_token";
  c.LockFile = dir + "/lock";
  c.HTTP = std::make_shared<net::HttpsClient>();

  // One thread runs this context, so the /health server and every long poll share it.
  asio::io_context io{1};
  net::Router router;
  router.handle("/health", [](const net::ServerRequest&) -> asio::awaitable<net::ServerResponse> {
    co_return net::ServerResponse{200, "", "ok"};
  });
  net::Server http(io.get_executor(), [&](const net::ServerRequest& r) { return router.dispatch(r); });
  if (!http.listen("127.0.0.1:0")) {
    state.SkipWithError("listen failed");
    return;
  }
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await http.serve(); }, asio::detached);
  auto [ctx, cancel] = common::Context::background().withCancel();
  // Atomic because handlers increment it on the executor thread while this thread reads it.
  std::atomic<int> ended{0};
  for (int i = 0; i < polls; ++i)
    asio::co_spawn(io, c.GetDesiredPeersLongPoll(ctx, "h1", std::chrono::seconds(120)),
                   [&](std::exception_ptr, common::Result<backend::DesiredPeersPoll>) { ++ended; });
  std::thread executor([&] { io.run(); });
  // Counts requests the backend recorded with this hash and the 120000 ms wait. Finished polls
  // stay counted, so polls_open subtracts ended.
  auto inFlight = [&] {
    size_t n = 0;
    for (auto& r : (*server)->requests()) n += r.target.find("hash=h1&wait_ms=120000") != std::string::npos;
    return n;
  };
  // Waits up to 30 s, in 5 ms steps, until every poll has reached the backend.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       inFlight() < size_t(polls) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (inFlight() < size_t(polls)) state.SkipWithError("long polls did not all reach the backend");

  for (auto _ : state)
    if (!health(http.localPort())) {
      state.SkipWithError("/health failed");
      break;
    }
  state.counters["polls_open"] = static_cast<double>(static_cast<int>(inFlight()) - ended.load());
  state.counters["threads"] = static_cast<double>(procStatus("Threads:"));
  state.counters["threads_added"] = static_cast<double>(procStatus("Threads:") - threadsBefore);
  state.counters["rss_kB"] = static_cast<double>(procStatus("VmRSS:"));
  state.counters["rss_added_kB"] = static_cast<double>(procStatus("VmRSS:") - rssBefore);

  // Cancelling the shared context ends the polls. Their handlers are awaited for up to 10 s.
  cancel();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       ended.load() < polls && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The server shuts down with a 1 s grace, and its completion stops the context. Only then does
  // io.run return, so the join cannot block forever.
  asio::co_spawn(io, http.shutdown(std::chrono::seconds(1)), [&](std::exception_ptr) { io.stop(); });
  executor.join();
  c.HTTP.reset();
  (*server)->stop();
  std::filesystem::remove_all(dir);
}
// Arg 0 is the baseline with no polls, and 30 is the same measurement with thirty polls held open.
BENCHMARK(BM_HealthWithLongPollsInFlight)->Arg(0)->Arg(30)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
