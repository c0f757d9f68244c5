/*
 * Tests the replay filter and the allowed-IPs routing table. Accept is fed counter sequences whose
 * expected verdicts trace the sliding window. IpPrefix::Parse is checked for clearing host bits
 * and refusing malformed text. AllowedIps is checked for longest-prefix lookup per address family,
 * reassigning a prefix, removal by value and by prefix, and listing one value's prefixes.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>

#include "wireguard/allowed_ips.h"
#include "wireguard/replay.h"

namespace wireguard {
namespace {

// After W + 10 is accepted, 10 (exactly W below it) still passes but 9 does not; likewise 4W + 1
// passes under 5W and 3W fails. Counters from kRejectAfterMessages up are refused, and the one
// below it passes once.
TEST(ReplayFilter, AcceptsEachCounterOnceWithinWindow) {
  ReplayFilter f;
  constexpr uint64_t W = ReplayFilter::kWindow;
  struct Step {
    uint64_t counter;
    bool accept;
  } steps[] = {
      {0, true},          {0, false},        {1, true},           {3, true},
      {2, true},          {2, false},        {W + 10, true},      {9, false},  // too old now
      {10, true},         {10, false},       {W + 9, true},       {W + 100, true},
      {W + 50, true},     {W + 50, false},   {5 * W, true},       {4 * W + 1, true},
      {3 * W, false},     {kRejectAfterMessages, false},
      {kRejectAfterMessages - 1, true},    {kRejectAfterMessages - 1, false},
  };
  for (const auto& s : steps) EXPECT_EQ(f.Accept(s.counter), s.accept) << s.counter;
  EXPECT_GE(W, 2048u);
}

TEST(ReplayFilter, OutOfOrderBurstWithinWindowIsAccepted) {
  ReplayFilter f;
  // Deliver 0..4095 in reverse blocks of 64 as a reordering network might.
  for (int block = 63; block >= 0; --block)
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(f.Accept(uint64_t(block * 64 + i)));
  // A counter already accepted is refused on a second try.
  for (int i = 0; i < 4096; i += 97) EXPECT_FALSE(f.Accept(uint64_t(i)));
}

// Host bits are cleared, a bare address becomes a full-length prefix, and out-of-range lengths,
// short dotted forms, empty lengths and trailing text all fail.
TEST(IpPrefix, ParsesAndMasks) {
  struct Case {
    const char* in;
    const char* out;  // nullptr = invalid
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},   {"10.1.2.3", "10.1.2.3/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},     {"fd00::1234/64", "fd00::/64"},
      {"::/0", "::/0"},               {"10.0.0.0/33", nullptr},
      {"fd00::/129", nullptr},        {"10.0.0/8", nullptr},
      {"10.0.0.0/", nullptr},         {"hello", nullptr},
      {"10.0.0.0/-1", nullptr},       {"10.0.0.0/8x", nullptr},
  };
  for (const auto& c : cases) {
    auto p = IpPrefix::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(p) << c.in;
    } else {
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(p->ToString(), c.out);
    }
  }
}

TEST(AllowedIps, LongestPrefixWinsPerFamily) {
  AllowedIps<int> t;
  auto ins = [&](const char* p, int v) { t.Insert(*IpPrefix::Parse(p), v); };
  ins("0.0.0.0/0", 1);
  ins("10.0.0.0/8", 2);
  ins("10.1.0.0/16", 3);
  ins("10.1.2.3/32", 4);
  ins("fd00::/8", 5);
  ins("fd00:1::/32", 6);
  auto look = [&](const char* a) -> int {
    uint8_t buf[16];
    // Tries IPv4 first and otherwise parses as IPv6; a miss returns 0, which no inserted value
    // uses.
    int fam = inet_pton(AF_INET, a, buf) == 1 ? 4 : (inet_pton(AF_INET6, a, buf), 6);
    const int* v = t.Lookup(fam, buf);
    return v ? *v : 0;
  };
  EXPECT_EQ(look("10.1.2.3"), 4);
  EXPECT_EQ(look("10.1.2.4"), 3);
  EXPECT_EQ(look("10.2.0.1"), 2);
  EXPECT_EQ(look("192.168.0.1"), 1);
  EXPECT_EQ(look("fd00:1::5"), 6);
  EXPECT_EQ(look("fd00:2::5"), 5);
  EXPECT_EQ(look("2001:db8::1"), 0) << "no IPv6 default route";
  // Re-inserting a prefix moves it to the new owner; removing an owner removes its prefixes.
  ins("10.1.0.0/16", 7);
  EXPECT_EQ(look("10.1.9.9"), 7);
  t.RemoveValue(7);
  EXPECT_EQ(look("10.1.9.9"), 2);
  t.Remove(*IpPrefix::Parse("10.0.0.0/8"), 99);  // wrong owner: kept
  EXPECT_EQ(look("10.1.9.9"), 2);
  auto mine = t.PrefixesOf(4);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].ToString(), "10.1.2.3/32");
}

}  // namespace
}  // namespace wireguard
