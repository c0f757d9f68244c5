// The QUIC relay datagram format and reassembly: sizes at the fragmentation
// boundaries, fragment headers, out-of-order and repeated fragments, and the
// limits that keep a hostile relay from growing the reassembly state.
#include <gtest/gtest.h>

#include <numeric>

#include "wg/quic_frame.h"

namespace wg {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Returns a key whose 32 bytes all equal b, so a source shows up as a single repeated byte.
DerpKey key(uint8_t b) {
  DerpKey k{};
  k.fill(b);
  return k;
}

// Each byte comes from its index alone. The i / 256 term shifts every later block of 256, so a
// chunk placed at the wrong offset or in the wrong order fails the comparison.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + i / 256);
  return v;
}

// These helpers read the fragment layout. Byte 0 is the type and bytes 1 to 32 are the source key.
// A big-endian 32-bit packet id sits at 33, a 16-bit index at 37 and a 16-bit count at 39. Chunk
// data starts at 41.
uint32_t idOf(const std::vector<uint8_t>& f) { return uint32_t(f[33]) << 24 | f[34] << 16 | f[35] << 8 | f[36]; }
uint16_t indexOf(const std::vector<uint8_t>& f) { return uint16_t(f[37] << 8 | f[38]); }
uint16_t countOf(const std::vector<uint8_t>& f) { return uint16_t(f[39] << 8 | f[40]); }

// Builds a fragment by hand, so tests can send headers and chunks that framesForPayload never
// produces, such as a count of 0 or an index past the count.
std::vector<uint8_t> fragment(const DerpKey& src, uint32_t id, uint16_t index, uint16_t count,
                              std::vector<uint8_t> chunk) {
  std::vector<uint8_t> d{kQuicRelayFragment};
  d.insert(d.end(), src.begin(), src.end());
  const uint8_t h[8] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id),
                        uint8_t(index >> 8), uint8_t(index), uint8_t(count >> 8), uint8_t(count)};
  d.insert(d.end(), h, h + 8);
  d.insert(d.end(), chunk.begin(), chunk.end());
  return d;
}

// Every datagram is at most 1000 bytes. Unfragmented, the 33 bytes of type and key leave 967 for
// payload. Fragments spend 41 bytes on headers and leave 959. For 968 bytes, the first fragment
// takes 959 and the remaining 9 plus 41 make 50. The limit of 128 fragments carries at most 128 *
// 959 = 122752 bytes, and one byte more yields no frames at all.
TEST(QuicFrame, SizesAroundTheFragmentBoundary) {
  struct Case {
    size_t payload;
    std::vector<size_t> sizes;  // datagram sizes written
  } cases[] = {
      {1, {34}},
      {967, {1000}},
      {968, {1000, 50}},
      {959 * 2, {1000, 1000}},
      {959 * 2 + 1, {1000, 1000, 42}},
      {122752, std::vector<size_t>(128, 1000)},
      {122753, {}},  // would take 129 fragments: not sent over QUIC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Each case gets a fresh counter, so every fragmented case uses packet id 1.
    std::atomic<uint32_t> seq{0};
    auto p = pattern(c.payload);
    auto frames = framesForPayload(p, key(0xab), seq);
    ASSERT_EQ(frames.size(), c.sizes.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].size(), c.sizes[i]);
      EXPECT_EQ(std::vector<uint8_t>(frames[i].begin() + 1, frames[i].begin() + 33),
                std::vector<uint8_t>(32, 0xab));
      // A payload that fits one datagram goes out as a plain datagram with no fragment header, and
      // its bytes start right after the key.
      if (frames.size() == 1) {
        EXPECT_EQ(frames[i][0], kQuicRelayDatagram);
        joined.assign(frames[i].begin() + 33, frames[i].end());
      } else {
        EXPECT_EQ(frames[i][0], kQuicRelayFragment);
        EXPECT_EQ(idOf(frames[i]), 1u);
        EXPECT_EQ(indexOf(frames[i]), i);
        EXPECT_EQ(countOf(frames[i]), frames.size());
        joined.insert(joined.end(), frames[i].begin() + 41, frames[i].end());
      }
    }
    if (!frames.empty()) {
      EXPECT_EQ(joined, p);
    }
  }
}

// An id is taken from seq only when a payload is fragmented. Ids start at 1, and after seq is set
// to 0xfffffffe they run to 0xffffffff and then wrap to 0.
TEST(QuicFrame, PacketIdsCountFromOneAndWrap) {
  std::atomic<uint32_t> seq{0};
  auto big = pattern(2000);
  EXPECT_EQ(idOf(framesForPayload(big, key(1), seq)[0]), 1u);
  EXPECT_EQ(idOf(framesForPayload(big, key(1), seq)[0]), 2u);
  (void)framesForPayload(pattern(10), key(1), seq);  // unfragmented: no id used
  EXPECT_EQ(idOf(framesForPayload(big, key(1), seq)[0]), 3u);
  seq = 0xfffffffe;
  EXPECT_EQ(idOf(framesForPayload(big, key(1), seq)[0]), 0xffffffffu);
  EXPECT_EQ(idOf(framesForPayload(big, key(1), seq)[0]), 0u);
}

// A probe is the ready type plus the key, 33 bytes. A ready answer needs exactly one flag byte
// after the key, so an echoed 33-byte probe is not read as an answer, and only the value 1 means
// ready. A fragment parses with a payload size equal to the whole 42-byte datagram, not just the 9
// bytes after its key.
TEST(QuicFrame, ProbeAndParse) {
  auto probe = buildQuicRelayProbe(key(5));
  ASSERT_EQ(probe.size(), 33u);
  EXPECT_EQ(probe[0], kQuicRelayReady);

  auto withKey = [](uint8_t type, std::vector<uint8_t> tail) {
    std::vector<uint8_t> d{type};
    auto k = key(9);
    d.insert(d.end(), k.begin(), k.end());
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    bool parsed;
    uint8_t type;
    size_t payload;
    bool ready;
  } cases[] = {
      {"empty", {}, false, 0, 0, false},
      {"datagram without payload", withKey(0x01, {}), false, 0, 0, false},
      {"datagram", withKey(0x01, {1, 2, 3}), true, 0x01, 3, false},
      {"ready", withKey(0x02, {1}), true, 0x02, 0, true},
      {"not ready", withKey(0x02, {0}), true, 0x02, 0, false},
      {"ready flag 2 is not ready", withKey(0x02, {2}), true, 0x02, 0, false},
      {"probe echo of 33 bytes", withKey(0x02, {}), false, 0, 0, false},
      {"ready answer too long", withKey(0x02, {1, 1}), false, 0, 0, false},
      {"fragment", withKey(0x03, std::vector<uint8_t>(9, 0)), true, 0x03, 42, false},
      {"unknown type", withKey(0x04, {1}), false, 0, 0, false},
      {"short", {0x01, 1, 2}, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseQuicRelayDatagram(c.d);
    ASSERT_EQ(m.has_value(), c.parsed);
    if (!m) continue;
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->key, key(9));
    EXPECT_EQ(m->payload.size(), c.payload);
    EXPECT_EQ(m->ready, c.ready);
  }
}

// The reassembler reads time only through the lambda, so tests move now by hand to drive expiry.
// The clock starts one hour past its epoch.
struct Reassembly : ::testing::Test {
  steady_clock::time_point now = steady_clock::time_point{} + 1h;
  quicRelayReassembler r{[this] { return now; }};
};

// Fragments may arrive in any order. The packet is handed out only when the last missing index
// arrives, and its entry is then removed.
TEST_F(Reassembly, OutOfOrderDeliversOnceAfterTheLast) {
  std::atomic<uint32_t> seq{0};
  auto p = pattern(2500);
  auto f = framesForPayload(p, key(3), seq);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_FALSE(r.receiveFragment(f[2]));
  EXPECT_FALSE(r.receiveFragment(f[0]));
  EXPECT_FALSE(r.receiveFragment(f[0]));  // a repeat changes nothing
  // f[2] holds 2500 - 2 * 959 = 582 bytes and f[0] holds 959. The repeated f[0] is not counted
  // again, so 1541 bytes are held.
  EXPECT_EQ(r.bytesHeld(), 959u + (2500 - 2 * 959));
  auto got = r.receiveFragment(f[1]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, key(3));
  EXPECT_EQ(got->payload, p);
  EXPECT_EQ(r.partials(), 0u);
  // Late repeats start a new partial packet that never completes and expires.
  EXPECT_FALSE(r.receiveFragment(f[1]));
  EXPECT_EQ(r.partials(), 1u);
}

// The first copy of an index wins: the later five-byte chunk is dropped, neither merged nor
// swapped in.
TEST_F(Reassembly, RepeatWithOtherBytesKeepsTheFirst) {
  auto a = fragment(key(1), 7, 0, 2, {1, 1, 1});
  auto a2 = fragment(key(1), 7, 0, 2, {9, 9, 9, 9, 9});
  EXPECT_FALSE(r.receiveFragment(a));
  EXPECT_FALSE(r.receiveFragment(a2));
  auto got = r.receiveFragment(fragment(key(1), 7, 1, 2, {2}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, (std::vector<uint8_t>{1, 1, 1, 2}));
}

// Partial packets are keyed by source and id together, so these two fragments never meet.
TEST_F(Reassembly, SameIdFromAnotherSourceIsAnotherPacket) {
  EXPECT_FALSE(r.receiveFragment(fragment(key(1), 7, 0, 2, {1})));
  EXPECT_FALSE(r.receiveFragment(fragment(key(2), 7, 1, 2, {2})));
  EXPECT_EQ(r.partials(), 2u);
}

// A fragment whose count differs from the entry's count discards the whole entry, and the fragment
// itself is not kept either.
TEST_F(Reassembly, CountMismatchRemovesTheEntry) {
  EXPECT_FALSE(r.receiveFragment(fragment(key(1), 7, 0, 2, {1})));
  EXPECT_FALSE(r.receiveFragment(fragment(key(1), 7, 1, 3, {2})));
  EXPECT_EQ(r.partials(), 0u);
  // The rest of the old packet cannot complete it any more.
  EXPECT_FALSE(r.receiveFragment(fragment(key(1), 7, 1, 2, {2})));
  EXPECT_EQ(r.partials(), 1u);
}

// Each bad header is dropped without creating an entry: an empty chunk, a count of 0 or above 128,
// or an index not below the count.
TEST_F(Reassembly, BadHeadersAreIgnored) {
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
  } cases[] = {
      {"header only", fragment(key(1), 1, 0, 2, {})},
      {"count 0", fragment(key(1), 1, 0, 0, {1})},
      {"count 129", fragment(key(1), 1, 0, 129, {1})},
      {"index equal to count", fragment(key(1), 1, 2, 2, {1})},
      {"index above count", fragment(key(1), 1, 300, 2, {1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(r.receiveFragment(c.d));
    EXPECT_EQ(r.partials(), 0u);
  }
  // count 1 with one byte is a whole packet.
  auto got = r.receiveFragment(fragment(key(1), 1, 0, 1, {42}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, std::vector<uint8_t>{42});
}

// Each of 300 packets sends index 0 of 2. Only the first 256 get entries, so ids 256 to 299 are
// refused.
TEST_F(Reassembly, AtMost256PartialPackets) {
  for (uint32_t id = 0; id < 300; ++id) EXPECT_FALSE(r.receiveFragment(fragment(key(1), id, 0, 2, {1})));
  EXPECT_EQ(r.partials(), 256u);
  // Packets already held still complete; new ones are refused until room frees.
  EXPECT_TRUE(r.receiveFragment(fragment(key(1), 5, 1, 2, {2})));
  // The index 0 of id 299 was refused, so this index 1 takes the freed slot as a new partial that
  // cannot complete. This brings the count back to 256.
  EXPECT_FALSE(r.receiveFragment(fragment(key(1), 299, 1, 2, {2})));
  EXPECT_EQ(r.partials(), 256u);
}

TEST_F(Reassembly, PacketAbove65536BytesIsDropped) {
  // 69 chunks of 959 bytes pass 65536 at the 69th.
  std::vector<uint8_t> chunk(959, 1);
  // 68 chunks hold 65212 bytes, which is under the limit.
  for (uint16_t i = 0; i < 68; ++i) EXPECT_FALSE(r.receiveFragment(fragment(key(1), 1, i, 128, chunk)));
  EXPECT_EQ(r.bytesHeld(), 68u * 959);
  // The 69th chunk would bring the total to 66171 bytes, so the entry is dropped along with every
  // byte it held.
  EXPECT_FALSE(r.receiveFragment(fragment(key(1), 1, 68, 128, chunk)));
  EXPECT_EQ(r.partials(), 0u);
  EXPECT_EQ(r.bytesHeld(), 0u);
}

// A partial survives at exactly 10 s of age and is gone once it is older than that.
TEST_F(Reassembly, StalePacketsExpireAfterTenSeconds) {
  EXPECT_FALSE(r.receiveFragment(fragment(key(1), 1, 0, 2, {1})));
  now += 10s;  // exactly 10 s old: still held
  EXPECT_FALSE(r.receiveFragment(fragment(key(2), 2, 0, 2, {1})));
  EXPECT_EQ(r.partials(), 2u);
  now += 1ms;
  // The first packet's last fragment arrives too late: it starts a new one.
  EXPECT_FALSE(r.receiveFragment(fragment(key(1), 1, 1, 2, {2})));
  EXPECT_EQ(r.partials(), 2u);
  // At 20.001 s the key(2) entry is 10.001 s old and has expired. The entry made by the late
  // fragment at 10.001 s is exactly 10 s old, so it is still held and completes.
  now += 10s;
  auto got = r.receiveFragment(fragment(key(1), 1, 0, 2, {1}));
  ASSERT_TRUE(got);  // completes the entry made by the late fragment
  EXPECT_EQ(got->payload, (std::vector<uint8_t>{1, 2}));
  now += 11s;
  EXPECT_FALSE(r.receiveFragment(fragment(key(3), 1, 0, 2, {1})));
  // Only the new key(3) entry remains, because key(2)'s entry expired and key(1)'s entry
  // completed.
  EXPECT_EQ(r.partials(), 1u);
}

}  // namespace
}  // namespace wg
