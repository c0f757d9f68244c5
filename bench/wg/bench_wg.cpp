#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "agent/reconciler.h"
#include "backend/backend.h"
#include "fake_device.h"
#include "net/https.h"
#include "pop/pop.h"
#include "replay_bind.h"
#include "testbackend/testbackend.h"
#include "wg/binds.h"
#include "wg/keys.h"
#include "wg/probe.h"
#include "wg/runner.h"
#include "wireguard/device.h"

namespace {

std::string keyOf(uint32_t i, uint32_t salt) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%08x%08x%048x", i, salt, 0);
  return buf;
}

using DeviceUnderTest = agent::testdev::MemDevice;

std::vector<wg::Peer> peers(uint32_t n, uint32_t salt, uint32_t first = 0) {
  std::vector<wg::Peer> out;
  for (uint32_t i = first; i < first + n; ++i) {
    out.push_back({keyOf(i, salt), "",
                   "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                       std::to_string(i & 255) + "/32"});
  }
  return out;
}

// 10,000 peers onto an empty device.
void BM_ApplyPeersOntoEmpty(benchmark::State& state) {
  auto want = peers(static_cast<uint32_t>(state.range(0)), 1);
  for (auto _ : state) {
    state.PauseTiming();
    {
      DeviceUnderTest d;
      state.ResumeTiming();
      if (!d.runner->ApplyPeers(want)) state.SkipWithError("apply failed");
      state.PauseTiming();  // the device's teardown is not part of the figure
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyPeersOntoEmpty)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// 10,000 peers onto a device holding 10,000 others, half of them kept.
void BM_ApplyPeersHalfChanged(benchmark::State& state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  auto before = peers(n, 1);
  auto after = peers(n / 2, 1);
  auto fresh = peers(n - n / 2, 2, n);
  after.insert(after.end(), fresh.begin(), fresh.end());
  for (auto _ : state) {
    state.PauseTiming();
    {
      DeviceUnderTest d;
      if (!d.runner->ApplyPeers(before)) state.SkipWithError("setup failed");
      state.ResumeTiming();
      if (!d.runner->ApplyPeers(after)) state.SkipWithError("apply failed");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyPeersHalfChanged)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same sets as they come to the agent: fetched from the test backend over
// HTTPS (long poll, signed, ~1.5 MB of JSON), decoded, checked and converted,
// then applied.
struct BackendWithPeers {
  std::string dir;
  std::unique_ptr<testbackend::Server> server;
  backend::Client client;
  bool ok = false;
  explicit BackendWithPeers(uint32_t n) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovek-bench-wg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir = tmpl;
    auto s = testbackend::Server::start({.certDir = dir + "/certs"});
    if (!s) return;
    server = std::move(*s);
    ::setenv("SSL_CERT_FILE", server->certs().caFile.c_str(), 1);
    auto kp = pop::loadOrCreateKeypair(dir + "/keys");
    if (!kp) return;
    server->registerDevice({"dev-w", kp->publicKey, "rt"});
    boost::json::array list;
    for (const auto& p : peers(n, 1))
      list.push_back(boost::json::object{{"peer_public_key", *wg::hexKeyToBase64(p.PublicKey)},
                                         {"preshared_key", ""},
                                         {"assigned_ip", p.AllowedIP.substr(0, p.AllowedIP.size() - 3)}});
    server->setDesiredPeers("dev-w", list, "bench");
    std::ofstream(dir + "/refresh_token") << "rt\n";
    client.BaseURL = server->baseURL();
    client.DeviceID = "dev-w";
    client.KeyDir = dir + "/keys";
    client.RefreshTokenFile = dir + "/refresh_token";
    client.LockFile = dir + "/lock";
    client.HTTP = std::make_shared<net::HttpsClient>();
    ok = poll().has_value();  // token and connection warmed up
  }
  ~BackendWithPeers() {
    client.HTTP.reset();
    if (server) server->stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  common::Result<backend::DesiredPeersPoll> poll() {
    boost::asio::io_context io;
    std::optional<common::Result<backend::DesiredPeersPoll>> out;
    boost::asio::co_spawn(io, client.GetDesiredPeersLongPoll(common::Context::background(), "", {}),
                          [&](std::exception_ptr, common::Result<backend::DesiredPeersPoll> r) { out = std::move(r); });
    io.run();
    return std::move(*out);
  }
};

// Fetch and decode only.
void BM_PollDesiredPeersFromBackend(benchmark::State& state) {
  BackendWithPeers b(static_cast<uint32_t>(state.range(0)));
  if (!b.ok) {
    state.SkipWithError("test backend setup failed");
    return;
  }
  for (auto _ : state) {
    auto r = b.poll();
    if (!r || r->peers.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("poll failed");
  }
}
BENCHMARK(BM_PollDesiredPeersFromBackend)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// Fetch, decode, check and convert, apply onto an empty device.
void BM_PollAndApplyPeersOntoEmpty(benchmark::State& state) {
  BackendWithPeers b(static_cast<uint32_t>(state.range(0)));
  if (!b.ok) {
    state.SkipWithError("test backend setup failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    {
      DeviceUnderTest d;
      state.ResumeTiming();
      auto r = b.poll();
      if (!r) {
        state.SkipWithError("poll failed");
        break;
      }
      auto wgPeers = agent::desiredToWGPeers(r->peers);
      if (wgPeers.size() != static_cast<size_t>(state.range(0)) || !d.runner->ApplyPeers(wgPeers))
        state.SkipWithError("apply failed");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PollAndApplyPeersOntoEmpty)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The demultiplexer's sorting, per datagram, over batches of 128.
void BM_DemuxReceive(benchmark::State& state) {
  auto inner = std::make_shared<wgtest::ReplayBind>();
  // Mostly transport data, with one STUN answer and one probe per batch when asked.
  for (int i = 0; i < 128; ++i) {
    std::vector<uint8_t> d(1400, 0x5A);
    d[0] = 4;
    d[1] = d[2] = d[3] = 0;
    inner->batch.push_back(d);
  }
  if (state.range(0)) {
    std::vector<uint8_t> stun = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    stun.resize(20);
    inner->batch[10] = stun;
    auto probe = wg::buildProbeMessage(wg::kProbeReply, {});
    inner->batch[20].assign(probe.begin(), probe.end());
  }
  auto q = std::make_shared<wg::STUNQueue>(64);
  wg::demuxBind demux(inner, q, wg::DemuxCallbacks{[] {}, nullptr, nullptr});
  auto fn = demux.Open(0)->receivers[0];
  std::vector<std::vector<uint8_t>> storage(128, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs;
  for (auto& s : storage) bufs.emplace_back(s);
  std::vector<size_t> sizes(128);
  std::vector<wireguard::EndpointPtr> eps(128);
  for (auto _ : state) {
    auto n = fn(bufs, sizes, eps);
    benchmark::DoNotOptimize(n);
    while (q->tryPop()) {
    }
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_DemuxReceive)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
