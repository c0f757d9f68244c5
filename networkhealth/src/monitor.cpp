/*
 * Probes reachability one ping at a time and summarises the results. NewMonitor fixes the targets,
 * the interval, the pinger and three windows; Start spawns loop, which pings the targets in turn,
 * each ping under a kPingLimit deadline, records every result, then sleeps one interval. Record
 * appends under the exclusive lock and prunes old samples; snapshotAt summarises the kept samples
 * for each window under a shared lock. SystemPinger runs the ping program and reads the round trip
 * from its output with parsePingRTT, and the toJSON overloads render a snapshot.
 */
#include "networkhealth/monitor.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <regex>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/array.hpp>

#include "common/asio.h"
#include "common/command.h"
#include "common/strings.h"

namespace networkhealth {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// ping prints a few hundred bytes for one echo; anything far beyond is not ping.
constexpr size_t kMaxPingOutput = 16 * 1024;

}  // namespace

// Takes the first "time=" or "time<" field followed by a number and "ms", so "time<1 ms" gives 1
// ms. The number becomes nanoseconds by truncation: "0.045" gives 45000 ns and "12.3456789" gives
// 12345678 ns. strtod only sees digits the regex has already matched.
std::optional<std::chrono::nanoseconds> parsePingRTT(std::string_view output) {
  static const std::regex re(R"(time[=<]([0-9]+(?:\.[0-9]+)?)\s*ms)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(output.begin(), output.end(), m, re)) return std::nullopt;
  double ms = std::strtod(m[1].str().c_str(), nullptr);
  return std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6));
}

// Rounds up to whole seconds: 1500 ms gives 2 and 3001 ms gives 4; zero or negative falls back to
// 2.
int pingWaitSeconds(std::chrono::nanoseconds timeout) {
  auto s = std::chrono::ceil<std::chrono::seconds>(timeout).count();
  return s <= 0 ? 2 : static_cast<int>(s);
}

// Runs one echo (-c 1) with numeric output (-n) and waits -W seconds for the reply. Any command
// error, such as a non-zero exit, becomes the failure. A success whose output shows no time yields
// 0 ns, which summarize counts as received but leaves out of the round-trip figures.
asio::awaitable<common::Result<std::chrono::nanoseconds>> SystemPinger::Ping(common::Context ctx,
                                                                             std::string target) {
  target = std::string(common::trimSpace(target));
  if (target.empty()) co_return common::fail("empty ping target");
  std::vector<std::string> args = {"-n", "-c", "1", "-W", std::to_string(pingWaitSeconds(Timeout)), target};
  common::CommandOptions opts;
  opts.maxOutputBytes = kMaxPingOutput;
  // ping gives up after -W itself; the margin only catches one that hangs.
  opts.timeout = std::chrono::seconds(pingWaitSeconds(Timeout)) + kPingTimeLimitMargin;
  auto res = co_await common::runCommandAsync(ctx, program, std::move(args), std::move(opts));
  if (res.error) co_return common::fail(*res.error);
  co_return parsePingRTT(res.output).value_or(0ns);
}

// sent, received and packet_loss_percent are always written; each rtt_* member only when that
// figure exists.
boost::json::object toJSON(const WindowStats& w) {
  boost::json::object o;
  o["sent"] = w.Sent;
  o["received"] = w.Received;
  o["packet_loss_percent"] = w.PacketLossPercent;
  if (w.RTTAvgMS) o["rtt_avg_ms"] = *w.RTTAvgMS;
  if (w.RTTMinMS) o["rtt_min_ms"] = *w.RTTMinMS;
  if (w.RTTMaxMS) o["rtt_max_ms"] = *w.RTTMaxMS;
  return o;
}

boost::json::object toJSON(const Snapshot& s) {
  boost::json::object o;
  o["probe_interval_seconds"] = s.ProbeIntervalSeconds;
  boost::json::array t;
  for (const auto& x : s.Targets) t.emplace_back(x);
  o["targets"] = std::move(t);
  if (!s.ActiveTarget.empty()) o["active_target"] = s.ActiveTarget;
  boost::json::object w;
  for (const auto& [name, stats] : s.Windows) w[name] = toJSON(stats);  // std::map: byte order
  o["windows"] = std::move(w);
  return o;
}

std::vector<std::string> normalizeTargets(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& t : targets) {
    std::string v(common::trimSpace(t));
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

WindowStats summarize(const std::vector<ProbeResult>& samples, Clock::time_point start) {
  WindowStats w;
  double sum = 0, mn = 0, mx = 0;
  int64_t n = 0;
  for (const auto& s : samples) {
    if (s.At < start) continue;
    ++w.Sent;
    if (!s.OK) continue;
    ++w.Received;
    if (s.RTT <= 0ns) continue;
    double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(s.RTT).count()) / 1000.0;
    if (n == 0 || ms < mn) mn = ms;
    if (n == 0 || ms > mx) mx = ms;
    sum += ms;
    ++n;
  }
  if (w.Sent > 0) w.PacketLossPercent = static_cast<double>(w.Sent - w.Received) / static_cast<double>(w.Sent) * 100;
  if (n > 0) {
    w.RTTAvgMS = sum / static_cast<double>(n);
    w.RTTMinMS = mn;
    w.RTTMaxMS = mx;
  }
  return w;
}

std::shared_ptr<Monitor> NewMonitor(const std::vector<std::string>& targets, std::chrono::nanoseconds interval,
                                    std::shared_ptr<Pinger> pinger) {
  // The constructor is private, so make_shared cannot reach it; NewMonitor, as a friend, builds
  // the object with new.
  std::shared_ptr<Monitor> m(new Monitor());
  m->targets_ = normalizeTargets(targets);
  if (m->targets_.empty()) m->targets_ = kDefaultTargets;
  m->interval_ = interval > 0ns ? interval : std::chrono::nanoseconds(5s);
  m->pinger = pinger ? std::move(pinger) : std::make_shared<SystemPinger>(2s);
  m->windows = {{"1m", 1min}, {"5m", 5min}, {"15m", 15min}};
  return m;
}

// The coroutine holds shared_from_this, so the monitor must already be owned by a shared_ptr, as
// NewMonitor ensures, and it lives until the loop ends.
void Monitor::Start(common::Context ctx, asio::any_io_executor ex) {
  asio::co_spawn(ex, [self = shared_from_this(), ctx]() -> asio::awaitable<void> { co_await self->loop(ctx); },
                 asio::detached);
}

asio::awaitable<void> Monitor::loop(common::Context ctx) {
  while (!ctx.done()) {
    std::string target = nextTarget();
    // The limit is derived from ctx, so a shutdown also ends a ping that is still waiting.
    auto [pctx, cancel] = ctx.withTimeout(kPingLimit);
    auto rtt = co_await pinger->Ping(pctx, target);
    cancel();
    if (ctx.done()) co_return;  // a ping cut short by shutdown is no loss
    Record(target, Clock::now(), rtt.has_value(), rtt.value_or(0ns));
    // Spaced from the end of the probe: at most one ping in flight.
    if (!co_await common::sleepFor(ctx, interval_)) co_return;
  }
}

std::string Monitor::nextTarget() {
  std::unique_lock lk(mu);
  // targets_ is never empty after NewMonitor. next keeps counting across calls, so two targets
  // alternate: up, down, up.
  std::string t = targets_[next % targets_.size()];
  ++next;
  active = t;
  return t;
}

void Monitor::Record(std::string target, Clock::time_point at, bool ok, std::chrono::nanoseconds rtt) {
  if (at == Clock::time_point{}) at = Clock::now();
  std::unique_lock lk(mu);
  samples.push_back(ProbeResult{std::move(target), at, ok, rtt});
  pruneLocked(at);
}

void Monitor::pruneLocked(Clock::time_point now) {
  std::chrono::nanoseconds longest = 15min;
  for (const auto& [_, len] : windows) longest = std::max(longest, len);
  // Keeps one interval beyond the longest window: with 15 min and 5 s, samples older than 15 min 5
  // s before now are dropped. Only leading samples are checked, which suits samples appended in
  // time order.
  auto cutoff = now - (longest + interval_);
  size_t drop = 0;
  while (drop < samples.size() && samples[drop].At < cutoff) ++drop;
  if (drop == 0) return;
  samples = std::vector<ProbeResult>(samples.begin() + static_cast<std::ptrdiff_t>(drop), samples.end());
}

Snapshot Monitor::snapshotAt(Clock::time_point now) const {
  Snapshot s;
  std::shared_lock lk(mu);
  for (const auto& [name, len] : windows) s.Windows[name] = summarize(samples, now - len);
  s.Targets = targets_;
  // llround rounds halves away from zero: 2500 ms gives 3, 1400 ms gives 1 and 499 ms gives 0.
  s.ProbeIntervalSeconds = std::llround(std::chrono::duration<double>(interval_).count());
  s.ActiveTarget = active;
  return s;
}

size_t Monitor::sampleCount() const {
  std::shared_lock lk(mu);
  return samples.size();
}

}  // namespace networkhealth
