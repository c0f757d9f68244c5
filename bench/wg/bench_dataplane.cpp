// The data-plane counters on the packet path: the TUN wrapper's write of a
// 128-packet batch against the bare device, and the demultiplexer's receive
// with the counting callback against an empty one.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "replay_bind.h"
#include "wg/binds.h"
#include "wg/dataplane.h"

namespace {

class NullTun final : public wireguard::Tun {
 public:
  std::expected<size_t, std::error_code> Read(std::span<const std::span<uint8_t>>, std::span<size_t>,
                                              size_t) override {
    return 0;
  }
  std::expected<size_t, std::error_code> Write(std::span<const std::span<uint8_t>> bufs, size_t) override {
    benchmark::DoNotOptimize(bufs.data());
    return bufs.size();
  }
  std::expected<int, std::error_code> Mtu() override { return 1420; }
  std::string Name() override { return "null0"; }
  std::error_code Close() override { return {}; }
  size_t BatchSize() override { return 128; }
};

struct Batch {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  explicit Batch(bool oneNonIP) {
    for (int i = 0; i < 128; ++i) {
      std::vector<uint8_t> b(16 + 1400, 0);
      b[16] = (oneNonIP && i == 64) ? 0x00 : 0x45;
      storage.push_back(std::move(b));
    }
    for (auto& s : storage) bufs.emplace_back(s);
  }
};

// Arg 0: bare device; 1: wrapped, all IP; 2: wrapped, one non-IP packet.
void BM_TunWriteBatch(benchmark::State& state) {
  auto inner = std::make_shared<NullTun>();
  std::shared_ptr<wireguard::Tun> tun = inner;
  if (state.range(0) > 0)
    tun = std::make_shared<wg::InstrumentedTun>(inner, std::make_shared<wg::DataPlaneCounters>(), 10);
  Batch b(state.range(0) == 2);
  for (auto _ : state) {
    auto r = tun->Write(b.bufs, 16);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_TunWriteBatch)->Arg(0)->Arg(1)->Arg(2);


// Arg 0: no callback; 1: a note per datagram; 2: a note per batch (the runner's).
void BM_DemuxReceiveCounted(benchmark::State& state) {
  auto inner = std::make_shared<wgtest::ReplayBind>();
  for (int i = 0; i < 128; ++i) {
    std::vector<uint8_t> d(1400, 0x5A);
    d[0] = 4;
    d[1] = d[2] = d[3] = 0;
    inner->batch.push_back(d);
  }
  auto counters = std::make_shared<wg::DataPlaneCounters>();
  wg::DemuxCallbacks cb;
  if (state.range(0) == 1) cb.onWireguard = [counters] { counters->noteWireguardInbound(); };
  if (state.range(0) == 2) cb.onWireguardBatch = [counters](uint64_t n) { counters->noteWireguardInbound(n); };
  wg::demuxBind demux(inner, std::make_shared<wg::STUNQueue>(64), std::move(cb));
  auto fn = demux.Open(0)->receivers[0];
  std::vector<std::vector<uint8_t>> storage(128, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(128);
  std::vector<wireguard::EndpointPtr> eps(128);
  for (auto _ : state) {
    auto n = fn(bufs, sizes, eps);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_DemuxReceiveCounted)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
