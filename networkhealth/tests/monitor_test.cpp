/*
 * Tests the network-health helpers and Monitor without the system ping: target normalising, RTT
 * parsing, wait rounding, window summaries, the JSON shape, pruning, and a scripted pinger driving
 * the real loop on an io_context. Most tests pass nullptr as the pinger and call Record and
 * snapshotAt directly, with times relative to one Clock::now(), so no probe runs; only the last
 * one calls Start.
 */
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include "common/asio.h"
#include "networkhealth/monitor.h"

namespace {

using namespace std::chrono_literals;
using namespace networkhealth;
namespace asio = boost::asio;

TEST(NormalizeTargets, TrimsDropsEmptiesAndRepeatsKeepingOrder) {
  EXPECT_EQ(normalizeTargets({"8.8.8.8", " 8.8.8.8 ", "", "  ", "10.0.0.1", "8.8.8.8"}),
            (std::vector<std::string>{"8.8.8.8", "10.0.0.1"}));
  // Both inputs trim to the same single target, and an interval of 0 falls back to 5 s.
  auto m = NewMonitor({" 8.8.8.8", "8.8.8.8 ", ""}, 0ns, nullptr);
  EXPECT_EQ(m->targets(), (std::vector<std::string>{"8.8.8.8"}));
  EXPECT_EQ(m->interval(), 5s);
  EXPECT_EQ(NewMonitor({"", " "}, 1s, nullptr)->targets(), kDefaultTargets);
}

// Each case traces parsePingRTT: "time<1" reads as 1 ms, 12.3456789 ms truncates to 12345678 ns,
// the first of two time fields wins, and a missing field or a non-numeric value gives nullopt.
TEST(ParsePingRTT, ReadsTheFirstTimeField) {
  struct Case {
    const char* out;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms", 45us},
      {"64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time<1 ms", 1ms},
      {"time=12.3456789ms", std::chrono::nanoseconds(12345678)},
      {"time=7 ms\nrtt min/avg/max/mdev = 1/2/3/4 ms time=99 ms", 7ms},
      {"1 packets transmitted, 1 received", std::nullopt},
      {"time=abc ms", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePingRTT(c.out), c.want) << c.out;
}

TEST(PingWait, RoundsUpAndDefaults) {
  EXPECT_EQ(pingWaitSeconds(2s), 2);
  EXPECT_EQ(pingWaitSeconds(1500ms), 2);
  EXPECT_EQ(pingWaitSeconds(3001ms), 4);
  EXPECT_EQ(pingWaitSeconds(0ns), 2);
  EXPECT_EQ(pingWaitSeconds(-1s), 2);
}

// With the window starting one minute back, the 10-minute sample is skipped: 4 sent, 3 received,
// 25 % loss. The RTTs 10 ms and 20.5 ms, with the 0 ns one left out, give min 10, max 20.5 and
// average 15.25.
TEST(Summarize, LossAndRoundTripsOverTheWindow) {
  auto t0 = Clock::now();
  std::vector<ProbeResult> s = {
      {"a", t0 - 10min, true, 100ms},  // before the window
      {"a", t0 - 30s, true, 10ms},
      {"b", t0 - 20s, false, 0ns},
      {"a", t0 - 10s, true, std::chrono::nanoseconds(20'500'999)},  // 20.500 ms at µs resolution
      {"b", t0 - 5s, true, 0ns},  // received, no round trip shown
  };
  auto w = summarize(s, t0 - 1min);
  EXPECT_EQ(w.Sent, 4);
  EXPECT_EQ(w.Received, 3);
  EXPECT_DOUBLE_EQ(w.PacketLossPercent, 25);
  ASSERT_TRUE(w.RTTMinMS && w.RTTMaxMS && w.RTTAvgMS);
  EXPECT_DOUBLE_EQ(*w.RTTMinMS, 10);
  EXPECT_DOUBLE_EQ(*w.RTTMaxMS, 20.5);
  EXPECT_DOUBLE_EQ(*w.RTTAvgMS, 15.25);

  auto none = summarize({{"b", t0, true, 0ns}}, t0 - 1min);
  EXPECT_EQ(none.Received, 1);
  EXPECT_FALSE(none.RTTAvgMS || none.RTTMinMS || none.RTTMaxMS);
  auto empty = summarize({}, t0);
  EXPECT_EQ(empty.Sent, 0);
  EXPECT_EQ(empty.PacketLossPercent, 0);
}

// Before any probe there is no active_target and no rtt_* member. 2500 ms prints as 3, the windows
// come in byte order, and the zero loss is a double, serialised as 0E0.
TEST(Snapshot, BeforeTheFirstProbeAndItsJSONShape) {
  auto m = NewMonitor({"10.0.0.1", "10.0.0.2"}, 2500ms, nullptr);
  auto j = toJSON(m->snapshot());
  EXPECT_EQ(boost::json::serialize(j),
            R"({"probe_interval_seconds":3,"targets":["10.0.0.1","10.0.0.2"],"windows":{)"
            R"("15m":{"sent":0,"received":0,"packet_loss_percent":0E0},)"
            R"("1m":{"sent":0,"received":0,"packet_loss_percent":0E0},)"
            R"("5m":{"sent":0,"received":0,"packet_loss_percent":0E0}}})");
}

TEST(Snapshot, IntervalRoundsHalvesAwayFromZero) {
  struct Case {
    std::chrono::nanoseconds in;
    int64_t want;
  } cases[] = {{2500ms, 3}, {1400ms, 1}, {1500ms, 2}, {5s, 5}, {499ms, 0}};
  for (const auto& c : cases) EXPECT_EQ(NewMonitor({"x"}, c.in, nullptr)->snapshot().ProbeIntervalSeconds, c.want);
}

// Windows are spans of time: a wall clock stepped by hours would empty them
// (ahead) or keep stale samples in them (behind).
static_assert(Clock::is_steady, "sample times must not follow the wall clock");

TEST(Snapshot, WindowsSeeOnlyTheirSamples) {
  auto m = NewMonitor({"t"}, 5s, nullptr);
  auto now = Clock::now();
  // The 14-minute sample is only in 15m, and the 4-minute one is in 5m and 15m. 1m holds the last
  // two, one of them lost, so its loss is 50 %.
  m->Record("t", now - 14min, false, 0ns);
  m->Record("t", now - 4min, true, 3ms);
  m->Record("t", now - 30s, true, 1ms);
  m->Record("t", now - 10s, false, 0ns);
  auto s = m->snapshotAt(now);
  EXPECT_EQ(s.Windows.at("1m").Sent, 2);
  EXPECT_DOUBLE_EQ(s.Windows.at("1m").PacketLossPercent, 50);
  EXPECT_EQ(s.Windows.at("5m").Sent, 3);
  EXPECT_EQ(s.Windows.at("15m").Sent, 4);
  EXPECT_DOUBLE_EQ(*s.Windows.at("15m").RTTMaxMS, 3);
}

TEST(Record, DropsSamplesOlderThanTheHorizonAtTheNextProbe) {
  auto m = NewMonitor({"t"}, 5s, nullptr);
  auto now = Clock::now();
  // The first Record prunes against its own time, so its cutoff lies further back and both samples
  // stay. The Record at now moves the cutoff to 15 min 5 s back and drops the first. The remaining
  // 15 min 4 s sample is still outside the 15m window, so only one is counted there.
  m->Record("t", now - 15min - 6s, true, 1ms);   // beyond 15 min + one interval
  m->Record("t", now - 15min - 4s, true, 1ms);   // inside
  EXPECT_EQ(m->sampleCount(), 2u);  // pruned against its own time only
  m->Record("t", now, true, 1ms);
  EXPECT_EQ(m->sampleCount(), 2u);
  EXPECT_EQ(m->snapshotAt(now).Windows.at("15m").Sent, 1);
  // A zero time is taken as now.
  m->Record("t", Clock::time_point{}, false, 0ns);
  EXPECT_EQ(m->snapshot().Windows.at("1m").Sent, 2);
}

// A pinger answering from a script; it also checks that pings never overlap.
class ScriptedPinger : public Pinger {
 public:
  // inFlight catches overlapping pings, and the deadline check shows that the loop's kPingLimit
  // reached the ping. After stopAfter calls it cancels the monitor's context from inside the ping,
  // so that ping is the one the loop does not record.
  asio::awaitable<common::Result<std::chrono::nanoseconds>> Ping(common::Context ctx, std::string target) override {
    EXPECT_EQ(inFlight++, 0);
    EXPECT_TRUE(ctx.deadline().has_value());  // every ping is limited
    targets.push_back(target);
    co_await common::sleepFor(ctx, 1ms);
    --inFlight;
    if (targets.size() >= stopAfter) stop();
    if (target == "down") co_return common::fail("exit status 1");
    co_return 2ms;
  }
  std::vector<std::string> targets;
  int inFlight = 0;
  size_t stopAfter = 5;
  common::CancelFunc stop;
};

TEST(Monitor, ProbesTargetsInTurnAndRecordsResults) {
  auto pinger = std::make_shared<ScriptedPinger>();
  // A 1 ms interval keeps the five pings quick. io.run_for returns once the loop ends after the
  // cancel; the 30 s is only a bound.
  auto m = NewMonitor({"up", "down"}, 1ms, pinger);
  auto [ctx, cancel] = common::Context::background().withCancel();
  pinger->stop = cancel;
  pinger->stopAfter = 5;
  asio::io_context io;
  m->Start(ctx, io.get_executor());
  io.run_for(30s);
  EXPECT_EQ(pinger->targets, (std::vector<std::string>{"up", "down", "up", "down", "up"}));
  auto s = m->snapshot();
  // The fifth ping ended with the context: not counted.
  EXPECT_EQ(s.Windows.at("1m").Sent, 4);
  EXPECT_EQ(s.Windows.at("1m").Received, 2);
  EXPECT_DOUBLE_EQ(*s.Windows.at("1m").RTTAvgMS, 2);
  // The fifth nextTarget had already set active to "up" before its ping was dropped.
  EXPECT_EQ(s.ActiveTarget, "up");
  EXPECT_EQ(toJSON(s).at("active_target").as_string(), "up");
}

}  // namespace
