#pragma once
// Runs a program with arguments directly (no shell) and collects its output.
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace common {

struct CommandResult {
  std::string output;  // standard output, with standard error when combined
  std::string errorOutput;  // standard error when not combined
  int exitCode = -1;   // -1 when killed by a signal or not started
  int termSignal = 0;  // the signal that ended the child, 0 when it exited
  bool truncated = false;  // output beyond maxOutputBytes was dropped
  // Set when the program could not start, exited non-zero ("exit status N")
  // or was killed ("signal: killed"); a cancelled context adds its cause.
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
};

// Blocks the calling thread; a context that ends kills the child.
CommandResult runCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                         const CommandOptions& opts = {});

// "prog arg1 arg2" for messages.
std::string commandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace common
