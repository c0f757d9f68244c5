// Probe formatting, argument checks, and the responder end to end on a
// loopback address of its own (any IPv4 address works as a tunnel address).
#include <gtest/gtest.h>

#include <random>

#include "probe_util.h"
#include "tunnelprobe/responder.h"

namespace {

using namespace probetest;
using common::Context;

TEST(ResponseForPayload, Table) {
  const Bytes token = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes wantReply = {'T', 'O', 'V', 'E', 'K', 'H', 'P', 'B', 1, 2, 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes longer = probe();
  longer.push_back(0);
  Bytes otherMagic = probe();
  otherMagic[7] = 'R';  // the data-plane probe, "TOVEKPRB"
  Bytes lowerMagic = probe();
  lowerMagic[0] = 't';
  Bytes oversized = probe();
  oversized.resize(64, 0);

  struct Case {
    const char* name;
    Bytes payload;
    std::optional<Bytes> want;
  } cases[] = {
      {"valid", probe(token), wantReply},
      {"token echoed unchanged", probe({0xff, 0, 0x80, 0x7f, 0xde, 0xad, 0xbe, 0xef}),
       Bytes{'T', 'O', 'V', 'E', 'K', 'H', 'P', 'B', 1, 2, 0xff, 0, 0x80, 0x7f, 0xde, 0xad, 0xbe, 0xef}},
      {"empty", {}, std::nullopt},
      {"17 bytes", Bytes(wantReply.begin(), wantReply.end() - 1), std::nullopt},
      {"19 bytes", longer, std::nullopt},
      {"64 bytes", oversized, std::nullopt},
      {"version 2", probe(token, 2, 1), std::nullopt},
      {"version 0", probe(token, 0, 1), std::nullopt},
      {"kind 2 (a reply)", probe(token, 1, 2), std::nullopt},
      {"kind 0", probe(token, 1, 0), std::nullopt},
      {"other magic", otherMagic, std::nullopt},
      {"magic case differs", lowerMagic, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = tunnelprobe::ResponseForPayload(c.payload);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(Bytes(got->begin(), got->end()), *c.want) << c.name;
    }
  }
}

TEST(StartArguments, RejectedBeforeAnySocketIsBound) {
  struct Case {
    std::string cidr, want;
  } cases[] = {
      {"", "missing tunnel address CIDR"},
      {" \t\n", "missing tunnel address CIDR"},
      {"10.64.0.5", "parse tunnel address CIDR \"10.64.0.5\": invalid CIDR address: 10.64.0.5"},
      {" 10.64.0.5/33 ", "parse tunnel address CIDR \"10.64.0.5/33\": invalid CIDR address: 10.64.0.5/33"},
      {"10.64.0.5/", "parse tunnel address CIDR \"10.64.0.5/\": invalid CIDR address: 10.64.0.5/"},
      {"10.64.0.5/x", "parse tunnel address CIDR \"10.64.0.5/x\": invalid CIDR address: 10.64.0.5/x"},
      {"10.64.0.5/-1", "parse tunnel address CIDR \"10.64.0.5/-1\": invalid CIDR address: 10.64.0.5/-1"},
      {"10.64.0.256/10", "parse tunnel address CIDR \"10.64.0.256/10\": invalid CIDR address: 10.64.0.256/10"},
      {"tovek0/24", "parse tunnel address CIDR \"tovek0/24\": invalid CIDR address: tovek0/24"},
      {"fd00::1/129", "parse tunnel address CIDR \"fd00::1/129\": invalid CIDR address: fd00::1/129"},
      {"fd00::1/64", "tunnel probe responder requires IPv4 address: \"fd00::1\""},
      {"::1/128", "tunnel probe responder requires IPv4 address: \"::1\""},
  };
  for (const auto& c : cases) {
    auto r = tunnelprobe::Start(Context::background(), c.cidr);
    ASSERT_FALSE(r) << common::quote(c.cidr);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Each test process takes its own 127.x.y.z so parallel runs never collide
// on port 51901.
std::string freshLoopbackIP() {
  std::random_device rd;
  return fmt::format("127.{}.{}.{}", 1 + rd() % 250, rd() % 250, 1 + rd() % 250);
}

bool canBind(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto sa = endpoint(ip, port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

class ResponderTest : public ::testing::Test {
 protected:
  std::string ip_ = freshLoopbackIP();
  sockaddr_in target_ = endpoint(ip_, tunnelprobe::kPort);
  LogCapture log_;
};

TEST_F(ResponderTest, AnswersProbesFromItsAddressAndLogsMalformedOnes) {
  auto [ctx, cancel] = Context::background().withCancel();
  auto r = tunnelprobe::Start(ctx, ip_ + "/8");
  ASSERT_TRUE(r) << r.error().message();
  Client c("127.0.0.1");
  std::string remote = "127.0.0.1:" + std::to_string(c.port());

  Bytes longer = probe();
  longer.push_back(9);
  Bytes oversized(200, 'x');
  for (const Bytes& bad : {longer, probe({}, 1, 1), probe({1, 2, 3, 4, 5, 6, 7, 8}, 2, 1),
                           probe({1, 2, 3, 4, 5, 6, 7, 8}, 1, 2), oversized}) {
    c.sendTo(bad, target_);
  }
  // Probes are served in order: once this answer is back, every datagram
  // above has been looked at.
  c.sendTo(probe({1, 2, 3, 4, 5, 6, 7, 8}), target_);
  sockaddr_in from{};
  Bytes reply = c.recv(&from);
  EXPECT_EQ(reply, (Bytes{'T', 'O', 'V', 'E', 'K', 'H', 'P', 'B', 1, 2, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(text(from), ip_ + ":51901");
  // The count and its log line follow the send: read them once serving ended.
  ASSERT_TRUE((*r)->Close());
  EXPECT_EQ((*r)->replyCount(), 1u);

  // One malformed line per 10 s: the rest of the burst is counted, not logged.
  std::string ignored = "[device-agent] tunnel probe responder ignored malformed packet remote=" + remote;
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "[device-agent] tunnel probe responder listening addr=" + ip_ + ":51901",
                              ignored + " bytes=19",
                              "[device-agent] tunnel probe responder replies=1",
                          }));
}

// Any peer in the tunnel can send junk as fast as it likes; the journal must
// not grow with it.
TEST_F(ResponderTest, MalformedFloodLogsOneLine) {
  auto r = tunnelprobe::Start(Context::background(), ip_ + "/32");
  ASSERT_TRUE(r) << r.error().message();
  Client c("127.0.0.1");
  for (int i = 0; i < 2000; ++i) c.sendTo(Bytes(30, uint8_t(i)), target_);
  // The kernel may drop part of the flood, the probe too: ask again until
  // the responder has worked through the flood and answers.
  bool answered = false;
  for (int tries = 0; tries < 50 && !answered; ++tries) {
    c.sendTo(probe({1, 2, 3, 4, 5, 6, 7, 8}), target_);
    answered = c.readable(200);
  }
  ASSERT_TRUE(answered);
  ASSERT_TRUE((*r)->Close());
  size_t malformed = 0;
  for (const auto& l : log_.lines()) malformed += l.find("malformed") != std::string::npos;
  EXPECT_EQ(malformed, 1u);
}

TEST(LineLimiter, OneLinePerIntervalWithTheCountLeftOut) {
  using namespace std::chrono_literals;
  tunnelprobe::LineLimiter::Clock::time_point now{};
  tunnelprobe::LineLimiter limit(10s, [&] { return now; });
  struct Step {
    std::chrono::milliseconds advance;
    std::optional<uint64_t> want;
  } steps[] = {
      {0ms, 0},  // the first line always goes out
      {1ms, std::nullopt},
      {5000ms, std::nullopt},
      {4998ms, std::nullopt},  // 9.999 s after the last line
      {1ms, 3},                // 10 s: out, with the three left out
      {10000ms, 0},            // nothing left out since
      {1ms, std::nullopt},
      {60000ms, 1},
  };
  int i = 0;
  for (const auto& s : steps) {
    now += s.advance;
    EXPECT_EQ(limit.allow(), s.want) << "step " << i++;
  }
  EXPECT_EQ(tunnelprobe::LineLimiter::suffix(0), "");
  EXPECT_EQ(tunnelprobe::LineLimiter::suffix(3), " (3 similar lines suppressed)");
}

TEST_F(ResponderTest, LogsTheFirstAndEveryHundredthReply) {
  auto r = tunnelprobe::Start(Context::background(), ip_ + "/32");
  ASSERT_TRUE(r) << r.error().message();
  Client c("127.0.0.1");
  for (int i = 0; i < 250; ++i) {
    Bytes token = {uint8_t(i), uint8_t(i >> 8), 0, 0, 0, 0, 0, 0};
    c.sendTo(probe(token), target_);
    Bytes reply = c.recv();
    ASSERT_EQ(reply.size(), 18u);
    ASSERT_EQ(Bytes(reply.begin() + 10, reply.end()), token);
  }
  ASSERT_TRUE((*r)->Close());
  EXPECT_EQ((*r)->replyCount(), 250u);
  std::vector<std::string> counted;
  for (const auto& l : log_.lines()) {
    if (l.find("replies=") != std::string::npos) counted.push_back(l);
  }
  EXPECT_EQ(counted, (std::vector<std::string>{"[device-agent] tunnel probe responder replies=1",
                                               "[device-agent] tunnel probe responder replies=100",
                                               "[device-agent] tunnel probe responder replies=200"}));
}

TEST_F(ResponderTest, CancellingTheContextClosesTheSocketQuietly) {
  auto [ctx, cancel] = Context::background().withCancel();
  auto r = tunnelprobe::Start(ctx, ip_ + "/8");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(canBind(ip_, tunnelprobe::kPort));
  cancel();
  // The watcher runs in cancel(): the port is free as soon as it returns.
  EXPECT_TRUE(canBind(ip_, tunnelprobe::kPort));
  EXPECT_TRUE((*r)->Close()) << "a second close is a no-op";
  for (const auto& l : log_.lines()) EXPECT_EQ(l.find("read failed"), std::string::npos) << l;
}

TEST_F(ResponderTest, CloseAndDestructionFreeThePort) {
  {
    auto r = tunnelprobe::Start(Context::background(), ip_ + "/8");
    ASSERT_TRUE(r) << r.error().message();
    auto second = tunnelprobe::Start(Context::background(), ip_ + "/8");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "bind tunnel probe responder on " + ip_ + ":51901: address already in use");
    EXPECT_TRUE((*r)->Close());
    EXPECT_TRUE(canBind(ip_, tunnelprobe::kPort));
  }
  {
    auto r = tunnelprobe::Start(Context::background(), ip_ + "/8");
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_TRUE(canBind(ip_, tunnelprobe::kPort));
  // A context that has already ended stops the responder at once.
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  auto r = tunnelprobe::Start(ctx, ip_ + "/8");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(canBind(ip_, tunnelprobe::kPort));
  for (const auto& l : log_.lines()) EXPECT_EQ(l.find("read failed"), std::string::npos) << l;
}

}  // namespace
