#pragma once
// The process-wide logger: one line per call on standard error, each line
// starting with the local date and time to the second ("2006/01/02 15:04:05 ").
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs and ends the process with status 1 (exit steps do not run).
[[noreturn]] void fatalLine(std::string_view message);
template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces where whole lines (with their prefix and newline) go; tests use it.
// An empty function restores standard error.
void setLogSink(std::function<void(std::string_view line)> sink);

// "2006/01/02 15:04:05 " in local time, for now.
std::string logTimestampPrefix();

}  // namespace common
