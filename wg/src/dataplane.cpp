/*
 * Counts data-plane activity and wraps a TUN device to record it. DataPlaneCounters keeps relaxed
 * atomics that the note* methods update from the packet path, stamping each with the coarse
 * monotonic clock. snapshot() reads them into a DataPlaneStats and turns each stamp into a
 * steady_clock point or a wall-clock time. InstrumentedTun forwards Read and Write to an inner Tun
 * and counts what passes. Before a write it zeroes the virtio header area, drops packets whose
 * version nibble is neither 4 nor 6, and logs a diagnosis when the device rejects a batch with
 * EINVAL.
 */
#include "wg/dataplane.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"

namespace wg {

namespace {

// snapshot loads every counter and stamp separately, so nothing here relies on ordering between
// fields; relaxed order only keeps each value whole.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The coarse monotonic clock: a few nanoseconds instead of a full clock read
// on every batch, its resolution of a few milliseconds is plenty for "last
// seen" stamps, and a stepped wall clock cannot age or rejuvenate them. It
// shares CLOCK_MONOTONIC's (steady_clock's) origin.
int64_t clockNs(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  // Example: 2 s and 500 ns gives 2'000'000'500; a signed 64-bit nanosecond count holds about 292
  // years before it overflows.
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
int64_t nowNs() { return clockNs(CLOCK_MONOTONIC_COARSE); }

std::chrono::steady_clock::time_point monoStamp(int64_t ns) {
  // A stamp of zero or less means "never noted" and maps to the default time point, so a reader
  // can tell it apart from a real event.
  if (ns <= 0) return {};
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

// The wall time a stamp shows: now on the wall clock less the stamp's age.
struct WallOf {
  // Both clocks are read once per WallOf, so every stamp converted by one snapshot uses the same
  // offset between them.
  int64_t monoNow = clockNs(CLOCK_MONOTONIC_COARSE);
  int64_t wallNow = clockNs(CLOCK_REALTIME_COARSE);
  std::chrono::system_clock::time_point operator()(int64_t ns) const {
    if (ns <= 0) return {};
    // The stamp's age is subtracted from wall-now. Example: monoNow 100 s and stamp 97 s give
    // wallNow minus 3 s.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(wallNow - (monoNow - ns))));
  }
};

// Emits two lowercase digits per byte, high nibble first, so 0xAB becomes "ab".
std::string hexPrefix(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 0xf]);
  }
  return s;
}

bool isIPAt(std::span<const uint8_t> b, size_t offset) {
  if (offset >= b.size()) return false;
  // The high nibble of an IP packet's first byte is its version; an offset at or past the end
  // counts as not IP.
  uint8_t v = b[offset] >> 4;
  return v == 4 || v == 6;
}

}  // namespace

void DataPlaneCounters::noteWireguardInbound(uint64_t datagrams) {
  // The stamp moves even for zero datagrams, but only a nonzero call counts as a batch.
  wgInboundAt.store(nowNs(), kRelaxed);
  if (datagrams) {
    wgInboundPk.fetch_add(datagrams, kRelaxed);
    wgInboundBatches.fetch_add(1, kRelaxed);
  }
}

void DataPlaneCounters::noteWireguardOutbound(uint64_t packets, uint64_t bytes) {
  wgOutboundAt.store(nowNs(), kRelaxed);
  if (packets) wgOutboundPk.fetch_add(packets, kRelaxed);
  if (bytes) wgOutboundBy.fetch_add(bytes, kRelaxed);
}

void DataPlaneCounters::noteWireguardSendErr(const std::error_code& ec) {
  wgSendErrAt.store(nowNs(), kRelaxed);
  wgSendErrN.fetch_add(1, kRelaxed);
  // Each error stores a new string object instead of editing one in place, so a snapshot holding
  // the previous message keeps it unchanged.
  wgSendErrLast.store(std::make_shared<const std::string>(ec.message()));
}

void DataPlaneCounters::noteTunRead(uint64_t packets, uint64_t bytes) {
  tunReadAt.store(nowNs(), kRelaxed);
  if (packets) tunReadPk.fetch_add(packets, kRelaxed);
  if (bytes) tunReadBy.fetch_add(bytes, kRelaxed);
}

void DataPlaneCounters::noteWireguardNonIP(uint64_t packets) {
  wgNonIPAt.store(nowNs(), kRelaxed);
  wgNonIPPk.fetch_add(packets, kRelaxed);
}

void DataPlaneCounters::noteTunWriteOK(uint64_t packets) {
  tunWriteOKAt.store(nowNs(), kRelaxed);
  tunWriteOKPk.fetch_add(packets, kRelaxed);
}

void DataPlaneCounters::noteTunWriteErr() {
  tunWriteErrAt.store(nowNs(), kRelaxed);
  tunWriteErrN.fetch_add(1, kRelaxed);
}

DataPlaneStats DataPlaneCounters::snapshot() const {
  DataPlaneStats s;
  const WallOf fromStamp;
  // These two stamps are loaded once and feed both their monotonic and wall forms, so each pair
  // describes the same moment.
  const int64_t inboundAt = wgInboundAt.load(kRelaxed), tunOKAt = tunWriteOKAt.load(kRelaxed);
  s.LastInboundMono = monoStamp(inboundAt);
  s.LastTunWriteOKMono = monoStamp(tunOKAt);
  s.LastInboundAt = fromStamp(inboundAt);
  s.InboundPackets = wgInboundPk.load(kRelaxed);
  s.InboundBatches = wgInboundBatches.load(kRelaxed);
  s.LastOutboundAt = fromStamp(wgOutboundAt.load(kRelaxed));
  s.OutboundPackets = wgOutboundPk.load(kRelaxed);
  s.OutboundBytes = wgOutboundBy.load(kRelaxed);
  s.LastSendErrAt = fromStamp(wgSendErrAt.load(kRelaxed));
  s.SendErrCount = wgSendErrN.load(kRelaxed);
  if (auto last = wgSendErrLast.load()) s.LastSendErr = *last;
  s.LastTunReadAt = fromStamp(tunReadAt.load(kRelaxed));
  s.TunReadPackets = tunReadPk.load(kRelaxed);
  s.TunReadBytes = tunReadBy.load(kRelaxed);
  s.LastNonIPAt = fromStamp(wgNonIPAt.load(kRelaxed));
  s.NonIPPackets = wgNonIPPk.load(kRelaxed);
  s.LastTunWriteOKAt = fromStamp(tunOKAt);
  s.TunWriteOKPackets = tunWriteOKPk.load(kRelaxed);
  s.LastTunWriteErrAt = fromStamp(tunWriteErrAt.load(kRelaxed));
  s.TunWriteErrCount = tunWriteErrN.load(kRelaxed);
  return s;
}

InstrumentedTun::InstrumentedTun(std::shared_ptr<wireguard::Tun> inner, std::shared_ptr<DataPlaneCounters> counters,
                                 int vnetHdrSize, LogFn log)
    : inner(std::move(inner)), counters(std::move(counters)), vnetHdrSize(std::max(vnetHdrSize, 0)),
      log(std::move(log)) {
  if (!this->log) this->log = [](std::string_view line) { common::logLine(line); };
}

std::expected<size_t, std::error_code> InstrumentedTun::Read(std::span<const std::span<uint8_t>> bufs,
                                                             std::span<size_t> sizes, size_t offset) {
  auto r = inner->Read(bufs, sizes, offset);
  // Only successful, nonzero reads are counted; bytes are summed over the first *r sizes, bounded
  // by the sizes span.
  if (counters && r && *r > 0) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < *r && i < sizes.size(); ++i) bytes += sizes[i];
    counters->noteTunRead(*r, bytes);
  }
  return r;
}

std::expected<size_t, std::error_code> InstrumentedTun::Write(std::span<const std::span<uint8_t>> bufs,
                                                              size_t offset) {
  // With no counters or an empty batch the write passes straight through, with no header clearing
  // or filtering.
  if (!counters || bufs.empty()) return inner->Write(bufs, offset);

  const size_t hdr = size_t(vnetHdrSize);
  // The header occupies the hdr bytes just before offset and is cleared only when offset leaves
  // room for it. Example: hdr 10 and offset 16 zero bytes 6 to 15.
  const bool clearHdr = hdr > 0 && offset >= hdr;
  // Almost every batch is all IP: it goes to the device as it came, and only
  // a batch with a stray packet is copied into the filtered list.
  size_t firstBad = bufs.size();
  for (size_t i = 0; i < bufs.size(); ++i) {
    if (clearHdr && bufs[i].size() >= offset) std::memset(bufs[i].data() + offset - hdr, 0, hdr);
    // Only the first non-IP index is recorded, but the loop continues so that every buffer's
    // header is still cleared.
    if (firstBad == bufs.size() && !isIPAt(bufs[i], offset)) firstBad = i;
  }
  std::span<const std::span<uint8_t>> out = bufs;
  // Reused per thread to avoid an allocation per batch; out may point into it, and stays valid
  // until this thread's next filtered Write.
  thread_local std::vector<std::span<uint8_t>> kept;
  if (firstBad != bufs.size()) {
    // Everything before firstBad already passed the check, so it is copied without testing it
    // again.
    kept.assign(bufs.begin(), bufs.begin() + firstBad);
    uint64_t dropped = 0;
    for (size_t i = firstBad; i < bufs.size(); ++i) {
      if (isIPAt(bufs[i], offset))
        kept.push_back(bufs[i]);
      else
        ++dropped;
    }
    counters->noteWireguardNonIP(dropped);
    // When every packet was dropped, the device is never called and the write reports zero.
    if (kept.empty()) return size_t{0};
    out = kept;
  }

  auto r = inner->Write(out, offset);
  if (!r) {
    // Only EINVAL gets the detailed log; every failure is still counted below.
    if (r.error() == std::errc::invalid_argument) diagnoseEinval(out, offset);
    counters->noteTunWriteErr();
  } else if (*r > 0) {
    // The device's own count: packets lost to a full queue were not written.
    counters->noteTunWriteOK(*r);
  }
  return r;
}

void InstrumentedTun::diagnoseEinval(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  size_t bufMin = SIZE_MAX, bufMax = 0, payMin = SIZE_MAX, payMax = 0, payTotal = 0;
  for (const auto& b : bufs) {
    // The payload is whatever lies past offset; a buffer shorter than offset has a payload of 0.
    size_t pay = offset < b.size() ? b.size() - offset : 0;
    bufMin = std::min(bufMin, b.size());
    bufMax = std::max(bufMax, b.size());
    payMin = std::min(payMin, pay);
    payMax = std::max(payMax, pay);
    payTotal += pay;
  }
  // With no buffers the minima would stay at SIZE_MAX, so they are logged as 0.
  if (bufs.empty()) bufMin = payMin = 0;
  auto mtu = inner->Mtu();
  log(fmt::format("[tun-einval] write failed: bufs={} offset_bytes={} mtu={} buf_len_min={} buf_len_max={} "
                  "payload_len_min={} payload_len_max={} payload_total={} batch_size={}",
                  bufs.size(), offset, mtu ? *mtu : 0, bufMin, bufMax, payMin, payMax, payTotal, inner->BatchSize()));
  const size_t hdr = size_t(vnetHdrSize);
  if (hdr > 0) log(fmt::format("[tun-einval] tun_vnet_hdr_size={}", hdr));
  if (bufs.empty()) return;
  const auto& first = bufs[0];
  if (hdr > 0 && offset >= hdr && first.size() >= offset) {
    const uint8_t* h = first.data() + offset - hdr;
    std::string hex = hexPrefix(h, std::min<size_t>(hdr, 32));
    // Named fields need bytes 0 to 9, so a header under 10 bytes is shown only as hex; le16 reads
    // little-endian pairs.
    if (hdr < 10) {
      log(fmt::format("[tun-einval] virtio_hdr: hex_prefix={}", hex));
    } else {
      auto le16 = [h](size_t i) { return unsigned(h[i]) | unsigned(h[i + 1]) << 8; };
      log(fmt::format("[tun-einval] virtio_hdr: flags=0x{:02x} gso_type=0x{:02x} hdr_len={} gso_size={} "
                      "csum_start={} csum_offset={} hex_prefix={}",
                      h[0], h[1], le16(2), le16(4), le16(6), le16(8), hex));
    }
  }
  if (offset < first.size()) {
    const uint8_t* p = first.data() + offset;
    size_t len = first.size() - offset;
    int ver = p[0] >> 4;
    long declared = -1;
    // IPv4's total length (bytes 2 and 3) includes its header, but IPv6's payload length (bytes 4
    // and 5) excludes the fixed 40-byte header, which is added. Example: 1240 gives 1280. declared
    // stays -1 for any other version or a too-short buffer.
    if (ver == 4 && len >= 4)
      declared = long(p[2]) << 8 | p[3];
    else if (ver == 6 && len >= 6)
      declared = (long(p[4]) << 8 | p[5]) + 40;
    log(fmt::format("[tun-einval] first_payload: ip_ver={} len={} declared_len={} hex_prefix={}", ver, len, declared,
                    hexPrefix(p, std::min<size_t>(len, 32))));
  }
}

int getTunVnetHdrSize(wireguard::Tun* tun) {
  if (!tun) return 0;
  int n = tun->VnetHdrSize();
  // A negative size reported by the device is treated as no header.
  return n > 0 ? n : 0;
}

}  // namespace wg
