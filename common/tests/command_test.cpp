#include <gtest/gtest.h>

#include "common/command.h"

using namespace common;
using namespace std::chrono_literals;

TEST(Command, CollectsOutputWithoutShell) {
  auto r = runCommand(Context::background(), "echo", {"a;", "$(id)", "*"});
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.output, "a; $(id) *\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Command, CombinesOrSeparatesStderr) {
  auto both = runCommand(Context::background(), "sh", {"-c", "echo out; echo err >&2"});
  EXPECT_NE(both.output.find("out"), std::string::npos);
  EXPECT_NE(both.output.find("err"), std::string::npos);
  auto split = runCommand(Context::background(), "sh", {"-c", "echo out; echo err >&2"}, {.combineOutput = false});
  EXPECT_EQ(split.output, "out\n");
  EXPECT_EQ(split.errorOutput, "err\n");
}

TEST(Command, ReportsExitStatusAndMissingProgram) {
  auto r = runCommand(Context::background(), "sh", {"-c", "exit 3"});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "exit status 3");
  EXPECT_EQ(r.exitCode, 3);
  auto missing = runCommand(Context::background(), "/nonexistent/prog", {});
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_NE(missing.error->message().find("no such file"), std::string::npos);
}

TEST(Command, StdinIsFed) {
  auto r = runCommand(Context::background(), "cat", {}, {.stdinData = "hello"});
  EXPECT_EQ(r.output, "hello");
}

TEST(Command, CancelledContextKillsChild) {
  auto [ctx, cancel] = Context::background().withTimeout(100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = runCommand(ctx, "sleep", {"30"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->isDeadline());
  EXPECT_EQ(r.error->message(), "signal: killed");
}
