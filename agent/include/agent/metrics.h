#pragma once
// Prometheus text metrics (exposition format 0.0.4) on the local API, from
// the same sources as /status. Off unless configured; loopback callers only.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/httpserver.h"
#include "agent/status.h"

namespace agent {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsInputs {
  StatusInputs status;
  std::vector<std::pair<std::string, uint64_t>> deviceDrops;  // by reason name
  bool tunnelProbeReady = false;
  std::chrono::system_clock::time_point now;
};

// The exposition text; every family has HELP and TYPE lines.
std::string renderMetrics(const MetricsInputs& in);

// A label value with backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view v);

// GET /metrics: 403 "forbidden" to non-loopback callers, 405 to other methods.
HttpHandler metricsHandler(StatusSources src);

}  // namespace agent
