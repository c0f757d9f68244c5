#pragma once
// Stands in for the kernel carrier's ip(8) and wg(8) set-up, which needs the
// kernel WireGuard module: records each command as one line and succeeds.
// The key commands (wg genkey, wg pubkey) run for real.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "carrier/carrier.h"

namespace carrier::testing {

struct CommandRecorder {
  std::mutex mu;
  std::vector<std::string> calls;
  commandRunner runner() {
    return [this](const common::Context& ctx, const std::string& in, const std::string& prog,
                  const std::vector<std::string>& args) { return record(this, ctx, in, prog, args); };
  }
  static boost::asio::awaitable<common::Result<std::string>> record(CommandRecorder* self, common::Context ctx,
                                                                    std::string in, std::string prog,
                                                                    std::vector<std::string> args) {
    if (prog == "wg" && (args[0] == "genkey" || args[0] == "pubkey"))
      co_return co_await execCommandRunner(ctx, in, prog, args);
    std::lock_guard lk(self->mu);
    std::string line = prog;
    for (const auto& a : args) line += " " + a;
    if (!in.empty()) line += " <key on stdin>";
    self->calls.push_back(line);
    co_return std::string();
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

}  // namespace carrier::testing
