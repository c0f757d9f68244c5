#pragma once
// An in-memory stand-in for the backend, served over real HTTPS: it checks
// the device's request signatures, issues and rotates tokens, answers every
// device operation from its state (long polls really wait), and can be told
// to misbehave. Tests and local networks use it as their control plane.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace testbackend {

using common::Result;
using common::Status;

struct Certs {
  std::string dir;
  std::string caFile;    // ca.pem: what clients must trust
  std::string certFile;  // server.pem
  std::string keyFile;   // server.key (mode 0600)
};

struct CertOptions {
  // Validity window of the server certificate relative to now; a window in
  // the past or future lets tests see the clock-related TLS failure. Like a
  // real certificate it starts well before use: a device whose clock is some
  // hours behind still verifies it.
  std::chrono::seconds notBefore{-2 * 24 * 3600};
  std::chrono::seconds notAfter{10 * 365 * 24 * 3600};
};

// A CA and a server certificate for "localhost", 127.0.0.1 and ::1, written
// into dir (created when absent).
Result<Certs> generateCerts(const std::string& dir, const CertOptions& opts = {});

struct DeviceRegistration {
  std::string deviceID;
  std::array<uint8_t, 32> publicKey{};
  std::string refreshToken;  // empty: the device must renew first
};

// One kind of misbehaviour, applied to the next `count` requests whose path
// (without query) starts with pathPrefix ("" matches every request).
struct Fault {
  enum class Kind {
    Status,          // answer `status` with `body` (e.g. 401 storms, 5xx)
    TimeSkew,        // 401 "Timestamp skew too large"
    Delay,           // wait `delay`, then answer normally
    StallHeaders,    // never answer (closed after `delay` when set, else at stop)
    StallMidBody,    // send headers and half of a body, then nothing (as above)
    Oversized,       // a 200 JSON body of `size` bytes
    NonJSON,         // a 200 body that is not JSON
    CloseConnection  // close without answering
  };
  Kind kind = Kind::Status;
  std::string pathPrefix;
  int count = 1;
  int status = 503;
  std::string body;
  std::string contentType = "application/json";
  std::size_t size = 0;
  std::chrono::milliseconds delay{0};
};

struct ServerOptions {
  std::string listenAddress = "127.0.0.1";
  uint16_t port = 0;     // 0: any free port
  std::string certDir;   // empty: a fresh temporary directory
  CertOptions certOptions;
  std::chrono::seconds accessTokenTTL{900};
  std::chrono::seconds maxSkew{300};
  std::chrono::milliseconds maxLongPollWait{30000};
  // Refresh and renew hold their answer this long, so overlapping token
  // requests would be seen (maxConcurrentAuth).
  std::chrono::milliseconds authDelay{0};
  // Bearer token for /admin/ requests; empty refuses all admin requests.
  std::string adminToken;
};

struct Stats {
  uint64_t requests = 0;
  uint64_t refreshes = 0;         // successful refreshes
  uint64_t refreshRejected = 0;   // refresh with an unknown or stale token
  uint64_t renews = 0;            // successful renews
  uint64_t signatureRejected = 0; // bad signature, reused nonce, stale timestamp
  uint64_t bearerRejected = 0;
  uint64_t connections = 0;
  uint64_t maxConcurrentAuth = 0;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // raw, as received
  std::string body;
  std::string authorization;
  std::string contentType;
  std::string deviceIDHeader;
  std::string signatureHeader;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> start(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string baseURL() const;  // "https://127.0.0.1:PORT"
  uint16_t port() const;
  const Certs& certs() const;

  void registerDevice(const DeviceRegistration& reg);
  // The device's current refresh token (rotated by every refresh or renew).
  std::string refreshToken(const std::string& deviceID) const;
  // Invalidates every access token issued so far.
  void revokeAccessTokens();
  void setRenewAllowed(bool allowed);
  // Shifts the server's idea of now (seen by timestamp checks and "exp").
  void setClockOffset(std::chrono::seconds offset);

  // Replaces the desired peers; an empty hash is derived from the list. Wakes long polls.
  void setDesiredPeers(const std::string& deviceID, const boost::json::array& peers, std::string hash = {});
  std::string desiredPeersHash(const std::string& deviceID) const;
  // Adds a punch offer (the object sent under "offers"); returns its cursor. Wakes long polls.
  int64_t addPunchOffer(const std::string& deviceID, const boost::json::object& offer);
  // Records answered by GET config/info and the token POSTs, and the
  // heartbeat answer; names: "config", "info", "derp_token", "masque_token", "heartbeat".
  void setRecord(const std::string& name, const boost::json::value& v);
  void setStunServers(const std::vector<std::string>& servers);
  // Egress tokens (when no "masque_token" record is set) name this relay as
  // http2_relay_url and travel in the header "X-Tovek-Egress-Token"; each
  // request issues a new token valid for 300 s.
  void setMasqueRelayURL(const std::string& url);
  bool masqueTokenIssued(const std::string& token) const;
  // Relay credentials minted per request for a device (testbackend/relaytoken.h):
  // derp/token answers a token for nodePublicKey signed with secret, valid
  // for ttl, with the first endpoint as "ws_endpoint" and the others as
  // fallbacks. Takes precedence over a "derp_token" record.
  struct RelayIssuer {
    std::string secret;
    std::string nodePublicKey;  // 64 hex digits
    std::vector<std::string> wsEndpoints;
    std::chrono::seconds ttl{3600};
    // QUIC relay URLs: the first as "quic_endpoint", the others as fallbacks.
    std::vector<std::string> quicEndpoints;
  };
  void setRelayIssuer(const std::string& deviceID, const RelayIssuer& issuer);

  void pushFault(const Fault& f);
  void clearFaults();

  Stats stats() const;
  std::vector<RecordedRequest> requests() const;
  // Bodies posted by devices, per operation name (e.g. "heartbeat", "endpoint").
  std::vector<boost::json::value> posted(const std::string& op) const;

  void stop();

 private:
  Server();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Base64url (no padding) of the 32-byte public key, as in the key files.
Result<std::array<uint8_t, 32>> parsePublicKey(const std::string& text);

}  // namespace testbackend
