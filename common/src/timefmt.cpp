/*
 * Formats durations into compact unit text such as "1h2m3.5s" and time points into RFC 3339
 * timestamps with trimmed fractional seconds and a Z or ±hh:mm offset. fracText provides the
 * shared "whole.fraction" form with trailing zeros removed.
 */
#include "common/timefmt.h"

#include <ctime>
#include <cstdint>

#include <fmt/format.h>

namespace common {

namespace {

// Formats v / 10^prec with the fraction's trailing zeros dropped.
std::string fracText(uint64_t v, int prec) {
  uint64_t pow = 1;
  // Example: fracText(1500, 3) computes 1500 / 1000 = 1 and 1500 % 1000 = 500, giving "1.5".
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string out = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    // Zero-padding to prec digits keeps leading zeros in the fraction, e.g. fracText(1005, 3)
    // gives "1.005".
    std::string digits = fmt::format("{:0{}d}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Work on the magnitude as unsigned so INT64_MIN is safe.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  // Below 1µs the unit is ns, below 1ms µs, below 1s ms, and from 1s upward h/m/s, e.g.
  // 1,500,000ns gives "1.5ms".
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fracText(u, 3) + "µs";
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    // Example: 3723.5s gives 62 minutes and 3.5s, which becomes 1h, 2m, "1h2m3.5s". Once hours are
    // shown, minutes always appear too, e.g. 3600s gives "1h0m0s".
    uint64_t secsNs = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    std::string secText = fracText(secsNs, 9) + "s";
    if (mins == 0) {
      out = secText;
    } else {
      uint64_t hours = mins / 60;
      mins %= 60;
      out = (hours ? std::to_string(hours) + "h" : std::string()) + std::to_string(mins) + "m" + secText;
    }
  }
  return neg ? "-" + out : out;
}

std::string formatTimestamp(std::chrono::system_clock::time_point t, int off) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Adjusted below to floor division so the fraction is never negative, e.g. -0.5s becomes secs -1
  // and frac 500,000,000.
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  // off is in seconds east of UTC. It is added before gmtime_r so that the broken-down fields show
  // local wall time.
  time_t local = static_cast<time_t>(secs + off);
  struct tm tm {};
  gmtime_r(&local, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  if (off == 0) {
    out += "Z";
  } else {
    int a = off < 0 ? -off : off;
    // Seconds in the offset are dropped, e.g. off -19800 gives "-05:30".
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

std::string formatTimestampLocal(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  // The offset is tm_gmtoff from localtime_r for that instant.
  return formatTimestamp(t, static_cast<int>(tm.tm_gmtoff));
}

std::string formatRFC3339SecondsUTC(std::chrono::system_clock::time_point t) {
  // Flooring to whole seconds means no fraction is ever printed.
  return formatTimestamp(std::chrono::floor<std::chrono::seconds>(t), 0);
}

}  // namespace common
