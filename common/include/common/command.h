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
  // Set when the program could not start, exited non-zero ("exit status N")
  // or was killed ("signal: killed"); a cancelled context adds its cause.
  std::optional<Error> error;
};

struct CommandOptions {
  bool combineOutput = true;
  std::string stdinData;
};

// Blocks the calling thread; a context that ends kills the child.
CommandResult runCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                         const CommandOptions& opts = {});

// "prog arg1 arg2" for messages.
std::string commandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace common
