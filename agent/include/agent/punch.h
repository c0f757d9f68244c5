#pragma once
// The hole-punch responder: takes punch offers from the backend, answers
// with the device's own candidates (LAN, STUN, UPnP) and meanwhile sends
// probe bursts from the WireGuard socket to the remote candidates so that
// both NATs open a mapping.
#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "agent/endpoints.h"
#include "backend/backend.h"
#include "common/context.h"
#include "common/error.h"
#include "wg/runner.h"

namespace agent {

// An offer may carry this many remote candidates; the rest are dropped (a
// burst sends to every one of them four times a second).
inline constexpr size_t kMaxRemoteCandidates = 128;
// Offers in flight at once (answer and burst). A burst is a timer on the event
// loop and holds no thread, so the count can cover a busy backend's offers
// (several a second, 12 s each).
inline constexpr int kMaxPunchesInFlight = 64;
// Remote candidates under burst at once, summed over the offers in flight: it
// bounds the probes sent per round. Offers of a few candidates, the usual
// kind, share it; sixteen of the largest fill it.
inline constexpr size_t kMaxPunchTargetsInFlight = 16 * kMaxRemoteCandidates;
// Offers waiting for a slot, first come first served; past this the oldest
// waiting offer is dropped and counted.
inline constexpr int kMaxQueuedOffers = 64;
// Peers remembered for duplicate detection; the oldest offer is forgotten first.
inline constexpr size_t kMaxRememberedPeers = 4096;

struct punchStatus {
  std::optional<std::chrono::system_clock::time_point> LastOfferAt;
  std::string LastOfferPeer;
  std::string LastOfferAttemptID;
  int LastOfferRemote = 0;
  std::optional<std::chrono::system_clock::time_point> LastAnswerAt;
  std::string LastAnswerPeer;
  std::string LastAnswerAttemptID;
  int LastAnswerCandidates = 0;
  std::string LastAnswerUpnp;
  std::string LastAnswerError;
  std::string LastPunchError;
  int OffersQueued = 0;        // offers waiting for a slot now
  uint64_t OffersDropped = 0;  // offers dropped because the wait queue was full
};
// Keys left out when empty, zero or absent.
boost::json::object toJSON(const punchStatus& s);

class punchState {
 public:
  void MarkOffer(std::chrono::system_clock::time_point at, std::string_view peer, std::string_view attempt,
                 int remote);
  void MarkAnswer(std::chrono::system_clock::time_point at, std::string_view peer, std::string_view attempt,
                  int candidates, std::string_view upnp, const std::optional<common::Error>& err);
  void MarkPunchErr(const std::optional<common::Error>& err);
  void SetQueue(int queued, uint64_t dropped);
  punchStatus Snapshot() const;

 private:
  mutable std::shared_mutex mu;
  punchStatus st;
};

// "lan" candidates "ip:port" for the private IPv4 addresses of the up,
// non-loopback, non-virtual interfaces, in system order, without repeats.
std::vector<backend::PunchCandidate> enumerateLocalIPv4Candidates(int port);
// "type=endpoint, ..." for the first max candidates (all when max <= 0),
// then "...(+N more)".
std::string formatPunchCandidateList(const std::vector<backend::PunchCandidate>& c, int max);
// The trimmed key, cut to 10 bytes followed by "…".
std::string shortKey(std::string_view key);

struct PunchDeps {
  backend::Client* client = nullptr;
  wg::Runner* runner = nullptr;
  stunServerState* stun = nullptr;
  punchState* state = nullptr;
  // Replaced by tests: the back-off sleep and the LAN candidates
  // (enumerateLocalIPv4Candidates with the detectLocalIP fallback when unset).
  std::function<boost::asio::awaitable<bool>(common::Context, std::chrono::nanoseconds)> sleep;
  std::function<std::vector<backend::PunchCandidate>(int port)> lanCandidates;
  std::chrono::nanoseconds serverWait = std::chrono::seconds(25);
  std::chrono::nanoseconds pollTimeout = std::chrono::seconds(35);
  int maxInFlight = kMaxPunchesInFlight;
  size_t maxTargets = kMaxPunchTargetsInFlight;
  int maxQueued = kMaxQueuedOffers;
  // How long the answer waits for the UPnP lookup once STUN is done.
  std::chrono::nanoseconds upnpGrace = std::chrono::milliseconds(50);
  // From the configuration (punchDeps): the pause between offer polls, how
  // long a burst lasts, and the WireGuard port the LAN candidates carry.
  std::chrono::nanoseconds pollPeriod = std::chrono::seconds(2);
  std::chrono::nanoseconds duration = std::chrono::seconds(12);
  int listenPort = 0;
};

boost::asio::awaitable<void> runPunchResponder(common::Context ctx, PunchDeps deps);
// One offer: starts the burst and its telemetry, gathers and posts the
// answer; returns after the answer (the burst goes on by itself).
boost::asio::awaitable<void> handlePunchOffer(common::Context ctx, PunchDeps deps, backend::PunchOffer offer);

}  // namespace agent
