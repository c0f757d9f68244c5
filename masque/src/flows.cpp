// Flows to targets: the target policy, name resolution with its cache, the
// open requests and the byte copying of TCP and UDP flows.
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/asio.h"
#include "common/log.h"
#include "common/pagebuffer.h"
#include "common/strings.h"
#include "internal.h"

namespace masque {

using asio::ip::tcp;
using asio::ip::udp;
using Steady = std::chrono::steady_clock;

namespace {

// Wall-clock nanoseconds since the epoch. FlowStats reads 0 as "no transfer yet".
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SysTime::clock::now().time_since_epoch()).count();
}

// Maps an asio error to the program's error kinds. End of file becomes eofError. Aborted or
// bad-descriptor, which is what a socket closed under a pending operation reports, becomes Closed.
// Anything else keeps its errno through systemError.
common::Error fromEc(std::string_view op, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return eofError();
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return common::Error(std::string(op) + ": use of closed network connection", common::ErrorKind::Closed);
  return common::systemError(op, ec.value());
}

}  // namespace

// Per-flow counters, atomic because both copy directions update them. t2r is target to relay and
// r2t is relay to target. First and Last hold nowNanos of the first and latest non-empty transfer,
// Wait sums the time spent in writes, and Ops counts those writes.
struct FlowStats {
  std::atomic<int64_t> t2rBytes{0}, r2tBytes{0}, t2rPackets{0}, r2tPackets{0};
  std::atomic<int64_t> t2rFirst{0}, r2tFirst{0}, t2rLast{0}, r2tLast{0};
  std::atomic<int64_t> t2rWait{0}, r2tWait{0}, t2rOps{0}, r2tOps{0};

  // The compare-exchange from 0 sets first only on the first call with n > 0; later calls find it
  // non-zero and leave it. k counts packets: the UDP paths pass 1 per datagram and the TCP paths
  // pass 0.
  static void add(std::atomic<int64_t>& bytes, std::atomic<int64_t>& packets, std::atomic<int64_t>& first,
                  std::atomic<int64_t>& last, int64_t n, int64_t k) {
    if (n > 0) {
      int64_t now = nowNanos();
      int64_t zero = 0;
      first.compare_exchange_strong(zero, now);
      last.store(now);
    }
    bytes += n;
    packets += k;
  }
  void addTargetToRelay(int64_t n, int64_t k) { add(t2rBytes, t2rPackets, t2rFirst, t2rLast, n, k); }
  void addRelayToTarget(int64_t n, int64_t k) { add(r2tBytes, r2tPackets, r2tFirst, r2tLast, n, k); }
  void waited(bool toRelay, Steady::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    (toRelay ? t2rWait : r2tWait) += ns;
    (toRelay ? t2rOps : r2tOps) += 1;
  }
};

// ---------------------------------------------------------------- policy

bool isPublicTarget(const common::IP& ipIn) {
  common::IP ip = ipIn.unmap();
  if (ip.is4()) {
    const auto& b = ip.bytes;
    // Refused IPv4 ranges: unspecified, broadcast, loopback 127/8, private 10/8, 172.16/12,
    // 192.168/16, link-local 169.254/16 and multicast 224/4.
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
    if (b[0] == 127 || b[0] == 10) return false;
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if ((b[0] & 0xf0) == 224) return false;
    return true;
  }
  const auto& b = ip.bytes;
  // Refused IPv6 ranges: :: and ::1, where the first 15 bytes are zero; unique local fc00::/7;
  // link-local fe80::/10; and multicast ff00::/8.
  bool allZero = std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; });
  if (allZero && (b[15] == 0 || b[15] == 1)) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  if (b[0] == 0xff) return false;
  return true;
}

// AllowPrivateTargets skips every check. Otherwise the address must be public, lie outside every
// DeniedTargetPrefixes entry and, with DenyLocalAddresses, differ from every address on this
// host's interfaces.
bool Runner::targetAllowed(const common::IP& ip) const {
  if (cfg_.AllowPrivateTargets) return true;
  if (!isPublicTarget(ip)) return false;
  for (const auto& p : cfg_.DeniedTargetPrefixes)
    if (p.contains(ip)) return false;
  if (cfg_.DenyLocalAddresses) {
    std::lock_guard lk(localMu_);
    auto now = Steady::now();
    // The interface list is rebuilt at most once every 5 s, under localMu_. If getifaddrs fails,
    // the list stays empty until the next rebuild.
    if (now - localAddrsAt_ > std::chrono::seconds(5)) {
      localAddrs_.clear();
      ifaddrs* list = nullptr;
      if (::getifaddrs(&list) == 0) {
        for (auto* a = list; a; a = a->ifa_next)
          if (a->ifa_addr)
            if (auto local = common::IP::from(a->ifa_addr)) localAddrs_.push_back(local->unmap());
        ::freeifaddrs(list);
      }
      localAddrsAt_ = now;
    }
    common::IP want = ip.unmap();
    for (const auto& l : localAddrs_)
      if (l.bytes == want.bytes && l.v4 == want.v4) return false;
  }
  return true;
}

// Builds the resolve cache key. It trims space, strips brackets at both ends and one trailing dot,
// then lowercases, so " [Example.COM.] " and "example.com" share one entry.
std::string canonicalResolveHost(std::string_view host) {
  std::string_view h = common::trimSpace(host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return common::toLower(h);
}

// Unknown or empty names fall back to "ip4": " IP6 " gives "ip6", but "tcp" gives "ip4".
std::string normalizeResolveNetwork(std::string_view network) {
  std::string n = common::toLower(common::trimSpace(network));
  if (n == "ip" || n == "ip4" || n == "ip6") return n;
  return "ip4";
}

namespace {

// The cast to uint16_t relies on callers passing 1..65535, which resolveTarget checks.
std::string dialText(const common::IP& ip, int64_t port) {
  return common::joinHostPort(ip.unmap().toString(), static_cast<uint16_t>(port));
}

// Runs getaddrinfo on the blocking pool and waits on a timer until the worker cancels it or ctx is
// cancelled. The result goes through shared State under a mutex, because the worker and the
// coroutine may run on different threads.
Task<Result<std::vector<common::IP>>> systemLookup(Context ctx, std::string network, std::string host) {
  auto ex = co_await asio::this_coro::executor;
  struct State {
    std::mutex mu;
    bool done = false;
    Result<std::vector<common::IP>> r = common::fail(common::Error("lookup not finished", common::ErrorKind::NameResolution));
  };
  auto st = std::make_shared<State>();
  // The timer never expires on its own; it is only a wakeup, fired by cancelling it.
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // getaddrinfo cannot be interrupted: a lookup that outlives its caller
  // finishes on the blocking pool and its answer is dropped.
  asio::post(common::blockingPool(), [st, timer, ex, network, host] {
    addrinfo hints{};
    // "ip" asks for both families. SOCK_STREAM keeps getaddrinfo from listing each address once
    // per socket type.
    hints.ai_family = network == "ip4" ? AF_INET : network == "ip6" ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    Result<std::vector<common::IP>> r = common::fail("");
    if (rc != 0) {
      // "Name not known" and "no data" both read as "no such host"; other codes keep the
      // resolver's own text.
      std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : ::gai_strerror(rc);
      r = common::fail(common::Error(fmt::format("lookup {}: {}", host, why), common::ErrorKind::NameResolution));
    } else {
      std::vector<common::IP> out;
      for (auto* a = res; a; a = a->ai_next)
        if (auto ip = common::IP::from(a->ai_addr)) out.push_back(*ip);
      ::freeaddrinfo(res);
      r = std::move(out);
    }
    {
      std::lock_guard lk(st->mu);
      st->r = std::move(r);
      st->done = true;
    }
    // The cancel is posted to the coroutine's executor, so it runs after the coroutine has started
    // its wait or has read done.
    asio::post(ex, [timer] { timer->cancel(); });
  });
  {
    common::CancelBinding cb(ctx, ex);
    boost::system::error_code ec;
    bool done;
    {
      // done is read before waiting because cancelling a timer does not affect a wait started
      // later. If the worker had already finished, the coroutine would otherwise wait forever.
      std::lock_guard lk(st->mu);
      done = st->done;
    }
    if (!done)
      co_await timer->async_wait(asio::bind_cancellation_slot(cb.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  }
  std::lock_guard lk(st->mu);
  // The wait ends either from the worker's cancel or from ctx. If the lookup has not finished, the
  // error wraps ctx's reason under the host name.
  if (st->done) co_return st->r;
  co_return common::fail(common::Error::wrap(fmt::format("lookup {}", host), ctx.err().value_or(common::canceledError())));
}

}  // namespace

// Shared by the caller that runs a lookup and by every caller waiting on the same key. Fields are
// written under resolveMu_ before signal is cancelled.
struct Runner::Inflight {
  explicit Inflight(asio::any_io_executor ex) : signal(ex, asio::steady_timer::time_point::max()) {}
  bool done = false;
  std::vector<common::IP> addrs;
  std::optional<common::Error> err;
  asio::steady_timer signal;  // cancelled when done
};

// resolveSem is a channel used as a counting semaphore. async_send takes a slot and waits while
// the channel is full; try_receive gives a slot back. This bounds how many lookups run at once.
Task<Result<std::vector<common::IP>>> Runner::Impl::lookupHost(std::shared_ptr<Runner> r, Context ctx,
                                                               std::string host) {
  auto& sem = *r->impl_->resolveSem;
  {
    common::CancelBinding cb(ctx, r->ex_);
    boost::system::error_code ec;
    co_await sem.async_send(boost::system::error_code{},
                            asio::bind_cancellation_slot(cb.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    // If the send got a slot but ctx has ended anyway, the slot is given back before failing.
    if (ec || ctx.done()) {
      if (!ec) sem.try_receive([](boost::system::error_code) {});
      co_return common::fail(ctx.err().value_or(common::canceledError()));
    }
  }
  r->lookups_++;
  // Each lookup gets at most 5 s. A configured Resolver replaces systemLookup.
  auto [lctx, lcancel] = ctx.withTimeout(std::chrono::seconds(5));
  NetIPResolver resolver = r->cfg_.Resolver ? r->cfg_.Resolver : NetIPResolver(systemLookup);
  auto res = co_await resolver(lctx, r->cfg_.ResolveNetwork, host);
  lcancel();
  // The slot is given back after every lookup, whether it succeeded or failed.
  sem.try_receive([](boost::system::error_code) {});
  co_return res;
}

// Checks the cache first, then runs one lookup per key. The first caller for a key becomes the
// owner and runs the lookup; later callers wait on its signal and share its addresses or error.
Task<Result<std::vector<common::IP>>> Runner::resolveHost(Context ctx, std::string host) {
  std::string key = canonicalResolveHost(host);
  if (key.empty()) co_return common::fail("empty target host");
  auto now = Steady::now();
  std::shared_ptr<Inflight> wait;
  std::shared_ptr<Inflight> mine;
  {
    std::lock_guard lk(resolveMu_);
    // A hit can be a cached failure, which is returned as an error until it expires.
    if (auto it = resolveCache_.find(key); it != resolveCache_.end() && now < it->second.expiresAt) {
      if (it->second.err) co_return common::fail(*it->second.err);
      co_return it->second.addrs;
    }
    if (auto it = resolveInflight_.find(key); it != resolveInflight_.end()) {
      wait = it->second;
    } else {
      mine = std::make_shared<Inflight>(ex_);
      resolveInflight_[key] = mine;
    }
  }
  if (wait) {
    // done is checked before waiting because a signal cancelled earlier would not wake a later
    // wait.
    if (!wait->done) {
      common::CancelBinding cb(ctx, ex_);
      boost::system::error_code ec;
      co_await wait->signal.async_wait(
          asio::bind_cancellation_slot(cb.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    }
    // Still not done means this caller's own ctx ended. The owner's lookup carries on for the
    // others.
    if (!wait->done) co_return common::fail(ctx.err().value_or(common::canceledError()));
    if (wait->err) co_return common::fail(*wait->err);
    co_return wait->addrs;
  }
  auto res = co_await Impl::lookupHost(shared_from_this(), ctx, key);
  {
    std::lock_guard lk(resolveMu_);
    if (res) mine->addrs = *res;
    else mine->err = res.error();
    auto ttl = res ? cfg_.ResolveCacheTTL : cfg_.ResolveNegativeTTL;
    // Nothing is cached when the owner's ctx has ended, since the result may only reflect that
    // cancellation. A TTL of zero or less turns off caching for that outcome.
    if (!ctx.done() && ttl > std::chrono::nanoseconds::zero())
      resolveCache_[key] = ResolveEntry{mine->addrs, mine->err,
                                        Steady::now() + std::chrono::duration_cast<Steady::duration>(ttl)};
    // Expired entries go once the cache grows, so names asked once do not stay forever.
    if (resolveCache_.size() > 4096) {
      auto t = Steady::now();
      // Only expired entries are swept, so the map can stay above 4096 while every entry is still
      // live.
      std::erase_if(resolveCache_, [&](const auto& kv) { return kv.second.expiresAt <= t; });
    }
    // The key leaves the in-flight map and done is set under the lock before signal is cancelled.
    // A new caller then either hits the cache or starts a fresh lookup, and every woken waiter
    // sees done.
    resolveInflight_.erase(key);
    mine->done = true;
  }
  mine->signal.cancel();
  co_return res;
}

Task<Result<std::string>> Runner::resolveTarget(Context ctx, std::string hostIn, int64_t port) {
  std::string_view h = common::trimSpace(hostIn);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  std::string host(h);
  if (host.empty()) co_return common::fail("empty target host");
  using K = common::ErrorKind;
  if (port < 1 || port > 65535) co_return common::fail(common::Error("invalid target port", K::InvalidArgument));
  // Port 25 is refused outright, before any lookup.
  if (port == 25) co_return common::fail(common::Error("target port blocked", K::Blocked));
  // Brackets are already stripped, so "[::1]" parses as an IPv6 literal.
  if (auto ip = common::parseIP(host)) {
    if (!targetAllowed(*ip)) co_return common::fail(common::Error("non-public target blocked", K::Blocked));
    co_return dialText(*ip, port);
  }
  auto addrs = co_await resolveHost(ctx, host);
  if (!addrs) co_return std::unexpected(addrs.error());
  for (const auto& a : *addrs)
    if (targetAllowed(a)) co_return dialText(a, port);
  co_return common::fail(common::Error("no allowed target address", K::NotAllowed));
}

// ---------------------------------------------------------------- logging

std::string privacyErrorCategory(const common::Error* err) {
  // Reduces an error to a fixed category word that carries no target detail. Deadline and cancel
  // are checked first, then kinds in table order, so an error matching several kinds gets the
  // first one.
  if (!err) return "none";
  if (err->isDeadline()) return "timeout";
  if (err->isCanceled()) return "context_canceled";
  using K = common::ErrorKind;
  static constexpr std::pair<K, const char*> kByKind[] = {
      {K::Closed, "network_closed"},       {K::NameResolution, "target_resolution_failed"},
      {K::Blocked, "target_blocked"},      {K::NotAllowed, "target_not_allowed"},
      {K::InvalidArgument, "invalid_target"}, {K::Refused, "connection_refused"},
      {K::Reset, "connection_reset"},
  };
  for (const auto& [k, cat] : kByKind)
    if (err->is(k)) return cat;
  // dialTarget's i/o timeout carries ETIMEDOUT, so it also lands here as "timeout".
  if (err->sysErrno() == ETIMEDOUT) return "timeout";
  return "other";
}

// The ends a flow meets in normal use: either side finishing or going away,
// our own close, the relay resetting the stream.
bool isExpectedFlowClose(const common::Error* err) {
  // No error at all counts as an expected end.
  if (!err) return true;
  using K = common::ErrorKind;
  for (K k : {K::Canceled, K::EndOfStream, K::Closed, K::StreamReset, K::Reset})
    if (err->is(k)) return true;
  return false;
}

void Runner::Impl::logFlowStarted(const Runner& r, const std::string& label, const std::string& target) {
  // Flow logging is off unless FlowLoggingEnabled; targets appear only with LogTargets.
  if (!r.cfg_.FlowLoggingEnabled) return;
  if (r.cfg_.LogTargets) common::logf("[device-agent] masque {} flow started target={}", label, target);
  else common::logf("[device-agent] masque {} flow started", label);
}

void Runner::Impl::logFlowError(const Runner& r, const std::string& label, const std::string& category,
                                const common::Error& err, const std::string& reqHost, int64_t reqPort,
                                const std::string& dialAddr) {
  // With LogTargets, the dialled address is preferred, else the requested host with brackets
  // removed, joined with its port, and the raw error message is logged. Without LogTargets, or
  // with no target known, only the category and privacyErrorCategory are logged.
  if (!r.cfg_.FlowLoggingEnabled) return;
  if (r.cfg_.LogTargets) {
    std::string target = dialAddr;
    if (target.empty() && !reqHost.empty()) {
      std::string h = reqHost;
      std::erase(h, '[');
      std::erase(h, ']');
      target = common::joinHostPort(h, std::to_string(reqPort));
    }
    if (!target.empty()) {
      common::logf("[device-agent] masque {} flow error category={} target={} error={}", label, category, target,
                   err.message());
      return;
    }
  }
  common::logf("[device-agent] masque {} flow error category={} error_category={}", label, category,
               privacyErrorCategory(&err));
}

void Runner::Impl::logFlowComplete(const Runner& r, const std::string& label, const std::string& flowID,
                                   const std::string& target, const FlowStats& st, Steady::time_point start) {
  // The plain Mbps figures average over the whole flow. The active figures use only the span
  // between first and last transfer in each direction: 10,000,000 bytes over a 2 s span gives
  // 40.00 Mbps. Wait times and spans are shown as whole milliseconds.
  if (!r.cfg_.FlowLoggingEnabled) return;
  using namespace std::chrono;
  auto dur = Steady::now() - start;
  double secs = duration<double>(dur).count();
  auto mbps = [&](int64_t bytes, double s) { return s > 0 ? static_cast<double>(bytes) * 8 / s / 1e6 : 0.0; };
  // Gives 0 when a direction never moved bytes.
  auto activeMs = [](int64_t f, int64_t l) { return (f != 0 && l != 0 && l >= f) ? (l - f) / 1000000 : 0; };
  auto activeMbps = [&](int64_t bytes, int64_t f, int64_t l) {
    return (f != 0 && l > f) ? static_cast<double>(bytes) * 8 / (static_cast<double>(l - f) / 1e9) / 1e6 : 0.0;
  };
  int64_t tb = st.t2rBytes, rb = st.r2tBytes;
  std::string who = r.cfg_.LogTargets ? fmt::format("flow={} target={} ", flowID, target) : "";
  common::logf(
      "[device-agent] masque {} flow complete {}duration_ms={} target_to_relay_bytes={} relay_to_target_bytes={} "
      "target_to_relay_packets={} relay_to_target_packets={} target_to_relay_mbps={:.2f} relay_to_target_mbps={:.2f} "
      "target_to_relay_active_ms={} relay_to_target_active_ms={} target_to_relay_active_mbps={:.2f} "
      "relay_to_target_active_mbps={:.2f} target_to_relay_write_wait_ms={} relay_to_target_write_wait_ms={} "
      "target_to_relay_write_ops={} relay_to_target_write_ops={}",
      label, who, duration_cast<milliseconds>(dur).count(), tb, rb, st.t2rPackets.load(), st.r2tPackets.load(),
      mbps(tb, secs), mbps(rb, secs), activeMs(st.t2rFirst, st.t2rLast), activeMs(st.r2tFirst, st.r2tLast),
      activeMbps(tb, st.t2rFirst, st.t2rLast), activeMbps(rb, st.r2tFirst, st.r2tLast), st.t2rWait / 1000000,
      st.r2tWait / 1000000, st.t2rOps.load(), st.r2tOps.load());
}

// ---------------------------------------------------------------- flows

Task<common::Status> Runner::Impl::sendOpenResult(Context ctx, ControlFrameWriter& w, std::string sessionID,
                                          std::string flowID, std::string status, std::string category) {
  // Fails with ctx's own error, without writing, once the session's ctx has ended.
  if (ctx.done()) co_return common::fail(*ctx.err());
  ControlFrame f;
  f.type = "open_result";
  f.device_session_id = std::move(sessionID);
  f.flow_id = std::move(flowID);
  f.status = std::move(status);
  f.error_category = std::move(category);
  co_return co_await w.WriteFrame(ctx, f);
}

namespace {

// dialTarget fills one of the two sockets. Close errors are ignored.
struct Target {
  std::shared_ptr<tcp::socket> tcpSock;
  std::shared_ptr<udp::socket> udpSock;
  void close() {
    boost::system::error_code ec;
    if (tcpSock) tcpSock->close(ec);
    if (udpSock) udpSock->close(ec);
  }
  // Returns an empty string when no socket is set or the peer address cannot be read.
  std::string remote() const {
    boost::system::error_code ec;
    if (tcpSock) {
      auto ep = tcpSock->remote_endpoint(ec);
      if (!ec) return common::joinHostPort(ep.address().to_string(), ep.port());
    }
    if (udpSock) {
      auto ep = udpSock->remote_endpoint(ec);
      if (!ec) return common::joinHostPort(ep.address().to_string(), ep.port());
    }
    return {};
  }
};

// addr must be a literal "ip:port", as resolveTarget produces. The socket is created nonblocking
// and close-on-exec, then handed to asio. Connecting UDP fixes the peer, so plain send and receive
// work.
Task<Result<Target>> dialTarget(Context ctx, const Config& cfg, bool udp, const std::string& addr) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = common::splitHostPort(addr);
  if (!hp) co_return std::unexpected(hp.error());
  auto ip = common::parseIP(hp->host);
  if (!ip) co_return std::unexpected(ip.error());
  uint16_t port = static_cast<uint16_t>(std::stoi(hp->port));
  auto a = asio::ip::make_address(ip->unmap().toString());
  const char* net = udp ? "udp" : "tcp";
  int fd = ::socket(a.is_v4() ? AF_INET : AF_INET6, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return common::fail(common::systemError(fmt::format("dial {} {}", net, addr), errno));
  Target t;
  boost::system::error_code ec;
  if (udp) {
    t.udpSock = std::make_shared<udp::socket>(ex);
    t.udpSock->assign(a.is_v4() ? udp::v4() : udp::v6(), fd, ec);
    if (!ec) t.udpSock->connect(udp::endpoint(a, port), ec);
    if (ec) {
      // The socket object owns fd once assigned, so closing it releases the descriptor.
      t.close();
      co_return common::fail(common::systemError(fmt::format("dial udp {}", addr), ec.value()));
    }
    co_return t;
  }
  t.tcpSock = std::make_shared<tcp::socket>(ex);
  t.tcpSock->assign(a.is_v4() ? tcp::v4() : tcp::v6(), fd, ec);
  // On a failed assign the socket does not own fd, so fd is closed directly.
  if (ec) {
    ::close(fd);
    co_return common::fail(common::systemError(fmt::format("dial tcp {}", addr), ec.value()));
  }
  int on = 1;
  // The keepalive interval has a floor of 1 s: a DialKeepAlive of 500 ms truncates to 0 and
  // becomes 1.
  int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(cfg.DialKeepAlive).count());
  secs = std::max(secs, 1);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  // DialTimeout bounds the connect on top of any deadline in the caller's ctx.
  auto [dctx, dcancel] = ctx.withTimeout(std::chrono::duration_cast<Steady::duration>(cfg.DialTimeout));
  {
    common::CancelBinding cb(dctx, ex);
    co_await t.tcpSock->async_connect(tcp::endpoint(a, port),
                                      asio::bind_cancellation_slot(cb.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  }
  dcancel();
  if (ec) {
    t.close();
    // Only dctx ended, so DialTimeout fired rather than the caller cancelling. ETIMEDOUT makes
    // privacyErrorCategory report it as "timeout".
    if (dctx.done() && !ctx.done())
      co_return common::fail(common::Error(fmt::format("dial tcp {}: i/o timeout", addr), common::ErrorKind::Other, ETIMEDOUT));
    if (ctx.done()) co_return common::fail(*ctx.err());
    co_return common::fail(common::systemError(fmt::format("dial tcp {}", addr), ec.value()));
  }
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  co_return t;
}

// Opens the flow's attach stream and waits for the relay's 200; a relay
// that never answers does not hold the target for longer than 15 s.
Task<Result<std::unique_ptr<net::Http2Stream>>> attachStream(Context flowCtx, net::Http2Pool& pool,
                                                              const SessionCredential& cred, const ControlFrame& f) {
  // The guard cancels the 15 s timeout on every exit, including the early error returns.
  auto [ctx, cancel] = flowCtx.withTimeout(std::chrono::seconds(15));
  struct CancelOnExit {
    common::CancelFunc c;
    ~CancelOnExit() { c(); }
  } guard{cancel};
  net::Http2Request req;
  req.method = "POST";
  req.path = flowPath(f.flow_id);
  req.headers.push_back({cred.authHeaderName, cred.authHeaderValue});
  req.headers.push_back({"X-TOVEK-Device-Session-ID", cred.deviceSessionID});
  req.headers.push_back({"X-TOVEK-Flow-Nonce", f.flow_nonce});
  auto st = co_await pool.open(ctx, std::move(req));
  if (!st) co_return std::unexpected(st.error());
  auto head = co_await (*st)->response(ctx);
  if (!head) co_return std::unexpected(head.error());
  if (head->status != 200) {
    // Up to 4096 bytes of the error body go into the message.
    auto body = co_await (*st)->readAll(ctx, 4096);
    std::string text = body ? std::string(common::trimSpace(*body)) : std::string();
    co_return common::fail(fmt::format("flow attach HTTP {}: {}", head->status, text));
  }
  co_return std::move(*st);
}

// Keeps the first error of a flow's two directions.
struct FlowEnd {
  std::optional<common::Error> first;
  // Later errors are dropped, so the logged cause is whichever direction failed first.
  void note(const common::Error& e) {
    if (!first) first = e;
  }
};

// Bytes read are written before the read error is checked, so data that arrived together with EOF
// still reaches the relay. EOF half-closes the stream's write side and returns its status.
Task<common::Status> copyTCPToRelay(Context ctx, tcp::socket& sock, net::Http2Stream& stream, FlowStats& st,
                            std::size_t bufBytes) {
  common::PageBuffer buf(bufBytes);
  if (!buf) co_return common::fail("allocate flow buffer: out of memory");
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await sock.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      auto t0 = Steady::now();
      auto w = co_await stream.write(ctx, asio::buffer(buf.data(), n));
      st.waited(true, Steady::now() - t0);
      if (!w) co_return w;
      st.addTargetToRelay(static_cast<int64_t>(n), 0);
    }
    if (ec == asio::error::eof) co_return co_await stream.closeWrite(ctx);
    if (ec) co_return common::fail(fromEc("read tcp", ec));
  }
}

// A 0-byte read is the relay's end. Only the socket's send side shuts down, so the target can keep
// sending on the other direction.
Task<common::Status> copyRelayToTCP(Context ctx, net::Http2Stream& stream, tcp::socket& sock, FlowStats& st,
                            std::size_t bufBytes) {
  common::PageBuffer buf(bufBytes);
  if (!buf) co_return common::fail("allocate flow buffer: out of memory");
  while (true) {
    auto n = co_await stream.read(ctx, asio::buffer(buf.data(), buf.size()));
    if (!n) co_return std::unexpected(n.error());
    boost::system::error_code ec;
    if (*n == 0) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
      co_return common::Status{};
    }
    auto t0 = Steady::now();
    std::size_t w = co_await asio::async_write(sock, asio::buffer(buf.data(), *n), asio::redirect_error(asio::use_awaitable, ec));
    st.waited(false, Steady::now() - t0);
    // w counts bytes actually written, so a partial write before an error is still recorded.
    st.addRelayToTarget(static_cast<int64_t>(w), 0);
    if (ec) co_return common::fail(fromEc("write tcp", ec));
  }
}

// Decodes capsules from the stream and sends each complete payload as one datagram. EOF at a
// capsule boundary returns eofError, which the caller treats as a clean end; EOF mid-capsule is
// "unexpected EOF".
Task<common::Status> readConnectUDPCapsules(Context ctx, net::Http2Stream& stream, udp::socket& sock, FlowStats& st) {
  CapsuleDecoder dec;
  common::PageBuffer buf(64 * 1024);
  if (!buf) co_return common::fail("allocate flow buffer: out of memory");
  while (true) {
    auto n = co_await stream.read(ctx, asio::buffer(buf.data(), buf.size()));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      if (!dec.atBoundary()) co_return common::fail("unexpected EOF");
      co_return common::fail(eofError());
    }
    dec.push(ByteView(buf.data(), *n));
    while (true) {
      auto step = dec.next();
      // Every complete capsule in the bytes pushed so far is sent before the next read.
      if (step == CapsuleDecoder::Step::NeedMore) break;
      if (step == CapsuleDecoder::Step::Error) co_return common::fail(dec.error());
      auto p = dec.payload();
      boost::system::error_code ec;
      auto t0 = Steady::now();
      std::size_t w = co_await sock.async_send(asio::buffer(p.data(), p.size()), asio::redirect_error(asio::use_awaitable, ec));
      st.waited(false, Steady::now() - t0);
      if (ec) co_return common::fail(fromEc("write udp", ec));
      st.addRelayToTarget(static_cast<int64_t>(w), 1);
    }
  }
}

Task<common::Status> writeConnectUDPCapsules(Context ctx, udp::socket& sock, net::Http2Stream& stream, FlowStats& st) {
  common::PageBuffer buf(kMaxUDPPayload);
  if (!buf) co_return common::fail("allocate flow buffer: out of memory");
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await sock.async_receive(asio::buffer(buf.data(), buf.size()),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::fail(fromEc("read udp", ec));
    st.addTargetToRelay(static_cast<int64_t>(n), 1);
    // Each received datagram becomes exactly one capsule on the stream.
    Bytes capsule = encodeDatagramCapsule(ByteView(buf.data(), n));
    auto t0 = Steady::now();
    auto w = co_await stream.write(ctx, asio::buffer(capsule));
    st.waited(true, Steady::now() - t0);
    if (!w) co_return w;
  }
}

}  // namespace

// Serves one open request. It checks the request, resolves and dials the target, and answers
// open_result on the session. It then attaches a stream from a flow pool and copies both
// directions until they end. Release decrements liveFlows on every return path.
Task<void> Runner::Impl::handleOpen(std::shared_ptr<Runner> r, std::shared_ptr<Session> s, ControlFrame f, bool udp) {
  struct Release {
    Runner* r;
    ~Release() { r->impl_->liveFlows--; }
  } release{r.get()};
  const std::string label = udp ? "udp" : "tcp";
  // Resolving and dialling belong to the session; the flow does not.
  Context ctx = s->ctx;
  const SessionCredential cred = s->cred;
  // The answer goes on the session the open came on, unless its renewal has
  // answered already.
  auto answer = [&](const char* status, const char* category) -> Task<common::Status> {
    // The answer is sent only if claimAnswer accepts the flow id. A refusal fails as Canceled,
    // which the caller below does not log.
    if (!s->claimAnswer(f.flow_id)) co_return common::fail(common::Error("open refused at session renewal", common::ErrorKind::Canceled));
    co_return co_await sendOpenResult(ctx, *s->writer, cred.deviceSessionID, f.flow_id, status, category);
  };
  // An empty id or nonce is answered "bad_open" and nothing is dialled.
  if (f.flow_id.empty() || f.flow_nonce.empty()) {
    co_await answer("error", "bad_open");
    co_return;
  }
  auto addr = co_await r->resolveTarget(ctx, f.target_host, f.target_port);
  if (!addr) {
    // Errors are logged only while the session is alive; a session that has ended is not logged as
    // a rejection.
    if (!ctx.done()) logFlowError(*r, label, "target_rejected", addr.error(), f.target_host, f.target_port, "");
    co_await answer("error", "target_rejected");
    co_return;
  }
  Result<Target> target = common::fail("");
  {
    // The dial gets at most 15 s, on top of DialTimeout.
    auto [dctx, dcancel] = ctx.withTimeout(std::chrono::seconds(15));
    target = co_await dialTarget(dctx, r->cfg_, udp, *addr);
    dcancel();
  }
  if (!target) {
    if (!ctx.done()) logFlowError(*r, label, "target_dial_failed", target.error(), "", 0, *addr);
    co_await answer("error", "target_dial_failed");
    co_return;
  }
  auto ok = co_await answer("ok", "");
  if (!ok) {
    if (!ok.error().isCanceled()) logFlowError(*r, label, "open_result_failed", ok.error(), "", 0, "");
    // The dialled target is closed when the open_result cannot be sent.
    target->close();
    co_return;
  }
  // From here on the flow is on its own: it keeps nothing of the session
  // but its credential, and ends with the runner, not with the session.
  Context flowParent = s->flowCtx;
  Pools pools = s->pools;
  // Dropping the session pointer keeps the flow from holding the session alive.
  s.reset();
  r->counters_.flowsOpened++;
  r->counters_.activeFlows++;
  auto start = Steady::now();
  FlowStats stats;
  std::string remote = target->remote();
  logFlowStarted(*r, label, remote);

  // The flow's own context: an error in either direction ends both.
  auto [fctx, fcancel] = flowParent.withCancel();
  Target tgt = *target;
  auto ex = r->ex_;
  // When fctx ends, the sockets are closed on ex. Pending socket operations then abort, and fromEc
  // reports that as Closed, which is how a cancelled direction stops.
  auto closeReg = fctx.onDone([tgt, ex]() mutable { asio::post(ex, [tgt]() mutable { tgt.close(); }); });
  std::optional<common::Error> flowErr;
  auto pool = nextFlowClient(*r, pools);
  auto stream = co_await attachStream(fctx, *pool, cred, f);
  if (!stream) {
    flowErr = stream.error();
  } else {
    using namespace asio::experimental::awaitable_operators;
    FlowEnd end;
    auto& strm = **stream;
    std::size_t bufBytes = static_cast<std::size_t>(r->cfg_.FlowCopyBufferBytes);
    // Each direction reports its end; an error tears the whole flow down,
    // a clean end half-closes and lets the other direction finish.
    auto dir = [&](Task<common::Status> t, bool udpFlow) -> Task<void> {
      auto st = co_await std::move(t);
      if (!st) {
        end.note(st.error());
        fcancel();
        tgt.close();
      } else if (udpFlow) {
        end.note(eofError());
        fcancel();
        tgt.close();
      }
    };
    if (udp) {
      auto wrapR2T = [&]() -> Task<common::Status> {
        auto st = co_await readConnectUDPCapsules(fctx, strm, *tgt.udpSock, stats);
        // The relay ended its side cleanly: end ours too.
        if (!st && st.error().is(common::ErrorKind::EndOfStream)) {
          co_await strm.closeWrite(fctx);
        }
        co_return st;
      };
      // The && operator waits for both directions; teardown in dir ends whichever is still
      // running.
      co_await (dir(wrapR2T(), true) && dir(writeConnectUDPCapsules(fctx, *tgt.udpSock, strm, stats), true));
    } else {
      co_await (dir(copyTCPToRelay(fctx, *tgt.tcpSock, strm, stats, bufBytes), false) &&
                dir(copyRelayToTCP(fctx, strm, *tgt.tcpSock, stats, bufBytes), false));
    }
    flowErr = end.first;
  }
  // Cancels fctx and closes the sockets again, which covers the path where attaching the stream
  // failed.
  fcancel();
  closeReg.reset();
  tgt.close();
  // Normal ends are not logged as failures. The completion line is written for every flow that got
  // past the open answer.
  if (flowErr && !isExpectedFlowClose(&*flowErr)) logFlowError(*r, label, "flow_failed", *flowErr, "", 0, *addr);
  logFlowComplete(*r, label, f.flow_id, remote, stats, start);
  // activeFlows drops here, after the final logs, matching the increment after the open answer.
  r->counters_.activeFlows--;
}

}  // namespace masque
