#pragma once
// The device's client for the backend API: signed requests, the device's
// access-token life cycle (cache, refresh, renew, backoff, waiting for the
// clock) and the backend's operations and records.
//
// Every operation is a coroutine: it waits on the network, the refresh lock
// and the clock without holding a thread, and may run from many coroutines
// (on one or many threads) at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/fd.h"

namespace net {
class HttpsClient;
}

namespace backend {

using common::Context;
using common::Result;
using common::Status;
using Time = std::chrono::system_clock::time_point;  // the zero value means "none"

inline constexpr std::string_view kDefaultLockFile = "/var/lock/tovek-refresh.lock";
template <class T>
using Task = boost::asio::awaitable<T>;

// Response body caps: small records keep a small cap; the desired-peer set
// grows with the network (10,000 peers are about 1.5 MB of JSON).
inline constexpr std::size_t kMaxResponseBytes = 262144;
inline constexpr std::size_t kMaxDesiredPeersBytes = 32u << 20;
inline constexpr std::size_t kMaxPunchOffersBytes = 1u << 20;

using SteadyTime = std::chrono::steady_clock::time_point;

// Wall clock, monotonic clock and sleeping; tests replace it to control
// backoff and expiry. Waits and back-offs are measured on the monotonic
// clock, so a wall-clock step (by hand or by NTP) does not stretch or skip them.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() = 0;
  virtual SteadyTime steadyNow() = 0;
  // Waits d on a timer; returns the context's error when it ends first.
  virtual Task<Status> sleep(Context ctx, std::chrono::nanoseconds d) = 0;
};
std::shared_ptr<Clock> systemClock();

// A response body decoded as a JSON object (absent when not decoded).
struct jsonResult {
  std::optional<boost::json::object> object;
  // The trimmed text of a string member; empty for anything else.
  std::string GetString(std::string_view key) const;
};

struct JSONResponse {
  int StatusCode = 0;
  std::string Body;         // trimmed
  std::string ContentType;  // lower-cased
  jsonResult JSON;
  bool BodyTruncated = false;  // the body went past the request's cap and was cut
  // "status=%d content_type=%s body=%q" for error texts.
  std::string Summary() const;
};

// ---- records ----

struct DesiredPeer {
  std::string PeerPublicKey;
  std::string PresharedKey;
  std::string AssignedIP;
  bool operator==(const DesiredPeer&) const = default;
};

struct DesiredPeersPoll {
  std::vector<DesiredPeer> peers;
  std::string hash;
  bool changed = false;
};

struct DeviceConfigResponse {
  bool OK = false;
  std::string DeviceID;
  std::vector<std::string> StunServers;
};

struct PeerHandshakeUpdate {
  std::string PeerPublicKey;
  std::string LastHandshakeAt;
  std::string Transport;  // omitted when empty
};

struct HeartbeatUpdate {
  std::string LocalIP;
  std::string Hostname;
  std::string Model;
  std::string DeviceAgentVersion;
  std::string DeviceAgentCommit;
  std::vector<std::string> Capabilities;
  int64_t UptimeSeconds = 0;
  boost::json::value NetworkHealth;  // null: omitted
};

struct HeartbeatResponse {
  bool OK = false;
  int64_t NextHeartbeatSeconds = 0;
  bool UpdateDeviceAgent = false;
  std::optional<Time> DeviceAgentUpdateRequestedAt;
};

struct PunchCandidate {
  std::string Type;
  std::string Endpoint;
  bool operator==(const PunchCandidate&) const = default;
};

struct PunchOfferBody {
  std::string AttemptID;
  std::vector<PunchCandidate> Candidates;
};

struct PunchOffer {
  std::string PeerPublicKey;
  PunchOfferBody Offer;
  Time OfferCreatedAt{};
  Time OfferExpiresAt{};
  std::string OfferCreatedRaw;
  std::string OfferExpiresRaw;
};

struct PunchOffersPoll {
  std::vector<PunchOffer> offers;
  int64_t cursor = 0;
  // Offers left out for a field of the wrong type.
  int skipped = 0;
};

struct PunchTelemetryEvent {
  std::string AttemptID;  // omitted when empty
  std::string PeerPublicKey;
  std::string EventType;
  std::string Timestamp;        // omitted when empty
  boost::json::value Details;  // null: omitted
};

struct DeviceInfo {
  bool OK = false;
  std::string DeviceID;
  bool EndpointIsFresh = false;
  int64_t EndpointStaleAfter = 0;  // milliseconds
  std::optional<std::string> UPnPEndpoint;
  std::optional<std::string> PublicIP;
  std::optional<int64_t> PublicPort;
  std::optional<std::string> NatType;
  std::optional<std::string> EndpointUpdatedAt;
};

struct DerpTokenResponse {
  bool OK = false;
  std::string DeviceID;
  std::string NodePublicKey;
  int64_t RelayID = 0;
  std::string WsEndpoint;
  std::vector<std::string> FallbackWSEndpoints;
  std::string QUICEndpoint;
  std::vector<std::string> FallbackQUICEndpoints;
  std::string Token;
  int64_t ExpiresInSeconds = 0;
};

struct MasqueAuthHeader {
  std::string Name;
  std::string Value;
};

struct MasqueRelayInfo {
  int64_t RelayID = 0;
  std::string Hostname;
  std::string Region;
  std::string HTTP3RelayURL;
  std::string HTTP2RelayURL;
  std::string MasqueURITemplate;
  bool Healthy = false;
  MasqueAuthHeader AuthHeader;
};

struct MasqueTokenResponse {
  bool OK = false;
  std::string DeviceID;
  int64_t RelayID = 0;
  std::string HTTP3RelayURL;
  std::string HTTP2RelayURL;
  std::string DNSOverHTTPSURL;
  std::string PreferredProtocol;
  MasqueAuthHeader AuthHeader;
  std::string Token;
  std::string TokenExpiresAt;
  int64_t TokenExpiresInSeconds = 0;
  MasqueRelayInfo Relay;
  std::vector<MasqueRelayInfo> FallbackRelays;
  std::vector<MasqueRelayInfo> MasqueRelays;
};

// JSON forms, with the member order and omissions the wire uses.
boost::json::object toJSON(const PeerHandshakeUpdate& v);
boost::json::object toJSON(const HeartbeatUpdate& v);
boost::json::object toJSON(const PunchCandidate& v);
boost::json::object toJSON(const PunchTelemetryEvent& v);
boost::json::object endpointUpdateJSON(const std::string& publicIP, int publicPort, const std::string& localIP,
                                       const std::string& wireguardPublicKey);

// Lenient decoders: members of the wrong type are left at their zero value.
DeviceConfigResponse decodeDeviceConfig(const boost::json::value& v);
HeartbeatResponse decodeHeartbeatResponse(const boost::json::value& v);
DeviceInfo decodeDeviceInfo(const boost::json::value& v);
DerpTokenResponse decodeDerpToken(const boost::json::value& v);
MasqueTokenResponse decodeMasqueToken(const boost::json::value& v);

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string BaseURL;
  std::string DeviceID;
  std::string KeyDir;
  std::string RefreshTokenFile;
  // Absent: a process-wide client with the 45-second overall timeout.
  std::shared_ptr<net::HttpsClient> HTTP;
  std::string LockFile;  // empty: kDefaultLockFile

  // Seams for tests; the defaults are what the agent uses.
  std::shared_ptr<Clock> clock;                           // absent: systemClock()
  std::string timedatectlPath = "/usr/bin/timedatectl";  // its absence skips the wait for NTP
  std::chrono::nanoseconds timeSyncLimit = std::chrono::seconds(60);

  // ---- core ----
  // Arguments are taken by value: a coroutine may outlive its caller's temporaries.
  Task<Result<std::string>> EnsureAccessToken(Context ctx);
  // One signed request; any status is returned as a response. At most
  // maxBody bytes of the body are read; BodyTruncated tells when more was there.
  Task<Result<JSONResponse>> requestJSON(Context ctx, std::string method, std::string path,
                                         std::optional<boost::json::value> body, std::string bearer,
                                         std::size_t maxBody = kMaxResponseBytes);
  // Authenticated request with one retry after a 401; a success body holding
  // a JSON object is stored into *result (when given; the caller keeps it alive).
  Task<Status> requestDeviceAuthJSONInto(Context ctx, std::string method, std::string path,
                                         std::optional<boost::json::value> body, boost::json::value* result);

  // ---- operations ----
  Task<Result<DeviceConfigResponse>> GetDeviceConfig(Context ctx);
  // The whole desired set. A success answer that does not decode, was cut
  // at the cap or holds no peer list is an error, never an empty set.
  Task<Result<std::vector<DesiredPeer>>> GetDesiredPeers(Context ctx);
  // Same strictness; an answer without peers counts only as "no change", and
  // a new hash without a peer list is an error.
  Task<Result<DesiredPeersPoll>> GetDesiredPeersLongPoll(Context ctx, std::string lastHash,
                                                         std::chrono::nanoseconds wait);
  Task<Status> PostPeerHandshakes(Context ctx, std::vector<PeerHandshakeUpdate> updates);
  Task<Status> PostEndpoint(Context ctx, std::string publicIP, int publicPort, std::string localIP,
                            std::string wireguardPublicKey);
  Task<Result<HeartbeatResponse>> PostHeartbeat(Context ctx, std::string localIP, std::string hostname,
                                                std::string model, std::string version, std::string commit,
                                                std::vector<std::string> capabilities, int64_t uptimeSeconds,
                                                boost::json::value networkHealth);
  Task<Status> PostDeviceAgentUpdateStarted(Context ctx);
  Task<Status> PostDeviceAgentUpdateCompleted(Context ctx, std::string errorText);
  Task<Result<PunchOffersPoll>> GetPunchOffersLongPoll(Context ctx, int64_t since, std::chrono::nanoseconds wait);
  Task<Status> PostPunchAnswerWithAttempt(Context ctx, std::string peerPublicKey, std::string attemptID,
                                          std::vector<PunchCandidate> candidates);
  Task<Status> PostPunchTelemetry(Context ctx, std::string attemptID, std::string peerPublicKey,
                                  std::string eventType, std::string timestamp, boost::json::value details);
  Task<Result<DeviceInfo>> GetDeviceInfo(Context ctx);
  Task<Result<DerpTokenResponse>> GetDerpToken(Context ctx);
  Task<Result<MasqueTokenResponse>> GetMasqueToken(Context ctx);
  Task<Status> PostActiveRelay(Context ctx, int64_t relayID, std::string wsEndpoint);

  // ---- the backend's clock ----
  // The backend's wall time: the Date of its latest answer carried forward on
  // the monotonic clock; this machine's wall clock until one has come.
  // Token expiry and the signing timestamps go by it, so a wrong or stepped
  // local clock neither expires tokens early nor keeps dead ones.
  Time backendNow();
  // Takes an answer's Date header (IMF-fixdate) as the backend's time now.
  // False when it does not parse.
  bool noteBackendDate(std::string_view httpDate);

  // ---- inspection (status pages, tests) ----
  int authFailureCount() const;
  Time authBackoffUntil() const;  // on this machine's wall clock; zero: none
  void invalidateAccessToken();
  // A refresh token the backend issued that could not be written to
  // RefreshTokenFile yet (the disk full or read-only); each later token step
  // tries again.
  bool refreshTokenWritePending() const;

 private:
  Clock& clk();
  net::HttpsClient& http();
  std::string cachedAccessToken();
  void setAccessToken(const std::string& token);
  void recordAuthFailure();
  void clearAuthFailure();
  std::optional<common::Error> authBackoffError();
  Task<Status> waitAuthBackoff(Context ctx);
  Task<Result<std::string>> lockedTokenStep(Context ctx);
  Task<Result<std::string>> tokenStep(Context ctx);
  Task<Result<std::string>> renew(Context ctx);
  Task<Result<std::string>> storeTokens(JSONResponse resp);
  Task<Status> waitForTimeSync(Context ctx, std::chrono::nanoseconds limit);
  // The one authenticated exchange: a token, the request, and a second round
  // with a fresh token after a 401. Any other status is the caller's.
  Task<Result<JSONResponse>> authorizedRequest(Context ctx, std::string method, std::string path,
                                               std::optional<boost::json::value> body, std::size_t maxBody);

  Task<Status> writePendingRefreshToken();

  mutable std::mutex mu;
  std::string accessToken;
  Time accessTokenExp{};  // the backend's wall time
  int authFailures = 0;
  SteadyTime authBackoffTil{};
  Time backendDateAt{};          // the latest answer's Date...
  SteadyTime backendDateSeen{};  // ...and when it came
  std::optional<std::string> pendingRefreshToken;
};

// ---- helpers shared with tests ----
std::optional<Time> parseJWTExpiry(std::string_view token);
// RFC 3339 with optional fractional seconds; nullopt when it does not parse.
std::optional<Time> parseRFC3339(std::string_view text);
// An HTTP date in the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<Time> parseHTTPDate(std::string_view text);
Result<std::string> readFileTrim(const std::string& path);
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);
bool responseIndicatesTimeSkew(std::string_view body);
bool shouldWaitForTimeSync(const common::Error* err);
// Backoff after n consecutive failures: 2 s doubled n-1 times, at most 60 s.
std::chrono::seconds authBackoffFor(int n);

// An exclusive flock on an open lock file, released when the owner goes.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(common::UniqueFd fd) : fd_(std::move(fd)) {}
  FileLock(FileLock&& o) noexcept : fd_(std::move(o.fd_)), inProcess_(std::move(o.inProcess_)) {
    o.inProcess_.clear();
  }
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      release();
      fd_ = std::move(o.fd_);
      inProcess_ = std::move(o.inProcess_);
      o.inProcess_.clear();
    }
    return *this;
  }
  ~FileLock() { release(); }
  bool held() const { return static_cast<bool>(fd_) || !inProcess_.empty(); }
  // True when only this process is excluded (see refreshLock).
  bool inProcessOnly() const { return !inProcess_.empty(); }
  void release();

 private:
  friend Task<Result<FileLock>> refreshLock(Context ctx, std::string path);
  common::UniqueFd fd_;
  std::string inProcess_;  // the path held in this process's own table
};

// Takes an exclusive flock on path (kDefaultLockFile when empty), created
// with mode 0600 and opened close-on-exec. The wait polls the lock without
// blocking (LOCK_NB) on a timer, so the executor's thread stays free; it
// ends with the context.
Task<Result<FileLock>> lockFile(Context ctx, std::string path);

// The token step's lock: lockFile(path), falling back to opening an existing
// lock file read-only (flock needs no write access); when the file can be
// neither created nor opened (its directory read-only, missing or full) a
// lock that excludes the holders in this process only, with one log line per
// path and cause. Authentication must not end because /var/lock is
// read-only; what is lost is only the exclusion of other processes, which
// the backend's refresh-token rotation then decides.
Task<Result<FileLock>> refreshLock(Context ctx, std::string path);

// Runs step() (a coroutine giving Result<T>) under lockFile(path).
template <class F>
auto withFlock(Context ctx, std::string path, F step) -> decltype(step()) {
  auto lock = co_await lockFile(ctx, std::move(path));
  if (!lock) co_return std::unexpected(lock.error());
  co_return co_await step();
}

}  // namespace backend
