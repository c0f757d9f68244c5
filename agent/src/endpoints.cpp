/*
 * Finds this device's public UDP endpoint through STUN and reports it to the backend.
 * stunServerState holds the STUN server list, and runStunServersRefreshLoop refreshes it from the
 * backend's device config. runEndpointReporter calls reportEndpointOnce on a fixed schedule; that
 * call tries the servers in order until one returns a mapped address, then posts the public
 * address, a local LAN IPv4 and the WireGuard public key. endpointReportState records attempts,
 * failures and the last success behind a shared mutex, and toJSON renders a snapshot of it.
 * detectLocalIP prefers a private IPv4 address on a physical, up interface, and otherwise falls
 * back to the source address the routing table chooses.
 */
#include "agent/endpoints.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <set>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/asio.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "stun/stun.h"
#include "wg/keys.h"

namespace agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Upper limit for each STUN server attempt; on timeout the next server in the list is tried.
constexpr auto kStunTimeout = 3s;
constexpr auto kConfigFetchTimeout = 15s;
// A run of failed refreshes logs at most once per this interval.
constexpr auto kRefreshErrorLogEvery = 60s;

std::string endpointString(const std::string& ip, int port) { return fmt::format("{}:{}", ip, port); }

}  // namespace

// Trims each server name, drops empty names and duplicates (compared after trimming), and keeps
// the first kMaxStunServers in input order. For example, {" a ", "a", "", "b"} becomes {"a", "b"}.
// The list is built before the lock is taken, so writers hold it only to swap.
void stunServerState::Set(const std::vector<std::string>& servers, std::string_view source) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : servers) {
    std::string t(common::trimSpace(s));
    if (t.empty() || !seen.insert(t).second) continue;
    if (out.size() == kMaxStunServers) break;
    out.push_back(std::move(t));
  }
  // The whole list is replaced, and an empty input leaves an empty list.
  std::unique_lock lk(mu);
  list.servers = std::move(out);
  list.source = std::string(common::trimSpace(source));
  list.updatedAt = std::chrono::system_clock::now();
}

// Returns a copy under a shared lock, so callers can iterate it without holding the lock.
StunServerList stunServerState::Get() const {
  std::shared_lock lk(mu);
  return list;
}

// Omits any field that is unset, empty or zero, so a device that has never succeeded yields only
// its attempt time and error.
boost::json::object toJSON(const endpointReportStatus& s) {
  boost::json::object o;
  if (s.LastAttemptAt) o["last_attempt_at"] = common::formatTimestampLocal(*s.LastAttemptAt);
  if (s.LastSuccessAt) o["last_success_at"] = common::formatTimestampLocal(*s.LastSuccessAt);
  if (!s.LastServer.empty()) o["last_server"] = s.LastServer;
  if (!s.LastRTT.empty()) o["last_rtt"] = s.LastRTT;
  if (!s.PublicIP.empty()) o["public_ip"] = s.PublicIP;
  if (s.PublicPort != 0) o["public_port"] = s.PublicPort;
  if (!s.LocalIP.empty()) o["local_ip"] = s.LocalIP;
  if (!s.LastError.empty()) o["last_error"] = s.LastError;
  return o;
}

void endpointReportState::MarkAttempt(std::chrono::system_clock::time_point at) {
  std::unique_lock lk(mu);
  st.LastAttemptAt = at;
}

// The success fields are kept, so the status still shows the last good endpoint next to the new
// error. LastError changes only when an error is given.
void endpointReportState::MarkFailure(std::chrono::system_clock::time_point at,
                                      const std::optional<common::Error>& err) {
  std::unique_lock lk(mu);
  st.LastAttemptAt = at;
  if (err) st.LastError = err->message();
}

// previous is filled only after an earlier success, so the first success reports changed as false.
// For example, stored ip1:5000 and new ip1:5001 give previous "ip1:5000" and changed true.
EndpointChange endpointReportState::MarkSuccess(std::chrono::system_clock::time_point at, const std::string& localIP,
                                                const std::string& publicIP, int publicPort,
                                                const std::string& server, std::chrono::nanoseconds rtt) {
  std::unique_lock lk(mu);
  EndpointChange c;
  if (!st.PublicIP.empty() && st.PublicPort > 0) c.previous = endpointString(st.PublicIP, st.PublicPort);
  c.changed = !c.previous.empty() && c.previous != endpointString(publicIP, publicPort);
  st.LastAttemptAt = at;
  st.LastSuccessAt = at;
  st.LastServer = server;
  st.LastRTT = common::formatDuration(rtt);
  st.PublicIP = publicIP;
  st.PublicPort = publicPort;
  st.LocalIP = localIP;
  // A success wipes the error left by an earlier failure.
  st.LastError.clear();
  return c;
}

endpointReportStatus endpointReportState::Snapshot() const {
  std::shared_lock lk(mu);
  return st;
}

// Accepts only the three private IPv4 ranges, after unmapping IPv4-mapped IPv6. The mask test
// keeps 172 with a second byte of 16 to 31: 31 & 0xf0 is 16 (accepted), while 32 & 0xf0 is 32
// (rejected).
bool isPrivateIPv4(std::string_view text) {
  auto ip = common::parseIP(common::trimSpace(text));
  if (!ip) return false;
  common::IP a = ip->unmap();
  if (!a.is4()) return false;
  const auto& b = a.bytes;
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Matches name prefixes case-insensitively after trimming. An empty name counts as virtual, so it
// is never chosen.
bool isVirtualIfaceForLanCandidate(std::string_view name) {
  std::string n = common::toLower(common::trimSpace(name));
  if (n.empty()) return true;
  for (std::string_view p : {"wg", "tovek", "tvkcar", "tun", "tap", "tailscale", "docker", "br-", "veth"})
    if (common::hasPrefix(n, p)) return true;
  return false;
}

// The first pass records interface names in list order. The second pass takes each interface in
// that order and stops at the first private IPv4 address it finds.
std::string detectLocalIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    // getifaddrs lists the AF_PACKET entries (one per interface, in index
    // order) before the addresses, so the first pass fixes the system order.
    std::vector<std::string> order;
    for (ifaddrs* i = list; i; i = i->ifa_next)
      if (i->ifa_name && std::find(order.begin(), order.end(), i->ifa_name) == order.end()) order.emplace_back(i->ifa_name);
    std::string found;
    for (const auto& name : order) {
      for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_name || name != i->ifa_name || !i->ifa_addr) continue;
        // The flags belong to the interface, so one down, loopback or virtual entry rules out
        // every address of that interface.
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || isVirtualIfaceForLanCandidate(name)) break;
        auto ip = common::IP::from(i->ifa_addr);
        if (!ip) continue;
        common::IP a = ip->unmap();
        if (!a.is4()) continue;
        std::string text = a.toString();
        // A public address on a physical interface is skipped, and the search carries on.
        if (isPrivateIPv4(text)) found = text;
      }
      if (!found.empty()) break;
    }
    ::freeifaddrs(list);
    if (!found.empty()) return found;
  }
  // The source address the routing table picks; connect sends nothing.
  common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Any failure in the fallback gives an empty string.
  if (!fd) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "1.1.1.1", &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "";
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
  // A zero address means the kernel chose no source, which is also reported as empty.
  if (local.sin_addr.s_addr == 0) return "";
  return common::IP::from(local.sin_addr).toString();
}

// A failed fetch, or a config with no STUN servers, keeps the current list unchanged.
asio::awaitable<void> runStunServersRefreshLoop(common::Context ctx, backend::Client* client, stunServerState* stun,
                                                std::chrono::nanoseconds period) {
  if (!client || !stun) co_return;
  // A zero or negative period becomes 600 seconds.
  if (period < 1ns) period = 600s;
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> lastErrorLog;
  while (!ctx.done()) {
    auto [fctx, cancel] = ctx.withTimeout(kConfigFetchTimeout);
    auto cfg = co_await client->GetDeviceConfig(fctx);
    cancel();
    if (!cfg) {
      auto now = std::chrono::steady_clock::now();
      // A failure is logged only if none has been logged in the last minute.
      if (!lastErrorLog || now - *lastErrorLog > kRefreshErrorLogEvery) {
        common::logf("[device-agent] stun config refresh failed: {}", cfg.error().message());
        lastErrorLog = now;
      }
    } else if (!cfg->StunServers.empty()) {
      stun->Set(cfg->StunServers, "api");
    }
    // The schedule is measured from the previous start, so fetch time does not add drift. With a
    // 600 s period and a 15 s fetch, the next fetch comes 600 s after the last one began, not 615
    // s.
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    // A loop that fell behind (a suspended machine) ticks once, not in a burst.
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now;
    if (!co_await common::sleepFor(ctx, next - std::chrono::steady_clock::now())) co_return;
  }
}

asio::awaitable<void> runEndpointReporter(common::Context ctx, EndpointDeps deps) {
  // Without a backend to report to there is nothing to do.
  if (!deps.client || deps.client->BaseURL.empty() || deps.client->DeviceID.empty()) co_return;
  // A zero or negative period becomes 600 seconds.
  auto period = deps.period > 0ns ? deps.period : std::chrono::nanoseconds(600s);
  auto next = std::chrono::steady_clock::now();
  while (!ctx.done()) {
    // A failed report is only logged; the loop keeps its schedule.
    if (auto st = co_await reportEndpointOnce(ctx, deps); !st)
      common::logf("[device-agent] endpoint report failed: {}", st.error().message());
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now;
    if (!co_await common::sleepFor(ctx, next - std::chrono::steady_clock::now())) co_return;
  }
}

namespace {

// A STUN result in one shape, whether it comes from the runner or from an own socket.
struct stunAnswer {
  std::string ip;
  int port = 0;
  std::string server;
  std::chrono::nanoseconds rtt{0};
};

// One Binding from a socket of our own on the configured port, for devices
// without userspace WireGuard.
asio::awaitable<common::Result<stunAnswer>> stunFromOwnSocket(common::Context ctx, asio::ip::udp::socket* sock,
                                                              std::string server) {
  auto r = co_await stun::BindingRequest(ctx, *sock, server);
  if (!r) co_return common::fail(r.error());
  co_return stunAnswer{r->ip, r->port, r->server, r->rtt};
}

}  // namespace

// t0 stamps the attempt and, on success, the success too. Each early exit records a failure in
// deps.report when one is set.
asio::awaitable<common::Status> reportEndpointOnce(common::Context ctx, EndpointDeps deps) {
  const auto t0 = std::chrono::system_clock::now();
  if (deps.report) deps.report->MarkAttempt(t0);
  auto markFailure = [&](const common::Error& e) {
    if (deps.report) deps.report->MarkFailure(t0, e);
  };
  // No conditional expressions with class temporaries in coroutines: GCC 12
  // mishandles their lifetimes.
  std::vector<std::string> list;
  // With no STUN state, or an empty list, the report fails before any network traffic.
  if (deps.stun) list = deps.stun->Get().servers;
  if (list.empty()) {
    common::Error e("no STUN servers configured");
    markFailure(e);
    co_return common::fail(e);
  }

  auto ex = co_await asio::this_coro::executor;

  std::optional<stunAnswer> found;
  std::optional<common::Error> lastErr;
  // Servers are tried in list order and the first valid answer wins. If ctx ends, the loop stops
  // and ctx's error becomes the cause.
  for (const auto& server : list) {
    if (ctx.done()) {
      lastErr = *ctx.err();
      break;
    }
    const auto started = std::chrono::steady_clock::now();
    auto [sctx, cancel] = ctx.withTimeout(kStunTimeout);
    common::Result<stunAnswer> r = common::fail("no answer");
    // With a runner, the Binding goes through it. Otherwise a fresh socket is bound to
    // deps.bindPort for each server.
    if (deps.runner) {
      auto b = co_await deps.runner->STUNBindingAsync(sctx, server);
      if (b) r = stunAnswer{b->ip, int(b->port), b->server, b->rtt};
      else r = common::fail(b.error());
    } else {
      // A socket per server: a late answer from a slow server must not be
      // taken for the next server's.
      asio::ip::udp::socket own(ex);
      boost::system::error_code ec;
      own.open(asio::ip::udp::v4(), ec);
      if (!ec) own.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), uint16_t(deps.bindPort)), ec);
      // A bind failure returns at once, without trying the remaining servers, because each of them
      // would bind the same port.
      if (ec) {
        cancel();
        co_return common::fail(common::Error::wrap(fmt::format("bind udp :{} failed", deps.bindPort),
                                                   common::systemError(ec.value())));
      }
      r = co_await stunFromOwnSocket(sctx, &own, server);
      own.close(ec);
    }
    cancel();
    auto dur = std::chrono::steady_clock::now() - started;
    // An answer with an empty address or a non-positive port counts as that server failing, and
    // the next one is tried.
    if (r && (r->ip.empty() || r->port <= 0))
      r = common::fail(common::errorf("invalid result ip={} port={}", common::quote(r->ip), r->port));
    if (r) {
      common::logf("[device-agent] endpoint stun ok server={} endpoint={}:{} rtt={} dur={}", server, r->ip, r->port,
                   common::formatDuration(r->rtt), common::formatDuration(dur));
      found = std::move(*r);
      break;
    }
    common::logf("[device-agent] endpoint stun failed server={} dur={} err={}", server, common::formatDuration(dur),
                 r.error().message());
    lastErr = r.error();
  }
  if (!found) {
    common::Error cause("no answer");
    if (lastErr) cause = *lastErr;
    // The returned error wraps the last server's error.
    auto e = common::Error::wrap("stun failed", cause);
    markFailure(e);
    co_return common::fail(e);
  }

  // deps.localIP overrides detection. The result may be empty, and it is posted as it is.
  std::string localIP;
  if (deps.localIP)
    localIP = deps.localIP();
  else
    localIP = detectLocalIP();
  // Reads at most 4096 bytes. A missing file, or a key that yields no public key, leaves wgKey
  // empty and the report still goes out.
  std::string wgKey;
  if (!deps.wgPrivateKeyFile.empty()) {
    if (auto text = common::readFile(deps.wgPrivateKeyFile, 4096)) {
      if (auto pub = wg::PublicKeyFromPrivateKey(*text)) wgKey = std::string(common::trimSpace(*pub));
    }
  }
  if (!deps.client) {
    common::Error e("no backend client");
    markFailure(e);
    co_return common::fail(e);
  }
  if (auto st = co_await deps.client->PostEndpoint(ctx, found->ip, found->port, localIP, wgKey); !st) {
    markFailure(st.error());
    co_return common::fail(st.error());
  }
  // The success is recorded only after the backend has accepted the endpoint.
  if (deps.report) {
    auto c = deps.report->MarkSuccess(t0, localIP, found->ip, found->port, found->server, found->rtt);
    if (c.changed)
      common::logf("[device-agent] endpoint changed via {} (rtt={}): {} -> {}:{}", found->server,
                   common::formatDuration(found->rtt), c.previous, found->ip, found->port);
  }
  common::logf("[device-agent] endpoint reported via {} (rtt={}): {}:{}", found->server,
               common::formatDuration(found->rtt), found->ip, found->port);
  co_return common::Status{};
}

}  // namespace agent
