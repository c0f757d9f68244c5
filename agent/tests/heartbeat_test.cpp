// The heartbeat reporter against the test backend over real HTTPS: what a
// heartbeat carries, the ten-minute authentication watchdog, and the single
// update in flight. Time for the reporter is a clock that moves only when the
// reporter waits for its next tick, so ten minutes pass in milliseconds.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "agent/heartbeat.h"
#include "backend/tests/fixture.h"
#include "common/asio.h"
#include "common/log.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace std::string_literals;
using backend::Task;
using backend::Time;

// The reporter's clock: each wait moves it on by exactly the wait, then runs
// onTick with the number of ticks so far. jumpWall() steps the wall clock
// alone, as setting the date does.
class TickClock final : public backend::Clock {
 public:
  Time now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  backend::SteadyTime steadyNow() override {
    std::lock_guard lk(mu_);
    return steady_;
  }
  void jumpWall(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<Time::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  Task<common::Status> sleep(common::Context ctx, std::chrono::nanoseconds d) override {
    if (ctx.done()) co_return common::fail(*ctx.err());
    int n;
    {
      std::lock_guard lk(mu_);
      now_ += std::chrono::duration_cast<Time::duration>(d);
      steady_ += std::chrono::duration_cast<backend::SteadyTime::duration>(d);
      sleeps_.push_back(d);
      n = ++ticks_;
    }
    if (onTick) onTick(n);
    co_return common::Status{};
  }
  Time start() const { return start_; }
  std::function<void(int)> onTick;

 private:
  std::mutex mu_;
  const Time start_ = std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now());
  Time now_ = start_;
  backend::SteadyTime steady_ = std::chrono::steady_clock::now();
  std::vector<std::chrono::nanoseconds> sleeps_;
  int ticks_ = 0;
};

struct Exit {
  int calls = 0;
  int status = -1;
  std::string line;
  Time at;
};

class Heartbeat : public backend::testing::BackendFixture {
 public:
  void SetUp() override {
    BackendFixture::SetUp();
    updateInFlight.store(false);
    agent::updateInProgress().store(false);
  }

  agent::HeartbeatDeps deps() {
    agent::HeartbeatDeps d;
    d.client = client.get();
    d.tunnelProbeReady = &probeReady;
    d.dnsInterceptionReady = &dnsReady;
    d.uptimeSeconds = &uptime;
    d.version = "0.4.15";
    d.commit = "abcdef12";
    d.modelPath = dir + "/model";
    d.period = 30s;
    d.localIP = [] { return std::string("192.168.1.20"); };
    d.clock = tick;
    d.exit = [this](int status, std::string_view line) {
      ++exitInfo.calls;
      exitInfo.status = status;
      exitInfo.line = line;
      exitInfo.at = tick->now();
    };
    return d;
  }

  // Runs the reporter until it returns or `stopAfter` ticks have passed.
  void run(agent::HeartbeatDeps d, int stopAfter) {
    auto [c, cancel] = common::Context::background().withCancel();
    auto user = tick->onTick;
    tick->onTick = [&, cancel = cancel](int n) {
      if (user) user(n);
      if (n >= stopAfter) cancel();
    };
    asio::io_context io;
    auto f = asio::co_spawn(io, agent::runHeartbeatReporter(c, std::move(d)), asio::use_future);
    io.run_for(120s);
    cancel();
    io.run_for(5s);
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    tick->onTick = user;
  }

  // Authentication that cannot recover: the device's refresh token is not
  // the server's and renewal is refused.
  void breakAuth() {
    server->revokeAccessTokens();
    server->setRenewAllowed(false);
    backend::testing::writeAll(refreshFile, "rt-not-the-servers\n");
  }
  void repairAuth() {
    server->setRenewAllowed(true);
    backend::testing::writeAll(refreshFile, server->refreshToken(kDevice) + "\n");
  }
  void failNextHeartbeat() {
    server->pushFault({.kind = testbackend::Fault::Kind::Status, .pathPrefix = "/heartbeat", .count = 1,
                       .status = 503, .body = R"({"error":"maintenance"})"});
  }

  std::chrono::nanoseconds exitElapsedSince(Time t) const { return exitInfo.at - t; }

  std::shared_ptr<TickClock> tick = std::make_shared<TickClock>();
  std::atomic<bool> probeReady{false}, dnsReady{false}, updateInFlight{false};
  std::atomic<uint64_t> uptime{0};
  Exit exitInfo;
};

TEST_F(Heartbeat, CarriesFactsCapabilitiesUptimeAndHealth) {
  probeReady = true;
  uptime = 4242;
  backend::testing::writeAll(dir + "/model", "  Raspberry Pi 4 Model B Rev 1.4\0"s + "\n");
  auto monitor = networkhealth::NewMonitor({"10.0.0.1"}, 5s, nullptr);
  monitor->Record("10.0.0.1", {}, true, 3ms);
  auto d = deps();
  d.monitor = monitor;
  d.connectIPPacketConnected = [] { return true; };
  // Second heartbeat: DNS interception came up, the model file went away.
  tick->onTick = [&](int) {
    dnsReady = true;
    std::filesystem::remove(dir + "/model");
  };
  run(d, 2);

  auto bodies = server->posted("heartbeat");
  ASSERT_EQ(bodies.size(), 2u);
  const auto& first = bodies[0].as_object();
  EXPECT_EQ(first.at("local_ip"), "192.168.1.20");
  EXPECT_EQ(first.at("model"), "Raspberry Pi 4 Model B Rev 1.4");
  EXPECT_EQ(first.at("device_agent_version"), "0.4.15");
  EXPECT_EQ(first.at("device_agent_commit"), "abcdef12");
  EXPECT_EQ(first.at("uptime_seconds"), 4242);
  EXPECT_EQ(first.at("capabilities"), (json::array{"tunnel_probe", "masque_connect_ip_packet_egress"}));
  EXPECT_EQ(first.at("hostname"), json::value(agent::detectHostname()));
  const auto& health = first.at("network_health").as_object();
  EXPECT_EQ(health.at("targets"), json::array{"10.0.0.1"});
  EXPECT_EQ(health.at("windows").at("1m").at("received"), 1);

  const auto& second = bodies[1].as_object();
  EXPECT_FALSE(second.contains("model"));
  EXPECT_EQ(second.at("capabilities"), (json::array{"tunnel_probe", "dns_proxy", "masque_connect_ip_packet_egress"}));
}

TEST_F(Heartbeat, NoMonitorNoHealthAndNoCapabilities) {
  auto d = deps();
  d.tunnelProbeReady = nullptr;
  d.uptimeSeconds = nullptr;
  run(d, 1);
  auto bodies = server->posted("heartbeat");
  ASSERT_GE(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].as_object().contains("network_health"));
  EXPECT_FALSE(bodies[0].as_object().contains("capabilities"));
  EXPECT_FALSE(bodies[0].as_object().contains("model"));
}

TEST_F(Heartbeat, AuthenticationFailingForTenMinutesEndsTheProcess) {
  breakAuth();
  std::vector<std::string> logs;
  std::mutex mu;
  common::setLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    logs.emplace_back(l);
  });
  run(deps(), 100);
  common::setLogSink(nullptr);
  ASSERT_EQ(exitInfo.calls, 1);
  EXPECT_EQ(exitInfo.status, 1);
  // The first failure was at the start; the exit comes with the first
  // failing heartbeat at least ten minutes later, within one period.
  auto elapsed = exitElapsedSince(tick->start());
  EXPECT_GE(elapsed, 10min);
  EXPECT_LT(elapsed, 10min + 30s);
  EXPECT_EQ(exitInfo.line, "[device-agent] auth recovery failed for 10m0s; exiting for systemd restart");
  size_t failed = std::count_if(logs.begin(), logs.end(),
                                [](const std::string& l) { return l.find("[device-agent] heartbeat failed: ") != l.npos; });
  EXPECT_EQ(failed, 21u);  // 0 s, 30 s, ..., 600 s
}

TEST_F(Heartbeat, ASuccessOrAnotherFailureInBetweenRestartsTheWindow) {
  struct Case {
    const char* name;
    std::function<void(Heartbeat&)> between;  // what happens at the 19th tick (9.5 min)
  } cases[] = {
      {"one successful heartbeat", [](Heartbeat& h) { h.repairAuth(); }},
      {"one failure of another kind",
       [](Heartbeat& h) {
         h.repairAuth();
         h.failNextHeartbeat();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exitInfo = {};
    tick = std::make_shared<TickClock>();
    breakAuth();
    Time brokenAgain{};
    tick->onTick = [&](int n) {
      if (n == 19) c.between(*this);
      if (n == 20) {
        server->clearFaults();
        breakAuth();
        brokenAgain = tick->now();
      }
    };
    run(deps(), 200);
    ASSERT_EQ(exitInfo.calls, 1);
    // Not ten minutes after the very first failure: ten after the run that
    // followed the break.
    auto elapsed = exitElapsedSince(brokenAgain);
    EXPECT_GE(elapsed, 10min);
    EXPECT_LT(elapsed, 10min + 30s);
    tick->onTick = nullptr;
  }
}

// The wall clock stepped by hours between heartbeats (the date set by hand,
// an NTP step after a long offline spell): the ticker keeps its period and
// authentication still gets its ten minutes, counted in heartbeats.
TEST_F(Heartbeat, AWallClockStepLeavesTheTickerAndTheFailureWindowAlone) {
  for (auto step : {-6h, 6h}) {
    SCOPED_TRACE(step.count());
    exitInfo = {};
    tick = std::make_shared<TickClock>();
    breakAuth();
    int ticks = 0;
    tick->onTick = [&](int n) {
      ticks = n;
      if (n == 3) tick->jumpWall(step);
    };
    auto d = deps();
    auto record = d.exit;
    int exitTick = -1;
    d.exit = [&](int status, std::string_view line) {
      exitTick = ticks;
      record(status, line);
    };
    run(d, 100);
    for (auto s : tick->sleeps()) EXPECT_LE(s, 30s);
    // Heartbeats at 0 s, 30 s, ..., 600 s: the exit follows the 21st, after 20 waits.
    ASSERT_EQ(exitInfo.calls, 1);
    EXPECT_EQ(exitTick, 20);
    tick->onTick = nullptr;
  }
}

TEST_F(Heartbeat, OneUpdateInFlightAtATime) {
  server->setRecord("heartbeat", json::object{{"ok", true}, {"updateDeviceAgent", true}});
  int started = 0;
  auto [updCtx, release] = common::Context::background().withCancel();
  auto d = deps();
  d.runUpdate = [&, updCtx = updCtx]() -> asio::awaitable<void> {
    ++started;
    // Stands in for a runner unit that could not start, after a while.
    co_await common::sleepFor(updCtx, 1h);
  };
  std::vector<int> startedAtTick;
  tick->onTick = [&, release = release](int n) {
    startedAtTick.push_back(started);
    if (n == 4) release();
  };
  run(d, 8);
  ASSERT_GE(startedAtTick.size(), 8u);
  // Heartbeats 1-4 all asked for an update; only the first started one.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(startedAtTick[i], 1) << "tick " << i + 1;
  // Once that attempt returned, later requests started again (each of
  // those ends at once: the stand-in's wait is over).
  EXPECT_GE(started, 3);
  EXPECT_LE(started, 5);
  EXPECT_EQ(server->posted("heartbeat").size(), 8u);
}

// Each failure the real client gives the reporter from PostHeartbeat, and
// whether it means authentication cannot recover. The kind decides, through
// any wrapping; the same words in an error without it count for nothing.
TEST_F(Heartbeat, AuthRecoveryFailuresAreToldByKindNotWords) {
  using testbackend::Fault;
  struct Case {
    const char* name;
    testbackend::ServerOptions opts;
    std::function<void()> arrange;
    int parallel;      // heartbeats sent at once
    const char* text;  // a regex over the whole message: the case met the failure it means
    bool want;
  } cases[] = {
      {"refresh answered 500", {},
       [this] {
         server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/auth/refresh", .status = 500,
                              .body = "boom"});
       },
       1, R"(refresh failed \(500\): boom)", true},
      {"stale refresh token, renew refused", {},
       [this] { breakAuth(); }, 1, R"(renew failed \(403\): .*)", true},
      {"no refresh token, renew refused", {},
       [this] {
         backend::testing::writeAll(refreshFile, "");
         server->setRenewAllowed(false);
       },
       1, R"(renew failed \(403\): .*)", true},
      {"renew without tokens", {},
       [this] {
         backend::testing::writeAll(refreshFile, "");
         server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/auth/renew", .status = 200,
                              .body = R"({"access_token":"x"})"});
       },
       1, R"(renew response missing tokens \(.*\))", true},
      {"heartbeat refused 401 after a fresh token", {},
       [this] {
         server->pushFault(
             {.kind = Fault::Kind::Status, .pathPrefix = "/heartbeat", .count = 2, .status = 401, .body = "no"});
       },
       1, "device auth failed after refresh retry", true},
      // The second heartbeat waits for the lock the failing first one holds.
      {"backing off", {.authDelay = 200ms},
       [this] {
         server->pushFault(
             {.kind = Fault::Kind::Status, .pathPrefix = "/devices/auth/", .count = 100, .status = 500});
       },
       2, "auth backoff active for 2s", true},
      {"heartbeat answered 503", {}, [this] { failNextHeartbeat(); }, 1,
       R"(POST /heartbeat failed \(503\): .*)", false},
      {"refresh answered a clock skew", {},
       [this] {
         // Every try of the step: as signed, by the backend's Date, after the wait.
         server->pushFault({.kind = Fault::Kind::TimeSkew, .pathPrefix = "/devices/auth/refresh", .count = 3});
       },
       1, R"(time sync required \(timestamp skew too large\))", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startServer(c.opts);
    c.arrange();
    std::vector<common::Error> errs;
    asio::io_context io;
    for (int i = 0; i < c.parallel; ++i)
      asio::co_spawn(io,
                     client->PostHeartbeat(ctx, "192.168.1.20", "host", "model", "0.4.15", "abcdef12", {}, 1,
                                           json::value()),
                     [&](std::exception_ptr, common::Result<backend::HeartbeatResponse> r) {
                       if (!r) errs.push_back(r.error());
                     });
    io.run_for(30s);
    auto it = std::find_if(errs.begin(), errs.end(),
                           [&](const common::Error& e) { return std::regex_match(e.message(), std::regex(c.text)); });
    ASSERT_NE(it, errs.end()) << errs.size() << " errors; first: " << (errs.empty() ? "" : errs[0].message());
    const common::Error& real = *it;
    const common::Error asReal[] = {
        real,
        common::Error::wrap("post heartbeat", common::Error::wrap("send", real)),
        common::Error::join({common::Error("unrelated"), common::Error::withCause("custom text", real)}),
    };
    for (const auto& e : asReal) EXPECT_EQ(agent::isAuthRecoveryFailure(&e), c.want) << e.message();
    const common::Error wordsOnly[] = {
        common::Error(real.message()),
        common::Error::wrap("post heartbeat", common::Error(real.message())),
    };
    for (const auto& e : wordsOnly) EXPECT_FALSE(agent::isAuthRecoveryFailure(&e)) << e.message();
  }
  EXPECT_FALSE(agent::isAuthRecoveryFailure(nullptr));
}

TEST(DeviceModel, TrimsBlanksThenNULs) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovek-model-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {std::string("Raspberry Pi 4\0", 15), "Raspberry Pi 4"},
      {std::string(" \0Board X\0\0 \n", 13), "Board X"},
      {"plain\n", "plain"},
  };
  for (const auto& c : cases) {
    backend::testing::writeAll(tmpl + "/model", c.content);
    EXPECT_EQ(agent::detectDeviceModel(tmpl + "/model"), c.want);
  }
  EXPECT_EQ(agent::detectDeviceModel(tmpl + "/missing"), "");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
