/*
 * Answers hole-punch offers from the backend: runPunchResponder long-polls for offers, skips any
 * not newer than the last one handled for the same peer, and hands the rest to offerScheduler.
 * offerScheduler caps how many offers run at once and how many remote targets their bursts probe,
 * and keeps the rest in a bounded FIFO. Each offer it starts runs handleOffer, which spawns a
 * probe burst at the remote candidates plus its telemetry. While the burst runs, handleOffer
 * gathers the device's own LAN, STUN and UPnP candidates and posts them as the answer. An InFlight
 * slot, shared by handleOffer and its burst, gives the budget back only when both have ended, and
 * punchState keeps the latest outcome for Snapshot.
 */
#include "agent/punch.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/asio.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "stun/stun.h"

namespace agent {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using backend::PunchCandidate;

namespace {

// Applies to each STUN server on its own; the servers are asked in turn, so the total grows with
// their number.
constexpr auto kStunTimeout = 3s;
// Bounds the device-info fetch itself; handleOffer waits for that fetch only as long as
// deps.upnpGrace.
constexpr auto kDeviceInfoTimeout = 2s;
constexpr auto kAnswerTimeout = 10s;
// Telemetry is best effort; a backend that hangs must not keep it open.
constexpr auto kTelemetryTimeout = 10s;
// Applies to each host-name lookup in nameBurst, derived from the punch context so the burst's end
// also stops it.
constexpr auto kResolveTimeout = 2s;
// Host names among the remote candidates: a lookup the caller gave up on may
// still occupy Asio's resolver thread for seconds, so only a few are tried,
// one at a time.
constexpr size_t kMaxNamedCandidates = 8;
// Caps the skip lines logged per offer; the remainder is reported as a single count line.
constexpr int kLoggedSkips = 8;

// A zero backoff starts at 2s, then it doubles up to a 60s cap: 2, 4, 8, 16, 32, 60, 60 seconds.
std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds b) {
  return b == 0ns ? std::chrono::nanoseconds(2s) : std::min<std::chrono::nanoseconds>(b * 2, 60s);
}

// A one-shot event for coroutines on one single-threaded executor.
class Event {
 public:
  // The timer never expires on its own; only cancel() wakes its waiters, and fired_ is the actual
  // state.
  explicit Event(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  // The flag is set before the cancel, so every waiter the cancel wakes sees it and leaves its
  // loop; firing twice is harmless.
  void fire() {
    fired_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }
  // Loops because a cancel from some waitFor deadline also wakes this waiter while fired_ is still
  // false.
  asio::awaitable<void> wait() {
    while (!fired_) {
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  // Waits at most d; true when fired. The deadline's handler may run after
  // this returns, so it holds the event and its own flag.
  static asio::awaitable<bool> waitFor(std::shared_ptr<Event> e, std::chrono::nanoseconds d) {
    if (e->fired_) co_return true;
    auto timedOut = std::make_shared<bool>(false);
    // A local deadline timer; when it expires, its handler cancels the event's timer, which wakes
    // this wait and any other waiters.
    asio::steady_timer t(e->timer_.get_executor());
    t.expires_after(d);
    t.async_wait([e, timedOut](boost::system::error_code ec) {
      if (ec) return;
      *timedOut = true;
      e->timer_.cancel();
    });
    while (!e->fired_ && !*timedOut) {
      boost::system::error_code ec;
      co_await e->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Cancels the deadline so its handler gets an error and no longer cancels the event's timer
    // later.
    t.cancel();
    // Returns true if the event fired, even when the deadline also passed.
    co_return e->fired_;
  }

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

// Forward-declared because InFlight's constructor and destructor call into it and are defined
// after the class.
class offerScheduler;

// A slot among the offers in flight, given back when the last holder (the
// handler or its burst) ends; giving it back starts the next waiting offer.
struct InFlight {
  // Holding the scheduler keeps it alive until the last slot is released, even after the responder
  // loop has returned.
  std::shared_ptr<offerScheduler> owner;
  // Added to the scheduler's target budget on construction and subtracted on destruction.
  size_t targets;
  InFlight(std::shared_ptr<offerScheduler> o, size_t targets);
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

json::array stringsJSON(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// Truncates, e.g. 1,999,999ns gives 1.
int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The result is ignored. The timeout comes from root rather than from the punch context, so
// "punch_completed" still posts after the punch is cancelled.
asio::awaitable<void> postTelemetry(common::Context root, backend::Client* client, std::string attempt,
                                    std::string peer, std::string event, json::value details) {
  if (!client) co_return;
  auto [tctx, cancel] = root.withTimeout(kTelemetryTimeout);
  (void)co_await client->PostPunchTelemetry(tctx, attempt, peer, event, "", std::move(details));
  cancel();
}

// A remote candidate sorted for the burst.
struct remoteTarget {
  std::string text;  // as received
  // True when the host part parses as an IP address.
  bool literal = false;
};

// Splits the candidates into IP literals (sent to as they are) and host
// names (looked up first); anything else is skipped with a line.
std::vector<remoteTarget> classifyRemote(const std::vector<std::string>& remote, const std::string& peer,
                                         const std::string& attempt) {
  std::vector<remoteTarget> out;
  int skipped = 0;
  auto skip = [&](const std::string& text, std::string_view why) {
    if (skipped++ < kLoggedSkips)
      common::logf("[device-agent] punch candidate skipped peer={} attempt={} endpoint={} err={}", shortKey(peer),
                   attempt, common::quote(text), why);
  };
  size_t names = 0;
  for (const auto& r : remote) {
    // The kept text is trimmed, but skip lines quote the original untrimmed text.
    std::string t(common::trimSpace(r));
    auto hp = common::splitHostPort(t);
    if (!hp) {
      skip(r, hp.error().message());
      continue;
    }
    int port = 0;
    // Allows only one to five digits, so stoi cannot throw. "080" becomes port 80, and "99999"
    // fails the range check below.
    bool portOK = !hp->port.empty() && hp->port.size() <= 5 &&
                  std::all_of(hp->port.begin(), hp->port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (portOK) port = std::stoi(hp->port);
    if (!portOK || port < 1 || port > 65535) {
      skip(r, "invalid port");
      continue;
    }
    if (hp->host.empty()) {
      skip(r, "missing host");
      continue;
    }
    // IP literals have no cap; once kMaxNamedCandidates names are accepted, every further name is
    // skipped.
    if (common::parseIP(hp->host)) {
      out.push_back({t, true});
    } else if (names < kMaxNamedCandidates) {
      ++names;
      out.push_back({t, false});
    } else {
      skip(r, "too many host names");
    }
  }
  // E.g. 11 skips give 8 detailed lines plus "3 more".
  if (skipped > kLoggedSkips)
    common::logf("[device-agent] punch candidates skipped peer={} attempt={}: {} more", shortKey(peer), attempt,
                 skipped - kLoggedSkips);
  return out;
}

// The probe rounds run as timers on this executor; no thread is held.
asio::awaitable<common::Status> burstOn(common::Context pctx, wg::Runner* runner, std::vector<std::string> targets,
                                        std::chrono::nanoseconds duration) {
  // With nothing to probe this reports success without calling the runner.
  if (targets.empty()) co_return common::Status{};
  co_return co_await runner->PunchEndpoints(pctx, std::move(targets), duration);
}

// Looks the host names up one at a time, then bursts to what resolved.
asio::awaitable<void> nameBurst(common::Context pctx, wg::Runner* runner, std::vector<std::string> names,
                                std::chrono::nanoseconds duration, std::string peer, std::string attempt,
                                std::shared_ptr<common::Status> out, std::shared_ptr<bool> anyTarget,
                                std::shared_ptr<Event> done) {
  std::vector<std::string> resolved;
  for (const auto& n : names) {
    // Stops early once the punch context ends, including at its planned deadline.
    if (pctx.done()) break;
    auto [rctx, cancel] = pctx.withTimeout(kResolveTimeout);
    auto ep = co_await wg::LookupUDP(rctx, n);
    cancel();
    if (!ep) {
      common::logf("[device-agent] punch candidate skipped peer={} attempt={} endpoint={} err={}", shortKey(peer),
                   attempt, common::quote(n), ep.error().message());
      continue;
    }
    // Only what resolved is probed; failed names are logged and left out.
    resolved.push_back(common::joinHostPort(ep->address().to_string(), ep->port()));
  }
  if (!resolved.empty()) {
    *anyTarget = true;
    *out = co_await burstOn(pctx, runner, resolved, duration);
  }
  // Fired on every path that completes, so runBurst's wait always ends.
  done->fire();
}

asio::awaitable<void> runBurst(common::Context pctx, PunchDeps deps, std::vector<std::string> remote,
                               std::chrono::nanoseconds duration, std::string peer, std::string attempt,
                               std::shared_ptr<Event> done, std::shared_ptr<InFlight> /*slot: held for the burst*/) {
  // Literals are probed at once while the names are resolved in parallel on the same executor; the
  // results are merged afterwards.
  auto ex = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  auto targets = classifyRemote(remote, peer, attempt);
  std::vector<std::string> literals, names;
  for (auto& t : targets) (t.literal ? literals : names).push_back(t.text);

  auto namesOut = std::make_shared<common::Status>();
  auto namesAny = std::make_shared<bool>(false);
  auto namesDone = std::make_shared<Event>(ex);
  if (!names.empty()) {
    asio::co_spawn(ex, nameBurst(pctx, deps.runner, names, duration, peer, attempt, namesOut, namesAny, namesDone),
                   asio::detached);
  } else {
    // With no names there is nothing to wait for, so the event fires now and the wait below
    // returns at once.
    namesDone->fire();
  }
  common::Status st;
  if (!literals.empty()) st = co_await burstOn(pctx, deps.runner, literals, duration);
  // Waits for the name half before merging, so namesOut and namesAny are final.
  co_await namesDone->wait();
  // The literal burst's error takes precedence; the name half's error is used only when the
  // literal burst succeeded.
  if (st && !*namesOut) st = *namesOut;
  // The punch context's deadline is the burst's planned end, not a failure.
  if (!st && st.error().isDeadline() && pctx.err() && pctx.err()->isDeadline()) st = common::Status{};
  // Neither half had a target: there were no literals and no name resolved.
  if (st && literals.empty() && !*namesAny) {
    // No conditional expressions with class temporaries in coroutines: GCC 12
    // mishandles their lifetimes.
    common::Error e("no valid endpoints to punch");
    // If the punch was cancelled rather than timed out, that cancellation becomes the reported
    // error.
    if (pctx.done() && !pctx.err()->isDeadline()) e = *pctx.err();
    st = common::fail(std::move(e));
  }

  auto dur = common::formatDuration(std::chrono::steady_clock::now() - started);
  if (!st) {
    common::logf("[device-agent] punch back failed peer={} attempt={} dur={} err={}", shortKey(peer), attempt, dur,
                 st.error().message());
    if (deps.state) deps.state->MarkPunchErr(st.error());
  } else {
    common::logf("[device-agent] punch back ok peer={} attempt={} dur={}", shortKey(peer), attempt, dur);
  }
  // Lets runTelemetry cancel the punch context and post completion. The slot parameter stays held
  // until this frame ends.
  done->fire();
}

// Posts "punch_started", waits for the burst's end, cancels the punch context, then posts
// "punch_completed"; cancelPunch is called only here.
asio::awaitable<void> runTelemetry(common::Context root, common::CancelFunc cancelPunch, backend::Client* client,
                                   std::string attempt, std::string peer, std::vector<std::string> remote,
                                   std::chrono::nanoseconds duration, std::shared_ptr<Event> done) {
  auto details = [&] {
    return json::value(json::object{{"remote_endpoints", stringsJSON(remote)}, {"duration_ms", wholeMillis(duration)}});
  };
  co_await postTelemetry(root, client, attempt, peer, "punch_started", details());
  co_await done->wait();
  cancelPunch();
  co_await postTelemetry(root, client, attempt, peer, "punch_completed", details());
}

// Written by lookupUpnp and read by handleOffer only after the event fired; a late result is never
// read.
struct upnpResult {
  std::string endpoint;
  std::optional<common::Error> err;
};

asio::awaitable<void> lookupUpnp(common::Context root, backend::Client* client, std::shared_ptr<upnpResult> out,
                                 std::shared_ptr<Event> done) {
  // Without a client, the event fires with an empty result and no error.
  if (client) {
    auto [ictx, cancel] = root.withTimeout(kDeviceInfoTimeout);
    auto info = co_await client->GetDeviceInfo(ictx);
    cancel();
    if (!info) {
      out->err = info.error();
    } else if (info->UPnPEndpoint) {
      // Left empty when device info has no UPnP endpoint.
      out->endpoint = std::string(common::trimSpace(*info->UPnPEndpoint));
    }
  }
  done->fire();
}

asio::awaitable<void> handleOffer(common::Context root, PunchDeps deps, backend::PunchOffer offer,
                                  std::shared_ptr<InFlight> slot) {
  // 1. Usable remote candidates, texts kept as received.
  std::vector<std::string> remote;
  size_t usable = 0;
  for (const auto& c : offer.Offer.Candidates) {
    // Blank candidates are neither counted nor kept; the rest are kept untrimmed, and only the
    // first kMaxRemoteCandidates are used.
    if (common::trimSpace(c.Endpoint).empty()) continue;
    if (++usable <= kMaxRemoteCandidates) remote.push_back(c.Endpoint);
  }
  // With nothing usable, the offer ends unrecorded and its slot is released as this frame ends.
  if (remote.empty()) co_return;
  const std::string peer(common::trimSpace(offer.PeerPublicKey));
  const std::string attempt(common::trimSpace(offer.Offer.AttemptID));
  const int remoteCount = int(remote.size());
  if (deps.state) deps.state->MarkOffer(std::chrono::system_clock::now(), peer, attempt, remoteCount);
  common::logf("[device-agent] punch offer received peer={} attempt={} remote={}", shortKey(peer), attempt,
               remoteCount);
  if (usable > remote.size())
    common::logf("[device-agent] punch offer peer={} attempt={}: {} remote candidates, using the first {}",
                 shortKey(peer), attempt, usable, remote.size());

  // 2. The burst and its telemetry run on their own.
  const auto duration = deps.duration > 0ns ? deps.duration : std::chrono::nanoseconds(12s);
  auto ex = co_await asio::this_coro::executor;
  // This deadline is the burst's planned end, which runBurst treats as success; cancelPunch passes
  // to runTelemetry.
  auto [pctx, cancelPunch] = root.withTimeout(std::chrono::duration_cast<common::Context::Clock::duration>(duration));
  auto done = std::make_shared<Event>(ex);
  if (deps.runner) {
    // The slot is copied into the burst so the scheduler budget stays taken until both coroutines
    // end.
    asio::co_spawn(ex, runBurst(pctx, deps, remote, duration, peer, attempt, done, slot), asio::detached);
  } else {
    if (deps.state) deps.state->MarkPunchErr(common::Error("no wireguard runner"));
    // Without a runner the event fires at once, so telemetry still posts both events.
    done->fire();
  }
  asio::co_spawn(ex, runTelemetry(root, cancelPunch, deps.client, attempt, peer, remote, duration, done),
                 asio::detached);

  // 3. The device's candidates while the burst runs.
  std::vector<std::string> servers;
  if (deps.stun) servers = deps.stun->Get().servers;
  auto upnp = std::make_shared<upnpResult>();
  auto upnpDone = std::make_shared<Event>(ex);
  // The UPnP lookup runs alongside the LAN and STUN gathering below.
  asio::co_spawn(ex, lookupUpnp(root, deps.client, upnp, upnpDone), asio::detached);

  std::vector<PunchCandidate> cands;
  // Deduplicates by exact endpoint text.
  auto has = [&](const std::string& ep) {
    return std::any_of(cands.begin(), cands.end(), [&](const PunchCandidate& c) { return c.Endpoint == ep; });
  };
  std::vector<PunchCandidate> lan;
  if (deps.lanCandidates)
    lan = deps.lanCandidates(deps.listenPort);
  else
    lan = enumerateLocalIPv4Candidates(deps.listenPort);
  for (auto& c : lan)
    if (!common::trimSpace(c.Endpoint).empty()) cands.push_back(std::move(c));
  // The detectLocalIP fallback applies only to the built-in enumeration; an injected source that
  // returns nothing gets no fallback.
  if (cands.empty() && !deps.lanCandidates) {
    if (auto ip = detectLocalIP(); !ip.empty()) cands.push_back(PunchCandidate{std::string("lan"), common::joinHostPort(ip, uint16_t(deps.listenPort))});
  }

  // The servers are asked one after another, each with its own timeout; the
  // waits hold no thread.
  if (deps.runner) {
    for (const auto& server : servers) {
      // Checks root, not pctx, so STUN gathering may outlast the burst.
      if (root.done()) break;
      auto [sctx, cancel] = root.withTimeout(kStunTimeout);
      auto r = co_await deps.runner->STUNBindingAsync(sctx, server);
      cancel();
      if (!r) {
        common::logf("[device-agent] punch stun failed server={} err={}", server, r.error().message());
        continue;
      }
      // A result with no IP or with port 0 is treated as a failure.
      if (r->ip.empty() || r->port == 0) {
        common::logf("[device-agent] punch stun failed server={} err=invalid result ip={} port={}", server,
                     common::quote(r->ip), r->port);
        continue;
      }
      std::string ep = common::joinHostPort(r->ip, r->port);
      // An endpoint already listed, e.g. a LAN one, is skipped without a log line.
      if (has(ep)) continue;
      common::logf("[device-agent] punch stun ok server={} endpoint={} rtt={}", server, ep,
                   common::formatDuration(r->rtt));
      cands.push_back(PunchCandidate{std::string("stun"), ep});
    }
  }

  std::string upnpText;
  // Waits only deps.upnpGrace for the device info; a result that arrives later is ignored for this
  // answer.
  if (co_await Event::waitFor(upnpDone, deps.upnpGrace)) {
    if (upnp->err) {
      common::logf("[device-agent] device info fetch failed: {}", upnp->err->message());
    } else if (!upnp->endpoint.empty()) {
      upnpText = upnp->endpoint;
      if (!has(upnpText)) cands.push_back(PunchCandidate{std::string("upnp"), upnpText});
    }
  }

  // Posts no answer when nothing was gathered or the agent is shutting down.
  if (cands.empty() || root.done()) co_return;
  common::logf("[device-agent] punch answer candidates={} remote={} duration={} list={}", cands.size(), remoteCount,
               common::formatDuration(duration), common::quote(formatPunchCandidateList(cands, 8)));

  std::optional<common::Error> answerErr;
  if (!deps.client) {
    answerErr = common::Error("no backend client");
  } else {
    auto [actx, cancel] = root.withTimeout(kAnswerTimeout);
    auto st = co_await deps.client->PostPunchAnswerWithAttempt(actx, offer.PeerPublicKey, attempt, cands);
    cancel();
    if (!st) answerErr = st.error();
  }
  const auto answeredAt = std::chrono::system_clock::now();
  // A failed answer is recorded with its error, and no "answer_received" telemetry is sent.
  if (answerErr) {
    common::logf("[device-agent] punch answer failed: {}", answerErr->message());
    if (deps.state) deps.state->MarkAnswer(answeredAt, peer, attempt, int(cands.size()), upnpText, answerErr);
    co_return;
  }
  if (deps.state) deps.state->MarkAnswer(answeredAt, peer, attempt, int(cands.size()), upnpText, std::nullopt);
  json::array list;
  for (const auto& c : cands) list.push_back(backend::toJSON(c));
  json::object details;
  details["device_candidates"] = std::move(list);
  details["remote_count"] = remoteCount;
  co_await postTelemetry(root, deps.client, attempt, peer, std::string("answer_received"), std::move(details));
}

// The remote candidates an offer's burst will probe, as handleOffer counts
// them.
size_t burstTargets(const backend::PunchOffer& offer) {
  // Counts the same way handleOffer does, so the scheduler charges the same number of targets the
  // burst gets.
  size_t n = 0;
  for (const auto& c : offer.Offer.Candidates)
    if (!common::trimSpace(c.Endpoint).empty()) ++n;
  return std::min(n, kMaxRemoteCandidates);
}

// Starts offers while fewer than maxInFlight are in flight and their bursts'
// candidates fit maxTargets; the rest wait in a bounded FIFO and start, in
// order, as slots free. Used on the responder's executor only.
class offerScheduler : public std::enable_shared_from_this<offerScheduler> {
 public:
  offerScheduler(asio::any_io_executor ex, common::Context ctx, PunchDeps deps)
      : ex_(std::move(ex)), ctx_(std::move(ctx)), deps_(std::move(deps)) {}

  void submit(backend::PunchOffer offer) {
    // Starts at once only while nobody is waiting, so a small offer never overtakes a queued one.
    if (waiting_.empty() && fits(burstTargets(offer))) {
      start(std::move(offer));
      return;
    }
    // With maxQueued at zero or below, any offer that cannot start now is dropped.
    if (deps_.maxQueued <= 0) {
      drop(offer, "no queue");
      return;
    }
    // Full: the oldest waiting offer goes. The remote side punches for a
    // fixed time from its offer, so the offer that waited longest is the one
    // least likely to still meet a remote burst.
    if (waiting_.size() >= size_t(deps_.maxQueued)) {
      drop(waiting_.front(), "queue full");
      waiting_.pop_front();
    }
    common::logf("[device-agent] punch offer queued peer={} attempt={}: {} punches in flight, {} waiting",
                 shortKey(offer.PeerPublicKey), common::trimSpace(offer.Offer.AttemptID), inFlight_, waiting_.size());
    waiting_.push_back(std::move(offer));
    publish();
  }

  // Called from the InFlight constructor.
  void acquire(size_t targets) {
    ++inFlight_;
    targets_ += targets;
  }
  // Called from ~InFlight. It starts queued offers in order until the head no longer fits; each
  // start() acquires before the next fits check.
  void release(size_t targets) {
    --inFlight_;
    targets_ -= targets;
    // After shutdown, waiting offers stay in the queue and are never started.
    while (!ctx_.done() && !waiting_.empty() && fits(burstTargets(waiting_.front()))) {
      auto next = std::move(waiting_.front());
      waiting_.pop_front();
      publish();
      start(std::move(next));
    }
  }

 private:
  // An offer larger than the whole budget still runs alone.
  bool fits(size_t targets) const {
    // E.g. maxTargets 32 with one offer of 20 in flight: an offer of 16 (36 in total) waits, but
    // with nothing in flight an offer of 40 still starts.
    return inFlight_ < deps_.maxInFlight && (inFlight_ == 0 || targets_ + targets <= deps_.maxTargets);
  }
  void start(backend::PunchOffer offer) {
    // shared_from_this requires the scheduler to be owned by a shared_ptr, as runPunchResponder
    // does with make_shared.
    auto slot = std::make_shared<InFlight>(shared_from_this(), burstTargets(offer));
    asio::co_spawn(ex_, handleOffer(ctx_, deps_, std::move(offer), std::move(slot)), asio::detached);
  }
  void drop(const backend::PunchOffer& offer, std::string_view why) {
    // Counts both "no queue" and "queue full" drops; the count only grows.
    ++dropped_;
    common::logf("[device-agent] punch offer dropped peer={} attempt={}: {}", shortKey(offer.PeerPublicKey),
                 common::trimSpace(offer.Offer.AttemptID), why);
    publish();
  }
  void publish() {
    if (deps_.state) deps_.state->SetQueue(int(waiting_.size()), dropped_);
  }

  asio::any_io_executor ex_;
  common::Context ctx_;
  PunchDeps deps_;
  // Number of live InFlight slots.
  int inFlight_ = 0;
  // Sum of the target counts of the live slots.
  size_t targets_ = 0;
  std::deque<backend::PunchOffer> waiting_;
  uint64_t dropped_ = 0;
};

InFlight::InFlight(std::shared_ptr<offerScheduler> o, size_t n) : owner(std::move(o)), targets(n) {
  owner->acquire(targets);
}
// Runs when the last holder of the slot, handleOffer or runBurst, finishes.
InFlight::~InFlight() { owner->release(targets); }

}  // namespace

// Zero and empty fields are omitted, so a fresh status gives an empty object.
boost::json::object toJSON(const punchStatus& s) {
  json::object o;
  if (s.LastOfferAt) o["last_offer_at"] = common::formatTimestampLocal(*s.LastOfferAt);
  if (!s.LastOfferPeer.empty()) o["last_offer_peer"] = s.LastOfferPeer;
  if (!s.LastOfferAttemptID.empty()) o["last_offer_attempt_id"] = s.LastOfferAttemptID;
  if (s.LastOfferRemote != 0) o["last_offer_remote"] = s.LastOfferRemote;
  if (s.LastAnswerAt) o["last_answer_at"] = common::formatTimestampLocal(*s.LastAnswerAt);
  if (!s.LastAnswerPeer.empty()) o["last_answer_peer"] = s.LastAnswerPeer;
  if (!s.LastAnswerAttemptID.empty()) o["last_answer_attempt_id"] = s.LastAnswerAttemptID;
  if (s.LastAnswerCandidates != 0) o["last_answer_candidates"] = s.LastAnswerCandidates;
  if (!s.LastAnswerUpnp.empty()) o["last_answer_upnp"] = s.LastAnswerUpnp;
  if (!s.LastAnswerError.empty()) o["last_answer_error"] = s.LastAnswerError;
  if (!s.LastPunchError.empty()) o["last_punch_error"] = s.LastPunchError;
  if (s.OffersQueued != 0) o["offers_queued"] = s.OffersQueued;
  if (s.OffersDropped != 0) o["offers_dropped"] = s.OffersDropped;
  return o;
}

void punchState::MarkOffer(std::chrono::system_clock::time_point at, std::string_view peer, std::string_view attempt,
                           int remote) {
  // Exclusive lock for writers; Snapshot takes a shared lock on the same mutex.
  std::unique_lock lk(mu);
  st.LastOfferAt = at;
  st.LastOfferPeer = std::string(common::trimSpace(peer));
  st.LastOfferAttemptID = std::string(common::trimSpace(attempt));
  st.LastOfferRemote = remote;
}

void punchState::MarkAnswer(std::chrono::system_clock::time_point at, std::string_view peer,
                            std::string_view attempt, int candidates, std::string_view upnp,
                            const std::optional<common::Error>& err) {
  std::unique_lock lk(mu);
  st.LastAnswerAt = at;
  st.LastAnswerPeer = std::string(common::trimSpace(peer));
  st.LastAnswerAttemptID = std::string(common::trimSpace(attempt));
  st.LastAnswerCandidates = candidates;
  st.LastAnswerUpnp = std::string(common::trimSpace(upnp));
  // A successful answer clears the previous answer error.
  st.LastAnswerError = err ? err->message() : "";
}

void punchState::MarkPunchErr(const std::optional<common::Error>& err) {
  // A nullopt leaves the last punch error in place; nothing here ever clears it.
  if (!err) return;
  std::unique_lock lk(mu);
  st.LastPunchError = err->message();
}

void punchState::SetQueue(int queued, uint64_t dropped) {
  std::unique_lock lk(mu);
  st.OffersQueued = queued;
  st.OffersDropped = dropped;
}

punchStatus punchState::Snapshot() const {
  std::shared_lock lk(mu);
  // Returns a copy, so callers never hold the lock.
  return st;
}

std::vector<PunchCandidate> enumerateLocalIPv4Candidates(int port) {
  std::vector<PunchCandidate> out;
  ifaddrs* list = nullptr;
  // If listing fails, no candidates are returned.
  if (::getifaddrs(&list) != 0) return out;
  // The first pass collects interface names in first-seen order; the second groups each
  // interface's addresses under its name.
  std::vector<std::string> order;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_name && std::find(order.begin(), order.end(), i->ifa_name) == order.end()) order.emplace_back(i->ifa_name);
  std::set<std::string> seen;
  for (const auto& name : order) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_name || name != i->ifa_name || !i->ifa_addr) continue;
      // Uses break rather than continue, so a down, loopback or virtual interface drops all of its
      // remaining addresses.
      if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || isVirtualIfaceForLanCandidate(name)) break;
      auto ip = common::IP::from(i->ifa_addr);
      if (!ip) continue;
      common::IP a = ip->unmap();
      // Also rejects multicast, whose first byte is 224–239 (top nibble 0xe).
      if (!a.is4() || a.isLoopback() || a.isUnspecified() || (a.bytes[0] & 0xf0) == 0xe0) continue;
      std::string text = a.toString();
      if (!isPrivateIPv4(text)) continue;
      std::string ep = common::joinHostPort(text, uint16_t(port));
      // The same address on several interfaces yields one candidate.
      if (seen.insert(ep).second) out.push_back({"lan", ep});
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string formatPunchCandidateList(const std::vector<PunchCandidate>& c, int max) {
  if (c.empty()) return "";
  // A max of zero or below shows every candidate; 10 candidates with max 8 show 8 plus "...(+2
  // more)".
  size_t n = (max <= 0 || size_t(max) >= c.size()) ? c.size() : size_t(max);
  std::vector<std::string> parts;
  for (size_t i = 0; i < n; ++i) {
    std::string type(common::trimSpace(c[i].Type));
    std::string ep(common::trimSpace(c[i].Endpoint));
    parts.push_back((type.empty() ? "unknown" : type) + "=" + (ep.empty() ? "<empty>" : ep));
  }
  if (n < c.size()) parts.push_back(fmt::format("...(+{} more)", c.size() - n));
  return common::join(parts, ", ");
}

std::string shortKey(std::string_view key) {
  std::string_view k = common::trimSpace(key);
  if (k.size() <= 10) return std::string(k);
  // Cuts after 10 bytes of the trimmed key and appends an ellipsis.
  return std::string(k.substr(0, 10)) + "\u2026";
}

boost::asio::awaitable<void> handlePunchOffer(common::Context ctx, PunchDeps deps, backend::PunchOffer offer) {
  // A null slot runs the offer outside any scheduler budget.
  co_await handleOffer(ctx, std::move(deps), std::move(offer), nullptr);
}

boost::asio::awaitable<void> runPunchResponder(common::Context ctx, PunchDeps deps) {
  // Without a client there is nothing to poll, so the coroutine returns at once.
  if (!deps.client) co_return;
  if (!deps.sleep) deps.sleep = common::sleepWithJitter;
  auto ex = co_await asio::this_coro::executor;
  // E.g. a serverWait of 30s gives 5s, while 4s gives 2s.
  const auto early = std::min<std::chrono::nanoseconds>(deps.serverWait / 2, 5s);
  const auto pause = deps.pollPeriod > 0ns ? deps.pollPeriod : std::chrono::nanoseconds(2s);
  auto offers = std::make_shared<offerScheduler>(ex, ctx, deps);
  int64_t cursor = 0;
  std::chrono::nanoseconds backoff{0};
  // Per peer, the creation time of the newest offer passed on; it bounds how old a resubmitted
  // offer can be.
  std::map<std::string, std::chrono::system_clock::time_point> handled;
  while (!ctx.done()) {
    const auto started = std::chrono::steady_clock::now();
    auto [pollCtx, cancelPoll] =
        ctx.withTimeout(std::chrono::duration_cast<common::Context::Clock::duration>(deps.pollTimeout));
    auto poll = co_await deps.client->GetPunchOffersLongPoll(pollCtx, cursor, deps.serverWait);
    cancelPoll();
    if (!poll) {
      // Shutdown ends the loop quietly instead of logging the cancelled poll.
      if (ctx.done()) co_return;
      common::logf("[device-agent] punch offer poll failed: {}", poll.error().message());
      backoff = nextBackoff(backoff);
      // A false return from sleep means the context ended.
      if (!co_await deps.sleep(ctx, backoff)) co_return;
      continue;
    }
    if (poll->skipped > 0)
      common::logf("[device-agent] punch offers skipped: {} with fields of the wrong type", poll->skipped);
    for (auto& offer : poll->offers) {
      std::string peer(common::trimSpace(offer.PeerPublicKey));
      if (peer.empty()) continue;
      const auto created = offer.OfferCreatedAt;
      // An offer with a zero creation time always passes the check below.
      const bool zero = created.time_since_epoch().count() == 0;
      // Skips an offer that is not newer than the last one handled for this peer.
      if (auto it = handled.find(peer); it != handled.end() && !zero && created <= it->second) continue;
      // At kMaxRememberedPeers entries, a new peer evicts the entry with the oldest creation time,
      // found by a linear scan.
      if (handled.size() >= kMaxRememberedPeers && !handled.count(peer)) {
        auto oldest = std::min_element(handled.begin(), handled.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        handled.erase(oldest);
      }
      handled[peer] = created;
      offers->submit(std::move(offer));
    }
    // The cursor never moves backwards, even if the backend returns a lower one.
    cursor = std::max(cursor, poll->cursor);
    backoff = 0ns;
    // A backend that answers an empty poll at once (no long-poll support, or
    // broken) is paced instead of asked again in a tight loop.
    if (poll->offers.empty() && std::chrono::steady_clock::now() - started < early) {
      if (!co_await deps.sleep(ctx, pause)) co_return;
    }
  }
}

}  // namespace agent
