#pragma once
// Data-plane counters of the WireGuard runner and the TUN wrapper that feeds
// them. The counters tell whether datagrams arrive, whether decrypted packets
// reach the kernel and whether sends fail; the status API and the TUN
// watchdog read them as a DataPlaneStats snapshot.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "wireguard/tun.h"

namespace wg {

// A copy of the counters. Times are the zero time_point (the epoch) when the
// event never happened. Each field is read on its own: the snapshot as a
// whole is not atomic. The Last*At wall times are for showing; ages and
// watchdogs go by the monotonic *Mono stamps, which a stepped wall clock
// does not move.
struct DataPlaneStats {
  std::chrono::steady_clock::time_point LastInboundMono;
  std::chrono::steady_clock::time_point LastTunWriteOKMono;
  std::chrono::system_clock::time_point LastInboundAt;
  uint64_t InboundPackets = 0;
  uint64_t InboundBatches = 0;  // receive calls that brought WireGuard datagrams
  std::chrono::system_clock::time_point LastOutboundAt;
  uint64_t OutboundPackets = 0;
  uint64_t OutboundBytes = 0;
  std::chrono::system_clock::time_point LastSendErrAt;
  uint64_t SendErrCount = 0;
  std::string LastSendErr;
  std::chrono::system_clock::time_point LastTunReadAt;
  uint64_t TunReadPackets = 0;
  uint64_t TunReadBytes = 0;
  std::chrono::system_clock::time_point LastNonIPAt;
  uint64_t NonIPPackets = 0;
  std::chrono::system_clock::time_point LastTunWriteOKAt;
  uint64_t TunWriteOKPackets = 0;
  std::chrono::system_clock::time_point LastTunWriteErrAt;
  uint64_t TunWriteErrCount = 0;
};

// The counters themselves: independent relaxed atomics, written from the
// bind and TUN threads without a lock. Stamps are CLOCK_MONOTONIC_COARSE
// nanoseconds, 0 = never; a snapshot turns them into wall times to show.
class DataPlaneCounters {
 public:
  void noteWireguardInbound(uint64_t datagrams = 1);
  void noteWireguardOutbound(uint64_t packets, uint64_t bytes);
  void noteWireguardSendErr(const std::error_code& ec);
  void noteTunRead(uint64_t packets, uint64_t bytes);
  void noteWireguardNonIP(uint64_t packets = 1);
  void noteTunWriteOK(uint64_t packets);
  void noteTunWriteErr();

  DataPlaneStats snapshot() const;

 private:
  std::atomic<int64_t> wgInboundAt{0};
  std::atomic<uint64_t> wgInboundPk{0};
  std::atomic<uint64_t> wgInboundBatches{0};
  std::atomic<int64_t> wgOutboundAt{0};
  std::atomic<uint64_t> wgOutboundPk{0};
  std::atomic<uint64_t> wgOutboundBy{0};
  std::atomic<int64_t> wgSendErrAt{0};
  std::atomic<uint64_t> wgSendErrN{0};
  std::atomic<std::shared_ptr<const std::string>> wgSendErrLast;
  std::atomic<int64_t> tunReadAt{0};
  std::atomic<uint64_t> tunReadPk{0};
  std::atomic<uint64_t> tunReadBy{0};
  std::atomic<int64_t> wgNonIPAt{0};
  std::atomic<uint64_t> wgNonIPPk{0};
  std::atomic<int64_t> tunWriteOKAt{0};
  std::atomic<uint64_t> tunWriteOKPk{0};
  std::atomic<int64_t> tunWriteErrAt{0};
  std::atomic<uint64_t> tunWriteErrN{0};
};

// The TUN device as the WireGuard device sees it: reads and writes are
// counted, packets that are not IPv4/IPv6 never reach the kernel, the
// virtio-net header area in front of each packet is cleared, and a write the
// kernel rejects with EINVAL is described in the log. Everything else is the
// inner device's. Without counters the wrapper passes everything through.
class InstrumentedTun final : public wireguard::Tun {
 public:
  using LogFn = std::function<void(std::string_view line)>;
  // log receives the EINVAL diagnosis lines (the process log when empty).
  InstrumentedTun(std::shared_ptr<wireguard::Tun> inner, std::shared_ptr<DataPlaneCounters> counters,
                  int vnetHdrSize, LogFn log = {});

  std::expected<size_t, std::error_code> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                              size_t offset) override;
  std::expected<size_t, std::error_code> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  std::expected<int, std::error_code> Mtu() override { return inner->Mtu(); }
  std::string Name() override { return inner->Name(); }
  void SetEventHandler(std::function<void(wireguard::TunEvent)> h) override { inner->SetEventHandler(std::move(h)); }
  std::error_code Close() override { return inner->Close(); }
  size_t BatchSize() override { return inner->BatchSize(); }
  int VnetHdrSize() override { return inner->VnetHdrSize(); }

 private:
  void diagnoseEinval(std::span<const std::span<uint8_t>> bufs, size_t offset);

  std::shared_ptr<wireguard::Tun> inner;
  std::shared_ptr<DataPlaneCounters> counters;
  int vnetHdrSize;
  LogFn log;
};

// The virtio-net header size the kernel expects on a TUN device (0 without
// one or without a device).
int getTunVnetHdrSize(wireguard::Tun* tun);

}  // namespace wg
