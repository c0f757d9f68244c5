/*
 * Runs a relay client that carries datagrams addressed by node key over WebSocket, offering each
 * send to a QUIC relay first. newDerpClient builds the queues, sharing the receive and refusal
 * queues with the QUIC client, and Start spawns both transport loops on one I/O thread. run dials,
 * rotates endpoints after failures and backs off. For each connection it runs writeLoop itself
 * while readLoop runs beside it. SendMany feeds writeLoop through a bounded queue, and readLoop
 * fills recv for the bind to drain. SetCredential, ForceReconnect and Close end the live
 * connection through endConn under connMu.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/log.h"
#include "common/strings.h"
#include "net/websocket.h"
#include "wg/derp.h"
#include "wg/keys.h"
#include "wg/quic.h"
#include "common/thread.h"

namespace wg {

namespace asio = boost::asio;
using common::Error;
using common::Result;
using common::Status;
using std::chrono::steady_clock;

namespace {

}  // namespace

const std::error_category& derpCategory() {
  struct Cat : std::error_category {
    const char* name() const noexcept override { return "derp"; }
    std::string message(int c) const override {
      switch (static_cast<DerpErrc>(c)) {
        case DerpErrc::kClosed: return "derp client closed";
        case DerpErrc::kQueueFull: return "derp send queue full";
        case DerpErrc::kBadNodeKey: return "invalid node key";
      }
      return "derp error";
    }
  };
  static const Cat cat;
  return cat;
}

Result<DerpKey> parseNodeKeyHex(std::string_view text) {
  auto t = common::trimSpace(text);
  // Empty or whitespace-only text fails before any decoding.
  if (t.empty()) return common::fail("empty node key");
  auto k = decodeKey(t);
  if (!k) return common::fail("invalid node key");
  return *k;
}

std::vector<std::string> normalizeWSEndpoints(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    std::string t(common::trimSpace(u));
    // Trims each entry, drops empties and repeats, and keeps first-seen order: {" a", "a", "",
    // "b"} gives {"a", "b"}.
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

bool isDerpAuthError(const Error& err) { return err.is(common::ErrorKind::Unauthorized); }

std::string_view transportName(RelayRefusal::Transport t) {
  switch (t) {
    case RelayRefusal::Transport::kWebSocket: return "websocket";
    case RelayRefusal::Transport::kQuic: return "quic";
    case RelayRefusal::Transport::kCarrier: return "carrier";
  }
  return "unknown";
}

std::string redactURL(std::string_view url) {
  auto t = common::trimSpace(url);
  if (t.empty()) return "";
  auto p = boost::urls::parse_uri_reference(t);
  // Userinfo, query and fragment are removed so the URL can be logged without the token; empty
  // input gives "" and unparsable input gives "<invalid>".
  if (!p) return "<invalid>";
  boost::urls::url u(*p);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

std::string encodeRelayQuery(std::vector<std::pair<std::string, std::string>> params) {
  // Sorting by key makes the query the same for any input order; the stable sort keeps repeated
  // keys in their given order.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Encoded by hand: everything but the unreserved characters is escaped,
  // so a "+" in a token can never be read back as a space.
  auto esc = [](std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
        out.push_back(char(ch));
      } else {
        out.push_back('%');
        // Example: '+' (0x2B) becomes "%2B" and a space becomes "%20".
        out.push_back(hex[ch >> 4]);
        out.push_back(hex[ch & 15]);
      }
    }
    return out;
  };
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query.push_back('&');
    query += esc(k) + "=" + esc(v);
  }
  return query;
}

Result<std::string> derpDialURL(std::string_view url, std::string_view nodeKey, std::string_view token, bool batch) {
  auto p = boost::urls::parse_uri(common::trimSpace(url));
  if (!p) return common::fail("parse url: " + p.error().message());
  boost::urls::url u(*p);
  std::vector<std::pair<std::string, std::string>> params;
  for (auto q : u.params()) {
    std::string k = q.key;
    // Any node_pubkey, token or (when batching) batch already in the URL is dropped, so each
    // appears exactly once with the values given here.
    if (k == "node_pubkey" || k == "token" || (batch && k == "batch")) continue;
    params.emplace_back(std::move(k), q.has_value ? std::string(q.value) : std::string());
  }
  params.emplace_back("node_pubkey", std::string(nodeKey));
  params.emplace_back("token", std::string(token));
  if (batch) params.emplace_back("batch", "1");
  std::string query = encodeRelayQuery(std::move(params));
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

derpClient::derpClient(DerpClientOptions o) : opts(std::move(o)) {}

std::shared_ptr<derpClient> derpClient::newDerpClient(std::string_view wsURL, std::string_view token,
                                                      std::string_view nodeKey, DerpClientOptions opts) {
  std::shared_ptr<derpClient> c(new derpClient(std::move(opts)));
  c->wsEndpoint = std::string(common::trimSpace(wsURL));
  if (!c->wsEndpoint.empty()) c->wsEndpoints = {c->wsEndpoint};
  c->token = std::string(common::trimSpace(token));
  c->nodeKeyHex = common::toLower(common::trimSpace(nodeKey));
  c->debug = c->opts.debug;
  // closedCtx is the root that every loop's context derives from; Close cancels it.
  auto [ctx, cancel] = common::Context::background().withCancel();
  c->closedCtx = ctx;
  c->closeFn = cancel;
  c->send = std::make_shared<AsyncQueue<derpSend>>(kDerpSendQueueCapacity);
  c->recv = std::make_shared<common::BoundedQueue<derpPacket>>(kDerpRecvQueueCapacity);
  // A refusal queue from the options is shared with its owner; otherwise a private one-slot queue
  // is used.
  c->authCh = c->opts.refusals ? c->opts.refusals : std::make_shared<DerpAuthQueue>(1);
  c->endpointCh = std::make_shared<DerpEndpointQueue>(8);
  QuicRelayOptions qo = c->opts.quic ? *c->opts.quic : QuicRelayOptions{};
  qo.dial.resolve = c->opts.dial.resolve;
  qo.dial.socketMark = c->opts.dial.socketMark;
  // The QUIC client gets the same recv and authCh, so packets and refusals from both transports
  // meet in one place.
  c->quic = quicRelayClient::newQUICRelayClient(c->recv, c->authCh, c->closedCtx, c->debug, c->nodeKeyHex, std::move(qo));
  c->quic->SetToken(c->token);
  return c;
}

derpClient::~derpClient() { Close(); }

void derpClient::SetWSEndpoint(std::string_view url) {
  std::string t(common::trimSpace(url));
  std::unique_lock lk(cfgMu);
  wsEndpoint = t;
  // An empty URL clears the current endpoint but keeps the list. A listed URL only moves the
  // index; an unlisted one replaces the list with just itself.
  if (t.empty()) return;
  auto it = std::find(wsEndpoints.begin(), wsEndpoints.end(), t);
  if (it != wsEndpoints.end()) {
    wsIndex = size_t(it - wsEndpoints.begin());
  } else {
    wsEndpoints = {t};
    wsIndex = 0;
  }
}

void derpClient::SetWSEndpoints(const std::vector<std::string>& urls) {
  auto list = normalizeWSEndpoints(urls);
  // An empty list is ignored. The current endpoint stays if it is in the new list; otherwise the
  // first entry takes over.
  if (list.empty()) return;
  std::unique_lock lk(cfgMu);
  wsEndpoints = std::move(list);
  wsIndex = 0;
  auto it = std::find(wsEndpoints.begin(), wsEndpoints.end(), wsEndpoint);
  if (!wsEndpoint.empty() && it != wsEndpoints.end()) {
    wsIndex = size_t(it - wsEndpoints.begin());
  } else {
    wsEndpoint = wsEndpoints[0];
  }
}

void derpClient::SetToken(std::string_view t) {
  {
    std::unique_lock lk(cfgMu);
    token = std::string(common::trimSpace(t));
  }
  quic->SetToken(t);
}

void derpClient::SetQUICEndpoints(const std::vector<std::string>& urls) { quic->SetEndpoints(urls); }

void derpClient::SetCredential(const RelayCredential& c) {
  auto list = normalizeWSEndpoints(c.wsEndpoints);
  std::string tok(common::trimSpace(c.token));
  bool newToken = false;
  {
    std::unique_lock lk(cfgMu);
    // A nonempty list always restarts from its first entry, even when the current endpoint is in
    // it.
    if (!list.empty()) {
      wsEndpoints = std::move(list);
      wsIndex = 0;
      wsEndpoint = wsEndpoints[0];
    }
    if (!tok.empty() && tok != token) {
      token = tok;
      newToken = true;
    }
  }
  quic->SetCredential(tok, c.quicEndpoints);
  // Only a new, nonempty token forces a redial; otherwise the live connection keeps its
  // credentials.
  if (!newToken) return;
  {
    std::lock_guard lk(connMu);
    endConn();
  }
  // Wakes a pending back-off so the redial with the new token happens at once.
  wake->tryPush(1);
}

RelayStats derpClient::stats() const {
  RelayStats out;
  out.websocket = record.snapshot(currentEndpoint());
  out.quic = quic->stats();
  out.quicPeers = quic->readyPeers();
  return out;
}

std::string derpClient::currentEndpoint() const {
  std::shared_lock lk(cfgMu);
  return wsEndpoint;
}

void derpClient::ForceReconnect() {
  {
    std::lock_guard lk(connMu);
    endConn();  // a default CancelFunc does nothing
  }
  quic->ForceReconnect();
}

void derpClient::Close() {
  // closeFn runs only while the context is still live.
  if (!closedCtx.done()) closeFn();
  ForceReconnect();
  // Close may run on the I/O thread itself, where joining its own thread would throw, so the join
  // is skipped there.
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void derpClient::Start(const common::Context& ctx) {
  // Only the first Start acts; later calls are ignored even with another context, and a closed
  // client never starts.
  std::call_once(startOnce, [&] {
    if (closedCtx.done()) return;
    net::DialOptions d = opts.dial;
    // A field equal to the default-constructed value counts as unset and becomes 5 s; explicit
    // values are kept.
    if (d.connectTimeout == net::DialOptions{}.connectTimeout) d.connectTimeout = std::chrono::seconds(5);
    if (d.handshakeTimeout == net::DialOptions{}.handshakeTimeout) d.handshakeTimeout = std::chrono::seconds(5);
    dialer = std::make_unique<net::Dialer>(std::move(d));
    // The loop ends with the caller's context or at Close, whichever is first.
    auto [runCtx, cancel] = closedCtx.withCancel();
    // Only the run coroutine's completion handler holds this registration, so the link to the
    // caller's context lasts until that loop ends.
    auto reg = std::make_shared<common::Registration>(ctx.onDone([cancel] { cancel(); }));
    asio::co_spawn(io, quic->Run(runCtx), [q = quic](std::exception_ptr) {});
    asio::co_spawn(io, run(runCtx), [reg](std::exception_ptr) {});
    thread = std::thread([this] {
      common::nameThread("relay-io");
      io.run();
    });
  });
}

Status derpClient::Send(std::span<const uint8_t> datagram, const DerpKey& dst) {
  std::span<const uint8_t> one[1] = {datagram};
  return SendMany(one, dst);
}

Status derpClient::SendMany(std::span<const std::span<const uint8_t>> datagrams, const DerpKey& dst) {
  if (closedCtx.done()) return common::fail("derp client closed");
  // A batch of only empty datagrams succeeds without touching either transport.
  if (std::all_of(datagrams.begin(), datagrams.end(), [](const auto& d) { return d.empty(); })) return {};
  // QUIC copies into its own datagrams as it queues them, so it is offered
  // the caller's buffers; only the WebSocket queue needs copies of its own.
  if (quic->TrySend(datagrams, dst)) return {};
  derpSend s;
  s.dstKeyRaw = dst;
  for (const auto& d : datagrams)
    if (!d.empty()) s.payloads.emplace_back(d.begin(), d.end());
  if (!send->tryPush(std::move(s)))
    return common::fail(common::errorf("derp send queue full (len={} cap={})", send->size(), send->capacity()));
  return {};
}

void derpClient::maybeRotateEndpoint(int failures, steady_clock::time_point& lastRotation) {
  if (failures <= 0) return;
  auto now = steady_clock::now();
  // The first rotation happens at once, because lastRotation starts unset; after that, rotations
  // are at least rotateEvery apart.
  if (lastRotation != steady_clock::time_point{} && now - lastRotation < opts.rotateEvery) return;
  std::unique_lock lk(cfgMu);
  if (wsEndpoints.size() < 2) return;
  // Round robin: with 3 endpoints, index 2 wraps to 0. A single endpoint is never rotated.
  wsIndex = (wsIndex + 1) % wsEndpoints.size();
  wsEndpoint = wsEndpoints[wsIndex];
  lastRotation = now;
}

asio::awaitable<Result<std::unique_ptr<net::WebSocket>>> derpClient::dial(common::Context ctx) {
  std::string url, tok, node;
  {
    std::shared_lock lk(cfgMu);
    url = wsEndpoint;
    tok = token;
    node = nodeKeyHex;
  }
  if (url.empty()) co_return common::fail("missing ws endpoint");
  if (tok.empty()) co_return common::fail("missing token");
  // A node key is 32 bytes, so its hex form is exactly 64 characters.
  if (node.size() != 64) co_return common::fail("invalid node key");
  auto full = derpDialURL(url, node, tok, true);
  if (!full) co_return common::fail(full.error());
  net::WebSocketOptions wo;
  wo.headers = {{"Origin", std::string(kDerpOrigin)}};
  wo.handshakeTimeout = opts.upgradeTimeout;
  wo.idleTimeout = opts.idleTimeout;
  wo.maxMessageBytes = opts.maxMessageBytes;
  auto conn = co_await net::WebSocket::connect(ctx, *dialer, *full, wo);
  // A failure after cancellation is neither recorded nor reported.
  if (!conn && !ctx.done()) {
    bool refused = isDerpAuthError(conn.error());
    record.dialFailed(refused);
    if (refused) authCh->tryPush(RelayRefusal{RelayRefusal::Transport::kWebSocket, redactURL(url), tok});
  }
  co_return conn;
}

asio::awaitable<void> derpClient::run(common::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  int failures = 0;
  std::string lastErr;
  auto delay = opts.initialBackoff;
  std::string lastReported;
  steady_clock::time_point lastRotation{};
  while (!ctx.done()) {
    auto conn = co_await dial(ctx);
    if (!conn) {
      if (ctx.done()) break;
      const Error& e = conn.error();
      // Refusals do not count toward rotation, so the same endpoint is retried once new
      // credentials arrive.
      if (!isDerpAuthError(e)) {
        ++failures;
        maybeRotateEndpoint(failures, lastRotation);
      }
      // A repeated error is logged only once, until a different message or a connection clears it.
      if (debug && e.message() != lastErr) {
        common::logf("[derp] dial failed (ws={}, node={}): {}", redactURL(currentEndpoint()), nodeKeyHex,
                     e.message());
        lastErr = e.message();
      }
      // A back-off cut short by a wake resets the delay; a full wait doubles it up to maxBackoff.
      // Example: 1 s, 2 s, 4 s and so on.
      if (co_await backOff(ctx, delay))
        delay = opts.initialBackoff;
      else
        delay = std::min<std::chrono::nanoseconds>(delay * 2, opts.maxBackoff);
      continue;
    }
    std::string url = currentEndpoint();
    if (debug) common::logf("[derp] connected (ws={}, node={})", redactURL(url), nodeKeyHex);
    if (!url.empty() && url != lastReported) {
      // The endpoint is reported only when it differs from the last one reported.
      endpointCh->tryPush(url);
      lastReported = url;
    }
    record.connected(url);
    (void)wake->tryPop();  // a credential set before this dial is in use
    auto connectedAt = steady_clock::now();
    auto [connCtx, cancelConn] = ctx.withCancel();
    {
      std::lock_guard lk(connMu);
      // Published so that SetCredential and ForceReconnect can end this connection from other
      // threads.
      endConn = cancelConn;
    }
    net::WebSocket* ws = conn->get();
    bool readDone = false;
    // The timer set to the maximum time serves as an event: the read loop's completion handler
    // cancels it to wake the wait below.
    asio::steady_timer readWait(ex, steady_clock::time_point::max());
    // The completion handler refers to locals of run, so run must not leave this block before
    // readDone is set.
    asio::co_spawn(ex, readLoop(connCtx, ws, cancelConn), [&](std::exception_ptr) {
      readDone = true;
      readWait.cancel();
    });
    // writeLoop returns on a write error or when connCtx ends, which readLoop also triggers
    // through cancelConn.
    co_await writeLoop(connCtx, ws);
    cancelConn();
    // Aborting the socket unblocks a read still pending, so readLoop can finish.
    ws->abort();
    while (!readDone) {
      boost::system::error_code ec;
      co_await readWait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    {
      std::lock_guard lk(connMu);
      // Cleared before the connection is destroyed so a later cancel cannot reach a finished
      // connection.
      endConn = {};
    }
    conn->reset();
    record.disconnected();
    if (debug) common::logf("[derp] disconnected (ws={}, node={})", redactURL(url), nodeKeyHex);
    failures = 0;
    lastErr.clear();
    // A relay that accepts and drops at once would otherwise be redialled in
    // a tight loop: only a connection that lasted resets the back-off.
    if (steady_clock::now() - connectedAt < std::chrono::seconds(1) && !ctx.done()) {
      if (co_await backOff(ctx, delay))
        delay = opts.initialBackoff;
      else
        delay = std::min<std::chrono::nanoseconds>(delay * 2, opts.maxBackoff);
    } else {
      delay = opts.initialBackoff;
    }
  }
}

asio::awaitable<bool> derpClient::backOff(common::Context ctx, std::chrono::nanoseconds span) {
  if (ctx.done()) co_return false;
  auto [w, cancel] = ctx.withTimeout(std::chrono::duration_cast<common::Context::Clock::duration>(span));
  // Any wake, such as a new credential, ends the wait early; a timeout leaves the optional empty.
  bool woken = (co_await wake->pop(w)).has_value();
  cancel();
  // True only when a wake arrived and the context is still live; a timeout or cancellation gives
  // false.
  co_return woken && !ctx.done();
}

asio::awaitable<void> derpClient::readLoop(common::Context ctx, net::WebSocket* conn, common::CancelFunc end) {
  std::optional<Error> failure;
  while (!ctx.done()) {
    auto m = co_await conn->read(ctx);
    if (!m) {
      failure = m.error();
      break;
    }
    if (m->kind == net::WebSocketMessage::Kind::Close) break;
    auto f = parseDerpFrame(m->data);
    // A frame that does not parse is skipped without ending the connection.
    if (!f) continue;
    record.received(f->datagrams.size());
    for (const auto& d : f->datagrams) {
      derpPacket p;
      p.SrcKeyRaw = f->key;
      p.Payload.assign(d.begin(), d.end());
      recv->tryPush(std::move(p));  // dropped when the device is behind
    }
  }
  if (debug && failure && !ctx.done())
    common::logf("[derp] read error (ws={}, node={}): {}", redactURL(currentEndpoint()), nodeKeyHex,
                 failure->message());
  // A dead read side ends the connection now, not at the next write.
  end();
}

asio::awaitable<void> derpClient::writeLoop(common::Context ctx, net::WebSocket* conn) {
  auto nextKeepalive = steady_clock::now() + opts.keepaliveInterval;
  std::optional<derpSend> held;
  // The keepalive frame is a single type byte.
  static const std::string keepalive(1, char(kDerpFrameKeepalive));
  while (!ctx.done()) {
    std::optional<derpSend> e;
    // An entry held back from the previous round goes first, so queue order is kept across
    // destinations.
    if (held) {
      e = std::move(held);
      held.reset();
    } else {
      e = send->tryPop();
    }
    while (!e) {
      if (ctx.done()) co_return;
      auto now = steady_clock::now();
      if (now >= nextKeepalive) {
        if (auto st = co_await conn->write(ctx, keepalive); !st) {
          if (debug)
            common::logf("[derp] keepalive send error (ws={}, node={}): {}", redactURL(currentEndpoint()),
                         nodeKeyHex, st.error().message());
          co_return;
        }
        nextKeepalive = now + opts.keepaliveInterval;
        continue;
      }
      // The wait for work lasts until the next keepalive is due, at most.
      auto [waitCtx, cancel] = ctx.withDeadline(nextKeepalive);
      e = co_await send->pop(waitCtx);
      cancel();
    }
    std::vector<Datagram> list = std::move(e->payloads);
    // Estimates the frame size as header plus 2 bytes per datagram over the payloads while queued
    // sends to the same key are merged, until the count or byte limit is reached.
    size_t size = kDerpBatchHeaderLen;
    for (const auto& d : list) size += d.size() + 2;
    while (list.size() < kDerpBatchMaxCount && size < kDerpBatchMaxBytes) {
      auto n = send->tryPop();
      if (!n) break;
      // A different destination stops merging; that entry is held for the next round.
      if (n->dstKeyRaw != e->dstKeyRaw) {
        held = std::move(n);
        break;
      }
      for (auto& d : n->payloads) {
        size += d.size() + 2;
        list.push_back(std::move(d));
      }
    }
    std::vector<size_t> sizes;
    sizes.reserve(list.size());
    for (const auto& d : list) sizes.push_back(d.size());
    size_t off = 0;
    std::vector<std::span<const uint8_t>> chunk;
    while (off < list.size()) {
      // Gets the count k of the next datagrams that fit one frame under the byte and count limits,
      // so a large merged batch goes out as several frames.
      size_t k = takeDerpBatchChunk(std::span(sizes).subspan(off), long(kDerpBatchMaxBytes), long(kDerpBatchMaxCount));
      chunk.clear();
      for (size_t i = off; i < off + k; ++i) chunk.emplace_back(list[i]);
      std::string frame = buildDerpFrame(chunk, e->dstKeyRaw);
      if (auto st = co_await conn->write(ctx, frame); !st) {
        if (debug)
          common::logf("[derp] packet send error (ws={}, node={}): {}", redactURL(currentEndpoint()), nodeKeyHex,
                       st.error().message());
        co_return;
      }
      // The record counts datagrams, not frames.
      record.sent(k);
      off += k;
    }
  }
}

}  // namespace wg
