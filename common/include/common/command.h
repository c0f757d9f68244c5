#pragma once
// Runs a program with arguments directly (no shell) and collects its output.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context.h"
#include "common/error.h"

namespace common {

struct CommandResult {
  std::string output;  // standard output, with standard error when combined
  std::string errorOutput;  // standard error when not combined
  int exitCode = -1;   // -1 when killed by a signal or not started
  int termSignal = 0;  // the signal that ended the child, 0 when it exited
  bool truncated = false;  // output beyond maxOutputBytes was dropped
  // Set when the program could not start (carrying its errno), exited
  // non-zero ("exit status N") or was killed ("signal: killed"); a child
  // killed because the context ended or the time limit passed keeps that
  // cause (isCanceled() or isDeadline()).
  std::optional<Error> error;
};

struct CommandOptions {
  bool combineOutput = true;
  std::string stdinData;
  // Added to the inherited environment ("NAME=value"; a name already there is replaced).
  std::vector<std::string> extraEnv;
  // When non-zero, each output keeps at most its last maxOutputBytes bytes
  // while it is read, so a chatty child costs bounded memory.
  size_t maxOutputBytes = 0;
  // How long the child may run before it is killed (SIGKILL, then reaped),
  // as if the context had reached a deadline. runCommandAsync requires one;
  // for runCommand zero means no limit beyond the context.
  std::chrono::nanoseconds timeout{0};
};

// Awaits the child on the caller's executor: no thread is held while it runs.
// The child's end is watched through a pidfd (Linux 5.3 or later) and its
// output through non-blocking pipes. When the context ends or opts.timeout
// passes, the child is killed and reaped before this returns. A zero
// timeout is refused without starting anything.
boost::asio::awaitable<CommandResult> runCommandAsync(Context ctx, std::string program, std::vector<std::string> args,
                                                      CommandOptions opts);

// The same run, blocking the calling thread on a private event loop; for
// callers with no event loop of their own (tests' set-up, the exit steps,
// the WireGuard runner's start-up).
CommandResult runCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                         const CommandOptions& opts = {});

// "prog arg1 arg2" for messages.
std::string commandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace common
