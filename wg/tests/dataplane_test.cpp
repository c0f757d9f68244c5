/*
 * Tests the data-plane instrumentation. Most tests build an InstrumentedTun over a RecordingTun,
 * which keeps every buffer it is handed and returns scripted results. The tun shares a
 * DataPlaneCounters object and a line sink with the test, so each test drives Write or Read and
 * then checks three things: the inner tun's record, the counters' snapshot, and the diagnostic
 * lines. The last tests feed demuxBind from a replayed batch, and read the counters and device
 * drops through a Runner, with and without a device.
 */
#include "wg/dataplane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "replay_bind.h"
#include "wg/binds.h"
#include "wg/runner.h"
#include "wg/tests/mem_device.h"
#include "wireguard/device.h"

namespace {

using wg::DataPlaneCounters;
using wg::InstrumentedTun;

// An in-memory TUN: records what reaches it and answers with a set result.
class RecordingTun final : public wireguard::Tun {
 public:
  // Only the sizes are scripted: buffer contents are left alone, and the count is the smaller of
  // the scripted sizes and the slots given. A set readError wins over everything else.
  std::expected<size_t, std::error_code> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                              size_t offset) override {
    if (readError) return std::unexpected(readError);
    size_t n = std::min(readSizes.size(), bufs.size());
    for (size_t i = 0; i < n; ++i) sizes[i] = readSizes[i];
    (void)offset;
    return n;
  }
  // Every buffer is recorded, header area included, before the result is chosen, so written holds
  // the batch even when the write fails. A set writeCount stands for a kernel that took fewer
  // packets than it was given.
  std::expected<size_t, std::error_code> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    ++writeCalls;
    for (const auto& b : bufs) {
      written.emplace_back(b.begin(), b.end());
      (void)offset;
    }
    if (writeError) return std::unexpected(writeError);
    return writeCount ? *writeCount : bufs.size();
  }
  // Both the 1420 here and the 128 of BatchSize appear in the EINVAL diagnostic line checked
  // below.
  std::expected<int, std::error_code> Mtu() override { return 1420; }
  std::string Name() override { return "rec0"; }
  std::error_code Close() override { return {}; }
  size_t BatchSize() override { return 128; }

  std::vector<size_t> readSizes;
  std::error_code readError;
  std::error_code writeError;
  std::optional<size_t> writeCount;
  // Counts calls to Write, so a batch that is filtered down to nothing leaves this at zero.
  int writeCalls = 0;
  std::vector<std::vector<uint8_t>> written;
};

// Room in front of each payload; with a vnet header of 10, the bytes from 6 to 15 are the header
// area.
constexpr size_t kOffset = 16;

// A buffer of offset + payload bytes; the header area is filled with 0xee so
// clearing is visible.
std::vector<uint8_t> packet(std::vector<uint8_t> payload, size_t offset = kOffset) {
  // For example, a 20-byte payload gives a 36-byte buffer whose first 16 bytes are 0xee.
  std::vector<uint8_t> b(offset, 0xee);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// 0x45 is version 4 with a five-word header, and the total length goes big-endian in bytes 2 and
// 3: ipv4(60) starts 45 00 00 3c, the hex_prefix expected below.
std::vector<uint8_t> ipv4(size_t len) {
  std::vector<uint8_t> p(len, 0);
  p[0] = 0x45;
  p[2] = uint8_t(len >> 8);
  p[3] = uint8_t(len);
  return p;
}

struct Fixture {
  std::shared_ptr<RecordingTun> inner = std::make_shared<RecordingTun>();
  std::shared_ptr<DataPlaneCounters> counters = std::make_shared<DataPlaneCounters>();
  std::vector<std::string> lines;
  InstrumentedTun tun;
  explicit Fixture(int vnetHdr = 0)
      : tun(inner, counters, vnetHdr, [this](std::string_view l) { lines.emplace_back(l); }) {}

  // The spans view the caller's vectors, so whatever InstrumentedTun changes in the buffers, such
  // as cleared header bytes, can be seen in bufs afterwards.
  std::expected<size_t, std::error_code> write(std::vector<std::vector<uint8_t>>& bufs, size_t offset = kOffset) {
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    return tun.Write(spans, offset);
  }
};

TEST(DataPlaneCounters, SnapshotBeforeTrafficIsZero) {
  DataPlaneCounters c;
  auto s = c.snapshot();
  EXPECT_EQ(s.LastInboundAt, std::chrono::system_clock::time_point{});
  EXPECT_EQ(s.LastTunWriteOKAt, std::chrono::system_clock::time_point{});
  EXPECT_EQ(s.InboundPackets + s.OutboundPackets + s.OutboundBytes + s.SendErrCount + s.TunReadPackets +
                s.TunReadBytes + s.NonIPPackets + s.TunWriteOKPackets + s.TunWriteErrCount,
            0u);
  EXPECT_TRUE(s.LastSendErr.empty());
}

TEST(DataPlaneCounters, NotesStampAndAdd) {
  DataPlaneCounters c;
  // Stamps come from the coarse clock, a few milliseconds behind.
  auto before = std::chrono::system_clock::now() - std::chrono::milliseconds(50);
  auto monoBefore = std::chrono::steady_clock::now() - std::chrono::milliseconds(50);
  c.noteWireguardInbound();
  c.noteWireguardInbound();
  c.noteWireguardOutbound(3, 300);
  c.noteWireguardOutbound(0, 0);  // stamps, adds nothing
  c.noteWireguardSendErr(std::make_error_code(std::errc::network_unreachable));
  c.noteTunRead(2, 120);
  c.noteTunWriteOK(5);
  c.noteTunWriteErr();
  auto s = c.snapshot();
  EXPECT_EQ(s.InboundPackets, 2u);
  EXPECT_GE(s.LastInboundAt, before);
  // The watchdog's stamps are on the monotonic clock.
  EXPECT_GE(s.LastInboundMono, monoBefore);
  EXPECT_LE(s.LastInboundMono, std::chrono::steady_clock::now());
  EXPECT_GE(s.LastTunWriteOKMono, monoBefore);
  EXPECT_EQ(s.OutboundPackets, 3u);
  EXPECT_EQ(s.OutboundBytes, 300u);
  EXPECT_EQ(s.SendErrCount, 1u);
  EXPECT_EQ(s.LastSendErr, std::make_error_code(std::errc::network_unreachable).message());
  EXPECT_EQ(s.TunReadPackets, 2u);
  EXPECT_EQ(s.TunReadBytes, 120u);
  EXPECT_EQ(s.TunWriteOKPackets, 5u);
  EXPECT_EQ(s.TunWriteErrCount, 1u);
  EXPECT_GE(s.LastTunWriteErrAt, before);
  EXPECT_EQ(s.LastNonIPAt, std::chrono::system_clock::time_point{});
}

// A payload counts as IP when the high nibble of its first byte is 4 or 6: 0x00 and 0x10 are
// dropped. When nothing is left, the inner Write is never called, which is why wantInnerCalls is
// 0.
TEST(InstrumentedTun, NonIPPacketsAreFilteredInOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> payloads;  // empty payload: offset == length
    size_t wantWritten;
    uint64_t wantNonIP;
    int wantInnerCalls;
  };
  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  const std::vector<Case> cases = {
      {"second of three is not IP", {ipv4(20), {0x00, 1, 2, 3}, v6}, 2, 1, 1},
      {"all non-IP", {{0x00, 1}, {0x10, 2}}, 0, 2, 0},
      {"offset equals length", {{}}, 0, 1, 0},
      {"all IP", {ipv4(20), v6}, 2, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<std::vector<uint8_t>> bufs;
    for (const auto& p : c.payloads) bufs.push_back(packet(p));
    auto r = f.write(bufs);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.wantWritten);
    EXPECT_EQ(f.inner->writeCalls, c.wantInnerCalls);
    auto s = f.counters->snapshot();
    EXPECT_EQ(s.NonIPPackets, c.wantNonIP);
    EXPECT_EQ(s.TunWriteOKPackets, c.wantWritten);
    // Kept packets reach the device in their order.
    size_t k = 0;
    for (const auto& b : bufs) {
      // Mirrors the filter: skips buffers with no payload past the offset and buffers whose
      // version nibble is neither 4 nor 6.
      if (b.size() <= kOffset || (b[kOffset] >> 4 != 4 && b[kOffset] >> 4 != 6)) continue;
      ASSERT_LT(k, f.inner->written.size());
      EXPECT_EQ(f.inner->written[k++], b);
    }
    EXPECT_EQ(k, f.inner->written.size());
  }
}

// With offset 16 and a vnet header of 10, bytes 6 to 15 of every buffer are zeroed and bytes 0 to
// 5 keep their 0xee. This holds even for the non-IP buffer that is never written.
TEST(InstrumentedTun, ClearsTheVnetHeaderAreaOfEveryBuffer) {
  Fixture f(10);
  std::vector<std::vector<uint8_t>> bufs = {packet(ipv4(20)), packet({0x00, 1}), packet(ipv4(28))};
  ASSERT_TRUE(f.write(bufs).has_value());
  for (const auto& b : bufs) {
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(b[i], 0xee) << i;
    for (size_t i = 6; i < 16; ++i) EXPECT_EQ(b[i], 0) << i;
  }
}

// The inner error comes back as it is and is counted. Without EINVAL, no lines are written.
TEST(InstrumentedTun, WriteErrorsAreCountedAndReturnedUnchanged) {
  Fixture f;
  f.inner->writeError = std::make_error_code(std::errc::io_error);
  std::vector<std::vector<uint8_t>> bufs = {packet(ipv4(20))};
  auto r = f.write(bufs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::io_error);
  auto s = f.counters->snapshot();
  EXPECT_EQ(s.TunWriteErrCount, 1u);
  EXPECT_EQ(s.TunWriteOKPackets, 0u);
  EXPECT_TRUE(f.lines.empty()) << "only EINVAL is diagnosed";
}

// Packets are counted as written from the count the inner tun returns, not from the size of the
// batch: 1 of 2 here.
TEST(InstrumentedTun, PacketsTheKernelDroppedAreNotCountedAsWritten) {
  Fixture f;
  f.inner->writeCount = 1;  // the second went to a full queue
  std::vector<std::vector<uint8_t>> bufs = {packet(ipv4(20)), packet(ipv4(20))};
  ASSERT_EQ(f.write(bufs).value(), 1u);
  EXPECT_EQ(f.counters->snapshot().TunWriteOKPackets, 1u);
}

// 76 is 16 header bytes plus 60 payload bytes. The four lines are the batch summary, the header
// size, the decoded virtio header with its raw bytes, and the first payload. That payload's
// hex_prefix shows 32 of its 60 bytes: 4500003c and then 56 zeros.
TEST(InstrumentedTun, EinvalDiagnosisDescribesTheBatch) {
  Fixture f(10);
  f.inner->writeError = std::make_error_code(std::errc::invalid_argument);
  std::vector<std::vector<uint8_t>> bufs = {packet(ipv4(60))};
  ASSERT_EQ(bufs[0].size(), 76u);
  ASSERT_FALSE(f.write(bufs).has_value());
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_EQ(f.lines[0],
            "[tun-einval] write failed: bufs=1 offset_bytes=16 mtu=1420 buf_len_min=76 buf_len_max=76 "
            "payload_len_min=60 payload_len_max=60 payload_total=60 batch_size=128");
  EXPECT_EQ(f.lines[1], "[tun-einval] tun_vnet_hdr_size=10");
  EXPECT_EQ(f.lines[2],
            "[tun-einval] virtio_hdr: flags=0x00 gso_type=0x00 hdr_len=0 gso_size=0 csum_start=0 csum_offset=0 "
            "hex_prefix=00000000000000000000");
  EXPECT_EQ(f.lines[3],
            "[tun-einval] first_payload: ip_ver=4 len=60 declared_len=60 hex_prefix=4500003c" +
                std::string(56, '0'));
  EXPECT_EQ(f.counters->snapshot().TunWriteErrCount, 1u);
}

// With no vnet header, only two lines are written: the summary and the first payload. For IPv6,
// declared_len is the payload length in bytes 4 and 5 (0x0102 = 258) plus 40, giving 298. A
// payload too short to hold its length field gets -1.
TEST(InstrumentedTun, EinvalFirstPayloadDeclaredLength) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    int vnetHdr;
    std::string wantLastLine;
  };
  const std::vector<Case> cases = {
      {"IPv6 of 5 bytes", {0x60, 0, 0, 0, 0}, 0,
       "[tun-einval] first_payload: ip_ver=6 len=5 declared_len=-1 hex_prefix=6000000000"},
      {"IPv6 with payload length", {0x60, 0, 0, 0, 0x01, 0x02}, 0,
       "[tun-einval] first_payload: ip_ver=6 len=6 declared_len=298 hex_prefix=600000000102"},
      {"IPv4 of 3 bytes", {0x45, 0, 0}, 0,
       "[tun-einval] first_payload: ip_ver=4 len=3 declared_len=-1 hex_prefix=450000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.vnetHdr);
    f.inner->writeError = std::make_error_code(std::errc::invalid_argument);
    std::vector<std::vector<uint8_t>> bufs = {packet(c.payload)};
    ASSERT_FALSE(f.write(bufs).has_value());
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.lines.back(), c.wantLastLine);
  }
}

// A 4-byte header is too short to decode, so the virtio line shows only its raw bytes: 8 hex
// digits.
TEST(InstrumentedTun, ShortVnetHeaderIsShownAsHex) {
  Fixture f(4);
  f.inner->writeError = std::make_error_code(std::errc::invalid_argument);
  std::vector<std::vector<uint8_t>> bufs = {packet(ipv4(20))};
  ASSERT_FALSE(f.write(bufs).has_value());
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_EQ(f.lines[2], "[tun-einval] virtio_hdr: hex_prefix=00000000");
}

// Sizes 40, 0 and 24 count as three packets and 64 bytes, so the empty slot still counts as a
// packet. A read returning 0 and a failed read add nothing.
TEST(InstrumentedTun, ReadsAreCountedOnlyWhenPacketsCame) {
  Fixture f;
  std::vector<std::vector<uint8_t>> store(4, std::vector<uint8_t>(64));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(4);
  f.inner->readSizes = {40, 0, 24};
  ASSERT_EQ(f.tun.Read(bufs, sizes, 0).value(), 3u);
  f.inner->readSizes = {};
  ASSERT_EQ(f.tun.Read(bufs, sizes, 0).value(), 0u);
  f.inner->readError = std::make_error_code(std::errc::bad_file_descriptor);
  ASSERT_FALSE(f.tun.Read(bufs, sizes, 0).has_value());
  auto s = f.counters->snapshot();
  EXPECT_EQ(s.TunReadPackets, 3u);
  EXPECT_EQ(s.TunReadBytes, 64u);
}

// With no counters, even the non-IP packet is passed through and counted in the returned value.
TEST(InstrumentedTun, WithoutCountersEverythingPassesThrough) {
  auto inner = std::make_shared<RecordingTun>();
  InstrumentedTun tun(inner, nullptr, 10);
  std::vector<std::vector<uint8_t>> store = {packet({0x00, 1})};
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  EXPECT_EQ(tun.Write(bufs, kOffset).value(), 1u);
  EXPECT_EQ(inner->written.size(), 1u);
}


// Of four datagrams, the one STUN answer goes to the queue and the three type-4 datagrams stay.
// onWireguardBatch is called once with 3, and the per-datagram onWireguard must not be called
// while a batch callback is set.
TEST(DemuxNotes, OneInboundNotePerBatchCountsOnlyWireGuard) {
  auto inner = std::make_shared<wgtest::ReplayBind>();
  inner->batchSize = 8;
  std::vector<uint8_t> transport(64, 0);
  transport[0] = 4;
  std::vector<uint8_t> stunAnswer = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  stunAnswer.resize(20);
  inner->batch = {transport, stunAnswer, transport, transport};
  auto counters = std::make_shared<DataPlaneCounters>();
  std::vector<uint64_t> calls;
  wg::DemuxCallbacks cb;
  cb.onWireguardBatch = [&](uint64_t n) {
    calls.push_back(n);
    counters->noteWireguardInbound(n);
  };
  cb.onWireguard = [] { ADD_FAILURE() << "per-datagram note with a batch note set"; };
  wg::demuxBind demux(inner, std::make_shared<wg::STUNQueue>(4), std::move(cb));
  auto fn = demux.Open(0)->receivers[0];
  std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(128));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(8);
  std::vector<wireguard::EndpointPtr> eps(8);
  ASSERT_EQ(fn(bufs, sizes, eps).value(), 3u);
  EXPECT_EQ(calls, std::vector<uint64_t>{3});
  EXPECT_EQ(counters->snapshot().InboundPackets, 3u);
}

TEST(RunnerDataPlane, TestRunnerNotesReachTheSnapshot) {
  auto r = wg::Runner::forTesting({});
  EXPECT_EQ(r->DataPlaneStats().InboundPackets, 0u);
  r->noteWireguardInbound();
  r->noteTunWriteOK(2);
  r->noteWireguardNonIP();
  auto s = r->DataPlaneStats();
  EXPECT_EQ(s.InboundPackets, 1u);
  EXPECT_EQ(s.TunWriteOKPackets, 2u);
  EXPECT_EQ(s.NonIPPackets, 1u);
  // A test runner has no device, so it reports no drops at all.
  EXPECT_TRUE(r->DeviceDrops().empty());
}

// With a device: its drop counters by reason, every reason in order.
TEST(RunnerDataPlane, DeviceDropsAreTheDevicesOwn) {
  // Up returns an error code, and an empty one means success.
  wg::testdev::MemDevice d;
  ASSERT_FALSE(d.dev->Up());
  // A datagram of no known message type reaches the device's port.
  d.net.Deliver({wireguard::test::Packet(40, 0x7f), wireguard::test::Addr("192.0.2.1", 9),
                 wireguard::test::Addr("10.0.0.1", 51820)});
  // Waits up to 500 × 10 ms = 5 s for the device to count the malformed datagram, since it is
  // received on the device's own thread.
  for (int i = 0; i < 500 && d.dev->Drops(wireguard::DropReason::kRxMalformed) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto drops = d.runner->DeviceDrops();
  // There is one entry for each DropReason, in enum order, each named by DropReasonName.
  ASSERT_EQ(drops.size(), size_t(wireguard::DropReason::kCount));
  for (size_t i = 0; i < drops.size(); ++i) {
    auto reason = wireguard::DropReason(i);
    EXPECT_EQ(drops[i].first, wireguard::DropReasonName(reason));
    EXPECT_EQ(drops[i].second, reason == wireguard::DropReason::kRxMalformed ? 1u : 0u) << drops[i].first;
  }
}

}  // namespace
