/*
 * Writes timestamped log lines either to an installed sink or straight to stderr, serialized by a
 * single mutex. fatalLine logs its message and then ends the process at once with status 1,
 * skipping destructors and atexit handlers.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace common {

namespace {
std::mutex gLogMu;
std::function<void(std::string_view)> gSink;
}  // namespace

// Uses local time in the form "YYYY/MM/DD HH:MM:SS ", including the trailing space.
std::string logTimestampPrefix() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void logLine(std::string_view message) {
  std::string line = logTimestampPrefix();
  line.append(message);
  // Adds a newline only when one is missing, so every line ends with exactly one newline.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(gLogMu);
  if (gSink) {
    // The sink runs while the non-recursive mutex is held, so a sink that calls logLine itself
    // would deadlock.
    gSink(line);
    return;
  }
  // One write per line so lines of concurrent writers never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other write error drops the rest of the line.
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void fatalLine(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(gLogMu);
  gSink = std::move(sink);
}

}  // namespace common
