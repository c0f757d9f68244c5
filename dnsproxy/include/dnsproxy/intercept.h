#pragma once
// Redirects port-53 traffic (UDP and TCP) arriving on chosen interfaces to
// the proxy with iptables nat rules: the chain "TOVEK_DNS" with two DNAT
// rules and one PREROUTING jump per interface. Rules are checked before they
// are added, so a start after a crash takes over what it finds without
// duplicates, and are removed completely.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dnsproxy {

inline constexpr std::string_view kChain = "TOVEK_DNS";

// Runs a program with its arguments and no shell.
using CommandRunner = std::function<common::Status(const std::string& program, const std::vector<std::string>& args)>;

// The runner the agent uses: "%s %s: %w: %s" on failure (program, arguments,
// run error, trimmed output).
common::Status runInterceptCommand(const std::string& program, const std::vector<std::string>& args);

class Interceptor {
 public:
  // Removes any earlier rules and installs them afresh.
  common::Status Enable();
  // Re-adds whatever rule is missing while enabled.
  common::Status Ensure();
  // Removes every rule and the chain; disabled whatever the result.
  common::Status Disable();

  const std::string& destination() const { return destination_; }
  const std::vector<std::string>& interfaces() const { return interfaces_; }

 private:
  friend common::Result<std::unique_ptr<Interceptor>> newInterceptor(const std::vector<std::string>&,
                                                                      std::string_view, CommandRunner);
  Interceptor() = default;
  common::Status ensureLocked();
  common::Status disableLocked();
  common::Status ipt(std::vector<std::string> args);

  std::mutex mu_;
  std::vector<std::string> interfaces_;
  std::string destination_;
  CommandRunner run_;
  bool ipv6_ = false;  // rules go to ip6tables
  bool enabled_ = false;
};

// Validates the interface names and the destination (an IP on port 53); runs nothing.
common::Result<std::unique_ptr<Interceptor>> newInterceptor(const std::vector<std::string>& interfaces,
                                                            std::string_view destination, CommandRunner run);

// Removes interception that an earlier run left behind on these interfaces
// (IPv4 and IPv6 rules), for a start that cannot bring the proxy up: clients
// must never stay redirected to a proxy that is not there.
common::Status RemoveLeftoverInterception(const std::vector<std::string>& interfaces, CommandRunner run);

}  // namespace dnsproxy
