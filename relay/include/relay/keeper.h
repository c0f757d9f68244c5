#pragma once
// The relay credential, kept in one place: the token and endpoints the
// backend issues for this node. The keeper fetches a new one when the old
// nears its end, when a relay refuses it (every transport reports refusals
// on the keeper's one queue), and again with back-off after a failed fetch.
// Each new credential goes to every subscriber at once: the relay client and
// the kernel carrier use the same token, and nobody keeps a copy of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/backend.h"
#include "common/context.h"
#include "common/error.h"
#include "wg/derp.h"

namespace relay {

using JitterFunc = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)>;

// 80 % of the lifetime or 5 minutes before expiry, whichever is earlier, at
// least 15 s from now, plus jitter(30 s). The keeper keeps its times on the
// monotonic clock: the token's life is the backend's "expires in" counted
// from its arrival, so a stepped wall clock moves no refresh.
std::chrono::system_clock::time_point computeDerpRefreshTime(std::chrono::system_clock::time_point now,
                                                             std::chrono::system_clock::time_point expiry,
                                                             const JitterFunc& jitter);
std::chrono::steady_clock::time_point computeDerpRefreshTime(std::chrono::steady_clock::time_point now,
                                                             std::chrono::steady_clock::time_point expiry,
                                                             const JitterFunc& jitter);

// The credential in a token answer: the trimmed WebSocket endpoint, then its
// fallbacks trimmed; the trimmed QUIC endpoint (even blank), then its
// fallbacks as received; the trimmed token.
wg::RelayCredential credentialOf(const backend::DerpTokenResponse& r);

struct KeeperOptions {
  backend::Client* client = nullptr;
  std::string nodeKeyHex;  // lower-case hex
  // Injected by tests: the monotonic clock that schedules, and the wall
  // clock that only the log lines and the status show.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wallNow = [] { return std::chrono::system_clock::now(); };
  JitterFunc jitter;  // empty: common::jitterDuration
  std::chrono::nanoseconds fetchTimeout = std::chrono::seconds(15);
};

struct KeeperStats {
  bool tokenKnown = false;
  std::chrono::system_clock::time_point expiresAt{};  // wall time of the monotonic expiry
  std::chrono::system_clock::time_point lastRefreshAt{};
  uint64_t refreshes = 0;      // new credentials applied after start-up
  uint64_t fetchFailures = 0;  // failed or unusable answers
  uint64_t refusals = 0;       // refusals taken from the queue (one pending at a time)
  std::optional<wg::RelayRefusal> lastRefusal;
  std::chrono::system_clock::time_point lastRefusalAt{};
};

class Keeper {
 public:
  // A subscriber applies a credential; a failure is logged and retried.
  using Subscriber = std::function<common::Status(const wg::RelayCredential&)>;

  // initial: the start-up credential, when the first fetch brought one;
  // expiry: its end on the monotonic clock (zero: no usable token yet).
  Keeper(KeeperOptions o, std::optional<wg::RelayCredential> initial, std::chrono::steady_clock::time_point expiry);

  // The queue the relay transports and the carrier report refusals to.
  const std::shared_ptr<wg::DerpAuthQueue>& refusals() const { return refused; }
  // f gets the current credential at once (when there is one) and every new
  // one after. Subscribe and run on one event loop.
  void subscribe(Subscriber f);
  const std::optional<wg::RelayCredential>& current() const { return cred; }
  KeeperStats stats() const;  // any thread

  // The refresh loop, until ctx ends.
  boost::asio::awaitable<void> run(common::Context ctx);

 private:
  // Gives c to every subscriber; the first failure, if any.
  common::Status publish(const wg::RelayCredential& c);

  KeeperOptions opts;
  std::optional<wg::RelayCredential> cred;
  std::chrono::steady_clock::time_point expiry{};
  std::vector<Subscriber> subscribers;
  std::shared_ptr<wg::DerpAuthQueue> refused = std::make_shared<wg::DerpAuthQueue>(1);
  mutable std::mutex statsMu;
  KeeperStats st;
};

}  // namespace relay
