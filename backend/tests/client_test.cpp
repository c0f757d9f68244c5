// Device authentication against the test backend: refresh, renew, the lock,
// backoff, waiting for the clock, and the signed request itself.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sys/file.h>

#include <regex>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/command.h"
#include "fixture.h"

// The process environment, passed to posix_spawn so each helper child runs with this test's
// environment.
extern char** environ;

namespace backend::testing {
namespace {

using namespace std::chrono_literals;
using testbackend::Fault;

// True only when the whole string is one or more visible ASCII characters (no spaces or controls)
// followed by exactly one newline; "padded-token\n" matches, while "r x\n", "\n" and a token
// without its newline do not.
bool oneTokenLine(const std::string& s) { return std::regex_match(s, std::regex("[!-~]+\n")); }

TEST_F(BackendFixture, RefreshRotatesStoresAtomicallyAndCaches) {
  auto tok = sync(client->EnsureAccessToken(ctx));
  ASSERT_TRUE(tok) << tok.error().message();
  // The second call must be answered from the cache: the refresh count below stays at 1.
  auto again = sync(client->EnsureAccessToken(ctx));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *tok);
  EXPECT_EQ(server->stats().refreshes, 1u);
  EXPECT_EQ(server->stats().renews, 0u);

  std::string stored = readAll(refreshFile);
  EXPECT_EQ(stored, server->refreshToken(kDevice) + "\n");
  EXPECT_NE(stored, "rt-initial\n");
  struct stat st{};
  ASSERT_EQ(::stat(refreshFile.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, dropping the file-type bits that st_mode
  // also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Rotation writes through some intermediate file; none may be left behind in the state
  // directory.
  EXPECT_TRUE(strayStateFiles().empty());
  struct stat lk{};
  ASSERT_EQ(::stat((dir + "/refresh.lock").c_str(), &lk), 0);
  EXPECT_EQ(lk.st_mode & 0777, 0600u);

  // The refresh request carries the stored token, signed, without a bearer.
  auto reqs = server->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target, "/devices/auth/refresh");
  EXPECT_EQ(reqs[0].body, R"({"refresh_token":"rt-initial"})");
  // An empty Authorization shows the refresh goes out without a bearer token; the stored refresh
  // token in the body is what authenticates it.
  EXPECT_EQ(reqs[0].authorization, "");
  EXPECT_EQ(reqs[0].contentType, "application/json");
}

// Coroutines on one thread: a lock wait that blocked the thread would
// deadlock here, since the holder could never resume to release it.
TEST_F(BackendFixture, ManyTasksAskingAtOnceCauseOneRefresh) {
  // Holding each auth answer for 100 ms keeps the first refresh in flight while the other fifteen
  // coroutines start and ask.
  startServer({.authDelay = 100ms});
  boost::asio::io_context io;
  std::vector<std::string> tokens(16);
  for (size_t i = 0; i < tokens.size(); ++i)
    boost::asio::co_spawn(io, client->EnsureAccessToken(ctx), [&, i](std::exception_ptr, Result<std::string> t) {
      tokens[i] = t ? *t : "error: " + t.error().message();
    });
  // run_for bounds the test: a deadlock ends after 30 s with unequal or empty tokens instead of
  // hanging.
  io.run_for(30s);
  for (auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  EXPECT_FALSE(tokens[0].empty());
  EXPECT_EQ(server->stats().refreshes, 1u);
  EXPECT_EQ(server->stats().renews, 0u);
  // A maximum of one concurrent auth request shows the other tasks waited rather than sending
  // their own.
  EXPECT_EQ(server->stats().maxConcurrentAuth, 1u);
}

TEST_F(BackendFixture, TwoProcessesSerialiseRefreshAndTheSecondUsesTheRotatedToken) {
  startServer({.authDelay = 300ms});
  auto spawn = [&] {
    // The helper gets the backend URL, device, key directory, token file and lock file, so both
    // children share one token file and one lock.
    std::vector<std::string> args = {TOKEN_HELPER_PATH, server->baseURL(), kDevice, keyDir, refreshFile,
                                     dir + "/refresh.lock"};
    std::vector<char*> argv;
    // posix_spawn wants mutable char pointers; args stays alive in this lambda until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout goes to /dev/null so whatever the helper prints stays out of the test
    // output.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  };
  // Both children start before either is waited for, and the 300 ms auth delay makes their
  // refreshes overlap unless the lock serialises them.
  pid_t a = spawn(), b = spawn();
  for (pid_t p : {a, b}) {
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto st = server->stats();
  // Each process has its own cache, so each refreshes once, one after the
  // other; the second presents the token the first stored, so nothing is refused.
  EXPECT_EQ(st.refreshes, 2u);
  // A refused refresh here would mean the second process sent the token the first had already
  // rotated away.
  EXPECT_EQ(st.refreshRejected, 0u);
  EXPECT_EQ(st.renews, 0u);
  EXPECT_EQ(st.maxConcurrentAuth, 1u);
  EXPECT_EQ(readAll(refreshFile), server->refreshToken(kDevice) + "\n");
}

TEST_F(BackendFixture, NoUsableRefreshTokenGoesStraightToRenew) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
  };
  // Three ways of having no usable token: no file at all, a zero-length file, and whitespace only.
  for (const Case& c : {Case{"missing", std::nullopt}, Case{"empty", ""}, Case{"blank", " \n\t "}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server, so its counters start at zero and the single renew is this
    // case's.
    startServer({});
    std::filesystem::remove(refreshFile);
    // For the missing case the file stays removed.
    if (c.content) writeAll(refreshFile, *c.content);
    auto tok = sync(client->EnsureAccessToken(ctx));
    ASSERT_TRUE(tok) << tok.error().message();
    auto st = server->stats();
    EXPECT_EQ(st.renews, 1u);
    EXPECT_EQ(st.refreshes + st.refreshRejected, 0u);
    // A renew sends an empty JSON object as its body.
    EXPECT_EQ(server->requests()[0].body, "{}");
    EXPECT_EQ(readAll(refreshFile), server->refreshToken(kDevice) + "\n");
  }
}

TEST_F(BackendFixture, RefreshFallsBackToRenew) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    uint64_t rejected;
  };
  const Case cases[] = {
      {"stale token answered 401", [&] { writeAll(refreshFile, "rt-stale\n"); }, 1},
      {"200 with only an access token",
       [&] {
         server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/auth/refresh", .status = 200,
                            .body = R"({"access_token":"a.b.c"})"});
       },
       0},
      {"200 with a token that cannot be stored as one line",
       [&] {
         server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/auth/refresh", .status = 200,
                            .body = R"({"access_token":"a","refresh_token":"evil\nline"})"});
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startServer({});
    c.arrange();
    auto tok = sync(client->EnsureAccessToken(ctx));
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_EQ(server->stats().renews, 1u);
    EXPECT_EQ(server->stats().refreshRejected, c.rejected);
    EXPECT_EQ(readAll(refreshFile), server->refreshToken(kDevice) + "\n");
  }
}

TEST_F(BackendFixture, TokenStepFailuresGiveTheirTexts) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // The pattern has to match the entire message, so escapes for parentheses and braces are
    // needed.
    std::string want;  // a regex over the whole message
  };
  const Case cases[] = {
      {"refresh 500",
       [&] {
         server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/auth/refresh", .status = 500,
                            .body = "  boom  "});
       },
       "refresh failed \\(500\\): boom"},
      {"renew refused",
       [&] {
         // An empty token file sends the client straight to renew, where the refusal happens.
         writeAll(refreshFile, "");
         server->setRenewAllowed(false);
       },
       R"(renew failed \(403\): \{"error":"renew not allowed"\})"},
      {"renew without tokens",
       [&] {
         writeAll(refreshFile, "");
         server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/auth/renew", .status = 200,
                            .body = "{\"access_token\":\"x\",\n\"note\":  \"y\"}"});
       },
       R"(renew response missing tokens \(status=200 content_type=application/json body="\{\\"access_token\\":\\"x\\", \\"note\\": \\"y\\"\}"\))"},
      {"renew with a non-JSON body",
       [&] {
         writeAll(refreshFile, "");
         // The non-JSON fault answers 200 with an HTML body, which the message reports along with
         // its content type.
         server->pushFault({.kind = Fault::Kind::NonJSON, .pathPrefix = "/devices/auth/renew"});
       },
       R"(renew response missing tokens \(status=200 content_type=text/html body="<html>not json</html>"\))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startServer({});
    c.arrange();
    auto tok = sync(client->EnsureAccessToken(ctx));
    ASSERT_FALSE(tok);
    EXPECT_TRUE(std::regex_match(tok.error().message(), std::regex(c.want))) << tok.error().message();
    // Every token-step failure here is classed as AuthUnavailable, whatever the status or body.
    EXPECT_TRUE(tok.error().is(common::ErrorKind::AuthUnavailable));
    EXPECT_EQ(client->authFailureCount(), 1);
  }
}

TEST_F(BackendFixture, BackoffDoublesToSixtySecondsAndOneSuccessResetsIt) {
  // A hundred 500s on both auth paths makes sure all eight attempts fail.
  server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/auth/", .count = 100, .status = 500});
  for (int i = 0; i < 8; ++i) {
    auto tok = sync(client->EnsureAccessToken(ctx));
    ASSERT_FALSE(tok);
    EXPECT_EQ(client->authFailureCount(), i + 1);
    // After failure n the back-off is min(2^n, 60) seconds, counted from the fake clock's now.
    EXPECT_EQ(client->authBackoffUntil() - clock->now(), authBackoffFor(i + 1));
  }
  std::vector<std::chrono::nanoseconds> want = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  // The first call does not wait, so eight calls give seven sleeps, each the back-off left by the
  // previous failure: 2, 4, 8, 16, 32, then 64 capped to 60, and 60 again.
  EXPECT_EQ(clock->sleeps(), want);

  server->clearFaults();
  // One success clears both the failure count and the back-off deadline, back to the zero Time.
  ASSERT_TRUE(sync(client->EnsureAccessToken(ctx)));
  EXPECT_EQ(client->authFailureCount(), 0);
  EXPECT_EQ(client->authBackoffUntil(), Time{});
}

TEST_F(BackendFixture, TasksThatWaitedForTheLockSeeTheBackoffInsteadOfRetrying) {
  startServer({.authDelay = 200ms});
  // With every auth request failing, the task that holds the lock fails once and sets a 2 s
  // back-off.
  server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/auth/", .count = 100, .status = 500});
  std::vector<std::string> errors(4);
  boost::asio::io_context io;
  for (size_t i = 0; i < errors.size(); ++i)
    boost::asio::co_spawn(io, client->EnsureAccessToken(ctx), [&, i](std::exception_ptr, Result<std::string> t) {
      errors[i] = t ? "ok" : t.error().message();
    });
  io.run_for(30s);
  // Completion order is not fixed, so the messages are sorted; the one real failure has an empty
  // body, hence the text ending in ": ".
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"auth backoff active for 2s", "auth backoff active for 2s",
                                              "auth backoff active for 2s", "refresh failed (500): "}));
  // Only one failure is counted: the three tasks that waited for the lock return the back-off
  // error without sending a request.
  EXPECT_EQ(client->authFailureCount(), 1);
}

// Another process holding the lock: the waiting task polls it on a timer,
// the executor's thread keeps serving other work, and the wait ends with
// the context.
TEST_F(BackendFixture, LockHeldElsewhereLeavesTheExecutorFreeAndEndsWithTheContext) {
  // A second open file description locked with flock conflicts with the client's own lock even
  // inside this process, so it stands in for another process holding the lock.
  common::UniqueFd other(::open((dir + "/refresh.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(other);
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  boost::asio::io_context io;
  auto [c, cancel] = ctx.withCancel();
  std::optional<Result<std::string>> got;
  boost::asio::co_spawn(io, client->EnsureAccessToken(c),
                        [&](std::exception_ptr, Result<std::string> t) { got.emplace(std::move(t)); });
  int ticks = 0;
  // This ticker can only finish its ten 10 ms waits if the task waiting for the lock leaves the
  // io_context thread free; after the tenth it cancels the context.
  boost::asio::co_spawn(io, [&, cancel = cancel]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    for (; ticks < 10; ++ticks) {
      t.expires_after(10ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    cancel();
  }, boost::asio::detached);
  io.run_for(30s);
  EXPECT_EQ(ticks, 10);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().isCanceled()) << got->error().message();
  // Nothing reaches the server while the lock is held elsewhere: not even the refresh is sent.
  EXPECT_EQ(server->stats().requests, 0u);

  // Released: the next request takes the lock at once.
  ::flock(other.get(), LOCK_UN);
  ASSERT_TRUE(sync(client->EnsureAccessToken(ctx)));
  EXPECT_EQ(server->stats().refreshes, 1u);
}

// The first call fails with a 500 and leaves a back-off; the second call, with an already canceled
// context, must end its back-off wait as canceled without adding a failure.
TEST_F(BackendFixture, BackoffWaitEndsWithTheContext) {
  server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/auth/", .status = 500});
  ASSERT_FALSE(sync(client->EnsureAccessToken(ctx)));
  auto [c, cancel] = ctx.withCancel();
  cancel();
  auto tok = sync(client->EnsureAccessToken(c));
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().isCanceled());
  EXPECT_EQ(client->authFailureCount(), 1);
}

class TimeSyncTest : public BackendFixture {
 protected:
  // A timedatectl that answers from a list of lines, one per call, the last repeated.
  void fakeTimedatectl(const std::vector<std::string>& answers) {
    // The fake keeps a call counter in a file under dir; each run increments it and echoes the
    // answer for that call number, and the last answer for every later call. For
    // {"no","no","yes"}, calls 1 and 2 print no and calls 3 onward print yes.
    std::string bin = dir + "/bin";
    std::filesystem::create_directories(bin);
    std::string script = "#!/bin/sh\nn=$(cat " + dir + "/calls 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > " +
                         dir + "/calls\ncase $n in\n";
    for (size_t i = 0; i + 1 < answers.size(); ++i) script += fmt::format("  {}) echo {};;\n", i + 1, answers[i]);
    script += "  *) echo " + answers.back() + ";;\nesac\n";
    writeAll(bin + "/timedatectl", script, std::filesystem::perms::owner_all);
    // The old PATH is kept so TearDown can put it back for the tests that follow.
    oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    // The client is also given the script's path directly, not only through PATH.
    client->timedatectlPath = bin + "/timedatectl";
  }
  // atoi gives 0 while the counter file does not exist yet.
  int calls() { return std::atoi(readAll(dir + "/calls").c_str()); }
  void TearDown() override {
    if (!oldPath.empty()) ::setenv("PATH", oldPath.c_str(), 1);
    BackendFixture::TearDown();
  }
  std::string oldPath;
};

// Refused twice: once as sent, once more when signed by the backend's time
// from the refusal's Date (so the clock itself is in doubt, not the offset).
TEST_F(TimeSyncTest, SkewAnswerWaitsForSynchronisationAndRetriesOnce) {
  // The answers no, no, yes give three checks with two 500 ms sleeps between them; the two skew
  // faults cover the refusal as sent and the one signed by the backend's time, and only then does
  // the client wait for synchronisation and retry.
  fakeTimedatectl({"no", "no", "yes"});
  server->pushFault({.kind = Fault::Kind::TimeSkew, .pathPrefix = "/devices/auth/refresh", .count = 2});
  auto tok = sync(client->EnsureAccessToken(ctx));
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(calls(), 3);
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{500ms, 500ms}));
  EXPECT_EQ(server->stats().refreshes, 1u);
  EXPECT_EQ(client->authFailureCount(), 0);
}

TEST_F(TimeSyncTest, InvalidTimestampOnRenewCountsAsSkew) {
  fakeTimedatectl({"yes"});
  // Empty token file, so the renew path is the one that meets the refusal.
  writeAll(refreshFile, "");
  server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/auth/renew", .count = 2, .status = 401,
                     .body = "Invalid timestamp"});
  ASSERT_TRUE(sync(client->EnsureAccessToken(ctx)));
  // A single check is enough because the first answer is already yes.
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(server->stats().renews, 1u);
}

TEST_F(TimeSyncTest, ClockNeverSynchronisedGivesUpWithoutRecordingAFailure) {
  fakeTimedatectl({"no"});
  // With a 3 s limit and a check every 500 ms, the client makes six checks before giving up.
  client->timeSyncLimit = 3s;
  server->pushFault({.kind = Fault::Kind::TimeSkew, .pathPrefix = "/devices/auth/", .count = 1000});
  auto tok = sync(client->EnsureAccessToken(ctx));
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "system clock not synchronized (timed out waiting for NTP)");
  EXPECT_EQ(calls(), 6);
  // Timing out on the clock is not counted as an auth failure, so no back-off is started.
  EXPECT_EQ(client->authFailureCount(), 0);
}

TEST_F(TimeSyncTest, WaitForSynchronisationEndsWithTheContext) {
  fakeTimedatectl({"no"});
  server->pushFault({.kind = Fault::Kind::TimeSkew, .pathPrefix = "/devices/auth/", .count = 1000});
  auto [c, cancel] = ctx.withCancel();
  // A separate thread does the canceling, because sync blocks this one until the request ends; it
  // waits until the second check has happened.
  std::thread t([&, cancel = cancel] {
    while (calls() < 2) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto tok = sync(client->EnsureAccessToken(c));
  t.join();
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().isCanceled()) << tok.error().message();
  // At 500 ms per check, the full 60 s limit would be 120 checks.
  EXPECT_LT(calls(), 120);  // well before the 60-second limit of 500 ms rounds
  EXPECT_EQ(client->authFailureCount(), 0);
}

// The plain fixture has no fake timedatectl, so the wait for synchronisation is skipped entirely,
// with no sleeps.
TEST_F(BackendFixture, SkewWithoutTimedatectlRetriesAtOnceAndThenRecordsTheFailure) {
  server->pushFault({.kind = Fault::Kind::TimeSkew, .pathPrefix = "/devices/auth/", .count = 1000});
  auto tok = sync(client->EnsureAccessToken(ctx));
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "time sync required (timestamp skew too large)");
  EXPECT_TRUE(clock->sleeps().empty());
  // The refresh, once more signed by the backend's time, once more after the (skipped) wait.
  EXPECT_EQ(server->stats().requests, 3u);
  // Unlike a timed-out wait for the clock, this path records a failure.
  EXPECT_EQ(client->authFailureCount(), 1);
}

TEST_F(BackendFixture, CachedTokenIsServedOnlyWhileMoreThanThirtySecondsRemain) {
  // A 20 s lifetime never leaves more than 30 s, so the cached token is never served and the
  // second call refreshes again.
  startServer({.accessTokenTTL = 20s});
  ASSERT_TRUE(sync(client->EnsureAccessToken(ctx)));
  ASSERT_TRUE(sync(client->EnsureAccessToken(ctx)));
  EXPECT_EQ(server->stats().refreshes, 2u);

  // A token without a readable expiry is kept for 120 seconds.
  startServer({});
  auto opaque = [&] {
    server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/auth/refresh", .status = 200,
                       .body = R"({"access_token":"opaque-token","refresh_token":"rt-2"})"});
  };
  opaque();
  ASSERT_EQ(sync(client->EnsureAccessToken(ctx)).value_or(""), "opaque-token");
  // A 120 s lifetime leaves 31 s at 89 s, still above the 30 s margin; at 91 s only 29 s remain,
  // so the next call must fetch a fresh token.
  clock->advance(89s);
  EXPECT_EQ(sync(client->EnsureAccessToken(ctx)).value_or(""), "opaque-token");
  clock->advance(2s);
  auto fresh = sync(client->EnsureAccessToken(ctx));
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(*fresh, "opaque-token");
}

// The backend's clock hours away from this machine's (a device that was off
// for long, a dead RTC battery): a refusal's Date sets the offset, the retry
// is signed by the backend's time, and the token is kept for its lifetime on
// the backend's clock: one refresh serves many requests, never one each.
TEST_F(BackendFixture, TokensFollowTheBackendsClockHoursAwayFromOurs) {
  for (auto offset : {-6h, 6h}) {
    SCOPED_TRACE(offset.count());
    startServer({});
    // The server's clock is moved hours away from the fake clock, so the client's first signature
    // carries a timestamp the server refuses.
    server->setClockOffset(std::chrono::duration_cast<std::chrono::seconds>(offset));
    for (int i = 0; i < 5; ++i) {
      auto cfg = sync(client->GetDeviceConfig(ctx));
      ASSERT_TRUE(cfg) << cfg.error().message();
    }
    EXPECT_EQ(server->stats().refreshes, 1u);
    EXPECT_EQ(server->stats().signatureRejected, 1u);  // the first, signed by our clock
    EXPECT_EQ(server->stats().bearerRejected, 0u);
    EXPECT_EQ(client->authFailureCount(), 0);
    auto gap = client->backendNow() - clock->now();
    // The backend time the client keeps must be within 5 s of the true offset.
    EXPECT_LT(std::chrono::abs(gap - offset), 5s);
  }
}

// This machine's wall clock stepped by hours under a running client: the
// token, the signatures and the back-off go on by the backend's time and the
// monotonic clock.
TEST_F(BackendFixture, AWallClockStepChangesNothingTheClientDecides) {
  for (auto step : {-6h, 6h}) {
    SCOPED_TRACE(step.count());
    startServer({});
    // A new clock and client per case, so each wall-clock step starts from the same state.
    clock = std::make_shared<FakeClock>();
    client = makeClient();
    ASSERT_TRUE(sync(client->GetDeviceConfig(ctx)));
    // Only the wall clock jumps; the monotonic time the client uses for token life is unchanged.
    clock->jumpWall(step);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sync(client->GetDeviceConfig(ctx)));
    EXPECT_EQ(server->stats().refreshes, 1u);
    EXPECT_EQ(server->stats().signatureRejected, 0u);

    // A back-off of 2 s stays 2 s.
    server->setRenewAllowed(false);
    // With renew refused and a refresh token the server does not know, the next auth attempt is
    // bound to fail and start a 2 s back-off.
    writeAll(refreshFile, "rt-not-the-servers\n");
    client->invalidateAccessToken();
    server->revokeAccessTokens();
    ASSERT_FALSE(sync(client->EnsureAccessToken(ctx)));
    clock->jumpWall(-step);
    auto before = clock->sleeps().size();
    ASSERT_FALSE(sync(client->EnsureAccessToken(ctx)));
    auto sleeps = clock->sleeps();
    ASSERT_EQ(sleeps.size(), before + 1);
    // The wait before the retry is exactly 2 s, neither shortened nor stretched by the wall clock
    // jumping back by the same step.
    EXPECT_EQ(sleeps.back(), 2s);
  }
}

TEST_F(BackendFixture, MissingDeviceIDOrURLFailsFirst) {
  Client c;
  // The device id is checked before the URL, so an empty client reports the id first.
  EXPECT_EQ(sync(c.EnsureAccessToken(ctx)).error().message(), "device id missing");
  c.DeviceID = "d";
  EXPECT_EQ(sync(c.EnsureAccessToken(ctx)).error().message(), "api url missing");
}

TEST_F(BackendFixture, AuthenticatedRequestRetriesOnceAfter401) {
  struct Case {
    int unauthorized;
    std::string wantError;  // empty: success
    uint64_t refreshes;
  };
  // One 401 is cured by one refresh and a retry; two 401s fail. Both cases total two refreshes,
  // the initial one and one retry, never a third.
  for (const Case& c : {Case{1, "", 2}, Case{2, "device auth failed after refresh retry", 2}}) {
    SCOPED_TRACE(c.unauthorized);
    startServer({});
    server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/dev-1/info", .count = c.unauthorized,
                       .status = 401, .body = "no"});
    auto info = sync(client->GetDeviceInfo(ctx));
    if (c.wantError.empty()) {
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_TRUE(info->OK);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(), c.wantError);
      EXPECT_TRUE(info.error().is(common::ErrorKind::AuthUnavailable));
    }
    EXPECT_EQ(server->stats().refreshes, c.refreshes);
  }
}

TEST_F(BackendFixture, SignedTargetIsByteForByteWhatIsSent) {
  auto tok = sync(client->EnsureAccessToken(ctx));
  ASSERT_TRUE(tok);
  // Repeated keys, escapes in both cases and a plus sign: the signature must cover the target
  // exactly as sent, with no re-encoding or reordering.
  const std::string path = "/devices/dev-1/info?z=1&a=%2f%41&b=c+d&a=0";
  auto resp = sync(client->requestJSON(ctx, "GET", path, std::nullopt, *tok));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 200) << resp->Body;  // the server verified the raw target
  auto last = server->requests().back();
  EXPECT_EQ(last.target, path);
  EXPECT_EQ(last.authorization, "Bearer " + *tok);
  // A GET without a body carries no Content-Type header.
  EXPECT_EQ(last.contentType, "");  // no body, no content type
  EXPECT_EQ(last.deviceIDHeader, "dev-1");
  EXPECT_EQ(server->stats().signatureRejected, 0u);
}

TEST_F(BackendFixture, ServerRefusesTamperedReplayedAndStaleSignatures) {
  auto tok = sync(client->EnsureAccessToken(ctx));
  ASSERT_TRUE(tok);
  // A raw HTTPS client sends hand-built headers, bypassing the Client's signing so headers can be
  // reordered and replayed.
  net::HttpsClient raw;
  auto send = [&](const std::string& target, const pop::Headers& h) {
    net::Request r{"GET", server->baseURL() + target,
                   {{"Authorization", "Bearer " + *tok},
                    {"X-Tovek-Device-Id", h.DeviceID},
                    {"X-Tovek-Timestamp", h.Timestamp},
                    {"X-Tovek-Nonce", h.Nonce},
                    {"X-Tovek-Body-Sha256", h.BodySHA256},
                    {"X-Tovek-Signature", h.Signature}}};
    auto resp = raw.send(ctx, r);
    EXPECT_TRUE(resp);
    return resp ? std::make_pair(resp->statusCode, resp->body) : std::make_pair(0, std::string());
  };
  const std::string target = "/devices/dev-1/info?a=1&b=2";
  auto h = pop::CreateHeaders("dev-1", "GET", target, std::string_view(), keyDir);
  ASSERT_TRUE(h);
  // The refusal of the reordered query does not use up the nonce: the same headers succeed on the
  // next line.
  EXPECT_EQ(send("/devices/dev-1/info?b=2&a=1", *h).first, 401);  // reordered query
  EXPECT_EQ(send(target, *h).first, 200);
  // The same headers sent a second time are refused for the reused nonce.
  EXPECT_EQ(send(target, *h), std::make_pair(401, std::string(R"({"error":"nonce reused"})")));
  // With the server's clock 600 s behind, freshly made headers fall outside its allowed skew.
  server->setClockOffset(std::chrono::seconds(-600));
  auto h2 = pop::CreateHeaders("dev-1", "GET", target, std::string_view(), keyDir);
  EXPECT_EQ(send(target, *h2), std::make_pair(401, std::string(R"({"error":"Timestamp skew too large"})")));
}

TEST_F(BackendFixture, OneKeptAliveConnectionCarriesSuccessiveRequests) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sync(client->GetDeviceConfig(ctx)));
  EXPECT_EQ(server->stats().connections, 1u);
  // Both the server and the client's HTTP layer count a single connection for all five requests.
  EXPECT_EQ(client->HTTP->connectionsOpened(), 1u);
}

TEST_F(BackendFixture, RotatedTokenFileIsAlwaysOneWellFormedLine) {
  // Whatever the backend puts in the token fields, the file stays one line of
  // visible characters (or is left as it was).
  const char* bodies[] = {
      R"({"access_token":"a","refresh_token":"r\u0000x"})",
      R"({"access_token":"a","refresh_token":"r x"})",
      R"({"access_token":"a","refresh_token":"\u00e9t\u00e9"})",
      R"({"access_token":"a b","refresh_token":"r"})",
      R"({"access_token":1,"refresh_token":["r"]})",
      R"([{"access_token":"a","refresh_token":"r"}])",
      "{\"access_token\":\"a\",\"refresh_token\":\"\xff\xfe\"}",
      R"({"access_token":"a","refresh_token":"   padded-token   "})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    startServer({});
    // Two copies of the answer cover both the refresh and the renew that follows it, so neither
    // can bring in a well-formed token.
    server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/auth/", .count = 2, .status = 200,
                       .body = body});
    auto tok = sync(client->EnsureAccessToken(ctx));
    std::string stored = readAll(refreshFile);
    EXPECT_TRUE(oneTokenLine(stored)) << common::quote(stored);
    if (tok) {
      // Only the padded token is acceptable after trimming, so any success must have stored it
      // without the spaces.
      EXPECT_EQ(stored, "padded-token\n");
    }
  }
}

}  // namespace
}  // namespace backend::testing
