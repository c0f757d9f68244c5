#include "agent/route.h"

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

std::string detectDefaultRouteInterface(const common::Context& ctx) {
  for (const auto& args : {std::vector<std::string>{"route", "show", "default"},
                           std::vector<std::string>{"route", "get", "1.1.1.1"}}) {
    auto r = common::runCommand(ctx, "ip", args);
    if (r.error) continue;
    if (auto dev = parseDevFromIPRouteOutput(r.output); !dev.empty()) return dev;
  }
  return "";
}

std::string detectDefaultRouteInterfaceWithRetry(const common::Context& ctx, std::chrono::nanoseconds maxWait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + maxWait;
  auto nextTick = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < deadline) {
    if (auto dev = detectDefaultRouteInterface(ctx); !dev.empty()) return dev;
    if (ctx.done()) return "";
    auto wait = nextTick - Clock::now();
    if (wait.count() > 0 && ctx.waitFor(wait)) return "";
    if (ctx.done()) return "";
    nextTick += std::chrono::milliseconds(500);
    while (nextTick <= Clock::now()) nextTick += std::chrono::milliseconds(500);  // ticks that were missed are dropped
  }
  return "";
}

}  // namespace agent
