#pragma once
// Relay egress: the device holds a control session with an egress relay
// (one full-duplex HTTP/2 POST carrying JSON control frames), opens TCP and
// UDP flows to public targets on the relay's request and carries their bytes
// over separate HTTP/2 streams, and optionally forwards whole IP packets on a
// packet stream. Everything runs as coroutines on one executor; only the
// packet TUN read loop has a thread of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "backend/backend.h"
#include "common/context.h"
#include "common/error.h"
#include "common/netaddr.h"
#include "net/http2.h"

namespace masque {

using common::Context;
using common::Result;
using common::Status;
template <class T>
using Task = boost::asio::awaitable<T>;
using SysTime = std::chrono::system_clock::time_point;

using TokenProvider = std::function<Task<Result<backend::MasqueTokenResponse>>(Context)>;
// LookupNetIP: network is "ip", "ip4" or "ip6".
using NetIPResolver = std::function<Task<Result<std::vector<common::IP>>>(Context, std::string network, std::string host)>;

struct Config {
  std::string DeviceID;
  TokenProvider tokenProvider;
  // The backend's time (the backend client's); absent: this machine's clock.
  std::function<SysTime()> backendNow;
  std::string PreferredProtocol;
  std::chrono::nanoseconds SessionRefreshInterval{};
  std::vector<std::string> RelayEndpoints;
  // Options of the HTTP/2 clients the runner creates (dial settings, windows,
  // keep-alive). Connections per flow client are always 1.
  net::Http2Options HTTP2;
  std::chrono::nanoseconds DialTimeout{};       // target connect; 0: 10 s
  std::chrono::nanoseconds DialKeepAlive{};     // target TCP keep-alive period; 0: 30 s
  NetIPResolver Resolver;                       // absent: the system resolver
  std::chrono::nanoseconds ResolveCacheTTL{};
  std::chrono::nanoseconds ResolveNegativeTTL{};
  int ResolveConcurrency = 0;
  std::string ResolveNetwork;
  int FlowCopyBufferBytes = 0;
  int FlowHTTPConnections = 0;
  // Most flows (and open requests in progress) at once, over every control
  // session (flows outlive theirs); more are refused with the category
  // "flow_limit". 0: 1024.
  int MaxSessionFlows = 0;
  bool AllowPrivateTargets = false;
  bool FlowLoggingEnabled = false;
  bool LogTargets = false;
  bool ConnectIPPacketEgressEnabled = false;
  std::string ConnectIPPacketEgressMode;
  std::string ConnectIPPacketTunInterface;
  std::string ConnectIPPacketTunAddressCIDR;
  std::string ConnectIPPacketClientPrefixes;
  int ConnectIPPacketTunMTU = 0;
  std::string ConnectIPPacketNatOutInterface;
  // Addresses flows must never reach even though they count as public: the
  // device's own (its tunnel and packet-egress networks). Checked with the
  // resolved address, like the rest of the policy.
  std::vector<common::Prefix> DeniedTargetPrefixes;
  // Refuses every address on the device's own interfaces (read at most every
  // few seconds), so a relay cannot reach services bound to them.
  bool DenyLocalAddresses = false;
  // The reconnect delays; tests shorten them. 0: 1 s and 30 s.
  std::chrono::nanoseconds ReconnectInitialDelay{};
  std::chrono::nanoseconds ReconnectMaxDelay{};
  // Minimum session life after the deadline rules; tests shorten it. 0: 30 s.
  std::chrono::nanoseconds MinSessionLife{};
  // How long a session past its deadline waits for the open requests it is
  // still working on before refusing them ("session_renewal"). 0: 5 s.
  std::chrono::nanoseconds RenewalOpenGrace{};
};

struct ConnectIPPacketSessionSnapshot {
  bool enabled = false;
  bool connected = false;
  std::string state;
  std::optional<SysTime> connected_at;
  std::string last_error;
  std::optional<SysTime> last_error_at;
  uint64_t attempt_count = 0;
};

struct StatusSnapshot {
  bool connected = false;
  std::string current_session_id;
  std::string relay_url;
  std::optional<SysTime> connected_at;
  std::optional<SysTime> token_expires_at;
  std::optional<SysTime> refresh_deadline;
  std::string last_session_error;
  uint64_t reconnect_count = 0;
  ConnectIPPacketSessionSnapshot connect_ip_packet_session;
};

// The status section, keys in their documented order.
boost::json::object toJSON(const StatusSnapshot& s);

struct SessionCredential {
  std::string relayOrigin;  // "https://host[:port]"
  std::string authHeaderName;
  std::string authHeaderValue;
  std::string deviceSessionID;
  std::optional<SysTime> tokenExpiresAt;  // shown only
  // The token's remaining life when it arrived: the backend's "expires in",
  // else its expiry less the backend's time. Deadlines count it on the
  // monotonic clock, so this machine's wall clock moves none.
  std::optional<std::chrono::nanoseconds> tokenLifetime;
};

// Live counts for tests and the status page.
struct RunnerCounters {
  std::atomic<int64_t> activeFlows{0};
  std::atomic<uint64_t> flowsOpened{0};
  std::atomic<uint64_t> flowsRefusedAtLimit{0};
  // Opens refused because their session was being renewed.
  std::atomic<uint64_t> opensRefusedAtRenewal{0};
  // Control sessions replaced at their deadline.
  std::atomic<uint64_t> sessionRenewals{0};
};

class Runner;
Result<std::shared_ptr<Runner>> NewRunner(boost::asio::any_io_executor ex, Config cfg);

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The reconnect loop; returns once ctx ends.
  Task<void> Run(Context ctx);
  StatusSnapshot Status() const;
  // Closes the relay connections (after Run's context ended, so that the
  // executor runs out of work). Call it on the runner's executor.
  void CloseConnections();
  const Config& config() const { return cfg_; }
  const RunnerCounters& counters() const { return counters_; }

  // ---- pieces with their own tests ----
  // The dial address ("addr:port", IPv6 in brackets) or why the target is refused.
  Task<Result<std::string>> resolveTarget(Context ctx, std::string host, int64_t port);
  Task<Result<std::vector<common::IP>>> resolveHost(Context ctx, std::string host);
  bool targetAllowed(const common::IP& ip) const;
  uint64_t lookupsStarted() const { return lookups_.load(); }

  struct Impl;

 private:
  friend Result<std::shared_ptr<Runner>> NewRunner(boost::asio::any_io_executor ex, Config cfg);
  Runner(boost::asio::any_io_executor ex, Config cfg);

  Config cfg_;
  boost::asio::any_io_executor ex_;
  std::unique_ptr<Impl> impl_;
  RunnerCounters counters_;
  std::atomic<uint64_t> lookups_{0};

  struct ResolveEntry {
    std::vector<common::IP> addrs;
    std::optional<common::Error> err;
    std::chrono::steady_clock::time_point expiresAt;
  };
  struct Inflight;
  mutable std::mutex localMu_;
  mutable std::vector<common::IP> localAddrs_;
  mutable std::chrono::steady_clock::time_point localAddrsAt_{};

  mutable std::mutex resolveMu_;
  std::map<std::string, ResolveEntry> resolveCache_;
  std::map<std::string, std::shared_ptr<Inflight>> resolveInflight_;

  mutable std::mutex statusMu_;
  struct {
    std::string currentSessionID;
    std::string relayURL;
    std::optional<SysTime> connectedAt, tokenExpiresAt, refreshDeadline;
    std::string lastSessionError;
    uint64_t reconnectCount = 0;
    bool everConnected = false;
    std::string packetState;
    std::optional<SysTime> packetConnectedAt;
    std::string packetLastError;
    std::optional<SysTime> packetLastErrorAt;
    uint64_t packetAttempts = 0;
  } status_;

  friend struct Impl;
};

// ---- pure helpers ----
bool isPublicTarget(const common::IP& ip);
std::string canonicalResolveHost(std::string_view host);
std::string normalizeResolveNetwork(std::string_view network);
// Relay URL, auth header, expiry and a fresh session id from a token record;
// backendNow is the backend's current time (for an absolute expiry).
Result<SessionCredential> credentialFromToken(const backend::MasqueTokenResponse& tok,
                                              const std::vector<std::string>& relayEndpoints,
                                              SysTime backendNow = std::chrono::system_clock::now());
Result<std::string> relayOrigin(std::string_view url);
std::string newSessionID();
// The session deadline for a token with tokenLifetime left: 5 min before
// its end, no later than now + refresh, at least now + minLife.
std::optional<std::chrono::steady_clock::time_point> sessionDeadline(
    std::optional<std::chrono::nanoseconds> tokenLifetime, std::chrono::nanoseconds refresh,
    std::chrono::nanoseconds minLife, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
std::string privacyErrorCategory(const common::Error* err);
bool isExpectedFlowClose(const common::Error* err);
// Trimmed, inner white space runs as one space, at most 512 bytes.
std::string connectIPPacketStatusError(const common::Error* err);
// "/device/flows/" and the id as one escaped path segment.
std::string flowPath(std::string_view flowID);

}  // namespace masque
