/*
 * A DNS forwarder serving one UDP socket and one TCP listener on the same address and port, driven
 * by its own io_context on a dedicated thread. Start checks its inputs, binds both sockets and
 * spawns serveUDP and serveTCP. Each admitted query (allowed client prefix, free concurrency slot)
 * runs as a detached coroutine that goes through exchange() to the Resolver and answers the
 * client. Every spawned coroutine is counted with taskStarted/taskEnded. Close cancels the life
 * context and waits for that count to reach zero before stopping the loop. Counters and
 * last-result fields feed Snapshot and toJSON, and Probe sends a fixed query to check the
 * upstream.
 */
#include "dnsproxy/proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "common/random.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "dnsproxy/message.h"
#include "sockets.h"
#include "common/thread.h"

namespace dnsproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using common::Error;
using common::Result;
using common::Status;
using namespace detail;

namespace {

// Awaits return error codes in a tuple instead of throwing.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// These errors come from the proxy closing its own sockets and count as normal shutdown, so they
// are not logged.
bool closedError(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

}  // namespace

boost::json::object toJSON(const Snapshot& s) {
  boost::json::object o;
  o["listen_address"] = s.ListenAddress;
  o["ready"] = s.Ready;
  o["queries"] = s.Queries;
  o["responses"] = s.Responses;
  o["rejected"] = s.Rejected;
  o["failures"] = s.Failures;
  // Optional fields are left out while unset or empty.
  if (s.LastSuccessAt) o["last_success_at"] = common::formatTimestampLocal(*s.LastSuccessAt);
  if (s.LastFailureAt) o["last_failure_at"] = common::formatTimestampLocal(*s.LastFailureAt);
  if (!s.LastFailure.empty()) o["last_failure"] = s.LastFailure;
  if (!s.LastUpstream.empty()) o["last_upstream"] = s.LastUpstream;
  if (s.LastProbeSuccess) o["last_probe_success_at"] = common::formatTimestampLocal(*s.LastProbeSuccess);
  return o;
}

Result<std::vector<common::Prefix>> parseAllowedPrefixes(const std::vector<std::string>& entries) {
  if (entries.empty()) return common::fail("DNS proxy requires at least one allowed client prefix");
  std::vector<common::Prefix> out;
  for (const auto& entry : entries) {
    auto p = common::Prefix::parse(common::trimSpace(entry));
    if (!p)
      return common::fail(
          Error::wrap(fmt::format("parse DNS proxy allowed prefix {}", common::quote(entry)), p.error()));
    auto m = p->masked();
    bool dup = std::any_of(out.begin(), out.end(),
                           [&](const common::Prefix& o) { return o.bits == m.bits && o.addr == m.addr; });
    if (!dup) out.push_back(m);
  }
  return out;
}

Result<std::string> buildProbeQuery() {
  // A random 16-bit ID lets responseProblem tie the reply to this query. The result is a 12-byte
  // header plus a 17-byte question, 29 bytes in all.
  std::array<uint8_t, 2> id{};
  if (auto st = common::randomBytes(id); !st) return std::unexpected(st.error());
  std::string q;
  q.push_back(static_cast<char>(id[0]));
  q.push_back(static_cast<char>(id[1]));
  q.append("\x01\x00", 2);              // recursion desired
  q.append("\x00\x01\x00\x00\x00\x00\x00\x00", 8);  // one question, no records
  q.append("\x07" "example" "\x03" "com" "\x00", 13);
  q.append("\x00\x01\x00\x01", 4);      // A, IN
  return q;
}

Result<std::unique_ptr<Proxy>> Start(const common::Context& ctx, std::string_view listenAddress,
                                     const std::vector<std::string>& allowedPrefixes,
                                     std::shared_ptr<Resolver> resolver, std::chrono::nanoseconds queryTimeout,
                                     int maxConcurrent, Logger logger) {
  if (!resolver) return common::fail("DNS proxy resolver is required");
  auto allowed = parseAllowedPrefixes(allowedPrefixes);
  if (!allowed) return std::unexpected(allowed.error());

  std::unique_ptr<Proxy> p(new Proxy());
  p->allowed_ = std::move(*allowed);
  p->resolver_ = std::move(resolver);
  // A non-positive timeout or concurrency limit keeps the member's default.
  if (queryTimeout > std::chrono::nanoseconds::zero()) p->queryTimeout_ = queryTimeout;
  if (maxConcurrent > 0) p->limit_ = maxConcurrent;
  // A no-op stands in for a missing logger, so logger_ can be called without checks.
  p->logger_ = logger ? std::move(logger) : Logger([](std::string_view) {});

  // Resolve the listen address as a UDP address.
  auto hp = common::splitHostPort(common::trimSpace(listenAddress));
  if (!hp) return common::fail(Error::wrap("resolve DNS proxy listen address", hp.error()));
  udp::endpoint ep;
  {
    boost::system::error_code ec;
    udp::resolver r(p->ioc_);
    // An empty host binds every IPv4 address. Only the first resolved endpoint is used.
    std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
    auto results = r.resolve(host, hp->port, ec);
    if (ec || results.empty())
      return common::fail(Error::wrap("resolve DNS proxy listen address",
                                      ec ? asioError("lookup " + host, ec) : Error("lookup " + host + ": no address")));
    ep = results.begin()->endpoint();
  }

  // With port 0 the kernel picks the UDP port, and TCP must then take the
  // same number, which another program may hold for TCP: pick again a few
  // times before giving up.
  boost::system::error_code ec;
  // Each pass reopens UDP, so with port 0 the kernel offers a new port. Attempts 0 to 7 allow
  // eight tries in all.
  for (int attempt = 0;; ++attempt) {
    // Dropping the previous TCP listener and replacing udpConn_ closes the last attempt's sockets.
    p->tcpListener_.reset();
    p->udpConn_.emplace(p->ioc_);
    if (auto st = openSocket(*p->udpConn_, ep.protocol()); !st)
      return common::fail(Error::wrap("listen DNS proxy UDP", st.error()));
    p->udpConn_->bind(ep, ec);
    if (ec) return common::fail(Error::wrap("listen DNS proxy UDP", asioError("bind", ec)));
    auto local = p->udpConn_->local_endpoint(ec);
    if (ec) return common::fail(Error::wrap("listen DNS proxy UDP", asioError("getsockname", ec)));
    p->listenAddress_ = common::endpointText(local.data());

    tcp::endpoint tep(local.address(), local.port());
    p->tcpListener_.emplace(p->ioc_);
    if (auto st = openSocket(*p->tcpListener_, tep.protocol()); !st)
      return common::fail(Error::wrap("listen DNS proxy TCP", st.error()));
    // reuse_address lets TCP bind while earlier connections on this port linger in TIME_WAIT.
    p->tcpListener_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) p->tcpListener_->bind(tep, ec);
    if (!ec) p->tcpListener_->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    // A fixed port, or any error other than address-in-use, fails at once.
    if (ep.port() != 0 || ec != boost::system::errc::address_in_use || attempt == 7)
      return common::fail(Error::wrap("listen DNS proxy TCP", asioError("listen", ec)));
  }
  // (On failure the sockets close with the proxy object.)

  auto [life, stop] = ctx.withCancel();
  // life_ is the context given to every exchange, and stop_ cancels it.
  p->life_ = life;
  p->stop_ = stop;
  p->ready_ = true;
  // Counted before spawning, so Close waits for the server loops even if they have not started
  // yet.
  p->taskStarted();
  asio::co_spawn(p->ioc_, p->serveUDP(), asio::detached);
  p->taskStarted();
  asio::co_spawn(p->ioc_, p->serveTCP(), asio::detached);
  Proxy* raw = p.get();
  // When life ends (parent ctx or Close), the proxy stops reporting ready. Closing is posted to
  // the loop thread so it does not race with the coroutines using the sockets, and the closed
  // sockets end both serve loops.
  p->watch_ = p->life_.onDone([raw] {
    raw->ready_ = false;
    asio::post(raw->ioc_, [raw] { raw->closeSockets(); });
  });
  // The loop runs until Close stops it.
  p->thread_ = std::thread([raw] {
    common::nameThread("dns-proxy");
    raw->ioc_.run();
  });
  return p;
}

Proxy::~Proxy() { (void)Close(); }

void Proxy::closeSockets() {
  boost::system::error_code ec;
  if (udpConn_ && udpConn_->is_open()) {
    udpConn_->close(ec);
    // Only the first unexpected close error is kept, and Close reports it.
    if (ec && !closedError(ec) && !closeErr_) closeErr_ = asioError("close DNS proxy UDP", ec);
  }
  if (tcpListener_ && tcpListener_->is_open()) {
    tcpListener_->close(ec);
    if (ec && !closedError(ec) && !closeErr_) closeErr_ = asioError("close DNS proxy TCP", ec);
  }
}

Status Proxy::Close() {
  std::call_once(closeOnce_, [this] {
    ready_ = false;
    if (!thread_.joinable()) return;  // never started
    stop_();  // closes the sockets on the proxy's thread and ends every exchange
    {
      std::unique_lock lk(tasksMu_);
      // Waits for the server loops and every handler, so each has released its slot before the
      // loop stops.
      tasksDone_.wait(lk, [this] { return tasks_ == 0; });
    }
    // Dropping the onDone callback before stopping keeps it from posting to a stopped loop.
    watch_.reset();
    ioc_.stop();
    thread_.join();
  });
  if (closeErr_) return common::fail(*closeErr_);
  return {};
}

void Proxy::taskStarted() {
  std::lock_guard lk(tasksMu_);
  ++tasks_;
}

void Proxy::taskEnded() {
  std::lock_guard lk(tasksMu_);
  // Wakes Close when the last task ends.
  if (--tasks_ == 0) tasksDone_.notify_all();
}

bool Proxy::acquire() {
  // On failure, compare_exchange_weak reloads cur, so the limit is checked again on each retry.
  // For example, with limit 2 and cur 2, the call returns false.
  int cur = inFlight_.load();
  while (cur < limit_) {
    if (inFlight_.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

void Proxy::release() { inFlight_.fetch_sub(1); }

bool Proxy::clientAllowed(const common::IP& ip) const {
  auto addr = ip.unmap();
  return std::any_of(allowed_.begin(), allowed_.end(), [&](const common::Prefix& p) { return p.contains(addr); });
}

void Proxy::recordFailure(const Error& err) {
  // The counter is atomic. The time and message share statusMu_ with recordSuccess.
  failures_++;
  std::lock_guard lk(statusMu_);
  lastFailureAt_ = std::chrono::system_clock::now();
  lastFailure_ = err.message();
}

void Proxy::recordSuccess(const std::string& upstream, bool probe) {
  auto now = std::chrono::system_clock::now();
  std::lock_guard lk(statusMu_);
  lastSuccessAt_ = now;
  if (probe) lastProbeSuccess_ = now;
  // A success clears the message but keeps lastFailureAt_.
  lastFailure_.clear();
  lastUpstream_ = upstream;
}

asio::awaitable<Result<std::string>> Proxy::exchange(common::Context ctx, std::string query) {
  // Counts every query, malformed ones included. These are counted as rejected only, are never
  // sent upstream and are not recorded as failures.
  queries_++;
  if (const char* bad = queryProblem(query)) {
    rejected_++;
    co_return common::fail(bad);
  }
  // The per-query timeout is derived from ctx. cancel() frees its timer as soon as the answer
  // arrives.
  auto [qctx, cancel] = ctx.withTimeout(queryTimeout_);
  auto ans = co_await resolver_->Exchange(qctx, query);
  cancel();
  if (!ans) {
    recordFailure(ans.error());
    co_return std::unexpected(ans.error());
  }
  if (const char* bad = responseProblem(query, ans->response)) {
    recordFailure(Error(bad));
    co_return common::fail(bad);
  }
  recordSuccess(ans->upstream, false);
  co_return std::move(ans->response);
}

asio::awaitable<Status> Proxy::Probe(common::Context ctx) {
  // Probes count toward the last-result fields and failures, but not queries or responses.
  if (!ready_) co_return common::fail("DNS proxy is not running");
  auto q = buildProbeQuery();
  if (!q) co_return std::unexpected(q.error());
  auto resolver = resolver_;  // a probe may outlast a concurrent Close
  auto [qctx, cancel] = ctx.withTimeout(queryTimeout_);
  auto ans = co_await resolver->Exchange(qctx, *q);
  cancel();
  if (!ans) {
    recordFailure(ans.error());
    co_return std::unexpected(ans.error());
  }
  if (const char* bad = responseProblem(*q, ans->response)) {
    recordFailure(Error(bad));
    co_return common::fail(bad);
  }
  recordSuccess(ans->upstream, true);
  co_return Status{};
}

Snapshot Proxy::Snapshot() const {
  dnsproxy::Snapshot s;
  s.ListenAddress = listenAddress_;
  // Counters are read without the lock, so they may come from slightly different moments than the
  // fields copied under statusMu_.
  s.Ready = ready_.load();
  s.Queries = queries_.load();
  s.Responses = responses_.load();
  s.Rejected = rejected_.load();
  s.Failures = failures_.load();
  std::lock_guard lk(statusMu_);
  s.LastSuccessAt = lastSuccessAt_;
  s.LastFailureAt = lastFailureAt_;
  s.LastProbeSuccess = lastProbeSuccess_;
  s.LastFailure = lastFailure_;
  s.LastUpstream = lastUpstream_;
  return s;
}

asio::awaitable<void> Proxy::serveUDP() {
  // Datagrams are taken up to a batch at a time with one recvmmsg; the
  // socket is waited on only once a batch came back short, and that wait
  // re-checks readiness, so nothing that arrived meanwhile is missed. One
  // receive area for the loop (untouched pages never become resident); each
  // admitted datagram is copied out.
  constexpr unsigned kBatch = 16;
  // Headers, buffers and sender addresses for one recvmmsg call, held on the heap with the loop's
  // lifetime.
  struct Batch {
    std::array<mmsghdr, kBatch> msgs;
    std::array<iovec, kBatch> iov;
    std::array<sockaddr_storage, kBatch> from;
  };
  // Slot i starts at i * kMaxMessageSize.
  auto area = std::make_unique_for_overwrite<char[]>(std::size_t(kBatch) * kMaxMessageSize);
  auto batch = std::make_unique<Batch>();
  auto& [msgs, iov, from] = *batch;
  bool wait = true;
  for (;;) {
    if (wait) {
      auto [ec] = co_await udpConn_->async_wait(udp::socket::wait_read, tuple_awaitable);
      if (ec) {
        if (!life_.done() && !closedError(ec)) logger_(fmt::format("[device-agent] DNS proxy UDP read failed: {}", asioError("read udp", ec)));
        break;
      }
    }
    // Reset every round, because recvmmsg overwrites msg_namelen and msg_len.
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {area.get() + std::size_t(i) * kMaxMessageSize, kMaxMessageSize};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_len = 0;
    }
    // MSG_DONTWAIT keeps the call from blocking the loop. n is the number of datagrams received.
    int n = ::recvmmsg(udpConn_->native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      int err = errno;
      wait = true;
      // The socket is drained or the call was interrupted: go back to waiting.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      if (!life_.done()) logger_(fmt::format("[device-agent] DNS proxy UDP read failed: {}", common::systemError("read udp", err)));
      break;
    }
    for (int i = 0; i < n; ++i) {
      auto* sa = reinterpret_cast<const sockaddr*>(&from[std::size_t(i)]);
      auto ip = common::IP::from(sa);
      // Dropped without a reply: an unparsable sender, a client outside the allowed prefixes, or
      // no free slot.
      if (!ip || !clientAllowed(*ip) || !acquire()) {
        rejected_++;
        continue;
      }
      udp::endpoint ep;
      // Copies the sender address using the length the kernel reported.
      std::memcpy(ep.data(), sa, msgs[std::size_t(i)].msg_hdr.msg_namelen);
      ep.resize(msgs[std::size_t(i)].msg_hdr.msg_namelen);
      taskStarted();
      // The query is copied out because the next recvmmsg reuses the receive area.
      asio::co_spawn(ioc_, handleUDP(std::string(static_cast<const char*>(iov[std::size_t(i)].iov_base), msgs[std::size_t(i)].msg_len), ep),
                     asio::detached);
    }
    // A full batch: more may be waiting. Let the queries just taken start first.
    wait = n < int(kBatch);
    if (!wait) co_await asio::post(ioc_, tuple_awaitable);
  }
  // Ends serveUDP's own task count.
  taskEnded();
}

asio::awaitable<void> Proxy::handleUDP(std::string query, udp::endpoint from) {
  // On success the slot and task are handed to the reply path. On failure the client gets no
  // answer.
  auto r = co_await exchange(life_, std::move(query));
  if (r) {
    queueReply(std::move(from), std::move(*r));  // the slot and task end once it is sent
    co_return;
  }
  release();
  taskEnded();
}

// Answers that complete in the same turn of the loop go out together with
// one sendmmsg, queued behind the handlers already ready to run.
void Proxy::queueReply(udp::endpoint to, std::string msg) {
  replies_.push_back(PendingReply{std::move(to), std::move(msg)});
  // Only one flush is posted per batch of replies.
  if (flushPosted_) return;
  flushPosted_ = true;
  asio::post(ioc_, [this] { flushReplies(); });
}

void Proxy::replySent(bool ok) {
  if (ok) responses_++;
  release();
  taskEnded();
}

void Proxy::flushReplies() {
  flushPosted_ = false;
  // replies_ can collect new answers while sending_ is being sent.
  sending_.swap(replies_);  // both keep their capacity
  constexpr std::size_t kBatch = 32;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::size_t i = 0;
  while (i < sending_.size()) {
    std::size_t n = std::min(kBatch, sending_.size() - i);
    for (std::size_t j = 0; j < n; ++j) {
      auto& r = sending_[i + j];
      iov[j] = {r.msg.data(), r.msg.size()};
      msgs[j].msg_hdr = {};
      msgs[j].msg_hdr.msg_name = r.to.data();
      msgs[j].msg_hdr.msg_namelen = socklen_t(r.to.size());
      msgs[j].msg_hdr.msg_iov = &iov[j];
      msgs[j].msg_hdr.msg_iovlen = 1;
    }
    // sent is the number of leading datagrams taken. After a partial send, the loop resumes at the
    // first unsent one.
    int sent = ::sendmmsg(udpConn_->native_handle(), msgs.data(), unsigned(n), MSG_DONTWAIT);
    if (sent > 0) {
      for (int j = 0; j < sent; ++j) replySent(true);
      i += std::size_t(sent);
      continue;
    }
    int err = errno;
    // Interrupted before anything went out: try the same batch again.
    if (sent < 0 && err == EINTR) continue;
    if (sent < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      // No room in the send buffer: the rest wait for it one by one.
      for (; i < sending_.size(); ++i)
        asio::co_spawn(ioc_, sendReply(std::move(sending_[i].to), std::move(sending_[i].msg)), asio::detached);
      break;
    }
    // The first datagram failed; the others are tried again.
    if (!life_.done()) recordFailure(common::systemError("write udp", sent < 0 ? err : EIO));
    replySent(false);
    ++i;
  }
  // Clears the entries but keeps capacity for the next swap.
  sending_.clear();
}

asio::awaitable<void> Proxy::sendReply(udp::endpoint to, std::string msg) {
  // Waits for room in the send buffer, unlike the non-blocking batch send.
  auto [ec, n] = co_await udpConn_->async_send_to(asio::buffer(msg), to, tuple_awaitable);
  (void)n;
  if (ec && !life_.done()) recordFailure(asioError("write udp", ec));
  replySent(!ec);
}

asio::awaitable<void> Proxy::serveTCP() {
  for (;;) {
    auto [ec] = co_await tcpListener_->async_wait(tcp::acceptor::wait_read, tuple_awaitable);
    if (ec) {
      if (!life_.done() && !closedError(ec)) logger_(fmt::format("[device-agent] DNS proxy TCP accept failed: {}", asioError("accept", ec)));
      break;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // Accepting directly lets the new socket come back non-blocking and close-on-exec in one call.
    int fd = ::accept4(tcpListener_->native_handle(), reinterpret_cast<sockaddr*>(&sa), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      // Transient or aborted connections: wait for readiness again.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // The pending connection keeps the listener readable: pause instead of spinning.
        asio::steady_timer t(ioc_, std::chrono::milliseconds(100));
        co_await t.async_wait(tuple_awaitable);
        continue;
      }
      if (!life_.done()) logger_(fmt::format("[device-agent] DNS proxy TCP accept failed: {}", common::systemError("accept", err)));
      break;
    }
    auto conn = std::make_shared<tcp::socket>(ioc_);
    boost::system::error_code aec;
    // The protocol follows the peer's address family. If the socket cannot be assigned, the
    // descriptor is closed by hand.
    conn->assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    // Only 4- and 16-byte peer addresses can be allowed.
    auto ip = common::IP::from(reinterpret_cast<const sockaddr*>(&sa));
    // A rejected connection is closed without reading anything.
    if (!ip || !clientAllowed(*ip) || !acquire()) {
      rejected_++;
      conn->close(aec);
      continue;
    }
    taskStarted();
    asio::co_spawn(ioc_, handleTCP(std::move(conn)), asio::detached);
  }
  taskEnded();
}

asio::awaitable<void> Proxy::handleTCP(std::shared_ptr<tcp::socket> conn) {
  CloseOnDone<tcp::socket> closer(life_, conn);
  asio::steady_timer deadline(ioc_);
  TcpFramer framer;
  for (;;) {
    // One read/answer/write cycle within the query timeout; an idle
    // connection ends after that time too.
    deadline.expires_after(queryTimeout_);
    // The timer closes the socket through a weak_ptr, so the pending read or write fails and the
    // loop ends. A cancelled wait does nothing.
    deadline.async_wait([weak = std::weak_ptr<tcp::socket>(conn)](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto c = weak.lock()) {
        boost::system::error_code ignored;
        c->close(ignored);
      }
    });
    // The length, then the message: any read error ends the connection quietly.
    bool readFailed = false;
    // async_read fills the whole area or reports an error. Bytes read before an error are still
    // committed.
    while (framer.state() == TcpFramer::State::NeedMore) {
      auto room = framer.space();
      auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(room.data(), room.size()), tuple_awaitable);
      framer.commit(n);
      if (ec) {
        readFailed = true;
        break;
      }
    }
    if (readFailed) break;
    if (framer.state() == TcpFramer::State::TooShort) {
      rejected_++;
      break;
    }
    // take() resets the framer for the next query on this connection. A failed exchange closes the
    // connection without an answer.
    auto r = co_await exchange(life_, framer.take());
    if (!r) break;
    auto out = frameMessage(*r);
    if (!out) {
      // Cannot be framed with a 2-byte length.
      recordFailure(Error("DNS response exceeds DNS message limit"));
      break;
    }
    auto [ec3, n3] = co_await asio::async_write(*conn, asio::buffer(*out), tuple_awaitable);
    if (ec3) {
      recordFailure(asioError("write tcp", ec3));
      break;
    }
    responses_++;
    // Cancelling the timer stops the deadline from closing a connection that just finished a
    // cycle.
    deadline.cancel();
  }
  deadline.cancel();
  boost::system::error_code ignored;
  conn->close(ignored);
  // Every exit path releases the slot and the task exactly once.
  release();
  taskEnded();
}

}  // namespace dnsproxy
