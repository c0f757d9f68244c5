// Self-update with PATH shims standing in for systemd-run, apt-get and
// systemctl: systemd is not PID 1 on the machines the tests run on, and the
// tests must not change the machine's packages. Each shim records its
// arguments (and DEBIAN_FRONTEND) and exits as the test tells it, also by
// being ended with a signal. The lock is a real flock on a real file; the
// backend is the test backend over HTTPS.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "agent/selfupdate.h"
#include "backend/tests/fixture.h"
#include "common/fd.h"
#include "common/log.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// Each test gets a shim directory and a tools directory under the backend fixture's dir, and PATH
// holds only those two, so a command with no shim is not found. opts sends the lock, clock and
// exit hook into the fixture, and the log sink collects lines for logged().
class SelfUpdate : public backend::testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    shims = dir + "/bin";
    std::filesystem::create_directories(shims);
    // An unset PATH is saved as "", so TearDown then sets PATH to an empty string rather than
    // unsetting it.
    savedPath = ::getenv("PATH") ? ::getenv("PATH") : "";
    // Only the shims and the two programs they use: the machine's own
    // systemd-run, apt-get and systemctl must stay out of reach.
    std::string tools = dir + "/tools";
    std::filesystem::create_directories(tools);
    // The shims need cat to print output and sleep to wait for their own signal. The links point
    // into /usr/bin, so both programs must exist there.
    for (const char* p : {"cat", "sleep"}) std::filesystem::create_symlink(std::string("/usr/bin/") + p, tools + "/" + p);
    ::setenv("PATH", (shims + ":" + tools).c_str(), 1);
    // Only runCmdTrunc may add it: the shims show who did.
    ::unsetenv("DEBIAN_FRONTEND");
    opts.lockFile = dir + "/apt.lock";
    opts.selfPath = "/usr/bin/tovek-device-agent";
    // A fixed clock makes the transient unit name predictable: RunnerUnitStartOutcomes expects the
    // suffix 1765000000.
    opts.unixNow = [] { return int64_t{1765000000}; };
    // Instead of ending the process, the hook counts its calls and keeps the last status and line,
    // so a test can check whether and how the agent would have exited.
    opts.exit = [this](int status, std::string_view line) {
      ++exits;
      exitStatus = status;
      exitLine = line;
    };
    // Log lines may arrive from another thread, such as the runner thread in the lock test, so
    // logged() reads them under the same mutex.
    common::setLogSink([this](std::string_view l) {
      std::lock_guard lk(logMu);
      logs.emplace_back(l);
    });
  }
  void TearDown() override {
    // The sink captures this, so it is cleared before the fixture goes away.
    common::setLogSink(nullptr);
    ::setenv("PATH", savedPath.c_str(), 1);
    BackendFixture::TearDown();
  }

  // A shim that appends "<args> [DEBIAN_FRONTEND]" to <name>.calls, prints
  // `output`, then ends as `how` says: "exit N", "TERM" or "KILL".
  void shim(const std::string& name, const std::string& how, const std::string& output = "") {
    std::string p = shims + "/" + name;
    std::ofstream f(p);
    // Each call appends one line such as "update|noninteractive": the arguments, a bar, then
    // DEBIAN_FRONTEND or 'unset'.
    f << "#!/bin/sh\n"
      << "echo \"$*|${DEBIAN_FRONTEND:-unset}\" >> '" << p << ".calls'\n";
    // The output sits in a separate file printed by cat, so arbitrary text needs no shell quoting.
    if (!output.empty()) f << "cat '" << p << ".out'\n";
    // The shim signals its own shell. sleep only keeps the script from exiting normally before the
    // signal lands.
    if (how == "TERM" || how == "KILL") f << "kill -" << how << " $$\nsleep 5\n";
    else f << how << "\n";
    f.close();
    // owner_all replaces every permission bit with read, write and execute for the owner, which is
    // enough for the script to run.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    if (!output.empty()) backend::testing::writeAll(p + ".out", output);
  }
  // Returns one entry per recorded call, in call order. A missing .calls file gives an empty
  // vector, which tests use to show a command never ran.
  std::vector<std::string> calls(const std::string& name) {
    std::ifstream f(shims + "/" + name + ".calls");
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  std::vector<json::value> completed() { return server->posted("update_completed"); }
  bool logged(std::string_view needle) {
    std::lock_guard lk(logMu);
    for (const auto& l : logs)
      if (l.find(needle) != l.npos) return true;
    return false;
  }

  std::string shims, savedPath;
  agent::SelfUpdateOptions opts;
  int exits = 0;
  int exitStatus = -1;
  std::string exitLine;
  std::mutex logMu;
  std::vector<std::string> logs;
};

// Runs the coroutine on a private io_context until nothing is left; get() returns its value or
// rethrows its exception.
template <class T>
T runSync(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

void runToEnd(asio::awaitable<void> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  f.get();
}

std::string bigOutput() {
  std::string s;
  for (int i = 0; s.size() < 10000; ++i) s += fmt::format("line {:05d} ", i);
  return s.substr(0, 10000);
}

TEST_F(SelfUpdate, CommandOutputIsCutToItsLast4000Bytes) {
  std::string out = bigOutput();
  // The surrounding newline and spaces must be stripped before the cut; otherwise the kept tail
  // would include "\n\n" and would not equal out.substr(6000).
  shim("chatty", "exit 0", "\n  " + out + "\n\n");
  auto r = runSync(agent::runCmdTrunc(common::Context::background(), "chatty", {"a", "b"}));
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.output.size(), 4000u);
  EXPECT_EQ(r.output, out.substr(6000));
  // 'noninteractive' shows that runCmdTrunc set DEBIAN_FRONTEND itself, since SetUp removed it.
  EXPECT_EQ(calls("chatty"), std::vector<std::string>{"a b|noninteractive"});
  auto shortRun = runSync(agent::runCmdTrunc(common::Context::background(), "chatty", {}));
  EXPECT_EQ(shortRun.output.size(), 4000u);
}

TEST_F(SelfUpdate, RunnerUnitStartOutcomes) {
  struct Case {
    const char* name;
    std::string how;  // "" : no systemd-run on the path
    std::string output;
    std::string wantErr;  // "" : success
  } cases[] = {
      {"finished", "exit 0", "", ""},
      {"ended by SIGTERM when the service restarts", "TERM", "", ""},
      {"missing", "", "", R"(systemd-run not found: exec: "systemd-run": executable file not found in $PATH)"},
      {"failed with output", "exit 1", "Failed to start transient service unit: Access denied\n",
       "systemd-run failed: exit status 1 (output: Failed to start transient service unit: Access denied)"},
      {"failed silently", "exit 4", "", "systemd-run failed: exit status 4 (output: no output)"},
      {"killed by another signal", "KILL", "", "systemd-run failed: signal: killed (output: no output)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no systemd-run shim and no call log. The "missing" case then finds
    // nothing on PATH, and the call check sees only this case's call.
    std::filesystem::remove(shims + "/systemd-run");
    std::filesystem::remove(shims + "/systemd-run.calls");
    if (!c.how.empty()) shim("systemd-run", c.how, c.output);
    auto st = runSync(agent::startSelfUpdateRunnerUnit(common::Context::background(), opts));
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.wantErr);
    }
    // Expected arguments: the unit suffix comes from opts.unixNow and the program from
    // opts.selfPath. 'unset' shows that systemd-run gets no DEBIAN_FRONTEND.
    if (!c.how.empty())
      EXPECT_EQ(calls("systemd-run"),
                std::vector<std::string>{"--unit=tovek-device-agent-update-1765000000 --collect --quiet "
                                         "--service-type=oneshot /usr/bin/tovek-device-agent self-update-runner|unset"});
  }
}

TEST_F(SelfUpdate, UpdateNowReportsAndExitsOrKeepsRunning) {
  // No systemd-run: reported, the agent keeps running.
  runToEnd(agent::runSelfUpdateNow(client.get(), opts));
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(server->posted("update_started").size(), 1u);
  ASSERT_EQ(completed().size(), 1u);
  EXPECT_EQ(completed()[0].at("error"),
            R"(systemd-run not found: exec: "systemd-run": executable file not found in $PATH)");
  EXPECT_TRUE(logged("[device-agent] self-update failed to start runner: systemd-run not found"));

  // The runner unit started (and ended this systemd-run with the restart).
  shim("systemd-run", "TERM");
  runToEnd(agent::runSelfUpdateNow(client.get(), opts));
  // A systemd-run ended by SIGTERM counts as a started runner, so the exit hook fires once, with
  // status 0.
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(exitStatus, 0);
  EXPECT_EQ(exitLine, "[device-agent] self-update runner started; exiting for update");
  EXPECT_EQ(server->posted("update_started").size(), 2u);
  EXPECT_EQ(completed().size(), 1u);  // the runner reports, not the service
}

TEST_F(SelfUpdate, RunnerUpgradesReportsAndRestarts) {
  shim("apt-get", "exit 0", "Reading package lists... Done\n");
  shim("systemctl", "exit 0");
  // On success the runner returns 0 after both apt-get steps, one completion report and the two
  // systemctl calls, in the order recorded below.
  EXPECT_EQ(agent::runSelfUpdateRunner({}, opts, client.get()), 0);
  EXPECT_EQ(calls("apt-get"), (std::vector<std::string>{"update|noninteractive",
                                                        "install -y --only-upgrade tovek-device-agent|noninteractive"}));
  ASSERT_EQ(completed().size(), 1u);
  // A successful update is reported as an empty object, with no error member.
  EXPECT_EQ(completed()[0], json::object{});  // no error member
  EXPECT_EQ(calls("systemctl"),
            (std::vector<std::string>{"daemon-reload|noninteractive", "restart tovek-device-agent.service|noninteractive"}));
  EXPECT_TRUE(logged("[device-agent] starting self-update: apt-get update"));
  EXPECT_TRUE(logged("[device-agent] starting self-update: apt-get install --only-upgrade tovek-device-agent"));
}

TEST_F(SelfUpdate, RunnerFailuresAreReportedAndNothingRestarts) {
  std::string out = bigOutput();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string wantErrPrefix;
    std::string wantErrSuffix;
  } cases[] = {
      {"apt-get missing", [] {}, R"(apt-get not found: exec: "apt-get": executable file not found in $PATH)", ""},
      {"apt-get update fails",
       [&] { shim("apt-get", "exit 100", "E: Could not get lock /var/lib/apt/lists/lock\n"); },
       "apt-get update failed: exit status 100 (output: E: Could not get lock /var/lib/apt/lists/lock)", ""},
      {"install fails with long output",
       [&] {
         // update passes, install prints 10000 bytes and fails.
         std::string p = shims + "/apt-get";
         std::ofstream f(p);
         // update exits 0 before printing anything. Every other invocation prints the 10000 bytes
         // and exits 100, so only install fails, and its error carries the last 4000 bytes.
         f << "#!/bin/sh\necho \"$*|${DEBIAN_FRONTEND:-unset}\" >> '" << p << ".calls'\n"
           << "[ \"$1\" = update ] && exit 0\ncat '" << p << ".out'\nexit 100\n";
         f.close();
         std::filesystem::permissions(p, std::filesystem::perms::owner_all);
         backend::testing::writeAll(p + ".out", out);
       },
       "apt-get install failed: exit status 100 (output: " + out.substr(6000) + ")", ""},
      {"lock path is a directory",
       [&] {
         shim("apt-get", "exit 0");
         // apt-get is present, but a directory at the lock path makes opening the lock fail with
         // EISDIR before anything runs.
         std::filesystem::create_directories(opts.lockFile);
       },
       "open " + dir + "/apt.lock: " + common::systemError(EISDIR).message(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shims are rebuilt for each case, so "apt-get missing" really has none and every call log
    // starts empty.
    std::filesystem::remove_all(shims);
    std::filesystem::create_directories(shims);
    std::filesystem::remove_all(opts.lockFile);
    shim("systemctl", "exit 0");
    size_t before = completed().size();
    c.prepare();
    // The runner returns 0 even when the update fails; the failure shows only in the report and
    // the log.
    EXPECT_EQ(agent::runSelfUpdateRunner({}, opts, client.get()), 0);
    ASSERT_EQ(completed().size(), before + 1);
    std::string err(completed().back().at("error").as_string());
    EXPECT_EQ(err, c.wantErrPrefix);
    // Only the first 40 characters of the error are matched in the log line.
    EXPECT_TRUE(logged("[device-agent] self-update failed: " + c.wantErrPrefix.substr(0, 40)));
    // No systemctl call is expected: a failed update reloads and restarts nothing.
    EXPECT_TRUE(calls("systemctl").empty());
  }
  EXPECT_EQ(exits, 0);
}

TEST_F(SelfUpdate, BlankLockPath) {
  auto st = backend::testing::sync(agent::withFileLock(common::Context::background(), "  ",
                                                       []() -> asio::awaitable<common::Status> { co_return common::Status{}; }));
  // A path of only whitespace counts as missing.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "lock path missing");
}

TEST_F(SelfUpdate, ASecondRunnerWaitsForTheLockThenRunsTheWholeUpdate) {
  shim("apt-get", "exit 0");
  shim("systemctl", "exit 0");
  // Another runner holds the lock.
  common::UniqueFd held(::open(opts.lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  std::atomic<bool> done{false};
  // The runner blocks on the lock, so it runs on its own thread while the test checks that nothing
  // happened.
  std::thread runner([&] {
    agent::runSelfUpdateRunner({}, opts, client.get());
    done = true;
  });
  // While the lock is held nothing runs (generous time to notice a runner
  // that did not wait; not a speed check).
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(calls("apt-get").empty());
  ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
  runner.join();
  // Both apt-get steps ran after the release, not just the part after some check of the lock.
  EXPECT_EQ(calls("apt-get").size(), 2u);
  EXPECT_EQ(completed().size(), 1u);
  struct stat sb{};
  ASSERT_EQ(::stat(opts.lockFile.c_str(), &sb), 0);
  // The file already existed with mode 0600 from the open above; the check confirms the runner
  // left that mode in place.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

}  // namespace
