// /status and /metrics at 1,000, 5,000 and 10,000 peers of a real userspace
// device (in-memory TUN and UDP): each step on its own (the device dump: the
// device's typed snapshot and its records, building the JSON value, serialising it, the
// metrics text) and whole requests served on an io_context run by the
// benchmark thread. For whole requests the wall time is what the caller
// waits; the CPU time is the benchmark thread's own, i.e. how long the event
// loop was held. "Inline" is the composition that builds and serialises on
// the loop (collectStatus, then the builder), kept here for comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/metrics.h"
#include "agent/status.h"
#include "common/json.h"
#include "common/log.h"
#include "fake_device.h"
#include "wg/runner.h"

namespace {

namespace asio = boost::asio;

std::string keyOf(uint32_t i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%08x%056x", i + 1, 7);
  return buf;
}

// A device with n peers, each with an allowed IP, an endpoint and a keepalive,
// and the agent state the handlers read.
struct Agent {
  agent::testdev::MemDevice dev;
  agent::AgentState st;
  explicit Agent(uint32_t n) {
    std::vector<wg::Peer> peers;
    std::string endpoints;
    for (uint32_t i = 0; i < n; ++i) {
      std::string ip = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                       std::to_string(i & 255);
      peers.push_back({keyOf(i), "", ip + "/32"});
      endpoints += "public_key=" + keyOf(i) + "\nendpoint=192.0.2." + std::to_string(i % 250 + 1) + ":" +
                   std::to_string(20000 + i % 40000) + "\npersistent_keepalive_interval=25\n";
    }
    if (!dev.runner->ApplyPeers(peers)) std::abort();
    if (auto e = dev.dev->IpcSet(endpoints)) std::abort();
    st.cfg.DeviceID = "dev-bench";
    st.cfg.EnableUserspaceWG = true;
    st.cfg.WGInterface = "wg0";
    st.cfg.WGAddressCIDR = "10.180.0.1/16";
    st.cfg.WGListenPort = 51820;
    st.startedAt = std::chrono::system_clock::now();
    st.status.punch = [] { return boost::json::object{{"offers", 1}}; };
    st.status.endpointReport = [] { return boost::json::object{{"last_report_at", "x"}}; };
  }
  agent::StatusSources sources() {
    agent::StatusSources s;
    s.st = &st;
    s.runner = dev.runner.get();
    s.timeSync = []() -> asio::awaitable<common::Result<bool>> { co_return true; };
    return s;
  }
};

Agent& agentWith(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Agent>> agents;
  auto& a = agents[n];
  if (!a) a = std::make_unique<Agent>(static_cast<uint32_t>(n));
  return *a;
}

template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

agent::StatusInputs inputs(Agent& a) {
  asio::io_context io;
  return runOn(io, agent::collectStatus(a.sources()));
}

void BM_Dump(benchmark::State& state) {
  auto& a = agentWith(state.range(0));
  for (auto _ : state) {
    auto d = a.dev.runner->DumpPeers();
    if (!d || d->size() != size_t(state.range(0))) state.SkipWithError("dump");
    benchmark::DoNotOptimize(d);
  }
}

// The device alone: its typed snapshot (the locks are held for the copy,
// endpoints are written after), and the UAPI text wg(8) gets, written from
// such a snapshot outside the locks.
void BM_DeviceSnapshot(benchmark::State& state) {
  auto& a = agentWith(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(a.dev.dev->Snapshot());
}

void BM_DeviceUapiGet(benchmark::State& state) {
  auto& a = agentWith(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) bytes = a.dev.dev->IpcGet().size();
  state.counters["bytes"] = double(bytes);
}

void BM_BuildDocument(benchmark::State& state) {
  auto in = inputs(agentWith(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(agent::buildStatusDocument(in));
}

void BM_Serialise(benchmark::State& state) {
  boost::json::value doc = agent::buildStatusDocument(inputs(agentWith(state.range(0))));
  size_t bytes = 0;
  for (auto _ : state) bytes = common::toJSON(doc).size();
  state.counters["bytes"] = double(bytes);
}

void BM_RenderMetrics(benchmark::State& state) {
  agent::MetricsInputs in;
  in.status = inputs(agentWith(state.range(0)));
  in.now = std::chrono::system_clock::now();
  size_t bytes = 0;
  for (auto _ : state) bytes = agent::renderMetrics(in).size();
  state.counters["bytes"] = double(bytes);
}

asio::awaitable<agent::HttpResponse> statusInline(agent::StatusSources src) {
  auto in = co_await agent::collectStatus(src);
  co_return agent::HttpResponse{200, "application/json", common::toJSON(agent::buildStatusDocument(in)) + "\n"};
}

asio::awaitable<agent::HttpResponse> metricsInline(agent::StatusSources src) {
  agent::MetricsInputs in;
  in.status = co_await agent::collectStatus(src);
  in.deviceDrops = src.runner->DeviceDrops();
  in.now = std::chrono::system_clock::now();
  co_return agent::HttpResponse{200, agent::kMetricsContentType, agent::renderMetrics(in)};
}

agent::HttpRequest loopbackGet() {
  agent::HttpRequest req;
  req.method = "GET";
  req.remoteAddr = "127.0.0.1:4000";
  return req;
}

template <class Serve>
void serveOnLoop(benchmark::State& state, Serve serve) {
  auto& a = agentWith(state.range(0));
  asio::io_context io;
  size_t bytes = 0;
  for (auto _ : state) {
    auto resp = runOn(io, serve(a.sources()));
    if (resp.status != 200) state.SkipWithError("not 200");
    bytes = resp.body.size();
  }
  state.counters["bytes"] = double(bytes);
}

void BM_StatusInline(benchmark::State& state) { serveOnLoop(state, statusInline); }
void BM_MetricsInline(benchmark::State& state) { serveOnLoop(state, metricsInline); }
void BM_StatusHandler(benchmark::State& state) {
  serveOnLoop(state, [](agent::StatusSources s) { return agent::statusHandler(std::move(s))(loopbackGet()); });
}
void BM_MetricsHandler(benchmark::State& state) {
  serveOnLoop(state, [](agent::StatusSources s) { return agent::metricsHandler(std::move(s))(loopbackGet()); });
}

#define PEER_COUNTS ->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Dump) PEER_COUNTS;
BENCHMARK(BM_DeviceSnapshot) PEER_COUNTS;
BENCHMARK(BM_DeviceUapiGet) PEER_COUNTS;
BENCHMARK(BM_BuildDocument) PEER_COUNTS;
BENCHMARK(BM_Serialise) PEER_COUNTS;
BENCHMARK(BM_RenderMetrics) PEER_COUNTS;
BENCHMARK(BM_StatusInline) PEER_COUNTS->UseRealTime();
BENCHMARK(BM_StatusHandler) PEER_COUNTS->UseRealTime();
BENCHMARK(BM_MetricsInline) PEER_COUNTS->UseRealTime();
BENCHMARK(BM_MetricsHandler) PEER_COUNTS->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
