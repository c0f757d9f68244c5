#pragma once
// The proxy's upstreams: DNS over HTTPS (RFC 8484 POST) first when a URL is
// configured, then the system's nameservers from a resolv.conf file (UDP,
// TCP when the answer is truncated), each within its own attempt timeout.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/netaddr.h"
#include "dnsproxy/resolver.h"

namespace dnsproxy {

inline constexpr std::chrono::seconds kDefaultAttemptTimeout{2};
inline constexpr std::string_view kDefaultResolvConf = "/etc/resolv.conf";

// dohURL may be empty (no DoH); bootstrapIPs are the addresses dialed for
// the DoH host instead of asking the system resolver. Excluded addresses
// (the proxy's own) are never used as nameservers; entries that are not IP
// addresses are skipped.
common::Result<std::shared_ptr<Resolver>> NewResolver(std::string_view dohURL,
                                                      const std::vector<std::string>& bootstrapIPs,
                                                      std::string_view resolvConfPath,
                                                      const std::vector<std::string>& excluded,
                                                      std::chrono::nanoseconds attemptTimeout);

// The usable nameservers of a resolv.conf file, in file order.
common::Result<std::vector<common::IP>> readNameservers(const std::string& path,
                                                        const std::vector<common::IP>& excluded);

// The time one nameserver attempt may take: what is left of ctx split over
// the attempts left, at most 1 s (1 s without a deadline, 1 ms at least).
std::chrono::nanoseconds nameserverAttemptBudget(const common::Context& ctx, int attemptsLeft);

// The bootstrap addresses in the order connection number `n` tries them:
// starting at n modulo their count and wrapping around.
std::vector<std::string> bootstrapOrder(const std::vector<std::string>& addrs, uint64_t n);

}  // namespace dnsproxy
