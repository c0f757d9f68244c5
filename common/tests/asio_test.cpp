/*
 * Tests the asio glue in common: how library error codes map to error kinds and errno values, and
 * how the awaitable sleeps and the offload helper behave on a real io_context. Each test spawns a
 * coroutine on its own io_context and runs it to completion on the test thread. Results are stored
 * in optionals captured by reference, so the assertions can check both that the coroutine finished
 * and what it produced. Cancellation and deadlines come from Context objects, sometimes ended from
 * a second thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "common/asio.h"

using namespace common;
using namespace std::chrono_literals;

TEST(AsioErrors, LibraryCodesBecomeKindsWithTheirTexts) {
  namespace beast = boost::beast;
  // One row per library code. kind is the only ErrorKind expected, with nullopt meaning none of
  // the checked kinds. err is the errno sysErrno must report, or 0 when the code is not a system
  // errno.
  struct Case {
    boost::system::error_code ec;
    std::optional<ErrorKind> kind;
    int err;
  } cases[] = {
      {asio::error::eof, ErrorKind::EndOfStream, 0},
      {beast::http::error::end_of_stream, ErrorKind::EndOfStream, 0},
      {asio::ssl::error::stream_truncated, ErrorKind::EndOfStream, 0},
      {asio::error::connection_refused, ErrorKind::Refused, ECONNREFUSED},
      {asio::error::connection_reset, ErrorKind::Reset, ECONNRESET},
      {asio::error::broken_pipe, ErrorKind::Reset, EPIPE},
      {asio::error::timed_out, std::nullopt, ETIMEDOUT},
      {beast::http::error::bad_version, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Error e = errorFromCode(c.ec);
    EXPECT_EQ(e.sysErrno(), c.err) << c.ec.message();
    // Every row is checked against every kind, so a code must map to its own kind and to no other.
    // Wrapping first shows the kind survives an outer message; for example broken_pipe must answer
    // Reset but not Closed.
    for (auto k : {ErrorKind::EndOfStream, ErrorKind::Refused, ErrorKind::Reset, ErrorKind::Closed}) {
      EXPECT_EQ(Error::wrap("read", e).is(k), c.kind == k) << c.ec.message();
    }
    // Only codes without an errno must keep the library's message text unchanged; errno-based
    // messages are not compared.
    if (c.err == 0) {
      EXPECT_EQ(e.message(), c.ec.message());
    }
  }
}

TEST(AsioWait, SleepEndsWhenContextIsCancelledFromAnotherThread) {
  asio::io_context io;
  // cancel ends ctx; it is called from the second thread while io.run blocks this one.
  auto [ctx, cancel] = Context::background().withCancel();
  std::optional<Status> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await sleepFor(ctx, 1h); }, asio::detached);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // run returns only once the hour-long sleep has finished, which can only happen through the
  // cancel about 50ms in.
  io.run();
  t.join();
  ASSERT_TRUE(result.has_value());
  // The Status is present but holds an error rather than a value.
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().isCanceled());
}

TEST(AsioWait, SleepHonoursDeadlineAndCompletesNormally) {
  asio::io_context io;
  // The first sleep ends at the 30ms deadline. The second uses a fresh background context, so the
  // expired ctx cannot cut it short and it must complete normally.
  auto [ctx, cancel] = Context::background().withTimeout(30ms);
  std::optional<Status> expired, normal;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    expired = co_await sleepFor(ctx, 1h);
    normal = co_await sleepFor(Context::background(), 1ms);
  }, asio::detached);
  io.run();
  EXPECT_TRUE(expired->error().isDeadline());
  EXPECT_TRUE(normal->has_value());
}

TEST(AsioWait, SleepWithJitterStopsOnCancelAndSkipsNonPositive) {
  asio::io_context io;
  auto [ctx, cancel] = Context::background().withCancel();
  // Cancelled before the coroutine starts: a zero duration still returns true, while a positive
  // one returns false.
  cancel();
  std::optional<bool> zero, cancelled;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    zero = co_await sleepWithJitter(ctx, 0s);
    cancelled = co_await sleepWithJitter(ctx, 2s);
  }, asio::detached);
  io.run();
  EXPECT_TRUE(*zero);
  EXPECT_FALSE(*cancelled);
}

TEST(AsioWait, OffloadRunsElsewhereAndResumesOnCaller) {
  asio::io_context io;
  std::thread::id ioThread, workThread, resumedOn;
  std::optional<common::Result<int>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    ioThread = std::this_thread::get_id();
    // The lambda must run on a thread other than the io thread, and the coroutine must resume back
    // on the io thread afterwards.
    got = co_await offload([&]() -> common::Result<int> {
      workThread = std::this_thread::get_id();
      return 42;
    });
    resumedOn = std::this_thread::get_id();
  }, asio::detached);
  io.run();
  // got holds an optional around a Result; both layers must be engaged before the double
  // dereference below.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 42);
  EXPECT_NE(workThread, ioThread);
  EXPECT_EQ(resumedOn, ioThread);
}

// Nothing, a value or an exception comes back; the caller's loop has work
// until the caller resumed, and a loop destroyed as soon as its run returns
// is not touched by the pool afterwards (ASan sees a late touch).
TEST(AsioWait, OffloadHoldsTheCallersLoopUntilItResumes) {
  // Repeated 200 times so that a late access from the pool has many chances to show up under ASan.
  for (int i = 0; i < 200; ++i) {
    auto io = std::make_unique<asio::io_context>();
    int got = 0;
    asio::co_spawn(*io, [&]() -> asio::awaitable<void> {
      co_await offload([] {});
      got = co_await offload([] { return 7; });
      try {
        // An exception thrown in the pool is rethrown at the co_await, so got ends as 7 + 1 = 8.
        co_await offload([]() -> int { throw std::runtime_error("from the pool"); });
      } catch (const std::runtime_error&) {
        got += 1;
      }
    }, asio::detached);
    io->run();
    ASSERT_EQ(got, 8) << "round " << i;
    // The loop is destroyed as soon as run returns; any pool work still touching it would then
    // touch freed memory.
    io.reset();
  }
}
