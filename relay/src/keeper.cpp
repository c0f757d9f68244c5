/*
 * Keeps one node's relay credential (a token with WebSocket and QUIC endpoint lists) current and
 * hands each new one to its subscribers. run loops in a coroutine: it waits until the refresh
 * time, a pending retry or a refusal popped from refused, whichever comes first. It then fetches a
 * token from the backend client, checks the answer and publishes it. A failed or rejected answer
 * schedules a retry with doubling backoff. Counters and timestamps sit in st under statsMu, which
 * stats() also takes.
 */
#include "relay/keeper.h"

#include <algorithm>

#include "common/asio.h"
#include "common/log.h"
#include "common/random.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "wg/keys.h"

namespace relay {

namespace asio = boost::asio;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using SysTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

namespace {
// The refresh time is the earlier of 80 % of the remaining lifetime and five minutes before
// expiry, never sooner than now + 15 s, then moved by jitter drawn for 30 s. For 1 h, 48 min beats
// 55 min. For 10 min, 5 min beats 8 min. An expired token still gets 15 s.
template <class T>
T refreshTime(T now, T expiry, const JitterFunc& jitter) {
  auto lifetime = std::chrono::duration_cast<nanoseconds>(expiry - now);
  // Dividing by 10 before multiplying by 8 keeps long lifetimes from overflowing, and the
  // remainder term adds back what the division dropped: 3.6e12 ns (1 h) gives 2.88e12 ns, 48 min.
  T a = now + std::chrono::duration_cast<typename T::duration>(nanoseconds(lifetime.count() / 10 * 8 +
                                                                           lifetime.count() % 10 * 8 / 10));
  T b = expiry - std::chrono::minutes(5);
  T t = a < b ? a : b;
  if (t < now + seconds(15)) t = now + seconds(15);
  auto j = jitter ? jitter(seconds(30)) : common::jitterDuration(seconds(30));
  return t + std::chrono::duration_cast<typename T::duration>(j);
}
}  // namespace

SysTime computeDerpRefreshTime(SysTime now, SysTime expiry, const JitterFunc& jitter) {
  return refreshTime(now, expiry, jitter);
}
MonoTime computeDerpRefreshTime(MonoTime now, MonoTime expiry, const JitterFunc& jitter) {
  return refreshTime(now, expiry, jitter);
}

// The token and every WebSocket entry are trimmed, but only the QUIC primary is. Each primary goes
// first even when empty, so both lists always have an element 0, which run reads as
// wsEndpoints[0].
wg::RelayCredential credentialOf(const backend::DerpTokenResponse& r) {
  wg::RelayCredential c;
  c.token = std::string(common::trimSpace(r.Token));
  c.wsEndpoints.emplace_back(common::trimSpace(r.WsEndpoint));
  for (const auto& f : r.FallbackWSEndpoints) c.wsEndpoints.emplace_back(common::trimSpace(f));
  c.quicEndpoints.emplace_back(common::trimSpace(r.QUICEndpoint));
  for (const auto& f : r.FallbackQUICEndpoints) c.quicEndpoints.push_back(f);
  return c;
}

Keeper::Keeper(KeeperOptions o, std::optional<wg::RelayCredential> initial, MonoTime exp)
    : opts(std::move(o)), cred(std::move(initial)), expiry(exp) {
  // A token counts as known only when it is non-empty and has a non-zero expiry. expiresAt is then
  // the wall time lying as far ahead as expiry does on the monotonic clock.
  st.tokenKnown = cred && !cred->token.empty() && expiry != MonoTime{};
  if (st.tokenKnown)
    st.expiresAt = opts.wallNow() + std::chrono::duration_cast<SysTime::duration>(expiry - opts.now());
}

void Keeper::subscribe(Subscriber f) {
  if (cred) (void)f(*cred);
  subscribers.push_back(std::move(f));
}

KeeperStats Keeper::stats() const {
  std::lock_guard lk(statsMu);
  return st;
}

// cred is replaced before any subscriber runs, even when some fail. Every subscriber is called,
// and the first failure is returned: once first holds it, first is false and later failures leave
// it alone.
common::Status Keeper::publish(const wg::RelayCredential& c) {
  cred = c;
  common::Status first;
  for (const auto& f : subscribers)
    if (auto s = f(c); !s && first) first = s;
  return first;
}

asio::awaitable<void> Keeper::run(common::Context ctx) {
  if (!opts.client) co_return;
  auto jitter = [&](nanoseconds x) { return opts.jitter ? opts.jitter(x) : common::jitterDuration(x); };
  const auto zero = MonoTime{};
  MonoTime retryAt{}, lastAttempt{};
  nanoseconds backoff = seconds(2);
  // Log lines show the wall time of a monotonic instant.
  auto wallOf = [&](MonoTime t) { return opts.wallNow() + std::chrono::duration_cast<SysTime::duration>(t - opts.now()); };
  auto shown = [&](MonoTime t) { return common::formatRFC3339SecondsUTC(wallOf(t)); };
  // A new retry time is set only when none is pending or the pending one has passed, so repeated
  // failures never push a near retry further out. With a 2 s backoff it lands 2 s plus jitter
  // drawn for 1 s ahead.
  auto scheduleRetry = [&](MonoTime now) {
    if (retryAt == zero || retryAt <= now) retryAt = now + backoff + jitter(backoff / 2);
  };
  auto failed = [&] {
    std::lock_guard lk(statsMu);
    ++st.fetchFailures;
  };
  while (!ctx.done()) {
    // This caps the doubling backoff: 60 s while an expiry is known, 5 s while none is.
    nanoseconds cap = expiry != zero ? nanoseconds(seconds(60)) : nanoseconds(seconds(5));
    MonoTime now = opts.now();
    std::optional<MonoTime> due;
    if (expiry != zero) due = computeDerpRefreshTime(now, expiry, jitter);
    if (retryAt == zero && expiry == zero) retryAt = now + backoff + jitter(backoff / 2);
    if (retryAt != zero && (!due || retryAt < *due)) due = retryAt;
    nanoseconds wait = due ? std::chrono::duration_cast<nanoseconds>(*due - now) : nanoseconds(seconds(3600));
    wait = std::max<nanoseconds>(wait, seconds(2));
    {
      // The refresh time, a refusal or the end, whichever comes first.
      auto [w, cancel] = ctx.withTimeout(wait);
      auto refusal = co_await refused->pop(w);
      cancel();
      if (refusal) {
        // Several transports may report the same refusal; one of a token
        // already replaced came too late to matter.
        bool stale = !refusal->token.empty() && cred && refusal->token != cred->token;
        // The token was needed only for the staleness check, so the stats never hold it.
        refusal->token.clear();
        {
          std::lock_guard lk(statsMu);
          ++st.refusals;
          st.lastRefusal = std::move(*refusal);
          st.lastRefusalAt = opts.wallNow();
        }
        if (stale) continue;
      }
    }
    if (ctx.done()) co_return;
    now = opts.now();
    // Fetches are spaced at least 2 s apart; a refusal sooner than that goes back to waiting. A
    // burst of refusals therefore costs one fetch every two seconds.
    if (lastAttempt != zero && now - lastAttempt < seconds(2)) continue;
    lastAttempt = now;
    auto [fctx, fcancel] = ctx.withTimeout(opts.fetchTimeout);
    auto resp = co_await opts.client->GetDerpToken(fctx);
    fcancel();
    if (ctx.done()) co_return;
    // Only failure paths store this backoff, giving 2 s, 4 s, 8 s and so on up to the cap.
    nanoseconds next = std::min<nanoseconds>(cap, backoff * 2);
    now = opts.now();
    if (!resp) {
      scheduleRetry(now);
      failed();
      common::logf("[device-agent] derp token refresh failed; retry_at={}: {}", shown(retryAt), resp.error().message());
      backoff = next;
      continue;
    }
    wg::RelayCredential fresh = credentialOf(*resp);
    if (fresh.wsEndpoints[0].empty() || fresh.token.empty() || resp->ExpiresInSeconds <= 0) {
      scheduleRetry(now);
      failed();
      common::logf("[device-agent] derp token refresh incomplete; retry_at={}", shown(retryAt));
      backoff = next;
      continue;
    }
    auto key = wg::normalizeKeyToHex(resp->NodePublicKey);
    if (!key || key->empty() || *key != opts.nodeKeyHex) {
      // An answer for another node: its endpoints are taken, its token is not.
      wg::RelayCredential endpointsOnly = fresh;
      endpointsOnly.token = cred ? cred->token : std::string();
      (void)publish(endpointsOnly);
      common::logLine("[device-agent] derp token refresh node key mismatch; ignoring");
      scheduleRetry(now);
      failed();
      backoff = next;
      continue;
    }
    // A failing subscriber leaves expiry unchanged, although publish has already replaced cred.
    if (auto s = publish(fresh); !s) {
      common::logf("[device-agent] derp token refresh ignored: {}", s.error().message());
      scheduleRetry(now);
      failed();
      backoff = next;
      continue;
    }
    expiry = now + seconds(resp->ExpiresInSeconds);
    {
      std::lock_guard lk(statsMu);
      st.tokenKnown = true;
      st.expiresAt = wallOf(expiry);
      st.lastRefreshAt = opts.wallNow();
      ++st.refreshes;
    }
    common::logf("[device-agent] derp token refreshed next_refresh_at={}",
                 shown(computeDerpRefreshTime(now, expiry, jitter)));
    retryAt = zero;
    backoff = seconds(2);
  }
}

}  // namespace relay
