#include "agent/route.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/command.h"
#include "common/strings.h"

namespace agent {

std::string parseDevFromIPRouteOutput(std::string_view out) {
  auto f = common::fields(out);
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "dev" && common::validInterfaceName(f[i + 1])) return f[i + 1];
  }
  return "";
}

boost::asio::awaitable<std::string> detectDefaultRouteInterfaceAsync(common::Context ctx,
                                                                     std::chrono::nanoseconds limit) {
  // Named before each await: GCC 12 destroys twice a temporary argument
  // built in an awaiting coroutine's frame.
  const std::string ip = "ip";
  const std::vector<std::vector<std::string>> tries = {{"route", "show", "default"}, {"route", "get", "1.1.1.1"}};
  for (const auto& args : tries) {
    common::CommandOptions o;
    o.timeout = limit;
    auto r = co_await common::runCommandAsync(ctx, ip, args, std::move(o));
    // A failed or timed-out command moves on to the next form; an empty result means neither found
    // a device.
    if (r.error) continue;
    if (auto dev = parseDevFromIPRouteOutput(r.output); !dev.empty()) co_return dev;
  }
  co_return std::string();
}

std::string detectDefaultRouteInterface(const common::Context& ctx) {
  // A private loop lets synchronous start-up call this; run() returns once the coroutine finishes.
  boost::asio::io_context io(1);
  auto f = boost::asio::co_spawn(io, detectDefaultRouteInterfaceAsync(ctx, kRouteCommandLimit),
                                 boost::asio::use_future);
  io.run();
  return f.get();
}

std::string detectDefaultRouteInterfaceWithRetry(const common::Context& ctx, std::chrono::nanoseconds maxWait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + maxWait;
  auto nextTick = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < deadline) {
    // Each attempt may itself block for up to two command limits before the deadline is checked
    // again.
    if (auto dev = detectDefaultRouteInterface(ctx); !dev.empty()) return dev;
    if (ctx.done()) return "";
    auto wait = nextTick - Clock::now();
    // A true result from waitFor ends the search empty, as a done context does.
    if (wait.count() > 0 && ctx.waitFor(wait)) return "";
    if (ctx.done()) return "";
    nextTick += std::chrono::milliseconds(500);
    while (nextTick <= Clock::now()) nextTick += std::chrono::milliseconds(500);  // ticks that were missed are dropped
  }
  return "";
}

}  // namespace agent
