// Requests per second of an authenticated operation against the test backend
// over one kept-alive connection, and the cost of signing a request.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "backend/backend.h"
#include "net/https.h"
#include "pop/pop.h"
#include "testbackend/testbackend.h"

namespace {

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
  if (!c.GetDeviceConfig(ctx)) {
    state.SkipWithError("warm-up request failed");
    return;
  }
  for (auto _ : state) {
    auto r = c.GetDeviceConfig(ctx);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(c.HTTP->connectionsOpened());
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
  const std::string msg = pop::CanonicalMessage("GET", "/devices/dev-b/peers/desired?wait_ms=25000", "1797328800",
                                                "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", pop::sha256Hex(""));
  for (auto _ : state) {
    auto s = pop::signMessage(kp->privateKey, msg);
    benchmark::DoNotOptimize(s);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SignMessage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
