// The reconnect loop and the control session.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/asio.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "internal.h"

namespace masque {

namespace {

// Ends a context on every way out of a scope.
struct CancelOnExit {
  common::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

// Moves a steady-clock instant onto the wall clock by keeping its distance from now: a steady
// deadline 90 s ahead becomes system now plus 90 s. The two now() reads are separate, so the
// result can be off by the time between them.
SysTime toSystem(std::chrono::steady_clock::time_point t) {
  return SysTime::clock::now() +
         std::chrono::duration_cast<SysTime::duration>(t - std::chrono::steady_clock::now());
}

}  // namespace

// Under the runner's mutex, keeps one main pool and cfg.FlowHTTPConnections flow pools per relay
// origin. They are built on first use and rebuilt whenever the origin changes; otherwise the
// existing ones come back. Callers hold shared pointers, so pools still used by an older session
// stay alive after a rebuild. A count of zero or less leaves the flow list empty.
Runner::Impl::Pools Runner::Impl::poolsFor(Runner& r, const std::string& origin) {
  std::lock_guard lk(r.impl_->mu);
  auto& im = *r.impl_;
  if (!im.client || im.origin != origin) {
    im.origin = origin;
    im.client = std::make_shared<net::Http2Pool>(r.ex_, origin, r.cfg_.HTTP2);
    im.flowClients.clear();
    for (int i = 0; i < r.cfg_.FlowHTTPConnections; ++i)
      im.flowClients.push_back(std::make_shared<net::Http2Pool>(r.ex_, origin, r.cfg_.HTTP2));
  }
  return Pools{im.client, im.flowClients};
}

std::shared_ptr<net::Http2Pool> Runner::Impl::nextFlowClient(Runner& r, const Pools& p) {
  if (p.flows.empty()) return p.client;
  // fetch_add hands out 0, 1, 2, ... across all callers, so with three flow pools the picks go 0,
  // 1, 2, 0.
  uint64_t i = r.impl_->flowClientIndex.fetch_add(1);
  return p.flows[i % p.flows.size()];
}

void Runner::Impl::markSessionConnected(Runner& r, const SessionCredential& c,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lk(r.statusMu_);
  auto& s = r.status_;
  // The first connect only sets everConnected; each later one, renewal or reconnect, adds one to
  // reconnectCount.
  if (s.everConnected) s.reconnectCount++;
  s.everConnected = true;
  s.currentSessionID = c.deviceSessionID;
  s.relayURL = c.relayOrigin;
  s.connectedAt = SysTime::clock::now();
  s.tokenExpiresAt = c.tokenExpiresAt;
  s.refreshDeadline = deadline ? std::optional<SysTime>(toSystem(*deadline)) : std::nullopt;
  s.lastSessionError.clear();
}

void Runner::Impl::markSessionEnded(Runner& r, const common::Error* err) {
  std::lock_guard lk(r.statusMu_);
  auto& s = r.status_;
  s.currentSessionID.clear();
  s.connectedAt.reset();
  s.tokenExpiresAt.reset();
  s.refreshDeadline.reset();
  // A null err, as passed for planned renewals, leaves the previous lastSessionError in place.
  if (err) s.lastSessionError = err->message();
}

void Runner::CloseConnections() {
  std::vector<std::shared_ptr<net::Http2Pool>> pools;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->client) pools.push_back(impl_->client);
    pools.insert(pools.end(), impl_->flowClients.begin(), impl_->flowClients.end());
  }
  // The pools are gathered under the mutex and closed after it is released, so closeAll never runs
  // while mu is held.
  for (auto& p : pools) p->closeAll();
}

Task<void> Runner::Run(Context ctx) {
  auto self = shared_from_this();
  auto delay = cfg_.ReconnectInitialDelay;
  while (!ctx.done()) {
    auto end = co_await Impl::runSession(self, ctx);
    if (ctx.done()) co_return;
    if (end.renewed) {
      // Planned: the next session follows at once.
      Impl::markSessionEnded(*this, nullptr);
      delay = cfg_.ReconnectInitialDelay;
      continue;
    }
    if (!end.status) {
      common::logf("[device-agent] masque session ended: {}", end.status.error().message());
      Impl::markSessionEnded(*this, &end.status.error());
    }
    // A session that was up starts the backoff afresh.
    if (end.connected) delay = cfg_.ReconnectInitialDelay;
    // sleepFor yields false once ctx is done. Afterwards the delay doubles up to
    // ReconnectMaxDelay: with 1 s and 30 s the waits go 1, 2, 4, 8, 16, 30, 30 s.
    if (!co_await common::sleepFor(ctx, delay)) co_return;
    delay = std::min(delay * 2, cfg_.ReconnectMaxDelay);
  }
}

namespace {

ControlFrame openResult(const std::string& sessionID, const std::string& flowID, const char* category) {
  ControlFrame f;
  f.type = "open_result";
  f.device_session_id = sessionID;
  f.flow_id = flowID;
  f.status = "error";
  f.error_category = category;
  return f;
}

}  // namespace

// Runs one control session: fetch a token, open the control stream, send hello, check the response
// head, then read frames until failure or renewal. Three contexts nest: loopCtx is the runner's,
// sctx lives until this returns and is cancelled by its guard, and rctx adds the renewal deadline.
// The opening steps and reads use rctx; writes that must still go out after the deadline use sctx.
Task<Runner::Impl::SessionEnd> Runner::Impl::runSession(std::shared_ptr<Runner> r, Context loopCtx) {
  const Config& cfg = r->cfg_;
  using End = SessionEnd;
  backend::MasqueTokenResponse tok;
  {
    // The token fetch gets at most 15 s; the guard cancels the timeout context on every exit from
    // the block.
    auto [tctx, tcancel] = loopCtx.withTimeout(std::chrono::seconds(15));
    CancelOnExit guard{tcancel};
    auto got = co_await cfg.tokenProvider(tctx);
    if (!got) co_return End{common::fail(common::Error::wrap("fetch token", got.error()))};
    tok = std::move(*got);
  }
  // backendNow, when set, supplies the time used to judge the token; otherwise the system clock
  // does.
  auto cred = credentialFromToken(tok, cfg.RelayEndpoints,
                                  cfg.backendNow ? cfg.backendNow() : std::chrono::system_clock::now());
  if (!cred) co_return End{std::unexpected(cred.error())};

  // The control stream lives until this returns; the deadline only starts
  // the renewal, which first answers the opens in progress.
  auto deadline = sessionDeadline(cred->tokenLifetime, cfg.SessionRefreshInterval, cfg.MinSessionLife);
  auto [sctx, scancel] = loopCtx.withCancel();
  CancelOnExit sessionGuard{scancel};
  // With no deadline from sessionDeadline, rctx is a plain child of sctx, so no renewal ever
  // starts from a deadline.
  auto [rctx, rcancel] = deadline ? sctx.withDeadline(*deadline) : sctx.withCancel();
  CancelOnExit renewGuard{rcancel};

  // Shared so that the spawned open handlers, which get s, can keep the session after this
  // coroutine returns.
  auto s = std::make_shared<Session>(sctx, loopCtx);
  s->cred = *cred;
  s->pools = poolsFor(*r, cred->relayOrigin);

  net::Http2Request req;
  req.method = "POST";
  req.path = "/device/session";
  req.headers.push_back({cred->authHeaderName, cred->authHeaderValue});
  auto opened = co_await s->pools.client->open(rctx, std::move(req));
  if (!opened) co_return End{std::unexpected(opened.error())};
  s->stream = std::move(*opened);
  // Opens still being worked on keep the session; the stream goes with this
  // call all the same.
  struct ResetOnExit {
    net::Http2Stream* stream;
    ~ResetOnExit() { stream->reset(); }
  } resetGuard{s->stream.get()};
  s->writer = std::make_unique<ControlFrameWriter>(r->ex_, s->stream.get());

  ControlFrame hello;
  hello.type = "hello";
  hello.device_id = cfg.DeviceID;
  hello.device_session_id = cred->deviceSessionID;
  hello.protocol = "h2";
  if (auto st = co_await s->writer->WriteFrame(rctx, hello); !st) co_return End{st};

  net::Http2ResponseHead head;
  {
    auto [octx, ocancel] = rctx.withTimeout(std::chrono::seconds(15));
    CancelOnExit guard{ocancel};
    auto h = co_await s->stream->response(octx);
    // Failures are told apart in order: the runner stopping, the 15 s limit passing while the
    // renewal deadline has not, the renewal deadline itself, and otherwise the stream's own error.
    if (!h) {
      if (loopCtx.done()) co_return End{common::fail(*loopCtx.err())};
      if (octx.done() && !rctx.done()) co_return End{common::fail("timed out opening device control session")};
      if (rctx.done()) co_return End{common::fail(*rctx.err())};
      co_return End{std::unexpected(h.error())};
    }
    head = std::move(*h);
  }
  if (head.status != 200) {
    // Up to 4096 bytes of the body become the message; if that read fails the text is empty.
    auto body = co_await s->stream->readAll(rctx, 4096);
    std::string text = body ? std::string(common::trimSpace(*body)) : std::string();
    co_return End{common::fail(fmt::format("device session HTTP {}: {}", head.status, text))};
  }

  markSessionConnected(*r, *cred, deadline);
  common::logf("[device-agent] masque reliable session connected (relay={} session={} expires={})",
               cred->relayOrigin, cred->deviceSessionID,
               cred->tokenExpiresAt ? common::formatRFC3339SecondsUTC(*cred->tokenExpiresAt) : "unknown");

  // The packet session runs on its own but under sctx, so it ends when this control session
  // returns.
  if (cfg.ConnectIPPacketEgressEnabled)
    asio::co_spawn(r->ex_, runConnectIPPacketSession(r, sctx, *cred, s->pools), asio::detached);

  // ended is used for every exit after the 200, so those ends differ from the earlier ones, which
  // carry only a status.
  auto ended = [](common::Status st) { return End{std::move(st), true}; };
  // Once the runner's own context has ended, its error is reported instead of the one the stream
  // gave.
  auto sessionErr = [&](const common::Error& e) -> common::Error {
    if (loopCtx.done()) return *loopCtx.err();
    return e;
  };
  // Refuses an open on this session at once; false when the write failed.
  auto refuse = [&](const std::string& flowID, const char* category) -> Task<common::Status> {
    co_return co_await s->writer->WriteFrame(sctx, openResult(cred->deviceSessionID, flowID, category));
  };

  ControlFrameDecoder decoder;
  std::vector<char> buf(16 * 1024);
  // Reads start on rctx so they wake at the renewal deadline; during the drain they switch to the
  // grace context.
  Context readCtx = rctx;
  std::optional<std::pair<Context, common::CancelFunc>> drain;
  // Counts for the renewal log: open requests unanswered when the deadline struck, and how many of
  // them were answered during the grace.
  uint64_t answeredInDrain = 0;
  std::size_t unansweredAtDeadline = 0;
  while (true) {
    if (loopCtx.done()) co_return ended(common::fail(*loopCtx.err()));
    if (!s->renewing && rctx.done()) {
      // Time is up: no new opens, and the session stays only until the
      // opens it is working on have their answers (or the grace runs out).
      s->renewing = true;
      unansweredAtDeadline = s->unanswered.size();
      if (s->unanswered.empty()) break;
      // The grace runs under sctx for RenewalOpenGrace; its cancel is stored on the session so
      // code holding s can end the grace early.
      drain = sctx.withTimeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg.RenewalOpenGrace));
      s->drained = drain->second;
      readCtx = drain->first;
    }
    if (drain && drain->first.done()) break;
    auto n = co_await s->stream->read(readCtx, asio::buffer(buf));
    // A read ended by readCtx alone, while session and runner are still live, loops back to the
    // top: the first time that starts the drain, later it finds the drain over and leaves.
    if (!n && readCtx.done() && !loopCtx.done() && !sctx.done()) continue;  // the deadline or the drain's end
    if (!n) co_return ended(common::fail(sessionErr(n.error())));
    if (*n == 0) co_return ended(common::fail(sessionErr(eofError())));
    std::string_view data(buf.data(), *n);
    while (!data.empty()) {
      // feed consumes from data; an empty result means the frame is not complete yet and more must
      // be read.
      auto f = decoder.feed(data);
      if (!f) co_return ended(std::unexpected(f.error()));
      if (!*f) break;
      ControlFrame& fr = **f;
      if (fr.type == "ping") {
        ControlFrame pong;
        pong.type = "pong";
        pong.device_session_id = cred->deviceSessionID;
        pong.nonce = fr.nonce;
        if (auto st = co_await s->writer->WriteFrame(sctx, pong); !st) co_return ended(common::fail(sessionErr(st.error())));
      } else if (fr.type == "error") {
        co_return ended(common::fail(fmt::format("relay error: {}", common::trimSpace(fr.error))));
      } else if (fr.type == "open_tcp" || fr.type == "open_udp") {
        bool udp = fr.type == "open_udp";
        if (s->renewing) {
          // The relay asks again on the next session.
          r->counters_.opensRefusedAtRenewal++;
          if (auto st = co_await refuse(fr.flow_id, "session_renewal"); !st)
            co_return ended(common::fail(sessionErr(st.error())));
          continue;
        }
        // A flood of open requests meets a bound: past it each one is refused
        // at once, and the refusal's write paces the relay.
        if (r->impl_->liveFlows.load() >= cfg.MaxSessionFlows) {
          r->counters_.flowsRefusedAtLimit++;
          if (auto st = co_await refuse(fr.flow_id, "flow_limit"); !st)
            co_return ended(common::fail(sessionErr(st.error())));
          continue;
        }
        // Raised before the handler is spawned, so the very next open frame already counts this
        // flow.
        r->impl_->liveFlows++;
        // The flow stays in unanswered until it is answered; that set decides whether renewal must
        // wait.
        s->unanswered.insert(fr.flow_id);
        asio::co_spawn(r->ex_, handleOpen(r, s, std::move(fr), udp), asio::detached);
      } else if (fr.type == "hello_ack") {
        common::logf("[device-agent] masque reliable session acknowledged");
      }
    }
  }

  // Renewal: whatever is still unanswered is refused on this session, and
  // every answer already on its way is written before the stream goes.
  answeredInDrain = unansweredAtDeadline - s->unanswered.size();
  // The IDs are copied out and the set cleared before the writes, which suspend, so the loop never
  // walks a set that others holding s may change meanwhile.
  std::vector<std::string> late(s->unanswered.begin(), s->unanswered.end());
  s->unanswered.clear();
  for (const auto& id : late) {
    r->counters_.opensRefusedAtRenewal++;
    if (auto st = co_await refuse(id, "session_renewal"); !st) co_return ended(common::fail(sessionErr(st.error())));
  }
  co_await s->writer->barrier();
  r->counters_.sessionRenewals++;
  if (unansweredAtDeadline > 0)
    common::logf("[device-agent] masque session renewing (session={}): {} open requests answered, {} refused",
                 cred->deviceSessionID, answeredInDrain, late.size());
  // The end of a planned renewal: Run starts the next session without waiting.
  co_return End{common::Status{}, true, true};
}

}  // namespace masque
