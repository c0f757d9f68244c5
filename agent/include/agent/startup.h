#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/buildinfo.h"
#include "agent/config.h"

namespace agent {

// Exit steps run in reverse order of registration at a signal-driven
// shutdown; restarts after fatal errors skip them.
class ExitSteps {
 public:
  void add(std::string name, std::function<void()> step) { steps_.push_back({std::move(name), std::move(step)}); }
  void runReverse() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) it->second();
    steps_.clear();
  }
  size_t size() const { return steps_.size(); }

 private:
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
};

// The current STUN server list and where it came from ("env" or "api").
struct StunListView {
  std::vector<std::string> servers;
  std::string source;
};

// Sections of /status owned by components with state of their own. Each is
// set at most once, before the server starts, and returns a fresh copy of its
// section (synchronised by the component). Unset sections are left out of the
// document; the endpoint report and punch sections are then empty objects.
struct StatusSections {
  std::function<StunListView()> stunList;
  std::function<boost::json::object()> endpointReport;
  std::function<boost::json::object()> punch;
  std::function<boost::json::object()> networkHealth;
  std::function<boost::json::object()> masqueSession;
  std::function<boost::json::object()> carrier;
};

// The process-wide objects of one agent run. Holders are filled at most once,
// before the HTTP server starts, and only read afterwards.
struct AgentState {
  config cfg;
  std::chrono::system_clock::time_point startedAt;  // shown; uptime counts from startedSteady
  std::chrono::steady_clock::time_point startedSteady;
  buildInfoStatus buildInfo;
  std::string commit;  // derived
  std::string wgPublicKey;  // standard base64, empty when unknown
  std::atomic<bool> tunnelProbeReady{false};
  std::atomic<bool> dnsInterceptionReady{false};
  std::atomic<uint64_t> uptimeSeconds{0};
  StatusSections status;
};

// The agent's entry point; returns the process exit status.
int runAgent(int argc, char** argv);

}  // namespace agent
