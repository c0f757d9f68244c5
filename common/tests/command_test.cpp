/*
 * Tests running child processes, first through the blocking runCommand and then through the
 * coroutine runCommandAsync on an io_context. Both forms return a CommandResult with output,
 * separate stderr, exit code, terminating signal, a truncation flag and an optional Error. The
 * tests check those fields for normal exits, missing programs, output caps, time limits and
 * cancellation. Helpers in the anonymous namespace start runs, count this process's open
 * descriptors through /proc and check that a child pid was reaped, so process and descriptor leaks
 * can be asserted. Children are real programs such as sh, cat, sleep and ls.
 */
#include <gtest/gtest.h>

#include "common/command.h"
#include "common/testing.h"

#include <filesystem>
#include <thread>

using namespace common;
using namespace std::chrono_literals;

TEST(Command, CollectsOutputWithoutShell) {
  // Shell metacharacters come back literally in echo's output, so the arguments reach the program
  // with no shell expanding them.
  auto r = runCommand(Context::background(), "echo", {"a;", "$(id)", "*"});
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.output, "a; $(id) *\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Command, CombinesOrSeparatesStderr) {
  // By default stderr is merged into output, so both words appear there; their order is not
  // asserted.
  auto both = runCommand(Context::background(), "sh", {"-c", "echo out; echo err >&2"});
  EXPECT_NE(both.output.find("out"), std::string::npos);
  EXPECT_NE(both.output.find("err"), std::string::npos);
  // With combineOutput off, each stream lands in its own field.
  auto split = runCommand(Context::background(), "sh", {"-c", "echo out; echo err >&2"}, {.combineOutput = false});
  EXPECT_EQ(split.output, "out\n");
  EXPECT_EQ(split.errorOutput, "err\n");
}

TEST(Command, ReportsExitStatusAndMissingProgram) {
  auto r = runCommand(Context::background(), "sh", {"-c", "exit 3"});
  ASSERT_TRUE(r.error.has_value());
  // A nonzero exit is reported as an error with this text, and exitCode keeps the status.
  EXPECT_EQ(r.error->message(), "exit status 3");
  EXPECT_EQ(r.exitCode, 3);
  auto missing = runCommand(Context::background(), "/nonexistent/prog", {});
  ASSERT_TRUE(missing.error.has_value());
  // A program that cannot be started yields an error whose text includes the lowercase "no such
  // file" wording.
  EXPECT_NE(missing.error->message().find("no such file"), std::string::npos);
}

TEST(Command, StdinIsFed) {
  auto r = runCommand(Context::background(), "cat", {}, {.stdinData = "hello"});
  EXPECT_EQ(r.output, "hello");
}

TEST(Command, CancelledContextKillsChild) {
  // Cancelled once the child is known to run: on a slow machine a short
  // deadline may pass before the child is even started.
  {
    auto [ctx, cancel] = Context::background().withCancel();
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/tovek-cmd-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string started = dir + "/started";
    // cancel is captured by copy. The thread waits until the child has created the marker file and
    // only then cancels, so the kill always hits a running child.
    std::thread t([&, cancel = cancel] {
      common::test::eventually([&] { return std::filesystem::exists(started); });
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    // exec makes sleep replace sh, so the process that is killed is the one holding the pipes.
    auto r = runCommand(ctx, "sh", {"-c", "touch " + started + "; exec sleep 30"});
    t.join();
    std::filesystem::remove_all(dir);
    // The 10s bound is far below the 30s sleep, so passing shows the child was killed rather than
    // left to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->isCanceled());
    // Cancellation is reported with the canceled kind and with the text of a SIGKILL.
    EXPECT_EQ(r.error->message(), "signal: killed");
  }
  // A deadline ends it too, whether it passed before or after the start.
  auto [ctx, cancel] = Context::background().withTimeout(100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = runCommand(ctx, "sleep", {"30"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(r.error.has_value());
  // A time limit ends the run with the deadline kind rather than canceled.
  EXPECT_TRUE(r.error->isDeadline());
}

// The awaited form. Children are real processes; nothing is stood in for.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <set>

#include "common/strings.h"
#include "common/files.h"
#include "common/testing.h"

namespace asio = boost::asio;

namespace {

// Arguments reach the coroutine as named values, never as temporaries built
// in this frame (GCC 12 destroys those twice).
template <class Handler>
void startRun(asio::io_context& io, std::string program, std::vector<std::string> args, CommandOptions opts,
              Handler h, Context ctx = Context::background()) {
  // Context, program, args and options are moved into runCommandAsync. h receives (exception_ptr,
  // CommandResult) or is asio::detached.
  asio::co_spawn(io, runCommandAsync(std::move(ctx), std::move(program), std::move(args), std::move(opts)),
                 std::move(h));
}

CommandResult awaitRun(std::string program, std::vector<std::string> args, CommandOptions opts = {},
                       Context ctx = Context::background()) {
  // runCommandAsync refuses a zero time limit (see ZeroTimeLimitIsRefused), so 30s is filled in
  // when the caller gave none.
  if (opts.timeout.count() == 0) opts.timeout = 30s;
  asio::io_context io;
  std::optional<CommandResult> out;
  asio::co_spawn(io, runCommandAsync(ctx, std::move(program), std::move(args), std::move(opts)),
                 [&](std::exception_ptr e, CommandResult r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                 });
  io.run();
  // out is filled only by the completion handler, which has run by the time io.run returns
  // normally.
  return std::move(*out);
}

std::set<std::string> fdEntries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Comparisons are only meaningful between counts taken in this same way, since iterating the
// directory opens a descriptor of its own.
size_t openFds() { return fdEntries("/proc/self/fd").size(); }

// A pid the test saw its child print; gone for good once the run returned.
void expectReaped(pid_t pid) {
  ASSERT_GT(pid, 0);
  errno = 0;
  // waitpid failing with ECHILD means the pid is no longer a child of this process. The /proc
  // check then rules out a process left behind under that pid.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "pid " << pid << " is still our child";
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "pid " << pid << " left as a zombie";
}

// The first output line is taken as a pid. atoi gives 0 for non-numeric text, which expectReaped
// rejects through its ASSERT_GT.
pid_t firstLinePid(const std::string& out) { return std::atoi(out.substr(0, out.find('\n')).c_str()); }

}  // namespace

TEST(CommandAsync, OutputExitCodeAndStdin) {
  auto ok = awaitRun("echo", {"a;", "$(id)", "*"});
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.output, "a; $(id) *\n");
  EXPECT_EQ(ok.exitCode, 0);

  // Output written before a failing exit is still returned alongside the error.
  auto bad = awaitRun("sh", {"-c", "echo partial; exit 7"});
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->message(), "exit status 7");
  EXPECT_EQ(bad.exitCode, 7);
  EXPECT_EQ(bad.output, "partial\n");
  // An ordinary nonzero exit carries neither the deadline nor the canceled kind.
  EXPECT_FALSE(bad.error->isDeadline() || bad.error->isCanceled());

  // Larger than a pipe's buffer both ways: the writer and the readers must interleave.
  std::string big(1 << 20, 'x');
  // The input is 1 << 20 = 1048576 bytes, and cat must echo back exactly that many.
  auto cat = awaitRun("cat", {}, {.stdinData = big});
  EXPECT_FALSE(cat.error.has_value());
  EXPECT_EQ(cat.output.size(), big.size());

  // A child that never reads its input still ends normally.
  auto deaf = awaitRun("true", {}, {.stdinData = big});
  EXPECT_FALSE(deaf.error.has_value());
}

TEST(CommandAsync, StderrCombinedOrSeparate) {
  struct Case {
    bool combine;
    const char* out;
    const char* err;
  } cases[] = {{true, "out\nerr\n", ""}, {false, "out\n", "err\n"}};
  for (const auto& c : cases) {
    auto r = awaitRun("sh", {"-c", "echo out; echo err >&2"}, {.combineOutput = c.combine});
    EXPECT_EQ(r.output, c.out) << c.combine;
    EXPECT_EQ(r.errorOutput, c.err) << c.combine;
  }
}

TEST(CommandAsync, OutputCapKeepsTheTail) {
  // stdout gets 200000 'a's and then END. With a 1000-byte cap only the last 1000 bytes are kept,
  // so the output ends with the tail and truncated is set. The small stderr stream stays whole.
  auto r = awaitRun("sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' a; echo END; echo E2 >&2"},
                    {.combineOutput = false, .maxOutputBytes = 1000});
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_TRUE(r.output.ends_with("aaaEND\n"));
  EXPECT_EQ(r.errorOutput, "E2\n");
}

TEST(CommandAsync, MissingProgramCarriesItsErrno) {
  // Both an absolute path and a bare name looked up on the search path must give ENOENT, and
  // exitCode -1 shows that no child exit was seen.
  for (const char* prog : {"/nonexistent/prog", "tovek-no-such-program"}) {
    auto r = awaitRun(prog, {});
    ASSERT_TRUE(r.error.has_value()) << prog;
    EXPECT_EQ(r.error->sysErrno(), ENOENT) << prog;
    EXPECT_EQ(r.exitCode, -1);
  }
}

TEST(CommandAsync, ZeroTimeLimitIsRefused) {
  asio::io_context io;
  std::optional<CommandResult> out;
  // Empty options leave the timeout at zero. The run is rejected with an error and exitCode -1,
  // and the exception pointer is ignored.
  startRun(io, "true", {}, {}, [&](std::exception_ptr, CommandResult r) { out = std::move(r); });
  io.run();
  ASSERT_TRUE(out->error.has_value());
  EXPECT_EQ(out->exitCode, -1);
}

TEST(CommandAsync, TimeLimitKillsAndReapsWithDeadline) {
  // $$ prints sh's pid, and exec keeps that pid for sleep, so the printed pid is the killed
  // process that must then be reaped.
  auto r = awaitRun("sh", {"-c", "echo $$; exec sleep 30"}, {.timeout = 300ms});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->isDeadline());
  EXPECT_FALSE(r.error->isCanceled());
  EXPECT_EQ(r.error->message(), "signal: killed");
  // termSignal records the SIGKILL while exitCode stays -1, because the child did not exit on its
  // own.
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_EQ(r.exitCode, -1);
  expectReaped(firstLinePid(r.output));
}

TEST(CommandAsync, TimeLimitEndsARunWhoseGrandchildHoldsThePipe) {
  // sh exits at once; the backgrounded sleep keeps stdout open.
  auto r = awaitRun("sh", {"-c", "sleep 30 & echo $!"}, {.timeout = 300ms});
  pid_t grandchild = firstLinePid(r.output);
  // The test kills the leftover sleep itself so it does not outlive the test. What is checked is
  // that the run returned with a deadline error although the pipe was still open.
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->isDeadline());
  EXPECT_GT(grandchild, 0);
}

TEST(CommandAsync, CancellationKillsAndReapsWithCanceled) {
  // Already cancelled: nothing starts.
  {
    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    // The context is already cancelled, so the run fails as canceled and exitCode -1 shows no exit
    // was observed.
    auto r = awaitRun("true", {}, {}, ctx);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->isCanceled());
    EXPECT_EQ(r.exitCode, -1);
  }
  // Cancelled while running, from another thread.
  auto [ctx, cancel] = Context::background().withCancel();
  char tmpl[] = "/tmp/tovek-cmd-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string pidFile = dir + "/pid";
  std::thread t([&, cancel = cancel] {
    common::test::eventually([&] { return std::filesystem::exists(pidFile); });
    cancel();
  });
  // The pid goes to stdout for expectReaped and to the file the cancelling thread waits for. The
  // 60s limit is far off, so the error must come from cancellation.
  auto r = awaitRun("sh", {"-c", "echo $$; echo $$ > " + pidFile + "; exec sleep 30"}, {.timeout = 60s}, ctx);
  t.join();
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->isCanceled());
  EXPECT_FALSE(r.error->isDeadline());
  EXPECT_EQ(r.termSignal, SIGKILL);
  expectReaped(firstLinePid(r.output));
}

TEST(CommandAsync, ManyChildrenAtOnce) {
  asio::io_context io;
  // Fifty children share one loop. finished counts every completion, and ok counts only those with
  // no exception, no error and exit 0.
  constexpr int kChildren = 50;
  int ok = 0, finished = 0;
  for (int i = 0; i < kChildren; ++i) {
    startRun(io, "true", {}, {.timeout = 30s}, [&](std::exception_ptr e, CommandResult r) {
                     ++finished;
                     if (!e && !r.error && r.exitCode == 0) ++ok;
                   });
  }
  io.run();
  EXPECT_EQ(finished, kChildren);
  EXPECT_EQ(ok, kChildren);
}

TEST(CommandAsync, NoDescriptorLeaks) {
  // Each round covers success, a nonzero exit with separate stderr, a missing program, a
  // time-limit kill and the blocking form. Running three rounds makes any per-run leak show in the
  // final count.
  size_t before = openFds();
  for (int i = 0; i < 3; ++i) {
    (void)awaitRun("echo", {"x"});
    (void)awaitRun("sh", {"-c", "echo x >&2; exit 1"}, {.combineOutput = false});
    (void)awaitRun("/nonexistent/prog", {});
    (void)awaitRun("sleep", {"30"}, {.timeout = 50ms});
    (void)runCommand(Context::background(), "echo", {"x"});
  }
  EXPECT_EQ(openFds(), before);
}

TEST(CommandAsync, ChildInheritsOnlyItsStandardDescriptors) {
  // Opened without O_CLOEXEC on purpose: even that must not reach the child.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto r = awaitRun("sh", {"-c", "exec ls /proc/self/fd"});
  ::close(stray);
  ASSERT_FALSE(r.error.has_value()) << r.output;
  std::set<std::string> seen;
  // fields splits ls's output on whitespace into descriptor names.
  for (auto& f : common::fields(r.output)) seen.insert(f);
  // 3 is the directory ls itself opened to list.
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST(CommandAsync, EventLoopRunsWhileAChildSleeps) {
  asio::io_context io;
  std::vector<std::string> order;
  startRun(io, "sleep", {"1"}, {.timeout = 30s},
           [&](std::exception_ptr, CommandResult r) { order.push_back(r.error ? "child failed" : "child"); });
  // The timer fires at 50ms while the child sleeps for 1s. Seeing "timer" before "child" shows
  // that waiting on the child leaves the loop free.
  asio::steady_timer timer(io, 50ms);
  timer.async_wait([&](boost::system::error_code) { order.push_back("timer"); });
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "child"}));
}

TEST(CommandAsync, LoopTornDownMidRunKillsAndReapsTheChild) {
  char tmpl[] = "/tmp/tovek-cmd-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string pidFile = dir + "/pid";
  size_t before = openFds();
  {
    asio::io_context io;
    // The run is detached and has no handler. The loop is run in 20ms slices until the child has
    // written its pid.
    startRun(io, "sh", {"-c", "echo $$ > " + pidFile + "; exec sleep 30"}, {.timeout = 60s}, asio::detached);
    ASSERT_TRUE(common::test::eventually([&] {
      io.run_for(20ms);
      return std::filesystem::exists(pidFile) && std::filesystem::file_size(pidFile) > 0;
    }));
  }
  pid_t pid = firstLinePid(*common::readFile(pidFile, 64));
  std::filesystem::remove_all(dir);
  expectReaped(pid);
  // The count taken before the loop existed must match, so every pipe of the torn-down run has
  // been closed.
  EXPECT_EQ(openFds(), before);
}
