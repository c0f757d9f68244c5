#include <algorithm>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/asio.h"
#include "common/base64.h"
#include "common/log.h"
#include "common/strings.h"
#include "wg/quic.h"

namespace wg {

namespace asio = boost::asio;
using common::Error;
using common::Result;
using std::chrono::steady_clock;

namespace {

// A session shorter than this counts as dropped at once and keeps the
// back-off growing (the WebSocket client's rule).
constexpr std::chrono::seconds kShortSession{1};

// The parsed endpoint when it is https with a host.
Result<boost::urls::url> parseHTTPS(std::string_view url) {
  auto p = boost::urls::parse_uri(common::trimSpace(url));
  if (!p) return common::fail("parse QUIC relay endpoint: " + p.error().message());
  boost::urls::url u(*p);
  // Schemes compare case-insensitively; the re-serialised URL is lower-case.
  if (common::toLower(u.scheme()) != "https" || u.host_address().empty())
    return common::fail("QUIC relay endpoint must use https");
  u.set_scheme("https");
  return u;
}

}  // namespace

std::vector<std::string> normalizeQUICEndpoints(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    auto p = parseHTTPS(u);
    if (!p) continue;
    std::string s(p->buffer());
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> quicRelayAddress(std::string_view url) {
  auto p = parseHTTPS(url);
  if (!p) return common::fail(p.error());
  std::string host(p->host_address());
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + (p->has_port() && !p->port().empty() ? std::string(p->port()) : std::string("443"));
}

Result<std::string> quicRelayDialURL(std::string_view url, std::string_view nodeKey) {
  auto p = parseHTTPS(url);
  if (!p) return common::fail(p.error());
  boost::urls::url& u = *p;
  std::vector<std::pair<std::string, std::string>> params;
  for (auto q : u.params()) {
    if (q.key == "node_pubkey") continue;
    params.emplace_back(q.key, q.has_value ? std::string(q.value) : std::string());
  }
  params.emplace_back("node_pubkey", std::string(nodeKey));
  std::string query = encodeRelayQuery(std::move(params));
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

quicRelayClient::quicRelayClient(QuicRelayOptions o)
    : opts(std::move(o)), fragments(opts.clock ? opts.clock : [] { return steady_clock::now(); }) {}

std::shared_ptr<quicRelayClient> quicRelayClient::newQUICRelayClient(
    std::shared_ptr<common::BoundedQueue<derpPacket>> recv, std::shared_ptr<DerpAuthQueue> authCh,
    common::Context closed, bool debug, std::string_view nodeKey, QuicRelayOptions opts) {
  std::shared_ptr<quicRelayClient> c(new quicRelayClient(std::move(opts)));
  c->recv = std::move(recv);
  c->authCh = std::move(authCh);
  c->closed = std::move(closed);
  c->debug = debug;
  c->nodeKey = common::toLower(common::trimSpace(nodeKey));
  c->wake = std::make_shared<AsyncQueue<int>>(1);
  if (!c->opts.dialer) c->opts.dialer = h3::dial;
  return c;
}

void quicRelayClient::SetEndpoints(const std::vector<std::string>& urls) {
  std::vector<std::string> candidates = opts.extraEndpoints;
  candidates.insert(candidates.end(), urls.begin(), urls.end());
  auto list = normalizeQUICEndpoints(candidates);
  {
    std::unique_lock lk(cfgMu);
    endpointList = std::move(list);
    index = 0;
  }
  resetSession();
  notify();
}

void quicRelayClient::SetToken(std::string_view t) {
  std::string tok(common::trimSpace(t));
  {
    std::unique_lock lk(cfgMu);
    if (tok == token) return;
    token = std::move(tok);
  }
  resetSession();
  notify();
}

void quicRelayClient::SetCredential(std::string_view t, const std::vector<std::string>& urls) {
  std::vector<std::string> candidates = opts.extraEndpoints;
  candidates.insert(candidates.end(), urls.begin(), urls.end());
  auto list = normalizeQUICEndpoints(candidates);
  std::string tok(common::trimSpace(t));
  bool changed = false;
  {
    std::unique_lock lk(cfgMu);
    if (list != endpointList) {
      endpointList = std::move(list);
      index = 0;
      changed = true;
    }
    if (!tok.empty() && tok != token) {
      token = std::move(tok);
      changed = true;
    }
  }
  if (!changed) return;
  resetSession();
  notify();
}

void quicRelayClient::notify() { wake->tryPush(1); }

void quicRelayClient::ForceReconnect() {
  resetSession();
  notify();
}

std::vector<std::string> quicRelayClient::endpoints() const {
  std::shared_lock lk(cfgMu);
  return endpointList;
}

quicRelayClient::Snapshot quicRelayClient::snapshot() const {
  std::shared_lock lk(cfgMu);
  Snapshot s;
  if (!endpointList.empty()) s.url = endpointList[index < endpointList.size() ? index : 0];
  s.token = token;
  s.nodeKey = nodeKey;
  return s;
}

void quicRelayClient::rotateEndpoint() {
  std::unique_lock lk(cfgMu);
  if (endpointList.size() > 1) index = (index + 1) % endpointList.size();
}

void quicRelayClient::resetSession() {
  std::shared_ptr<h3::Session> s;
  {
    std::unique_lock lk(sessionMu);
    s = std::move(session);
    session.reset();
  }
  if (s) s->close();
  std::lock_guard lk(peerMu);
  peerReady.clear();
  lastProbeAt.clear();
  lastReadyAt.clear();
}

void quicRelayClient::setPeerReady(const DerpKey& key, bool ready) {
  std::lock_guard lk(peerMu);
  peerReady[key] = ready;
  if (ready) lastReadyAt[key] = steady_clock::now();
}

bool quicRelayClient::connected() const {
  std::shared_lock lk(sessionMu);
  return session != nullptr;
}

std::vector<std::string> quicRelayClient::readyPeers() const {
  std::vector<std::string> out;
  auto now = steady_clock::now();
  std::lock_guard lk(peerMu);
  for (const auto& [key, ready] : peerReady) {
    auto lr = lastReadyAt.find(key);
    if (ready && lr != lastReadyAt.end() && now - lr->second <= opts.readyTTL) out.push_back(common::hexEncode(key));
  }
  return out;
}

bool quicRelayClient::peerIsReady(const DerpKey& key) const {
  std::lock_guard lk(peerMu);
  auto it = peerReady.find(key);
  return it != peerReady.end() && it->second;
}

h3::SessionStats quicRelayClient::sessionStats() const {
  std::shared_lock lk(sessionMu);
  return session ? session->stats() : h3::SessionStats{};
}

bool quicRelayClient::TrySend(std::span<const std::span<const uint8_t>> datagrams, const DerpKey& dst) {
  // Held for reading throughout, so no session is closed under a send.
  std::shared_lock lk(sessionMu);
  if (!session) return false;
  bool ready = false;
  {
    std::lock_guard pl(peerMu);
    auto now = steady_clock::now();
    auto it = peerReady.find(dst);
    ready = it != peerReady.end() && it->second;
    if (ready) {
      auto lr = lastReadyAt.find(dst);
      if (lr == lastReadyAt.end() || now - lr->second > opts.readyTTL) ready = it->second = false;
    }
    // Not ready: ask once per interval. Ready: keep asking while in use, so
    // that a path gone silent is noticed within readyTTL.
    auto lp = lastProbeAt.find(dst);
    if (lp == lastProbeAt.end() || now - lp->second >= opts.probeInterval) {
      lastProbeAt[dst] = now;
      (void)session->sendUrgentDatagram(buildQuicRelayProbe(dst));
    }
  }
  if (!ready) return false;
  // A full-sized WireGuard packet needs two relay datagrams. Queued packet by
  // packet, their sizes alternate and no two equal QUIC packets follow each
  // other, so every one leaves as a message of its own. The batch's full
  // fragments go first (one run of equal packets, a few messages), then each
  // packet's last or only frame in order, so packets still complete in order.
  // The batch is queued whole or not at all: a fragment without its partner
  // would hold a place at the receiver for its ten seconds.
  // The buffers are the calling thread's, kept between calls: no allocation
  // per datagram on the device's send path.
  thread_local QuicRelayFrames full, last;
  thread_local std::vector<std::span<const uint8_t>> views;
  full.clear();
  last.clear();
  for (const auto& d : datagrams) {
    if (d.empty()) continue;
    if (!appendFramesForPayload(d, dst, fragmentSeq, full, last)) return false;
  }
  views.clear();
  for (const auto* f : {&full, &last})
    for (size_t i = 0; i < f->size(); ++i) views.push_back((*f)[i]);
  if (auto st = session->sendDatagrams(views); !st) {
    setPeerReady(dst, false);
    if (debug) common::logf("[relay-quic] datagram send failed: {}", st.error().message());
    return false;
  }
  record.sent(datagrams.size());
  return true;
}

asio::awaitable<bool> quicRelayClient::wait(common::Context ctx, std::chrono::nanoseconds span) {
  if (ctx.done() || closed.done()) co_return false;
  auto [waitCtx, cancel] = ctx.withTimeout(std::chrono::duration_cast<common::Context::Clock::duration>(span));
  auto reg = closed.onDone([c = cancel] { c(); });
  (void)co_await wake->pop(waitCtx);
  cancel();
  co_return !ctx.done() && !closed.done();
}

asio::awaitable<h3::DialResult> quicRelayClient::dialQUICRelay(common::Context ctx, const Snapshot& s) {
  h3::DialResult out;
  auto full = quicRelayDialURL(s.url, s.nodeKey);
  if (!full) {
    out.session = common::fail(full.error());
    co_return out;
  }
  h3::ClientConfig cfg;
  cfg.url = *full;
  cfg.method = "POST";
  cfg.headers = {{"authorization", "Bearer " + s.token}};
  cfg.resolve = opts.dial.resolve;
  cfg.socketMark = opts.dial.socketMark;
  cfg.initialPacketSize = 1452;
  cfg.keepAlive = std::chrono::seconds(15);
  auto r = co_await opts.dialer(ctx, std::move(cfg));
  out.status = r.status;
  if (r.session) {
    out.session = std::move(r.session);
  } else if (r.status != 0 && (r.status < 200 || r.status > 299)) {
    out.session = common::fail(Error::withCause(fmt::format("QUIC relay returned HTTP {}", r.status), r.session.error()));
  } else {
    out.session = common::fail(Error::wrap("dial QUIC relay", r.session.error()));
  }
  co_return out;
}

asio::awaitable<void> quicRelayClient::Run(common::Context parent) {
  auto self = shared_from_this();
  // One context for every wait below: the caller's, ended early by Close.
  auto [ctx, endRun] = parent.withCancel();
  auto closing = closed.onDone([e = endRun] { e(); });
  auto delay = opts.initialBackoff;
  while (true) {
    std::shared_ptr<h3::Session> s;
    std::string url;
    while (!s) {
      if (ctx.done() || closed.done()) {
        resetSession();
        co_return;
      }
      auto snap = snapshot();
      if (snap.url.empty() || snap.token.empty() || snap.nodeKey.size() != 64) {
        if (!co_await wait(ctx, opts.unconfiguredRecheck)) {
          resetSession();
          co_return;
        }
        continue;
      }
      auto r = co_await dialQUICRelay(ctx, snap);
      if (r.session) {
        s = std::move(*r.session);
        url = snap.url;
        break;
      }
      if (ctx.done() || closed.done()) continue;
      record.dialFailed(r.status == 401);
      if (r.status == 401)
        authCh->tryPush(RelayRefusal{RelayRefusal::Transport::kQuic, redactURL(snap.url), snap.token});
      if (debug) common::logf("[relay-quic] dial failed (endpoint={}): {}", redactURL(snap.url), r.session.error());
      rotateEndpoint();
      if (!co_await wait(ctx, delay)) {
        resetSession();
        co_return;
      }
      delay = std::min<std::chrono::nanoseconds>(delay * 2, opts.maxBackoff);
    }
    // A configuration change while dialling ended what this dial was for.
    if (snapshot().url != url) {
      s->close();
      continue;
    }
    {
      std::unique_lock lk(sessionMu);
      session = s;
    }
    if (debug) common::logf("[relay-quic] connected (endpoint={})", redactURL(url));
    record.connected(url);
    auto connectedAt = steady_clock::now();
    co_await readLoop(ctx, s);
    record.disconnected();
    {
      std::unique_lock lk(sessionMu);
      if (session == s) session.reset();
    }
    s->close();
    {
      std::lock_guard lk(peerMu);
      peerReady.clear();
      lastProbeAt.clear();
      lastReadyAt.clear();
    }
    // A relay that accepts and drops at once would otherwise get a stream of
    // handshakes: as for the WebSocket, only a session that lasted resets the
    // back-off. A configuration change or forced reconnect cuts the wait short.
    if (steady_clock::now() - connectedAt < kShortSession) {
      if (!co_await wait(ctx, delay)) {
        resetSession();
        co_return;
      }
      delay = std::min<std::chrono::nanoseconds>(delay * 2, opts.maxBackoff);
    } else {
      delay = opts.initialBackoff;
    }
  }
}

// Datagrams are taken on the session's thread as they are read; this waits
// for the session, or the client, to end.
asio::awaitable<void> quicRelayClient::readLoop(common::Context ctx, std::shared_ptr<h3::Session> s) {
  s->setDatagramSink([w = weak_from_this()](std::span<const uint8_t> d) {
    if (auto self = w.lock()) self->receiveDatagram(d);
  });
  auto [until, cancel] = ctx.withCancel();
  auto reg = s->done().onDone([c = cancel] { c(); });
  (void)co_await common::sleepFor(until, std::chrono::hours(24 * 365));
  cancel();
}

void quicRelayClient::receiveDatagram(std::span<const uint8_t> d) {
  auto m = parseQuicRelayDatagram(d);
  if (!m) return;
  switch (m->type) {
    case kQuicRelayDatagram: {
      derpPacket p;
      p.SrcKeyRaw = m->key;
      p.Payload.assign(m->payload.begin(), m->payload.end());
      record.received(1);
      recv->tryPush(std::move(p));  // dropped when the device is behind
      break;
    }
    case kQuicRelayReady:
      setPeerReady(m->key, m->ready);
      break;
    case kQuicRelayFragment:
      receiveFragment(m->payload);
      break;
  }
}

void quicRelayClient::receiveFragment(std::span<const uint8_t> d) {
  auto p = fragments.receiveFragment(d);
  if (!p) return;
  derpPacket out;
  out.SrcKeyRaw = p->source;
  out.Payload = std::move(p->payload);
  record.received(1);
  recv->tryPush(std::move(out));
}

}  // namespace wg
