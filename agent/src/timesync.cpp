#include "agent/timesync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/asio.h"
#include "common/command.h"
#include "common/strings.h"

namespace agent {

std::optional<std::string> lookPath(std::string_view name, std::string_view searchPath) {
  if (name.empty()) return std::nullopt;
  auto executable = [](const std::string& p) {
    struct stat sb{};
    return ::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return executable(p) ? std::optional(p) : std::nullopt;
  }
  size_t pos = 0;
  for (;;) {
    size_t colon = searchPath.find(':', pos);
    std::string_view dir = searchPath.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    std::string p = dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
    if (executable(p)) return dir.empty() ? "./" + p : p;
    if (colon == std::string_view::npos) return std::nullopt;
    pos = colon + 1;
  }
}

common::Result<bool> detectTimeSync(const common::Context& ctx, const TimeSyncOptions& opts) {
  std::string path;
  if (opts.searchPath) {
    path = *opts.searchPath;
  } else if (const char* env = std::getenv("PATH")) {
    path = env;
  }
  auto prog = lookPath(opts.program, path);
  if (!prog) return true;
  auto [tctx, cancel] = ctx.withTimeout(opts.timeout);
  common::CommandOptions co;
  co.combineOutput = false;  // a warning on standard error must not spoil the answer
  co.maxOutputBytes = 4096;
  auto r = common::runCommand(tctx, *prog, {"show", "-p", "NTPSynchronized", "--value"}, co);
  cancel();
  if (r.error) return common::fail(*r.error);
  return common::trimSpace(r.output) == "yes";
}

boost::asio::awaitable<common::Result<bool>> detectTimeSyncAsync(common::Context ctx, const TimeSyncOptions* opts) {
  const TimeSyncOptions defaults;
  // Pointers into this frame, which outlives the call: offload takes only
  // trivially copyable captures.
  const common::Context* c = &ctx;
  const TimeSyncOptions* o = opts ? opts : &defaults;
  auto check = [c, o] { return detectTimeSync(*c, *o); };
  common::Result<bool> r = co_await common::offload(std::move(check));
  co_return r;
}

}  // namespace agent
