// Name resolution for UDP peers that never blocks a coroutine's executor and
// gives up as soon as the caller's context ends.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "stun/stun.h"

namespace stun {

namespace asio = boost::asio;
using asio::ip::udp;
using common::Error;
using common::fail;
using common::Result;

namespace {

// Builds "lookup <host>: <reason>". For EAI_SYSTEM the reason comes from the errno the caller
// captured. For any other code, the EAI code is kept as the error's protocol code, which
// ResolverErrorCode reads back. A gai_strerror text gets a lowercase first letter.
Error lookupError(const std::string& host, int eai, int sysErrno) {
  std::string phrase = "lookup " + host;
  if (eai == EAI_SYSTEM) return Error::wrap(phrase, common::systemError(sysErrno));
  std::string why;
  switch (eai) {
    case EAI_NONAME:
    case EAI_NODATA:
      why = "no such host";
      break;
    default:
      why = gai_strerror(eai);
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  }
  return Error::wrap(phrase, Error::withCode(why, common::ErrorKind::Other, static_cast<uint32_t>(eai)));
}

// The blocking lookup; IPv4 first, as the mappings learned over the
// WireGuard socket are IPv4.
Result<udp::endpoint> getaddrinfoUDP(const std::string& host, const std::string& port, bool numericHost) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  if (numericHost) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  // errno is read straight after the call, before anything else can overwrite it, because
  // lookupError needs it when rc is EAI_SYSTEM.
  int err = errno;
  if (rc != 0) return fail(lookupError(host, rc, err));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(res, ::freeaddrinfo);
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    // Picks the first IPv4 entry, or else the first IPv6 one. For the list [v6a, v4b, v4c], pick
    // becomes v6a, then v4b, and v4c is skipped because pick is already IPv4.
    if (!pick || (a->ai_family == AF_INET && pick->ai_family != AF_INET)) pick = a;
  }
  // A result that holds only other families is reported the same way as an unknown host.
  if (!pick) return fail(lookupError(host, EAI_NONAME, 0));
  udp::endpoint ep;
  // Copies the raw sockaddr into the endpoint and sets its length, so one path serves both IPv4
  // and IPv6.
  std::memcpy(ep.data(), pick->ai_addr, pick->ai_addrlen);
  ep.resize(pick->ai_addrlen);
  return ep;
}

// One lookup running on the blocking pool; whoever waits for it may leave
// early, and the lookup's late result is then dropped.
struct Lookup {
  // mu guards result and onReady; cv wakes the blocking waiter, and onReady wakes the coroutine
  // waiter.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<udp::endpoint>> result;
  std::function<void()> onReady;
};

// The worker stores the result and takes onReady under the lock, then notifies and calls onReady
// outside it. The shared_ptr keeps the Lookup alive for the worker after every waiter has left.
std::shared_ptr<Lookup> startLookup(std::string host, std::string port) {
  auto l = std::make_shared<Lookup>();
  asio::post(common::blockingPool(), [l, host = std::move(host), port = std::move(port)] {
    auto r = getaddrinfoUDP(host, port, false);
    std::function<void()> ready;
    {
      std::lock_guard lk(l->mu);
      l->result = std::move(r);
      ready = std::move(l->onReady);
    }
    l->cv.notify_all();
    if (ready) ready();
  });
  return l;
}

// A deadline yields "lookup <host>: i/o timeout" with the context error kept as the cause, so
// isDeadline still holds. Any other ending wraps the context error.
Error endedError(const std::string& host, const Error& ctxErr) {
  if (ctxErr.isDeadline()) return Error::withCause("lookup " + host + ": i/o timeout", ctxErr);
  return Error::wrap("lookup " + host, ctxErr);
}

// Literals and malformed texts need no lookup thread.
std::optional<Result<udp::endpoint>> immediate(const std::string& hostPort, common::HostPort& hp) {
  auto split = common::splitHostPort(hostPort);
  if (!split) return fail(split.error());
  // Returns nullopt only for a well-formed host name that still needs a lookup, with hp filled in.
  // The size test comes before stoul, so a digit string such as "99999", or one of 30 digits, is
  // refused without overflow. A non-numeric service name goes on to getaddrinfo.
  hp = std::move(*split);
  // getaddrinfo wraps numeric ports past 65535 instead of refusing them.
  if (!hp.port.empty() && std::all_of(hp.port.begin(), hp.port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      (hp.port.size() > 5 || std::stoul(hp.port) > 65535))
    return fail(common::errorf("address {}: invalid port", hostPort));
  // AI_NUMERICHOST keeps a literal from ever reaching DNS.
  if (common::parseIP(hp.host)) return getaddrinfoUDP(hp.host, hp.port, true);
  return std::nullopt;
}

}  // namespace

// Waits on a timer that never expires by itself. Both the lookup thread and the context callback
// reach it only through poke, which posts the cancel onto this executor. A poke that happens after
// the ctx.err() check, but before async_wait starts, still runs after the wait has begun.
asio::awaitable<Result<udp::endpoint>> ResolveUDP(common::Context ctx, std::string hostPort) {
  common::HostPort hp;
  if (auto r = immediate(hostPort, hp)) co_return std::move(*r);
  if (auto e = ctx.err()) co_return fail(endedError(hp.host, *e));

  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto poke = [wake, ex] { asio::post(ex, [wake] { wake->cancel(); }); };
  auto l = startLookup(hp.host, hp.port);
  bool ready;
  {
    std::lock_guard lk(l->mu);
    ready = l->result.has_value();
    // onReady is installed only while no result exists; once a result is stored, the worker has
    // already read onReady.
    if (!ready) l->onReady = poke;
  }
  common::Registration reg = ctx.onDone(poke);
  if (!ready && !ctx.err()) {
    boost::system::error_code ec;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The context callback is dropped and onReady is cleared under the lock, so a late lookup no
  // longer pokes. A poke already posted only cancels the shared timer, which it keeps alive
  // itself.
  reg.reset();
  std::lock_guard lk(l->mu);
  l->onReady = nullptr;
  if (l->result) co_return std::move(*l->result);
  // With no result, the context has ended. value_or covers the case where the context reports no
  // error.
  co_return fail(endedError(hp.host, ctx.err().value_or(common::canceledError())));
}

Result<udp::endpoint> ResolveUDPBlocking(const common::Context& ctx, const std::string& hostPort) {
  common::HostPort hp;
  if (auto r = immediate(hostPort, hp)) return std::move(*r);
  if (auto e = ctx.err()) return fail(endedError(hp.host, *e));
  auto l = startLookup(hp.host, hp.port);
  // Notifies under mu, so the wakeup cannot fall between the predicate check and the sleep.
  common::Registration reg = ctx.onDone([l] {
    std::lock_guard lk(l->mu);
    l->cv.notify_all();
  });
  std::unique_lock lk(l->mu);
  l->cv.wait(lk, [&] { return l->result.has_value() || ctx.err().has_value(); });
  if (l->result) return std::move(*l->result);
  // The predicate returned with no result, so ctx.err() holds a value here.
  return fail(endedError(hp.host, *ctx.err()));
}

// Returns the EAI code that lookupError stored, or nullopt for an error that carries no code.
std::optional<int> ResolverErrorCode(const Error& e) {
  if (auto c = e.protocolCode()) return static_cast<int>(*c);
  return std::nullopt;
}

}  // namespace stun
