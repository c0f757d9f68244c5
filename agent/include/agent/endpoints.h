#pragma once
// Where the device can be reached from outside: the STUN server list (from
// the configuration, optionally replaced by the backend's), the periodic
// endpoint report and its status record.
#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "backend/backend.h"
#include "common/context.h"
#include "common/error.h"
#include "wg/runner.h"

namespace agent {

// A backend list longer than this is cut: every report may try each server
// for 3 s, and every punch answer queries them all.
inline constexpr size_t kMaxStunServers = 16;

struct StunServerList {
  std::vector<std::string> servers;
  std::string source;  // "env" or "api"
  std::chrono::system_clock::time_point updatedAt{};
};

class stunServerState {
 public:
  // Trims, drops blanks and later duplicates (first occurrence wins, order
  // kept), keeps at most kMaxStunServers, and replaces the list.
  void Set(const std::vector<std::string>& servers, std::string_view source);
  StunServerList Get() const;

 private:
  mutable std::shared_mutex mu;
  StunServerList list;
};

struct endpointReportStatus {
  std::optional<std::chrono::system_clock::time_point> LastAttemptAt;
  std::optional<std::chrono::system_clock::time_point> LastSuccessAt;
  std::string LastServer;
  std::string LastRTT;
  std::string PublicIP;
  int PublicPort = 0;
  std::string LocalIP;
  std::string LastError;
};
// Keys left out when empty, zero or absent.
boost::json::object toJSON(const endpointReportStatus& s);

struct EndpointChange {
  bool changed = false;
  std::string previous;  // "ip:port" of the endpoint known before, empty when none
};

class endpointReportState {
 public:
  void MarkAttempt(std::chrono::system_clock::time_point at);
  void MarkFailure(std::chrono::system_clock::time_point at, const std::optional<common::Error>& err);
  EndpointChange MarkSuccess(std::chrono::system_clock::time_point at, const std::string& localIP,
                             const std::string& publicIP, int publicPort, const std::string& server,
                             std::chrono::nanoseconds rtt);
  endpointReportStatus Snapshot() const;

 private:
  mutable std::shared_mutex mu;
  endpointReportStatus st;
};

// IPv4 (IPv4-mapped IPv6 counts) in 10/8, 172.16/12 or 192.168/16.
bool isPrivateIPv4(std::string_view text);
// Interfaces whose addresses are never offered as LAN addresses: tunnels,
// bridges and container links (and a blank name).
bool isVirtualIfaceForLanCandidate(std::string_view name);
// The first private IPv4 address of an up, non-loopback, non-virtual
// interface; else the source address the routing table picks towards the
// outside; else empty.
std::string detectLocalIP();

struct EndpointDeps {
  backend::Client* client = nullptr;
  wg::Runner* runner = nullptr;  // absent: STUN from a socket of our own
  stunServerState* stun = nullptr;
  endpointReportState* report = nullptr;
  // Replaced by tests; detectLocalIP when unset.
  std::function<std::string()> localIP;
  // From the configuration (endpointDeps): the report period, the port of
  // the socket of our own (without a runner), and the WireGuard key whose
  // public half goes with the report.
  std::chrono::nanoseconds period = std::chrono::seconds(600);
  int bindPort = 0;
  std::string wgPrivateKeyFile;
};

boost::asio::awaitable<void> runStunServersRefreshLoop(common::Context ctx, backend::Client* client,
                                                       stunServerState* stun, std::chrono::nanoseconds period);
boost::asio::awaitable<void> runEndpointReporter(common::Context ctx, EndpointDeps deps);
boost::asio::awaitable<common::Status> reportEndpointOnce(common::Context ctx, EndpointDeps deps);

}  // namespace agent
