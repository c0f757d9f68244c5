#pragma once
// The human summary that `tovek-device-agent status` prints: a pure function
// of one /status document. It reads the document leniently (a member missing
// or of an unexpected type is skipped, never an error), so it also renders
// documents of older and newer agents.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace agent {

struct StatusViewOptions {
  bool color = false;  // ANSI colours and bold
  // The reader's clock, used only when the document does not say when it was
  // written (started_at plus uptime_seconds).
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// A handshake older than this is reported as a warning.
inline constexpr std::chrono::seconds kStaleHandshake{5 * 60};

// The conditions worth an operator's attention, in the order shown.
std::vector<std::string> statusWarnings(const boost::json::value& doc, const StatusViewOptions& opts = {});
// The whole summary, warnings first; ends with a line feed.
std::string renderStatus(const boost::json::value& doc, const StatusViewOptions& opts = {});

// "0 B", "512 B", "1.50 KiB", "3.25 MiB", "1.00 GiB", "2.00 TiB".
std::string formatBytes(uint64_t n);
// A compact age: "0s", "45s", "1m5s", "2h3m", "3d4h".
std::string formatAge(std::chrono::seconds d);

}  // namespace agent
