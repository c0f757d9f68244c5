/*
 * Runs a TLS relay for tests on one io_context thread: each TCP acceptor serves either a WebSocket
 * upgrade at /derp or a POST to /carrier/register, and an optional HTTP/3 server admits datagram
 * sessions at /relay/quic. Nodes register by lowercase hex key in conns (WebSocket) and quicNodes
 * (QUIC), always touched on the relay thread, and routing between the two sides goes through
 * handleFrame and handleQuic. Public Server methods run on test threads: they either lock mu to
 * read or set the switches, stats and mirrored key sets, or post work to the relay thread.
 * WebSocket frames leave through a per-connection queue that writer drains, and QUIC datagrams are
 * sent directly on the destination session.
 */
#include "testrelay/testrelay.h"

#include <fcntl.h>

#include <cstdlib>
#include <future>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "common/context.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "testbackend/relaytoken.h"
#include "testbackend/testbackend.h"
#include "h3/h3.h"
#include "wg/derp_frame.h"
#include "wg/keys.h"
#include "wg/quic_frame.h"

namespace testrelay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::ip::tcp;
using common::Result;

namespace {

using Tls = beast::ssl_stream<beast::tcp_stream>;
using Ws = websocket::stream<Tls>;

// Wall-clock seconds since the epoch, passed as the current time when a relay token is verified.
int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Hex form of a raw key, used to look up destinations in conns and quicNodes.
std::string hexOf(const wg::DerpKey& k) { return wg::rawKeyToHex(k); }

// A valid WireGuard public key for answers when the test gives none.
constexpr const char* kDefaultRelayKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

}  // namespace

// One accepted WebSocket node. out is guarded by mu, because enqueue and sendRaw push to it while
// writer pops from it; endpoint is the index of the acceptor the node came through, which
// stopEndpoint matches against.
struct Conn {
  std::unique_ptr<Ws> ws;
  std::string keyHex;
  wg::DerpKey key{};
  size_t endpoint = 0;
  std::deque<std::string> out;
  std::unique_ptr<asio::steady_timer> wake;
  bool closed = false;
  // Idempotent. Closing the TCP socket makes the pending read fail, so reader returns, and
  // cancelling wake makes writer re-check closed and leave its loop.
  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws).socket().close(ec);
    wake->cancel();
  }
};

// A node connected over QUIC: its one HTTP/3 datagram session.
struct QuicNode {
  std::shared_ptr<h3::Session> session;
  std::string keyHex;
  wg::DerpKey key{};
  // A node whose path died (UDP blocked) would be sent to until QUIC's idle
  // timeout ends its session. One that has answered nothing (not even an
  // ACK) for 3 s since the relay forwarded to it counts as gone, and is
  // reached over its WebSocket until it is heard again.
  std::chrono::steady_clock::time_point unansweredSince{};
  // Opens a new unanswered window only when none is open or the node has been heard since the
  // current one began. Otherwise the older start is kept. Example: a forward at t=0 and another at
  // t=2, with nothing heard since before 0, leave the start at 0, so live() turns false just after
  // t=3.
  void forwarded() {
    auto heard = session->stats().lastPacketAt;
    if (unansweredSince == std::chrono::steady_clock::time_point{} || heard >= unansweredSince)
      unansweredSince = std::chrono::steady_clock::now();
  }
  // A default time_point means nothing has been forwarded yet, so the node counts as live.
  // Otherwise it is live if it was heard after the window opened, or if the window is at most 3 s
  // old.
  bool live() const {
    if (unansweredSince == std::chrono::steady_clock::time_point{}) return true;
    return session->stats().lastPacketAt >= unansweredSince ||
           std::chrono::steady_clock::now() - unansweredSince <= std::chrono::seconds(3);
  }
};

// Relay state shared by the relay's coroutines. enable_shared_from_this lets each coroutine hold
// the Impl alive while it is suspended.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Options opts;
  testbackend::Certs certs;
  std::string tmpDir;
  // Concurrency hint of one: only the relay's thread runs this context.
  asio::io_context ioc{1};
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  // acceptors and ports are parallel vectors indexed by endpoint; that same index appears in
  // Conn::endpoint, endpointByKey and wsURLs.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<uint16_t> ports;
  std::thread thread;

  // Touched only on the relay's thread.
  std::map<std::string, std::shared_ptr<Conn>> conns;  // node key hex -> latest connection
  // Every open connection, including ones superseded in conns, so that stop, dropConnections and
  // stopEndpoint can close them all.
  std::vector<std::shared_ptr<Conn>> all;
  // A single timer that every reader re-arms for its 100 ms poll while the relay is silent.
  std::unique_ptr<asio::steady_timer> silentWake;

  mutable std::mutex mu;  // guards what tests read or set from other threads
  Stats st;
  // While set, every WebSocket upgrade and every QUIC request is refused, whatever its token.
  bool reject = false;
  // start puts opts.secret first, followed by opts.extraSecrets.
  std::vector<std::string> secrets;  // accepted token secrets
  bool silent = false;
  std::string carrierAddress;  // override
  std::map<std::string, std::string> carrierByKey;
  // Offset within carrierCIDR given to the next new carrier key, so the first address is the
  // network base plus 2.
  uint32_t nextHost = 2;
  // A copy of each registered node's acceptor index, kept under mu so connected() and endpointOf()
  // can read it from test threads.
  std::map<std::string, size_t> endpointByKey;
  // Called with the source hex, destination hex and payload of each datagram handleFrame parses
  // and each whole QUIC datagram handleQuic takes in.
  std::function<void(const std::string&, const std::string&, const std::string&)> hook;

  // The QUIC side; nodes by key share the registry with the WebSocket side
  // (quicNodes is touched only on the relay's thread).
  std::unique_ptr<h3::Server> quicServer;
  uint16_t quicPort = 0;
  std::map<std::string, std::shared_ptr<QuicNode>> quicNodes;
  std::set<std::string> quicKeys;  // under mu, for quicConnected()
  // Fragments from a QUIC node to a WebSocket-only node are reassembled per
  // source; fragments to a QUIC node pass through as they are.
  std::map<std::string, wg::quicRelayReassembler> reassembly;
  // Sequence counter handed to framesForPayload when the relay itself splits a WebSocket datagram
  // for a QUIC node.
  std::atomic<uint32_t> fragmentSeq{0};
  bool dropQuic = false;  // under mu

  // One loop per acceptor. An accept error, including the one raised when stop or stopEndpoint
  // closes the acceptor, ends the loop. Each accepted socket runs its own session, tagged with the
  // acceptor's index.
  asio::awaitable<void> acceptLoop(size_t idx) {
    auto& acc = *acceptors[idx];
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(ioc, session(std::move(s), idx), asio::detached);
    }
  }

  // Builds an HTTP/1.1 response (11) with Connection: close, because each plain request gets one
  // reply and then a TLS shutdown.
  static http::response<http::string_body> reply(http::status code, std::string body,
                                                 std::string type = "text/plain") {
    http::response<http::string_body> r{code, 11};
    r.set(http::field::content_type, type);
    r.set(http::field::connection, "close");
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
  }

  // Performs the TLS handshake and reads one request, then either upgrades it into a long-lived
  // node connection or answers it once. Any handshake or read error drops the socket without a
  // reply.
  asio::awaitable<void> session(tcp::socket sock, size_t idx) {
    auto self = shared_from_this();
    auto ws = std::make_unique<Ws>(std::move(sock), ssl);
    auto& lowest = beast::get_lowest_layer(*ws);
    // This deadline covers the handshake and the request read. For an upgrade it is lifted before
    // the WebSocket accept, which then relies on its own suggested timeouts.
    lowest.expires_after(std::chrono::seconds(10));
    boost::system::error_code ec;
    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    co_await http::async_read(ws->next_layer(), buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto req = parser.release();
    auto url = boost::urls::parse_origin_form(req.target());
    std::string path = url ? std::string(url->path()) : "";
    if (websocket::is_upgrade(req)) {
      std::string node, token;
      // The key is lowercased so that any spelling of it maps to one registry entry. The token is
      // kept exactly as sent.
      if (url)
        for (auto p : url->params()) {
          if (p.key == "node_pubkey") node = common::toLower(p.value);
          if (p.key == "token") token = p.value;
        }
      bool refuse;
      {
        std::lock_guard lk(mu);
        refuse = reject;
      }
      auto key = wg::decodeKey(node);
      // The key must be 64 hex characters that decode, and the token must verify against one of
      // the secrets for this exact key. A refusal counts in rejected and gets a plain 401 over
      // TLS.
      if (refuse || path != "/derp" || node.size() != 64 || !key || !tokenValid(token, node)) {
        {
          std::lock_guard lk(mu);
          st.rejected++;
        }
        auto r = reply(http::status::unauthorized, "unauthorized\n");
        co_await http::async_write(ws->next_layer(), r, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      lowest.expires_never();
      ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      // Incoming WebSocket messages are capped at 1 MiB.
      ws->read_message_max(1 << 20);
      ws->binary(true);
      // Completes the upgrade from the request already read by the parser above.
      co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto c = std::make_shared<Conn>();
      c->ws = std::move(ws);
      c->keyHex = node;
      c->key = *key;
      c->endpoint = idx;
      // Set to expire at time_point::max, so the timer never fires by itself; writer re-arms it,
      // and enqueue cancels it to wake writer.
      c->wake = std::make_unique<asio::steady_timer>(ioc, std::chrono::steady_clock::time_point::max());
      // A newer connection for the same key replaces the older one. The older one is closed, its
      // reader ends, and its cleanup below leaves the newer entry in place.
      if (auto old = conns.find(node); old != conns.end()) old->second->close();
      conns[node] = c;
      all.push_back(c);
      {
        std::lock_guard lk(mu);
        st.accepted++;
        endpointByKey[node] = idx;
      }
      // The writer runs beside this coroutine, while the reader runs inside it. When the reader
      // returns, on a read error or after close, the connection is torn down here.
      asio::co_spawn(ioc, writer(c), asio::detached);
      co_await reader(c);
      c->close();
      // The entry is erased only if it is still this connection, since a reconnect may already
      // have replaced it.
      if (auto it = conns.find(node); it != conns.end() && it->second == c) {
        conns.erase(it);
        std::lock_guard lk(mu);
        endpointByKey.erase(node);
      }
      std::erase(all, c);
      co_return;
    }
    http::response<http::string_body> res;
    if (path == "/carrier/register" && req.method() == http::verb::post) {
      res = carrierRegister(req);
    } else {
      res = reply(http::status::not_found, "not found\n");
    }
    // A fresh deadline bounds writing the reply and the TLS shutdown.
    lowest.expires_after(std::chrono::seconds(10));
    co_await http::async_write(ws->next_layer(), res, asio::redirect_error(asio::use_awaitable, ec));
    co_await ws->next_layer().async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Copies the secrets under mu and verifies outside the lock. Any one accepted secret is enough.
  // carrierRegister passes an empty node.
  bool tokenValid(const std::string& token, const std::string& node) {
    std::vector<std::string> accepted;
    {
      std::lock_guard lk(mu);
      accepted = secrets;
    }
    for (const auto& sec : accepted)
      if (testbackend::verifyRelayToken(sec, token, node, nowUnix())) return true;
    return false;
  }

  http::response<http::string_body> carrierRegister(const http::request<http::string_body>& req) {
    std::string auth(req[http::field::authorization]);
    if (auth.rfind("Bearer ", 0) != 0 || !tokenValid(auth.substr(7), ""))
      return reply(http::status::unauthorized, "invalid relay token\n");
    boost::system::error_code ec;
    auto body = json::parse(req.body(), ec);
    const json::object* o = (!ec && body.is_object()) ? &body.as_object() : nullptr;
    const json::value* outer = o ? o->if_contains("outer_public_key") : nullptr;
    const json::value* port = o ? o->if_contains("inner_listen_port") : nullptr;
    if (!outer || !outer->is_string() || !port || !port->is_int64())
      return reply(http::status::bad_request, "outer_public_key and inner_listen_port required\n");
    std::string key(outer->as_string());
    std::string addr;
    {
      std::lock_guard lk(mu);
      if (!carrierAddress.empty()) {
        addr = carrierAddress;
      } else if (auto it = carrierByKey.find(key); it != carrierByKey.end()) {
        addr = it->second;
      } else {
        // Hosts of the carrier network in order: .2, .3, ...
        auto slash = opts.carrierCIDR.find('/');
        // Uses the network address before the slash as the base that host offsets are added to.
        auto base = asio::ip::make_address_v4(opts.carrierCIDR.substr(0, slash), ec);
        addr = asio::ip::make_address_v4(base.to_uint() + nextHost++).to_string() + "/32";
        carrierByKey[key] = addr;
      }
      // Counted on every successful registration, including repeats for a known key.
      st.registrations++;
    }
    // expires_at is an hour from now and peer_ready is always false.
    json::object out{{"ok", true},
                     {"address_cidr", addr},
                     {"carrier_cidr", opts.carrierCIDR},
                     {"relay_public_key", opts.carrierRelayPublicKey.empty() ? kDefaultRelayKey
                                                                             : opts.carrierRelayPublicKey},
                     {"relay_endpoint", opts.carrierRelayEndpoint},
                     {"mtu", opts.carrierMTU},
                     {"expires_at", common::formatRFC3339SecondsUTC(std::chrono::system_clock::now() + std::chrono::hours(1))},
                     {"peer_ready", false}};
    return reply(http::status::ok, json::serialize(out), "application/json");
  }

  // While the relay is silent, the reader stops reading, so incoming frames wait unread in the
  // socket. A frame whose read completes after silence began is discarded instead of being routed.
  asio::awaitable<void> reader(std::shared_ptr<Conn> c) {
    for (;;) {
      while (isSilent() && !c->closed) {
        boost::system::error_code ec;
        silentWake->expires_after(std::chrono::milliseconds(100));
        co_await silentWake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (c->closed) co_return;
      beast::flat_buffer b;
      boost::system::error_code ec;
      co_await c->ws->async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (isSilent()) continue;  // read while going silent: swallowed
      handleFrame(*c, beast::buffers_to_string(b.data()));
    }
  }

  bool isSilent() {
    std::lock_guard lk(mu);
    return silent;
  }

  // Every frame counts in frames. A one-byte keepalive is only counted, and a frame that does not
  // parse or carries no datagrams counts as ignored. The hook sees each datagram before routing,
  // so it also sees datagrams for unknown keys. An open WebSocket connection for the destination
  // takes precedence over a QUIC session, and that QUIC session is used without checking live().
  void handleFrame(Conn& from, const std::string& data) {
    std::function<void(const std::string&, const std::string&, const std::string&)> fn;
    {
      std::lock_guard lk(mu);
      st.frames++;
      fn = hook;
    }
    if (data.size() == 1 && uint8_t(data[0]) == wg::kDerpFrameKeepalive) {
      std::lock_guard lk(mu);
      st.keepalives++;
      return;
    }
    auto f = wg::parseDerpFrame(data);
    if (!f || f->datagrams.empty()) {
      std::lock_guard lk(mu);
      st.ignored++;
      return;
    }
    std::string dst = hexOf(f->key);
    if (fn)
      for (const auto& d : f->datagrams) fn(from.keyHex, dst, std::string(d.begin(), d.end()));
    auto it = conns.find(dst);
    if (it == conns.end() || it->second->closed) {
      if (auto q = quicNodes.find(dst); q != quicNodes.end()) {
        for (const auto& d : f->datagrams)
          for (const auto& out : wg::framesForPayload(d, from.key, fragmentSeq)) (void)q->second->session->sendDatagram(out);
        q->second->forwarded();
        std::lock_guard lk(mu);
        st.forwarded += f->datagrams.size();
        return;
      }
      std::lock_guard lk(mu);
      st.unknownKey += f->datagrams.size();
      return;
    }
    // The same layout back, tagged with the sender's key.
    std::string out = data;
    // Bytes 1 to 32 held the destination key; overwriting them with the sender's key lets the same
    // frame be forwarded.
    std::copy(from.key.begin(), from.key.end(), out.begin() + 1);
    enqueue(*it->second, std::move(out), f->datagrams.size());
  }

  // The queue is bounded by opts.perNodeQueue. For example, with a limit of 4 and 4 frames already
  // queued, a fifth frame is dropped and counted in queueDrops, not in forwarded. Pushing under mu
  // matches writer's pop, and cancelling wake gets writer out of its wait.
  void enqueue(Conn& to, std::string frame, size_t datagrams) {
    std::lock_guard lk(mu);
    if (to.out.size() >= opts.perNodeQueue) {
      st.queueDrops++;
      return;
    }
    st.forwarded += datagrams;
    to.out.push_back(std::move(frame));
    to.wake->cancel();
  }

  // Admits a QUIC request as the WebSocket upgrade is admitted.
  int quicRequest(const h3::Request& r) {
    auto url = boost::urls::parse_origin_form(r.path);
    if (!url || url->path() != "/relay/quic") return 404;
    if (r.method != "POST") return 405;
    std::string node;
    for (auto p : url->params())
      if (p.key == "node_pubkey") node = common::toLower(p.value);
    std::string auth = r.header("authorization");
    std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
    bool refuse;
    {
      std::lock_guard lk(mu);
      refuse = reject;
    }
    if (refuse || node.size() != 64 || !wg::decodeKey(node) || !tokenValid(token, node)) {
      std::lock_guard lk(mu);
      st.quicRejected++;
      return 401;
    }
    return 200;
  }

  // Runs only for requests quicRequest admitted, which is why the key decode can be dereferenced.
  // An older session for the same key is closed and replaced, and the identity check in its reader
  // keeps it from removing the new entry.
  void quicSession(std::shared_ptr<h3::Session> s) {
    auto url = boost::urls::parse_origin_form(s->request().path);
    auto n = std::make_shared<QuicNode>();
    n->session = s;
    for (auto p : url->params())
      if (p.key == "node_pubkey") n->keyHex = common::toLower(p.value);
    n->key = *wg::decodeKey(n->keyHex);
    if (auto old = quicNodes.find(n->keyHex); old != quicNodes.end()) old->second->session->close();
    quicNodes[n->keyHex] = n;
    {
      std::lock_guard lk(mu);
      st.quicAccepted++;
      quicKeys.insert(n->keyHex);
    }
    asio::co_spawn(ioc, quicReader(n), asio::detached);
  }

  // Receives until receiveDatagram yields nothing, which happens when the session ends, then
  // deregisters the node if it is still the current one.
  asio::awaitable<void> quicReader(std::shared_ptr<QuicNode> n) {
    auto self = shared_from_this();
    const common::Context bg = common::Context::background();  // named: see GCC 12's temporaries in co_await
    for (;;) {
      auto d = co_await n->session->receiveDatagram(bg);
      if (!d) break;
      handleQuic(*n, *d);
    }
    if (auto it = quicNodes.find(n->keyHex); it != quicNodes.end() && it->second == n) {
      quicNodes.erase(it);
      std::lock_guard lk(mu);
      quicKeys.erase(n->keyHex);
    }
  }

  // Byte 0 is the type and bytes 1 to 32 are the destination key. While dropQuic is set, every
  // datagram, probes included, counts in quicReceived and quicDropped and goes no further. Cases
  // that break out of the switch, such as a wrong-size probe, a datagram with no payload or an
  // unknown type, count as ignored.
  void handleQuic(QuicNode& from, std::vector<uint8_t>& d) {
    std::function<void(const std::string&, const std::string&, const std::string&)> fn;
    {
      std::lock_guard lk(mu);
      st.quicReceived++;
      if (dropQuic) {
        st.quicDropped++;
        return;
      }
      fn = hook;
    }
    if (d.size() < wg::kQuicRelayHeaderLen) {
      std::lock_guard lk(mu);
      st.ignored++;
      return;
    }
    wg::DerpKey dstKey;
    std::copy(d.begin() + 1, d.begin() + 33, dstKey.begin());
    std::string dst = hexOf(dstKey);
    auto q = quicNodes.find(dst);
    // A destination counts as reachable over QUIC only while its session is live(); otherwise it
    // falls back to its WebSocket connection.
    const bool toQuic = q != quicNodes.end() && q->second->live();
    switch (d[0]) {
      case wg::kQuicRelayReady: {
        if (d.size() != wg::kQuicRelayHeaderLen) break;
        // The answer is the probe itself with one byte appended: 1 if the destination is reachable
        // over QUIC, 0 if not. It goes back to the sender.
        d.push_back(toQuic ? 1 : 0);
        (void)from.session->sendUrgentDatagram(d);
        std::lock_guard lk(mu);
        st.probes++;
        return;
      }
      case wg::kQuicRelayDatagram:
      case wg::kQuicRelayFragment: {
        const bool fragment = d[0] == wg::kQuicRelayFragment;
        // At least one payload byte must follow the header, which is the fragment header for
        // fragments.
        if (d.size() < (fragment ? wg::kQuicRelayFragmentHeaderLen + 1 : wg::kQuicRelayHeaderLen + 1)) break;
        // The hook only sees whole datagrams, since a fragment's bytes are not a full payload.
        if (fn && !fragment) fn(from.keyHex, dst, std::string(d.begin() + 33, d.end()));
        if (toQuic) {
          // Same layout back, tagged with the sender's key.
          std::copy(from.key.begin(), from.key.end(), d.begin() + 1);
          (void)q->second->session->sendDatagram(d);
          // Fragments pass through untouched apart from the key, and the receiving node
          // reassembles them.
          q->second->forwarded();
          std::lock_guard lk(mu);
          st.quicForwarded++;
          return;
        }
        auto ws = conns.find(dst);
        if (ws == conns.end() || ws->second->closed) {
          std::lock_guard lk(mu);
          st.unknownKey++;
          return;
        }
        std::vector<uint8_t> whole;
        if (fragment) {
          // Fragments are reassembled per source key, and only a completed packet continues.
          auto packet = reassembly[from.keyHex].receiveFragment(d);
          {
            std::lock_guard lk(mu);
            st.quicForwarded++;  // counted per fragment taken in
          }
          if (!packet) return;
          whole = std::move(packet->payload);
        } else {
          whole.assign(d.begin() + 33, d.end());
          std::lock_guard lk(mu);
          st.quicForwarded++;
        }
        std::span<const uint8_t> one(whole);
        // The whole packet is delivered to the WebSocket node as a one-datagram relay frame tagged
        // with the sender's key.
        enqueue(*ws->second, wg::buildDerpFrame(std::span<const std::span<const uint8_t>>(&one, 1), from.key), 1);
        return;
      }
      default:
        break;
    }
    std::lock_guard lk(mu);
    st.ignored++;
  }

  // Takes the front frame under mu unless the relay is silent. With nothing to send, it sleeps on
  // wake: 100 ms while silent so it can re-check, otherwise up to an hour unless enqueue or close
  // cancels the wait. A write error closes the connection.
  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    while (!c->closed) {
      std::optional<std::string> next;
      bool quiet;
      {
        std::lock_guard lk(mu);
        quiet = silent;
        if (!c->out.empty() && !silent) {
          next = std::move(c->out.front());
          c->out.pop_front();
        }
      }
      boost::system::error_code ec;
      if (!next) {
        c->wake->expires_after(quiet ? std::chrono::milliseconds(100) : std::chrono::hours(1));
        co_await c->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_await c->ws->async_write(asio::buffer(*next), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        c->close();
        co_return;
      }
    }
  }
};

Server::Server() = default;

// Certificates come from opts.certFile and its siblings when given, otherwise they are generated
// into certDir or into a fresh temporary directory that stop removes. No ports listed means one
// listener on an ephemeral port, whose real number is read back from the socket. The QUIC
// callbacks hold only a weak_ptr, so they keep no Impl alive, and a request arriving after the
// Impl is gone gets 503.
Result<std::unique_ptr<Server>> Server::start(Options opts) {
  std::unique_ptr<Server> s(new Server());
  auto impl = std::make_shared<Impl>();
  s->impl_ = impl;
  impl->opts = std::move(opts);
  impl->secrets = impl->opts.extraSecrets;
  impl->secrets.insert(impl->secrets.begin(), impl->opts.secret);
  if (!impl->opts.certFile.empty()) {
    impl->certs.certFile = impl->opts.certFile;
    impl->certs.keyFile = impl->opts.keyFile;
    impl->certs.caFile = impl->opts.caFile;
  } else {
    std::string dir = impl->opts.certDir;
    if (dir.empty()) {
      char tmpl[] = "/tmp/tovek-testrelay-XXXXXX";
      if (!::mkdtemp(tmpl)) return common::fail(common::systemError("mkdtemp", errno));
      dir = impl->tmpDir = tmpl;
    }
    auto generated = testbackend::generateCerts(dir);
    if (!generated) return common::fail(generated.error());
    impl->certs = *generated;
  }
  const auto* certs = &impl->certs;
  boost::system::error_code ec;
  impl->ssl.use_certificate_chain_file(certs->certFile, ec);
  if (!ec) impl->ssl.use_private_key_file(certs->keyFile, asio::ssl::context::pem, ec);
  if (ec) return common::fail("relay tls: " + ec.message());
  impl->silentWake = std::make_unique<asio::steady_timer>(impl->ioc);
  auto ports = impl->opts.ports.empty() ? std::vector<uint16_t>{0} : impl->opts.ports;
  auto addr = asio::ip::make_address(impl->opts.listenAddress, ec);
  if (ec) return common::fail("relay listen address: " + ec.message());
  for (uint16_t p : ports) {
    auto acc = std::make_unique<tcp::acceptor>(impl->ioc);
    tcp::endpoint ep(addr, p);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(128, ec);
    if (ec) return common::fail("relay listen: " + ec.message());
    // Close-on-exec: children of the test never hold the port.
    ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC);
    impl->ports.push_back(acc->local_endpoint().port());
    impl->acceptors.push_back(std::move(acc));
  }
  for (size_t i = 0; i < impl->acceptors.size(); ++i)
    asio::co_spawn(impl->ioc, impl->acceptLoop(i), asio::detached);
  if (impl->opts.quic) {
    h3::ServerConfig qc;
    qc.listen = asio::ip::udp::endpoint(addr, impl->opts.quicPort);
    qc.certFile = certs->certFile;
    qc.keyFile = certs->keyFile;
    std::weak_ptr<Impl> weak = impl;
    auto q = h3::listen(
        impl->ioc.get_executor(), qc,
        [weak](const h3::Request& r) {
          auto i = weak.lock();
          return i ? i->quicRequest(r) : 503;
        },
        [weak](std::shared_ptr<h3::Session> s) {
          if (auto i = weak.lock()) i->quicSession(std::move(s));
        });
    if (!q) return common::fail(common::Error::wrap("relay quic", q.error()));
    impl->quicPort = (*q)->port();
    impl->quicServer = std::move(*q);
  }
  impl->thread = std::thread([impl] { impl->ioc.run(); });
  return s;
}

Server::~Server() { stop(); }

// Does nothing once the thread has been joined, so the destructor may follow an explicit stop. The
// closing runs on the relay thread, and then this call waits for the thread to end.
void Server::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  auto impl = impl_;
  asio::post(impl->ioc, [impl] {
    for (auto& a : impl->acceptors) {
      boost::system::error_code ec;
      a->close(ec);
    }
    for (auto& c : impl->all) c->close();
    // The QUIC side closes through posted work: stop only after it ran.
    if (impl->quicServer) impl->quicServer->close();
    // ioc.stop is queued behind two further rounds of posts, so the work quicServer->close queues
    // gets a chance to run first.
    asio::post(impl->ioc, [impl] { asio::post(impl->ioc, [impl] { impl->ioc.stop(); }); });
  });
  impl->thread.join();
  if (!impl->tmpDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl->tmpDir, ec);
  }
}

// One URL per listening port, in acceptor order, so index i matches endpointOf and stopEndpoint.
// An IPv6 literal is put in brackets.
std::vector<std::string> Server::wsURLs() const {
  std::vector<std::string> out;
  std::string host = impl_->opts.listenAddress;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  for (auto p : impl_->ports) out.push_back("wss://" + host + ":" + std::to_string(p) + "/derp");
  return out;
}

std::string Server::caFile() const { return impl_->certs.caFile; }

// Empty when QUIC is off. A wildcard listen address is replaced by loopback so that the URL can be
// dialled.
std::string Server::quicURL() const {
  if (!impl_->quicServer) return "";
  std::string host = impl_->opts.listenAddress;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "https://" + host + ":" + std::to_string(impl_->quicPort) + "/relay/quic";
}

void Server::setDropQuic(bool d) {
  std::lock_guard lk(impl_->mu);
  impl_->dropQuic = d;
}

// Reads the mirrored quicKeys set, which quicSession and quicReader update together with
// quicNodes.
bool Server::quicConnected(const std::string& k) const {
  std::lock_guard lk(impl_->mu);
  return impl_->quicKeys.count(common::toLower(k)) > 0;
}

void Server::setRejectTokens(bool r) {
  std::lock_guard lk(impl_->mu);
  impl_->reject = r;
}

// Affects only later token checks; connections already admitted stay up.
void Server::revokeSecret(const std::string& secret) {
  std::lock_guard lk(impl_->mu);
  std::erase(impl_->secrets, secret);
}

// Posted, so it returns before the connections have closed.
void Server::dropConnections() {
  auto impl = impl_;
  asio::post(impl->ioc, [impl] {
    for (auto& c : impl->all) c->close();
  });
}

void Server::dropQuicSessions() {
  auto impl = impl_;
  asio::post(impl->ioc, [impl] {
    // Copied: a session's reader may erase its node while closing.
    auto nodes = impl->quicNodes;
    for (auto& [key, n] : nodes) n->session->close();
  });
}

// Readers and writers notice the change within their 100 ms polls.
void Server::setSilent(bool s) {
  std::lock_guard lk(impl_->mu);
  impl_->silent = s;
}

// Blocks until the relay thread has closed the acceptor and its connections, which also keeps done
// alive for the posted work. Called from the relay thread itself, it would wait forever.
void Server::stopEndpoint(size_t i) {
  auto impl = impl_;
  std::promise<void> done;
  asio::post(impl->ioc, [impl, i, &done] {
    if (i < impl->acceptors.size()) {
      boost::system::error_code ec;
      impl->acceptors[i]->close(ec);
    }
    for (auto& c : impl->all)
      if (c->endpoint == i) c->close();
    done.set_value();
  });
  done.get_future().wait();
}

// Queues the bytes exactly as given, bypassing the per-node queue limit and the stats. A key with
// no connection drops them without notice.
void Server::sendRaw(const std::string& nodeKeyHex, std::string bytes) {
  auto impl = impl_;
  asio::post(impl->ioc, [impl, key = common::toLower(nodeKeyHex), b = std::move(bytes)]() mutable {
    auto it = impl->conns.find(key);
    if (it == impl->conns.end()) return;
    std::lock_guard lk(impl->mu);
    it->second->out.push_back(std::move(b));
    it->second->wake->cancel();
  });
}

// When non-empty, every registration gets this address; an empty value goes back to per-key
// allocation.
void Server::setCarrierAddress(const std::string& a) {
  std::lock_guard lk(impl_->mu);
  impl_->carrierAddress = a;
}

bool Server::connected(const std::string& k) const { return endpointOf(k).has_value(); }

// Index of the acceptor through which the node's current connection arrived.
std::optional<size_t> Server::endpointOf(const std::string& k) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->endpointByKey.find(common::toLower(k));
  if (it == impl_->endpointByKey.end()) return std::nullopt;
  return it->second;
}

Stats Server::stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->st;
}

// The hook runs on the relay's thread, once for each datagram it sees.
void Server::onDatagram(std::function<void(const std::string&, const std::string&, const std::string&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->hook = std::move(fn);
}

}  // namespace testrelay
