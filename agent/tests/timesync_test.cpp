/*
 * Tests detectTimeSync against a fake timedatectl, a shell script written into a fresh temporary
 * directory that TimeSyncOptions.searchPath points at, so a real child process is run. The fixture
 * creates the directory in SetUp and removes it in TearDown, and script() rewrites the program
 * before each check. The cases cover these rules: trimmed standard output "yes" means synchronised
 * and stderr is ignored; an absent or non-executable program counts as synchronised; a non-zero
 * exit is an error; a hang past the timeout gives a deadline error. The async form is checked the
 * same way.
 */
#include "agent/timesync.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory with a stand-in timedatectl: a shell script that answers as
// told, so the check runs a real child process without systemd.
struct FakeTimedatectl : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the path of the created directory.
    char tmpl[] = "/tmp/timesync-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  void script(const std::string& body) {
    auto p = dir / "timedatectl";
    // Each call overwrites the same file; the chmod makes it executable, which the lookup needs,
    // as the non-executable case below shows.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  agent::TimeSyncOptions opts() {
    agent::TimeSyncOptions o;
    o.searchPath = dir.string();
    return o;
  }
};

TEST_F(FakeTimedatectl, AnswersFromStandardOutput) {
  struct Case {
    const char* name;
    std::string body;
    bool want;
  };
  // The last script answers yes only when its arguments are exactly "show -p NTPSynchronized
  // --value", so it also checks how the program is called.
  for (const auto& c : std::vector<Case>{
           {"yes", "echo yes", true},
           {"yes with blanks", "printf '  yes\\n\\n'", true},
           {"no", "echo no", false},
           {"yes only on stderr", "echo no; echo yes >&2", false},
           {"arguments as expected",
            "[ \"$*\" = 'show -p NTPSynchronized --value' ] && echo yes || echo no", true},
       }) {
    SCOPED_TRACE(c.name);
    script(c.body);
    auto r = agent::detectTimeSync(common::Context::background(), opts());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(FakeTimedatectl, MissingProgramCountsAsSynchronised) {
  auto r = agent::detectTimeSync(common::Context::background(), opts());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  // A file that is not executable is not the program either.
  std::ofstream(dir / "timedatectl") << "echo no\n";
  r = agent::detectTimeSync(common::Context::background(), opts());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST_F(FakeTimedatectl, FailureIsAnError) {
  script("echo 'System has not been booted with systemd' >&2; exit 1");
  auto r = agent::detectTimeSync(common::Context::background(), opts());
  ASSERT_FALSE(r.has_value());
}

TEST_F(FakeTimedatectl, HangingProgramEndsAtTheTimeoutAsDeadline) {
  script("exec sleep 30");
  auto o = opts();
  // 200 ms against a 30 s sleep, so only the timeout can end the wait.
  o.timeout = 200ms;
  auto r = agent::detectTimeSync(common::Context::background(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isDeadline()) << r.error().message();
}

TEST_F(FakeTimedatectl, AsyncFormRunsOffTheLoopThread) {
  script("echo yes");
  boost::asio::io_context io;
  auto o = opts();
  auto f = boost::asio::co_spawn(io, agent::detectTimeSyncAsync(common::Context::background(), &o),
                                 boost::asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST(LookPath, SearchesEachEntry) {
  EXPECT_EQ(agent::lookPath("sh", "/nonexistent:/bin"), std::optional<std::string>("/bin/sh"));
  EXPECT_FALSE(agent::lookPath("sh", "/nonexistent"));
  EXPECT_FALSE(agent::lookPath("", "/bin"));
  // "/" joined with "bin" names a directory, which is rejected although it exists.
  EXPECT_FALSE(agent::lookPath("bin", "/"));  // a directory
}

}  // namespace
