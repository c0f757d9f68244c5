/*
 * Exercises the handshake functions end to end with two in-memory parties. CreateInitiation runs
 * on one side, then ReadInitiation, AcceptInitiation and CreateResponse on the other, then
 * ConsumeResponse back on the first, and the derived keys are compared. Other tests cover the
 * refusal paths: preshared keys that differ, an initiation read by the wrong identity or with
 * flipped bits, and timestamps that repeat, go backwards or arrive too soon. One test covers the
 * MAC1/MAC2 cookie exchange between CookieGenerator and CookieChecker. On the responder,
 * ReadInitiation and AcceptInitiation must succeed before CreateResponse.
 */
#include "wireguard/noise.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace wireguard {
namespace {

// One millisecond in nanoseconds, the unit of the wall-clock and monotonic times given to the
// handshake and cookie functions, so 1000 * kMs is one second.
constexpr int64_t kMs = 1'000'000;

struct Side {
  Identity id;
  Handshake hs;  // state about the other side
};

// Two parties that know each other's static keys, optionally with a preshared key.
struct Pair {
  Side a, b;
  // Each side is given the other's public key and its own preshared key before Precompute runs
  // with its own identity; the two psk arguments are separate so a test can give the sides
  // different values.
  explicit Pair(const Key& psk_a = {}, const Key& psk_b = {}) {
    a.id.Set(GeneratePrivateKey());
    b.id.Set(GeneratePrivateKey());
    a.hs.SetRemoteStatic(b.id.public_key);
    b.hs.SetRemoteStatic(a.id.public_key);
    a.hs.preshared_key = psk_a;
    b.hs.preshared_key = psk_b;
    a.hs.Precompute(a.id);
    b.hs.Precompute(b.id);
  }
};

TEST(Noise, FullHandshakeDerivesMatchingKeys) {
  // The same exchange runs once without and once with a preshared key, and both sides get the same
  // key in the second pass.
  for (bool with_psk : {false, true}) {
    Key psk{};
    if (with_psk) psk = GeneratePrivateKey();
    Pair p(psk, psk);
    std::array<uint8_t, kInitiationSize> init;
    // 111 is A's sender index, read back at the responder and reported as B's remote_index; the
    // timestamp is wall time in nanoseconds.
    ASSERT_TRUE(CreateInitiation(p.a.id, p.a.hs, 111, 1'700'000'000 * 1'000'000'000LL, init));
    auto read = ReadInitiation(p.b.id, init);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->remote_static, p.a.id.public_key);
    EXPECT_EQ(read->sender_index, 111u);
    // The last argument is B's monotonic time, which AcceptInitiation uses for the flood check
    // traced in the replay test below.
    ASSERT_TRUE(AcceptInitiation(p.b.id, p.b.hs, *read, init, 0));
    std::array<uint8_t, kResponseSize> resp;
    auto kb = CreateResponse(p.b.hs, 222, resp);
    ASSERT_TRUE(kb);
    auto ka = ConsumeResponse(p.a.id, p.a.hs, resp);
    ASSERT_TRUE(ka);
    // Keys mirror each other: what A sends with, B receives with, and the two directions never
    // share a key.
    EXPECT_EQ(ka->send, kb->recv);
    EXPECT_EQ(ka->recv, kb->send);
    EXPECT_NE(ka->send, ka->recv);
    // Each side learns the index the other chose, so A sees 222 and B sees 111.
    EXPECT_EQ(ka->remote_index, 222u);
    EXPECT_EQ(kb->remote_index, 111u);
    EXPECT_TRUE(ka->initiator);
    EXPECT_FALSE(kb->initiator);
    // The exchange is single use.
    EXPECT_FALSE(ConsumeResponse(p.a.id, p.a.hs, resp));
  }
}

// A holds a preshared key and B does not; reading, accepting and creating the response all still
// succeed, so the mismatch only shows when A consumes the response.
TEST(Noise, MismatchedPresharedKeyFailsAtResponse) {
  Key psk = GeneratePrivateKey();
  Pair p(psk, Key{});
  std::array<uint8_t, kInitiationSize> init;
  ASSERT_TRUE(CreateInitiation(p.a.id, p.a.hs, 1, 1, init));
  auto read = ReadInitiation(p.b.id, init);
  ASSERT_TRUE(read && AcceptInitiation(p.b.id, p.b.hs, *read, init, 0));
  std::array<uint8_t, kResponseSize> resp;
  ASSERT_TRUE(CreateResponse(p.b.hs, 2, resp));
  EXPECT_FALSE(ConsumeResponse(p.a.id, p.a.hs, resp));
}

// An identity that is not the addressee cannot read the initiation; for each flipped byte (offsets
// 8, 40, 100), either ReadInitiation or AcceptInitiation must refuse it, and the && runs
// AcceptInitiation only when the read succeeded.
TEST(Noise, InitiationForSomeoneElseOrTamperedIsRejected) {
  Pair p;
  Identity stranger;
  stranger.Set(GeneratePrivateKey());
  std::array<uint8_t, kInitiationSize> init;
  ASSERT_TRUE(CreateInitiation(p.a.id, p.a.hs, 1, 1, init));
  EXPECT_FALSE(ReadInitiation(stranger, init));
  for (size_t pos : {size_t(8), size_t(40), size_t(100)}) {
    auto bad = init;
    bad[pos] ^= 0x40;
    auto read = ReadInitiation(p.b.id, bad);
    EXPECT_FALSE(read && AcceptInitiation(p.b.id, p.b.hs, *read, bad, 0)) << pos;
  }
}

// The three initiations carry timestamps t, t+1 s and t+2 s; the lambda's mono argument is B's
// monotonic clock, and only a newer timestamp arriving far enough after the last accepted one
// passes.
TEST(Noise, ReplayedOrFloodedInitiationsAreRefused) {
  Pair p;
  int64_t t = 1'700'000'000LL * 1'000'000'000LL;
  std::array<uint8_t, kInitiationSize> first, second, third;
  ASSERT_TRUE(CreateInitiation(p.a.id, p.a.hs, 1, t, first));
  ASSERT_TRUE(CreateInitiation(p.a.id, p.a.hs, 2, t + 1000 * kMs, second));
  ASSERT_TRUE(CreateInitiation(p.a.id, p.a.hs, 3, t + 2000 * kMs, third));
  auto accept = [&](const std::array<uint8_t, kInitiationSize>& m, int64_t mono) {
    auto r = ReadInitiation(p.b.id, m);
    return r && AcceptInitiation(p.b.id, p.b.hs, *r, m, mono);
  };
  EXPECT_TRUE(accept(second, 0));
  EXPECT_FALSE(accept(second, 1000 * kMs)) << "same timestamp again";
  EXPECT_FALSE(accept(first, 1000 * kMs)) << "older timestamp";
  // third is newer, but it comes 5 ms after the accepted second, so the flood interval lies
  // somewhere between 5 ms and the 1000 ms that succeeds next.
  EXPECT_FALSE(accept(third, 5 * kMs)) << "newer but within the flood interval";
  EXPECT_TRUE(accept(third, 1000 * kMs));
}

// The generator is keyed with the responder's public key and the checker with its identity; the
// AddMacs and CheckMac2 times are the cookie clock, so the cookie taken at 0 is still fresh at 1
// s.
TEST(Noise, Mac1AndCookieRoundTrip) {
  Pair p;
  CookieGenerator gen;
  gen.Init(p.b.id.public_key);
  CookieChecker checker;
  checker.Init(p.b.id);
  std::array<uint8_t, kInitiationSize> init;
  ASSERT_TRUE(CreateInitiation(p.a.id, p.a.hs, 7, 1, init));
  gen.AddMacs(init, 0);
  EXPECT_TRUE(checker.CheckMac1(init));
  auto src = test::Str("1.2.3.4:5");
  auto other = test::Str("1.2.3.4:6");
  EXPECT_FALSE(checker.CheckMac2(init, src, 0)) << "no cookie yet";

  std::array<uint8_t, kCookieReplySize> reply;
  ASSERT_TRUE(checker.CreateReply(init, 7, src, 0, reply));
  // The reply carries the receiver index given to CreateReply as a little-endian word at byte 4.
  EXPECT_EQ(LoadLe32(reply.data() + 4), 7u);
  ASSERT_TRUE(gen.ConsumeReply(reply, 0));
  EXPECT_FALSE(gen.ConsumeReply(reply, 0)) << "a reply answers one message";

  gen.AddMacs(init, 1000 * kMs);
  EXPECT_TRUE(checker.CheckMac1(init));
  EXPECT_TRUE(checker.CheckMac2(init, src, 1000 * kMs));
  EXPECT_FALSE(checker.CheckMac2(init, other, 1000 * kMs)) << "cookie is bound to the source";
  // Flipping byte 20, which MAC1 covers, makes the MAC1 check fail.
  init[20] ^= 1;
  EXPECT_FALSE(checker.CheckMac1(init));

  // Cookies expire after two minutes: no MAC2 is produced any more.
  std::array<uint8_t, kInitiationSize> later;
  ASSERT_TRUE(CreateInitiation(p.a.id, p.a.hs, 8, 2, later));
  gen.AddMacs(later, 121'000 * kMs);
  // MAC2 occupies the message's last 16 bytes, and AddMacs leaves them zero when it has no fresh
  // cookie (taken at 0, now 121 s later).
  EXPECT_TRUE(IsZero(Bytes(later.data() + kInitiationSize - 16, 16)));
}

TEST(Noise, Tai64nIsBigEndianWithEpochOffset) {
  // The argument is nanoseconds since the Unix epoch; the expected 12 bytes are compared as
  // lowercase hex.
  Timestamp t = Tai64n(1'000'000'000LL * 1'000'000'000LL + 5);
  EXPECT_EQ(test::ToHex(t), "400000003b9aca0000000005");
}

}  // namespace
}  // namespace wireguard
