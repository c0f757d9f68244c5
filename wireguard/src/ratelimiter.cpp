// Per-source token buckets for handshake messages while under load.
#include "peer.h"

namespace wireguard {

namespace {

// Source address of a peer, without the port, for the handshake rate limit.
std::string RateLimitKey(const EndpointPtr& ep) {
  sockaddr_storage ss = ep->DstSockaddr();
  if (ss.ss_family == AF_INET) {
    auto& s = reinterpret_cast<sockaddr_in&>(ss);
    return std::string(reinterpret_cast<const char*>(&s.sin_addr), 4);
  }
  if (ss.ss_family == AF_INET6) {
    auto& s = reinterpret_cast<sockaddr_in6&>(ss);
    // IPv6 sources are limited per /64 so one host cannot dodge the limit by rotating.
    return std::string(reinterpret_cast<const char*>(&s.sin6_addr), 8);
  }
  return ep->DstToString();
}

}  // namespace

bool Device::RateLimitAllow(const EndpointPtr& ep, int64_t now) {
  std::string key = RateLimitKey(ep);
  std::lock_guard lock(rl_mu_);
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{opts_.handshake_burst, now});
  Bucket& b = it->second;
  if (!fresh) {
    b.tokens = std::min(opts_.handshake_burst,
                        b.tokens + double(now - b.at_ns) / kSecond * opts_.handshakes_per_second);
    b.at_ns = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// Buckets idle for a second are full again and need not be kept.
void Device::PruneRateLimiter(int64_t now) {
  std::lock_guard rl(rl_mu_);
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.at_ns > kSecond; });
}

}  // namespace wireguard
