// The trimmer: notes between two looks make one trim, no note makes none, and
// the loop ends with its context.
#include "agent/memtrim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(MemoryTrimmer, NotesBetweenLooksMakeOneTrimAndNoNoteNone) {
  std::atomic<int> trims{0};
  agent::MemoryTrimmer trimmer([&] { ++trims; });
  auto [ctx, cancel] = common::Context::background().withCancel();
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(io, trimmer.run(ctx, 30ms), [&](std::exception_ptr) { ended = true; });
  auto runFor = [&](std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  };

  runFor(100ms);  // three looks, nothing noted
  EXPECT_EQ(trims.load(), 0);
  for (int i = 0; i < 5; ++i) trimmer.note();
  for (int i = 0; i < 100 && trims.load() == 0; ++i) runFor(10ms);
  EXPECT_EQ(trims.load(), 1);
  runFor(100ms);  // the five notes were one
  EXPECT_EQ(trims.load(), 1);

  std::thread other([&] { trimmer.note(); });  // from another thread
  other.join();
  for (int i = 0; i < 100 && trims.load() == 1; ++i) runFor(10ms);
  EXPECT_EQ(trims.load(), 2);

  cancel();
  for (int i = 0; i < 100 && !ended; ++i) runFor(10ms);
  EXPECT_TRUE(ended);
}
