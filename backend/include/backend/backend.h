#pragma once
// The device's client for the backend API: signed requests, the device's
// access-token life cycle (cache, refresh, renew, backoff, waiting for the
// clock) and the backend's operations and records.
//
// All operations block the calling thread and may be called from many
// threads at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"

namespace net {
class HttpsClient;
}

namespace backend {

using common::Context;
using common::Result;
using common::Status;
using Time = std::chrono::system_clock::time_point;  // the zero value means "none"

inline constexpr std::string_view kDefaultLockFile = "/var/lock/tovek-refresh.lock";
inline constexpr std::size_t kMaxResponseBytes = 262144;

// Wall clock and sleeping; tests replace it to control backoff and expiry.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() = 0;
  // Waits d; when ctx is given and ends first, returns its error.
  virtual Status sleep(const Context* ctx, std::chrono::nanoseconds d) = 0;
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
  Result<std::string> EnsureAccessToken(const Context& ctx);
  // One signed request; any status is returned as a response.
  Result<JSONResponse> requestJSON(const Context& ctx, std::string_view method, std::string_view path,
                                   const boost::json::value* body, std::string_view bearer);
  // Authenticated request with one retry after a 401; a success body holding
  // a JSON object is stored into *result (when given).
  Status requestDeviceAuthJSONInto(const Context& ctx, std::string_view method, std::string_view path,
                                   const boost::json::value* body, boost::json::value* result);

  // ---- operations ----
  Result<DeviceConfigResponse> GetDeviceConfig(const Context& ctx);
  Result<std::vector<DesiredPeer>> GetDesiredPeers(const Context& ctx);
  Result<DesiredPeersPoll> GetDesiredPeersLongPoll(const Context& ctx, const std::string& lastHash,
                                                   std::chrono::nanoseconds wait);
  Status PostPeerHandshakes(const Context& ctx, const std::vector<PeerHandshakeUpdate>& updates);
  Status PostEndpoint(const Context& ctx, const std::string& publicIP, int publicPort, const std::string& localIP,
                      const std::string& wireguardPublicKey);
  Result<HeartbeatResponse> PostHeartbeat(const Context& ctx, const std::string& localIP,
                                          const std::string& hostname, const std::string& model,
                                          const std::string& version, const std::string& commit,
                                          const std::vector<std::string>& capabilities, int64_t uptimeSeconds,
                                          const boost::json::value& networkHealth);
  Status PostDeviceAgentUpdateStarted(const Context& ctx);
  Status PostDeviceAgentUpdateCompleted(const Context& ctx, const std::string& errorText);
  Result<PunchOffersPoll> GetPunchOffersLongPoll(const Context& ctx, int64_t since, std::chrono::nanoseconds wait);
  Status PostPunchAnswerWithAttempt(const Context& ctx, const std::string& peerPublicKey,
                                    const std::string& attemptID, const std::vector<PunchCandidate>& candidates);
  Status PostPunchTelemetry(const Context& ctx, const std::string& attemptID, const std::string& peerPublicKey,
                            const std::string& eventType, const std::string& timestamp,
                            const boost::json::value& details);
  Result<DeviceInfo> GetDeviceInfo(const Context& ctx);
  Result<DerpTokenResponse> GetDerpToken(const Context& ctx);
  Result<MasqueTokenResponse> GetMasqueToken(const Context& ctx);
  Status PostActiveRelay(const Context& ctx, int64_t relayID, const std::string& wsEndpoint);

  // ---- inspection (status pages, tests) ----
  int authFailureCount() const;
  Time authBackoffUntil() const;
  void invalidateAccessToken();

 private:
  Clock& clk();
  net::HttpsClient& http();
  std::string cachedAccessToken();
  void setAccessToken(const std::string& token);
  void recordAuthFailure();
  void clearAuthFailure();
  std::optional<common::Error> authBackoffError();
  Status waitAuthBackoff(const Context& ctx);
  Result<std::string> lockedTokenStep(const Context& ctx);
  Result<std::string> tokenStep(const Context& ctx);
  Result<std::string> renew(const Context& ctx);
  Result<std::string> storeTokens(const JSONResponse& resp);
  Status waitForTimeSync(const Context& ctx, std::chrono::nanoseconds limit);
  // The two long polls: up to two rounds with a 401 in between.
  Result<JSONResponse> longPollRequest(const Context& ctx, const std::string& path);

  mutable std::mutex mu;
  std::string accessToken;
  Time accessTokenExp{};
  int authFailures = 0;
  Time authBackoffTil{};
};

// ---- helpers shared with tests ----
std::optional<Time> parseJWTExpiry(std::string_view token);
// RFC 3339 with optional fractional seconds; nullopt when it does not parse.
std::optional<Time> parseRFC3339(std::string_view text);
Result<std::string> readFileTrim(const std::string& path);
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);
// Runs step under an exclusive flock on path (kDefaultLockFile when empty).
template <class F>
auto withFlock(const std::string& path, F&& step) -> decltype(step());
bool responseIndicatesTimeSkew(std::string_view body);
bool shouldWaitForTimeSync(const common::Error* err);
// Backoff after n consecutive failures: 2 s doubled n-1 times, at most 60 s.
std::chrono::seconds authBackoffFor(int n);

namespace detail {
Result<int> lockFile(const std::string& path);
void unlockFile(int fd);
}  // namespace detail

template <class F>
auto withFlock(const std::string& path, F&& step) -> decltype(step()) {
  auto fd = detail::lockFile(path);
  if (!fd) return std::unexpected(fd.error());
  struct Unlock {
    int fd;
    ~Unlock() { detail::unlockFile(fd); }
  } unlock{*fd};
  return step();
}

}  // namespace backend
