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

SysTime toSystem(std::chrono::steady_clock::time_point t) {
  return SysTime::clock::now() +
         std::chrono::duration_cast<SysTime::duration>(t - std::chrono::steady_clock::now());
}

}  // namespace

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
  uint64_t i = r.impl_->flowClientIndex.fetch_add(1);
  return p.flows[i % p.flows.size()];
}

void Runner::Impl::markSessionConnected(Runner& r, const SessionCredential& c,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lk(r.statusMu_);
  auto& s = r.status_;
  if (s.everConnected) s.reconnectCount++;
  s.everConnected = true;
  s.currentSessionID = c.deviceSessionID;
  s.relayURL = c.relayOrigin;
  s.connectedAt = SysTime::clock::now();
  s.tokenExpiresAt = c.tokenExpiresAt;
  s.refreshDeadline = deadline ? std::optional<SysTime>(toSystem(*deadline)) : std::nullopt;
  s.lastSessionError.clear();
}

void Runner::Impl::markSessionEnded(Runner& r, const common::Error& err) {
  std::lock_guard lk(r.statusMu_);
  auto& s = r.status_;
  s.currentSessionID.clear();
  s.connectedAt.reset();
  s.tokenExpiresAt.reset();
  s.refreshDeadline.reset();
  s.lastSessionError = err.message();
}

void Runner::CloseConnections() {
  std::vector<std::shared_ptr<net::Http2Pool>> pools;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->client) pools.push_back(impl_->client);
    pools.insert(pools.end(), impl_->flowClients.begin(), impl_->flowClients.end());
  }
  for (auto& p : pools) p->closeAll();
}

Task<void> Runner::Run(Context ctx) {
  auto self = shared_from_this();
  auto delay = cfg_.ReconnectInitialDelay;
  while (!ctx.done()) {
    auto st = co_await Impl::runSession(self, ctx);
    if (ctx.done()) co_return;
    if (!st) {
      common::logf("[device-agent] masque session ended: {}", st.error().message());
      Impl::markSessionEnded(*this, st.error());
    }
    if (!co_await common::sleepFor(ctx, delay)) co_return;
    delay = std::min(delay * 2, cfg_.ReconnectMaxDelay);
  }
}

Task<common::Status> Runner::Impl::runSession(std::shared_ptr<Runner> r, Context loopCtx) {
  const Config& cfg = r->cfg_;
  backend::MasqueTokenResponse tok;
  {
    auto [tctx, tcancel] = loopCtx.withTimeout(std::chrono::seconds(15));
    CancelOnExit guard{tcancel};
    auto got = co_await cfg.tokenProvider(tctx);
    if (!got) co_return common::fail(common::Error::wrap("fetch token", got.error()));
    tok = std::move(*got);
  }
  auto cred = credentialFromToken(tok, cfg.RelayEndpoints,
                                  cfg.backendNow ? cfg.backendNow() : std::chrono::system_clock::now());
  if (!cred) co_return std::unexpected(cred.error());

  auto deadline = sessionDeadline(cred->tokenLifetime, cfg.SessionRefreshInterval, cfg.MinSessionLife);
  auto [sctx, scancel] = deadline ? loopCtx.withDeadline(*deadline) : loopCtx.withCancel();
  CancelOnExit sessionGuard{scancel};

  auto s = std::make_shared<Session>(sctx);
  s->cred = *cred;
  s->pools = poolsFor(*r, cred->relayOrigin);

  net::Http2Request req;
  req.method = "POST";
  req.path = "/device/session";
  req.headers.push_back({cred->authHeaderName, cred->authHeaderValue});
  auto opened = co_await s->pools.client->open(sctx, std::move(req));
  if (!opened) co_return std::unexpected(opened.error());
  s->stream = std::move(*opened);
  s->writer = std::make_unique<ControlFrameWriter>(r->ex_, s->stream.get());

  ControlFrame hello;
  hello.type = "hello";
  hello.device_id = cfg.DeviceID;
  hello.device_session_id = cred->deviceSessionID;
  hello.protocol = "h2";
  if (auto st = co_await s->writer->WriteFrame(sctx, hello); !st) co_return st;

  net::Http2ResponseHead head;
  {
    auto [octx, ocancel] = sctx.withTimeout(std::chrono::seconds(15));
    CancelOnExit guard{ocancel};
    auto h = co_await s->stream->response(octx);
    if (!h) {
      if (loopCtx.done()) co_return common::fail(*loopCtx.err());
      if (octx.done() && !sctx.done()) co_return common::fail("timed out opening device control session");
      co_return std::unexpected(h.error());
    }
    head = std::move(*h);
  }
  if (head.status != 200) {
    auto body = co_await s->stream->readAll(sctx, 4096);
    std::string text = body ? std::string(common::trimSpace(*body)) : std::string();
    co_return common::fail(fmt::format("device session HTTP {}: {}", head.status, text));
  }

  markSessionConnected(*r, *cred, deadline);
  common::logf("[device-agent] masque reliable session connected (relay={} session={} expires={})",
               cred->relayOrigin, cred->deviceSessionID,
               cred->tokenExpiresAt ? common::formatRFC3339SecondsUTC(*cred->tokenExpiresAt) : "unknown");

  if (cfg.ConnectIPPacketEgressEnabled)
    asio::co_spawn(r->ex_, runConnectIPPacketSession(r, sctx, *cred, s->pools), asio::detached);

  ControlFrameDecoder decoder;
  std::vector<char> buf(16 * 1024);
  auto sessionErr = [&](const common::Error& e) -> common::Error {
    if (sctx.done()) return *sctx.err();
    return e;
  };
  while (true) {
    if (sctx.done()) co_return common::fail(*sctx.err());
    auto n = co_await s->stream->read(sctx, asio::buffer(buf));
    if (!n) co_return common::fail(sessionErr(n.error()));
    if (*n == 0) co_return common::fail(sessionErr(eofError()));
    std::string_view data(buf.data(), *n);
    while (!data.empty()) {
      auto f = decoder.feed(data);
      if (!f) co_return std::unexpected(f.error());
      if (!*f) break;
      ControlFrame& fr = **f;
      if (fr.type == "ping") {
        ControlFrame pong;
        pong.type = "pong";
        pong.device_session_id = cred->deviceSessionID;
        pong.nonce = fr.nonce;
        if (auto st = co_await s->writer->WriteFrame(sctx, pong); !st) co_return common::fail(sessionErr(st.error()));
      } else if (fr.type == "error") {
        co_return common::fail(fmt::format("relay error: {}", common::trimSpace(fr.error)));
      } else if (fr.type == "open_tcp" || fr.type == "open_udp") {
        bool udp = fr.type == "open_udp";
        // A flood of open requests meets a bound: past it each one is refused
        // at once, and the refusal's write paces the relay.
        if (s->flows.load() >= cfg.MaxSessionFlows) {
          r->counters_.flowsRefusedAtLimit++;
          auto st = co_await sendOpenResult(sctx, *s->writer, cred->deviceSessionID, fr.flow_id, "error",
                                            "flow_limit");
          if (!st) co_return common::fail(sessionErr(st.error()));
          continue;
        }
        s->flows++;
        asio::co_spawn(r->ex_, handleOpen(r, s, std::move(fr), udp), asio::detached);
      } else if (fr.type == "hello_ack") {
        common::logf("[device-agent] masque reliable session acknowledged");
      }
    }
  }
}

}  // namespace masque
