// Punch and STUN name lookups against a DNS server that never answers, in a
// network and mount namespace of a child process (its own loopback and
// resolv.conf, both gone when the child exits). Lookups the caller gave up on
// stay counted until Asio's resolver thread is done with them, and past the
// bound a lookup fails at once instead of piling up.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/testing.h"
#include "common/command.h"
#include "wg/runner.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using common::Context;
using namespace std::chrono_literals;

int failures = 0;
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "FAILED: " << what << "\n";
    ++failures;
  }
}

void lookupChecks() {
  if (!common::test::enterNamespacesWithLocalResolver()) _exit(2);
  // The DNS server: a socket on port 53 that never answers.
  asio::io_context io(1);
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 53));

  std::vector<std::optional<common::Result<udp::endpoint>>> results(wg::kMaxLookupsInFlight);
  for (int i = 0; i < wg::kMaxLookupsInFlight; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto [ctx, cancel] = Context::background().withTimeout(200ms);
          results[i] = co_await wg::LookupUDP(ctx, "host" + std::to_string(i) + ".test:3478");
        },
        asio::detached);
  }
  bool ticked = false;
  asio::steady_timer tick(io, 20ms);
  tick.async_wait([&](boost::system::error_code ec) { ticked = !ec; });
  auto start = std::chrono::steady_clock::now();
  io.run_for(2s);
  check(std::chrono::steady_clock::now() - start < 5s, "the loop was held");
  check(ticked, "a timer on the same loop did not run");
  for (auto& r : results)
    check(r && !*r && (*r).error().isDeadline() && (*r).error().message().ends_with(": i/o timeout"),
          "abandoned lookup: " + (r ? (*r ? std::string("resolved") : (*r).error().message()) : "no result"));
  // The first still runs in getaddrinfo and the rest wait behind it on the
  // resolver's thread: all of them still count.
  check(wg::LookupsInFlight() == wg::kMaxLookupsInFlight,
        "in flight: " + std::to_string(wg::LookupsInFlight()));

  std::optional<common::Result<udp::endpoint>> over, literal;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ctx, cancel] = Context::background().withTimeout(2s);
        over = co_await wg::LookupUDP(ctx, "one-more.test:3478");
        literal = co_await wg::LookupUDP(ctx, "192.0.2.1:3478");
      },
      asio::detached);
  io.restart();
  io.run_for(100ms);
  check(over && !*over && (*over).error().message() == "lookup one-more.test: too many lookups in flight",
        "over the bound: " + (over ? (*over ? std::string("resolved") : (*over).error().message()) : "no result"));
  check(literal && *literal && (*literal)->address().to_string() == "192.0.2.1", "literals need no lookup");
  std::cout.flush();
  _exit(failures == 0 ? 0 : 1);
}

TEST(LookupNetns, AbandonedLookupsStayBoundedAndTheLoopFree) {
  if (geteuid() != 0) {
    if (std::getenv("CI")) FAIL() << "needs root";
    GTEST_SKIP() << "needs root";
  }
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(lookupChecks(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
