#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <vector>

#include "wireguard/allowed_ips.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"
#include "wireguard/tun_offload.h"

using namespace wireguard;

// Per-packet transport encryption (in place, as the device does it).
static void BM_AeadSeal(benchmark::State& state) {
  Key k = GeneratePrivateKey();
  std::vector<uint8_t> buf(size_t(state.range(0)) + 16);
  uint64_t ctr = 0;
  for (auto _ : state) {
    AeadSeal(k, ctr++, Bytes(buf.data(), size_t(state.range(0))), {}, buf.data());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadSeal)->Arg(64)->Arg(1420);

static void BM_AeadOpen(benchmark::State& state) {
  Key k = GeneratePrivateKey();
  size_t n = size_t(state.range(0));
  std::vector<uint8_t> ct(n + 16), out(n);
  AeadSeal(k, 1, Bytes(out.data(), n), {}, ct.data());
  for (auto _ : state) benchmark::DoNotOptimize(AeadOpen(k, 1, ct, {}, out.data()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadOpen)->Arg(1420);

static void BM_Handshake(benchmark::State& state) {
  Identity a, b;
  a.Set(GeneratePrivateKey());
  b.Set(GeneratePrivateKey());
  Handshake ha, hb;
  ha.SetRemoteStatic(b.public_key);
  hb.SetRemoteStatic(a.public_key);
  ha.Precompute(a);
  hb.Precompute(b);
  int64_t t = 1;
  for (auto _ : state) {
    std::array<uint8_t, kInitiationSize> init;
    std::array<uint8_t, kResponseSize> resp;
    CreateInitiation(a, ha, 1, t, init);
    auto r = ReadInitiation(b, init);
    AcceptInitiation(b, hb, *r, init, t * 1'000'000'000);
    CreateResponse(hb, 2, resp);
    benchmark::DoNotOptimize(ConsumeResponse(a, ha, resp));
    ++t;
  }
}
BENCHMARK(BM_Handshake);

static void BM_AllowedIpsLookup(benchmark::State& state) {
  AllowedIps<int> t;
  for (int i = 0; i < state.range(0); ++i) {
    IpPrefix p{4, {}, 32};
    p.addr[0] = 10;
    p.addr[1] = uint8_t(i >> 16);
    p.addr[2] = uint8_t(i >> 8);
    p.addr[3] = uint8_t(i);
    t.Insert(p, i);
  }
  t.Insert(*IpPrefix::Parse("0.0.0.0/0"), -1);
  uint8_t a[4] = {10, 0, 1, 7};
  for (auto _ : state) benchmark::DoNotOptimize(t.Lookup(4, a));
}
BENCHMARK(BM_AllowedIpsLookup)->Arg(10)->Arg(10000);

static void BM_ReplayFilter(benchmark::State& state) {
  ReplayFilter f;
  uint64_t c = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.Accept(c++));
}
BENCHMARK(BM_ReplayFilter);

// Cutting a 64 KiB TSO super-packet into 1380-byte segments with checksums.
static void BM_GsoSplit(benchmark::State& state) {
  size_t payload = 65000, mss = 1380;
  std::vector<uint8_t> pkt(20 + 20 + payload);
  pkt[0] = 0x45;
  pkt[9] = 6;
  pkt[20 + 12] = 0x50;
  VnetHdr h{kVnetNeedsCsum, kGsoTcpV4, 40, uint16_t(mss), 20, 16};
  std::vector<std::vector<uint8_t>> store(64, std::vector<uint8_t>(1600));
  std::vector<std::span<uint8_t>> outs(store.begin(), store.end());
  std::vector<size_t> sizes(64);
  for (auto _ : state) {
    size_t next;
    benchmark::DoNotOptimize(GsoSplit(h, pkt.data(), pkt.size(), 0, outs, sizes, 16, &next));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload));
}
BENCHMARK(BM_GsoSplit);

// A single 1300-byte UDP datagram whose checksum the kernel left to us (NEEDS_CSUM): copied
// out of the staging buffer with its checksum completed, as the device reads one at a time.
static void BM_GsoSplitSingleNeedsCsum(benchmark::State& state) {
  size_t len = 20 + 8 + 1300;
  std::vector<uint8_t> pkt(len, 0x5a);
  pkt[0] = 0x45;
  pkt[9] = 17;
  VnetHdr h{kVnetNeedsCsum, kGsoNone, 0, 0, 20, 6};
  std::vector<uint8_t> store(1600);
  std::span<uint8_t> out(store);
  size_t size = 0;
  for (auto _ : state) {
    size_t next;
    benchmark::DoNotOptimize(GsoSplit(h, pkt.data(), len, 0, std::span(&out, 1),
                                      std::span(&size, 1), 16, &next));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}
BENCHMARK(BM_GsoSplitSingleNeedsCsum);

BENCHMARK_MAIN();
