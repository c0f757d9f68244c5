#pragma once
// Internet reachability from one ICMP echo at a time, sent with the system
// ping to the targets in turn, summarised over 1, 5 and 15 minute windows.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "common/context.h"
#include "common/error.h"

namespace networkhealth {

// Sample times and windows: the monotonic clock, so a stepped wall clock
// neither empties the windows nor keeps old samples in them.
using Clock = std::chrono::steady_clock;

class Pinger {
 public:
  virtual ~Pinger() = default;
  // The round-trip time of one echo (0 when the reply did not show it).
  virtual boost::asio::awaitable<common::Result<std::chrono::nanoseconds>> Ping(common::Context ctx,
                                                                               std::string target) = 0;
};

// `ping -n -c 1 -W <wait> <target>`, no shell, awaited on the caller's
// executor; killed when it outlives its wait by kPingTimeLimitMargin.
inline constexpr std::chrono::seconds kPingTimeLimitMargin{5};
class SystemPinger : public Pinger {
 public:
  explicit SystemPinger(std::chrono::nanoseconds timeout = std::chrono::seconds(2)) : Timeout(timeout) {}
  boost::asio::awaitable<common::Result<std::chrono::nanoseconds>> Ping(common::Context ctx,
                                                                       std::string target) override;
  std::chrono::nanoseconds Timeout;
  std::string program = "ping";  // found through the search path
};

// The round-trip time in ping's output ("time=0.045 ms", "time<1 ms");
// nullopt when there is none.
std::optional<std::chrono::nanoseconds> parsePingRTT(std::string_view output);
// The -W value: the timeout in seconds rounded up, 2 when not positive.
int pingWaitSeconds(std::chrono::nanoseconds timeout);

struct ProbeResult {
  std::string Target;
  Clock::time_point At;
  bool OK = false;
  std::chrono::nanoseconds RTT{0};
};

struct WindowStats {
  int64_t Sent = 0;
  int64_t Received = 0;
  double PacketLossPercent = 0;
  std::optional<double> RTTAvgMS;
  std::optional<double> RTTMinMS;
  std::optional<double> RTTMaxMS;
};

struct Snapshot {
  int64_t ProbeIntervalSeconds = 0;
  std::vector<std::string> Targets;
  std::string ActiveTarget;
  std::map<std::string, WindowStats> Windows;  // "15m", "1m", "5m"
};

boost::json::object toJSON(const WindowStats& w);
// Members in the order "probe_interval_seconds", "targets", "active_target"
// (only when set), "windows" ("15m", "1m", "5m").
boost::json::object toJSON(const Snapshot& s);

// Trimmed, empty ones and repeats dropped, order kept.
std::vector<std::string> normalizeTargets(const std::vector<std::string>& targets);
// Over the samples not before `start`.
WindowStats summarize(const std::vector<ProbeResult>& samples, Clock::time_point start);

inline const std::vector<std::string> kDefaultTargets = {"1.1.1.1", "8.8.8.8", "9.9.9.9"};
inline constexpr auto kPingLimit = std::chrono::seconds(3);

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  // Starts probing on ex until ctx ends. The task keeps the monitor alive.
  void Start(common::Context ctx, boost::asio::any_io_executor ex);
  Snapshot snapshot() const { return snapshotAt(Clock::now()); }
  Snapshot snapshotAt(Clock::time_point now) const;
  // A zero time means now.
  void Record(std::string target, Clock::time_point at, bool ok, std::chrono::nanoseconds rtt);

  std::chrono::nanoseconds interval() const { return interval_; }
  const std::vector<std::string>& targets() const { return targets_; }
  size_t sampleCount() const;

 private:
  friend std::shared_ptr<Monitor> NewMonitor(const std::vector<std::string>&, std::chrono::nanoseconds,
                                             std::shared_ptr<Pinger>);
  Monitor() = default;
  boost::asio::awaitable<void> loop(common::Context ctx);
  std::string nextTarget();
  void pruneLocked(Clock::time_point now);

  mutable std::shared_mutex mu;
  std::vector<std::string> targets_;
  std::chrono::nanoseconds interval_{};
  std::map<std::string, std::chrono::nanoseconds> windows;
  std::shared_ptr<Pinger> pinger;
  std::vector<ProbeResult> samples;
  uint64_t next = 0;
  std::string active;
};

// No targets left after normalising: the three defaults; an interval <= 0:
// 5 s; no pinger: SystemPinger with a 2 s timeout.
std::shared_ptr<Monitor> NewMonitor(const std::vector<std::string>& targets, std::chrono::nanoseconds interval,
                                    std::shared_ptr<Pinger> pinger);

}  // namespace networkhealth
