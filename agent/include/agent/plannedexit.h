#pragma once
// Planned exits for a restart by systemd: one log line, then the process ends
// with its status at once. Exit steps and static destructors do not run: the
// next start takes over whatever interfaces and rules it finds.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "common/log.h"

namespace agent {

// Tests replace it to record the status and line instead of ending.
using ExitFn = std::function<void(int status, std::string_view line)>;

[[noreturn]] inline void plannedExit(int status, std::string_view line) {
  common::logLine(line);
  std::fflush(nullptr);
  std::_Exit(status);
}

inline ExitFn processExit() {
  return [](int status, std::string_view line) { plannedExit(status, line); };
}

}  // namespace agent
