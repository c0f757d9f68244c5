// The runner's uses of the WireGuard socket besides WireGuard: STUN bindings
// and hole-punch probe bursts. Both run as coroutines on the caller's
// executor: sends never wait for socket room, answers and pauses are awaited.
#include <algorithm>
#include <cctype>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "stun/stun.h"
#include "wg/probe.h"
#include "wg/runner.h"

namespace wg {

namespace asio = boost::asio;
using asio::ip::udp;
using common::Error;
using common::fail;
using common::Result;
using common::Status;
using namespace std::chrono_literals;

namespace {

// Counts lookups handed to the resolver, so LookupUDP can refuse new ones past
// kMaxLookupsInFlight.
std::atomic<int> lookupsInFlight{0};

// System and generic codes keep their numeric value through systemError; other categories keep
// only their message.
Error fromErrorCode(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return common::systemError(ec.value());
  return Error(ec.message());
}

// Not-found, no-data and try-again get fixed wording; any other message has its first letter
// lowercased to read after the lookup prefix.
Error lookupFailed(const std::string& host, const boost::system::error_code& ec) {
  std::string why;
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) {
    why = "no such host";
  } else if (ec == asio::error::host_not_found_try_again) {
    why = "temporary failure in name resolution";
  } else {
    why = ec.message();
    if (!why.empty()) why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
  }
  return Error::wrap("lookup " + host, Error(why));
}

Error lookupEnded(const std::string& host, const Error& ctxErr) {
  // A deadline reads as an i/o timeout but keeps the context error as its cause.
  if (ctxErr.isDeadline()) return Error::withCause("lookup " + host + ": i/o timeout", ctxErr);
  return Error::wrap("lookup " + host, ctxErr);
}

// One lookup handed to Asio's resolver. It lives until the resolver's
// handler has run, even when the caller left early, and holds its place in
// the in-flight count for that long.
struct Lookup {
  // The timer never expires on its own; only cancel calls from the answer or the context wake its
  // waiter.
  explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), wake(ex, asio::steady_timer::time_point::max()) {}
  // Gives back the in-flight place taken before construction, once the last shared owner (the
  // caller, the resolver handler or the done callback) lets go.
  ~Lookup() { lookupsInFlight.fetch_sub(1, std::memory_order_relaxed); }
  udp::resolver resolver;
  asio::steady_timer wake;  // cancelled by the answer or the caller's context
  std::optional<Result<udp::endpoint>> result;
};

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Both errno spellings are checked, since a platform may give either for a full socket.
bool wouldBlock(const std::error_code& ec) {
  return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block;
}

}  // namespace

int LookupsInFlight() { return lookupsInFlight.load(std::memory_order_relaxed); }

asio::awaitable<Result<udp::endpoint>> LookupUDP(common::Context ctx, std::string hostPort) {
  auto hp = common::splitHostPort(hostPort);
  if (!hp) co_return fail(hp.error());
  // Literals and bad ports need no lookup.
  if (common::parseIP(hp->host)) co_return stun::ResolveUDPBlocking(ctx, hostPort);
  // The length check comes first so std::stoul never sees more than five digits and cannot
  // overflow; "70000" and "000080" both fail. Non-numeric ports go on to the resolver as service
  // names.
  if (isDigits(hp->port) && (hp->port.size() > 5 || std::stoul(hp->port) > 65535))
    co_return fail(common::errorf("address {}: invalid port", hostPort));
  if (auto e = ctx.err()) co_return fail(lookupEnded(hp->host, *e));
  // fetch_add returns the count before this lookup, so the increment is undone when the limit was
  // already reached.
  if (lookupsInFlight.fetch_add(1, std::memory_order_relaxed) >= kMaxLookupsInFlight) {
    lookupsInFlight.fetch_sub(1, std::memory_order_relaxed);
    co_return fail(Error::wrap("lookup " + hp->host, Error("too many lookups in flight")));
  }

  auto ex = co_await asio::this_coro::executor;
  auto l = std::make_shared<Lookup>(ex);  // from here the destructor gives the place back
  const std::string host = hp->host;
  auto flags = isDigits(hp->port) ? udp::resolver::numeric_service : udp::resolver::flags();
  // The handler holds l, so the resolver writes into a live Lookup even after the caller has
  // returned.
  l->resolver.async_resolve(host, hp->port, flags,
                            [l, host](const boost::system::error_code& ec, const udp::resolver::results_type& rs) {
                              if (ec) {
                                l->result = fail(lookupFailed(host, ec));
                              } else {
                                // IPv4 first: the mappings learnt over the WireGuard socket are IPv4.
                                std::optional<udp::endpoint> pick;
                                // Keeps the first endpoint and replaces it only with the first
                                // IPv4 one after a non-IPv4 first: for results v6a, v4b, v4c it
                                // picks v4b.
                                for (const auto& r : rs)
                                  if (!pick || (r.endpoint().address().is_v4() && !pick->address().is_v4()))
                                    pick = r.endpoint();
                                if (pick) {
                                  l->result = *pick;
                                } else {
                                  // A successful answer with no endpoints is reported as host not
                                  // found.
                                  l->result = fail(lookupFailed(host, asio::error::host_not_found));
                                }
                              }
                              l->wake.cancel();
                            });
  // The done callback may run on another thread, so it posts the cancel to the executor where the
  // timer is used.
  common::Registration reg = ctx.onDone([l, ex] { asio::post(ex, [l] { l->wake.cancel(); }); });
  // Loops because a wake only signals that something may have changed; it ends when the answer is
  // in or the context is done.
  while (!l->result && !ctx.done()) {
    boost::system::error_code ec;
    co_await l->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Drops the callback before returning so the context no longer posts into this lookup.
  reg.reset();
  if (l->result) co_return std::move(*l->result);
  // A lookup not yet started on the resolver's thread is skipped there; one
  // already in getaddrinfo runs to its end, still counted.
  l->resolver.cancel();
  // A context that is done without an error is reported as cancelled.
  co_return fail(lookupEnded(host, ctx.err().value_or(common::canceledError())));
}

asio::awaitable<Result<STUNBindingResult>> Runner::STUNBindingAsync(common::Context ctx, std::string server) {
  auto req = stun::BuildBindingRequest();
  if (!req) co_return fail(req.error());
  auto addr = co_await LookupUDP(ctx, server);
  if (!addr) co_return fail(addr.error());
  if (!bind) co_return fail("no wireguard bind");
  auto ep = bind->ParseEndpoint(common::joinHostPort(addr->address().to_string(), addr->port()));
  if (!ep) co_return fail(fromErrorCode(ep.error()));

  auto ex = co_await asio::this_coro::executor;
  // Registers for the transaction id before sending, so an answer that comes back at once is not
  // missed.
  auto pending = stunPackets->expect(req->txid, ex);
  // The round trip is measured from before the send, so it includes the send itself.
  const auto start = std::chrono::steady_clock::now();
  std::span<const uint8_t> msg(req->bytes);
  if (auto ec = bind->SendNoWait(std::span<const std::span<const uint8_t>>(&msg, 1), *ep))
    co_return fail(fromErrorCode(ec));
  auto until = start + kSTUNAnswerLimit;
  // Waits until the earlier of the answer limit and the context deadline.
  if (auto dl = ctx.deadline(); dl && *dl < until) until = *dl;
  for (;;) {
    auto d = co_await pending->next(ctx, until);
    // An empty result means the wait ended; a context error wins, otherwise the answer limit
    // passed.
    if (!d) {
      if (auto e = ctx.err()) co_return fail(*e);
      co_return fail(common::deadlineExceededError());
    }
    // Datagrams that are not STUN responses are skipped and the wait goes on.
    if (!isSTUNResponseShape(*d)) continue;
    auto mapped = stun::ParseBindingSuccess(*d, req->txid);
    if (!mapped) continue;  // an error response to our transaction: wait on
    co_return STUNBindingResult{mapped->ip, mapped->port, server, std::chrono::steady_clock::now() - start};
  }
}

std::chrono::nanoseconds punchPause(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds remaining,
                                    std::chrono::nanoseconds duration) {
  // Probes every 250ms for the first min(duration, 3s), then every 500ms up to min(duration, 9s),
  // then every second, never past the remaining time. With duration 10s: elapsed 5s gives 500ms;
  // elapsed 9.5s with 0.5s left gives 0.5s.
  std::chrono::nanoseconds pause = 1s;
  if (elapsed < std::min<std::chrono::nanoseconds>(duration, 3s)) {
    pause = 250ms;
  } else if (elapsed < std::min<std::chrono::nanoseconds>(duration, 9s)) {
    pause = 500ms;
  }
  return std::min(pause, remaining);
}

asio::awaitable<Status> Runner::PunchEndpoints(common::Context ctx, std::vector<std::string> endpoints,
                                               std::chrono::nanoseconds duration) {
  if (endpoints.empty()) co_return Status{};
  std::vector<wireguard::EndpointPtr> targets;
  for (const auto& e : endpoints) {
    std::string t(common::trimSpace(e));
    // With no bind every endpoint is skipped, and the call ends with no valid endpoints.
    if (t.empty() || !bind) continue;
    auto addr = co_await LookupUDP(ctx, t);
    if (!addr) {
      // A failed lookup only drops that endpoint, unless the context has ended.
      if (auto err = ctx.err()) co_return fail(*err);
      continue;
    }
    auto ep = bind->ParseEndpoint(common::joinHostPort(addr->address().to_string(), addr->port()));
    if (ep) targets.push_back(*ep);
  }
  if (targets.empty()) co_return fail("no valid endpoints to punch");

  ProbeToken token{};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  // The first eight token bytes are the wall-clock time in nanoseconds, little-endian; the rest
  // stay zero.
  for (size_t i = 0; i < 8; ++i) token[i] = static_cast<uint8_t>(static_cast<uint64_t>(now) >> (8 * i));
  const auto probe = buildProbeMessage(kProbeRequest, token);
  std::span<const uint8_t> one(probe);
  // A non-positive duration means 3 seconds.
  if (duration <= 0ns) duration = 3s;

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  // Ties the context to the pause's cancellation slot, so a finished context cuts a pause short.
  common::CancelBinding cancel(ctx, ex);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto err = ctx.err()) {
      // Reaching the context deadline before a burst ends the punching as a success.
      if (err->isDeadline()) co_return Status{};
      co_return fail(*err);
    }
    // Each target gets one probe per round; results are only counted, so one failing target does
    // not stop the others.
    for (const auto& ep : targets) {
      auto ec = bind->SendNoWait(std::span<const std::span<const uint8_t>>(&one, 1), ep);
      if (!ec) {
        probesSent.fetch_add(1, std::memory_order_relaxed);
      } else if (wouldBlock(ec)) {
        probesWouldBlock.fetch_add(1, std::memory_order_relaxed);
      } else {
        probesFailed.fetch_add(1, std::memory_order_relaxed);
      }
    }
    auto t = std::chrono::steady_clock::now();
    auto remaining = deadline - t;
    if (remaining <= 0ns) break;
    pause.expires_after(punchPause(t - start, remaining, duration));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::bind_cancellation_slot(cancel.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    if (auto err = ctx.err()) co_return fail(*err);
  }
  co_return Status{};
}

}  // namespace wg
