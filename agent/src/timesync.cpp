/*
 * Answers whether the system clock is synchronized by running an external program and reading a
 * yes/no value from its output. lookPath finds the program on a search path, detectTimeSyncAsync
 * runs it with a time limit and an output cap, TimeSyncCache::get reuses a recent answer, and
 * detectTimeSync runs the coroutine to completion on a private io_context for callers outside a
 * coroutine.
 */
#include "agent/timesync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/config.h"
#include "common/command.h"
#include "common/strings.h"

namespace agent {

// A name containing '/' is checked as given and never searched; otherwise the ':' entries are
// tried in order. An empty entry means the current directory: searchPath "/opt/x:" with name "t"
// tries "/opt/x/t", then "t", which is returned as "./t".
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

boost::asio::awaitable<common::Result<bool>> detectTimeSyncAsync(common::Context ctx, const TimeSyncOptions* opts) {
  const TimeSyncOptions defaults;
  const TimeSyncOptions& o = opts ? *opts : defaults;
  std::string path;
  if (o.searchPath) {
    path = *o.searchPath;
  } else {
    path = searchPath();
  }
  auto prog = lookPath(o.program, path);
  // A program that cannot be found counts as synchronized.
  if (!prog) co_return true;
  common::CommandOptions co;
  co.combineOutput = false;  // a warning on standard error must not spoil the answer
  co.maxOutputBytes = 4096;
  co.timeout = o.timeout;
  std::vector<std::string> args = {"show", "-p", "NTPSynchronized", "--value"};
  auto r = co_await common::runCommandAsync(ctx, *prog, std::move(args), std::move(co));
  if (r.error) co_return common::fail(*r.error);
  // Only an exact "yes" after trimming is true; any other output is false.
  co_return common::trimSpace(r.output) == "yes";
}

boost::asio::awaitable<TimeSyncCache::Answer> TimeSyncCache::get() {
  const auto now = std::chrono::steady_clock::now();
  // Serves the cached answer, marked not fresh, while it is younger than maxAge_ or while a check
  // is in flight; until a first answer exists, every caller runs check_.
  if (last_ && (running_ || now - lastAt_ < maxAge_)) co_return Answer{*last_, false};
  running_ = true;
  auto r = co_await check_();
  running_ = false;
  last_ = r;
  lastAt_ = std::chrono::steady_clock::now();
  co_return Answer{std::move(r), true};
}

common::Result<bool> detectTimeSync(const common::Context& ctx, const TimeSyncOptions& opts) {
  boost::asio::io_context io(1);
  // f.get() returns the coroutine's result, or rethrows its exception, once io.run() has run out
  // of work.
  auto f = boost::asio::co_spawn(io, detectTimeSyncAsync(ctx, &opts), boost::asio::use_future);
  io.run();
  return f.get();
}

}  // namespace agent
