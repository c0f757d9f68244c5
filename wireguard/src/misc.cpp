/*
 * Provides two process-wide singletons, an error category for the library's error codes and a
 * clock giving monotonic and wall time in nanoseconds, plus the message formatter and a stdout
 * logger. Both singletons are function-local statics, built on first use and returned as the same
 * object on every call. StandardLogger creates one sink per enabled level; each sink formats with
 * FormatMessage and prints a line with a level tag, the prefix and a local timestamp.
 */
#include <cstdio>
#include <ctime>
#include <mutex>

#include "wireguard/device.h"
#include "wireguard/errors.h"
#include "wireguard/logger.h"

namespace wireguard {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "wireguard"; }
  std::string message(int c) const override {
    // Codes outside the enum fall through to "unknown error".
    switch (Errc(c)) {
      case Errc::kClosed: return "use of closed network connection";
      case Errc::kAlreadyOpen: return "bind is already open";
      case Errc::kNoAddressFamily: return "address family not supported";
    }
    return "unknown error";
  }
};

class RealClock : public Clock {
 public:
  int64_t MonoNs() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds and nanoseconds are joined into one 64-bit count scaled by kSecond.
    return int64_t(ts.tv_sec) * kSecond + ts.tv_nsec;
  }
  int64_t UnixNs() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * kSecond + ts.tv_nsec;
  }
};

}  // namespace

// Every call returns the same category object, so std::error_code can compare categories by
// identity.
const std::error_category& ErrorCategory() {
  static Category c;
  return c;
}

Clock& SystemClock() {
  static RealClock c;
  return c;
}

// Every verb other than %% takes the next argument verbatim: "%d on %q" with {"5", "x"} gives 5 on
// "x"; a verb with no argument left becomes %!v(MISSING), and a lone % at the very end is copied.
std::string FormatMessage(std::string_view format, std::span<const std::string> args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < args.size()) {
      if (verb == 'q') out += '"';
      out += args[next++];
      if (verb == 'q') out += '"';
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

Logger StandardLogger(LogLevel level, std::string prefix) {
  auto make = [prefix](const char* kind) {
    // Each sink gets its own mutex, so lines of one level never interleave, while DEBUG and ERROR
    // sinks do not share a lock.
    auto mu = std::make_shared<std::mutex>();
    return LogFunc([prefix, kind, mu](std::string_view format, std::span<const std::string> args) {
      std::string msg = FormatMessage(format, args);
      time_t t = time(nullptr);
      tm tmv;
      localtime_r(&t, &tmv);
      char date[32];
      strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &tmv);
      std::lock_guard lock(*mu);
      std::printf("%s: %s%s %s\n", kind, prefix.c_str(), date, msg.c_str());
      std::fflush(stdout);
    });
  };
  Logger l;
  if (level >= LogLevel::kVerbose) l.verbosef = make("DEBUG");
  if (level >= LogLevel::kError) l.errorf = make("ERROR");
  return l;
}

}  // namespace wireguard
