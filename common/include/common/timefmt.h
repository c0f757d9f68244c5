#pragma once
// Text forms of durations and times used in logs and JSON.
#include <chrono>
#include <string>

namespace common {

// Compact signed span: "0s", "250µs", "23.456ms", "1.5s", "1m30s", "2h0m5s".
std::string formatDuration(std::chrono::nanoseconds d);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped, none when
// zero) and the given zone offset; offset 0 is written "Z".
std::string formatTimestamp(std::chrono::system_clock::time_point t, int utcOffsetSeconds = 0);
// Same, in the local time zone.
std::string formatTimestampLocal(std::chrono::system_clock::time_point t);
// RFC 3339 to the second in UTC ("2006-01-02T15:04:05Z"), for log lines.
std::string formatRFC3339SecondsUTC(std::chrono::system_clock::time_point t);

}  // namespace common
