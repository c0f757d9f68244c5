/*
 * Serves HTTP/1.1 over plain TCP or TLS, with one coroutine per connection, all on one executor.
 * `listen` builds and binds the listening socket, and `serve` runs `acceptLoop`. That loop caps
 * live connections at `maxConnections`, evicting idle ones, and backs off when descriptors run
 * out. Each accepted `Conn` is recorded in `conns` and served by `run`, which erases it and wakes
 * the accept loop when it ends. `serveConn` reads requests under per-phase deadlines, calls the
 * handler and writes the answer. `Phase` tells eviction and shutdown which connections can be
 * closed without cutting an answer short; `Impl`'s fields carry no locks.
 */
#include "net/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

namespace net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Lookup is case-insensitive and returns the first value of a repeated header. A missing header
// yields an empty string.
std::string ServerRequest::header(std::string_view name) const {
  auto it = headers.find(beast::string_view(name.data(), name.size()));
  return it == headers.end() ? std::string() : std::string(it->value());
}

// Matches the exact path with the query removed. The 404 has an empty content type, which
// `serveConn` turns into text/plain.
asio::awaitable<ServerResponse> Router::dispatch(const ServerRequest& req) const {
  auto it = routes_.find(req.path);
  if (it == routes_.end()) co_return ServerResponse{404, "", "404 page not found\n"};
  co_return co_await it->second(req);
}

namespace {

// Size of the read that waits for a request's first bytes, and of the drain buffer in `reject`.
constexpr size_t kReadChunk = 4096;
// After an error answer the client may still be sending; reading a little of
// it before closing keeps the kernel from answering with a reset that would
// destroy our answer in the client's receive queue.
constexpr size_t kLingerBytes = 256 * 1024;
// Upper bound on the whole drain after an error answer.
constexpr auto kLingerTime = 1s;
// Cap on the accept back-off.
constexpr auto kMaxAcceptPause = 1s;

enum class Phase {
  Idle,       // waiting for the first byte of a request
  Reading,    // inside a request
  Answering,  // the handler runs or the answer is written
  Holding,    // a raw answer keeps the connection open on purpose
};

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Plain digits, 0-65535. The resolver would take "99999" and wrap it.
std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::string httpDate() {
  char buf[64];
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// `acceptLoop` backs off on these errors instead of failing.
bool isResourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The status a failed read is answered with; 0 closes without an answer
// (the client went away or was too slow).
int rejectStatus(const error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

// Only 400, 413 and 431 come from `rejectStatus`; anything else gets a bare newline.
std::string_view reasonText(int status) {
  switch (status) {
    case 400: return "bad request\n";
    case 413: return "request body too large\n";
    case 431: return "request header fields too large\n";
    default: return "\n";
  }
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // Exactly one of `plain` and `secure` is set. `hold` keeps a raw answer open, and `close`
  // cancels it so the Holding wait ends.
  struct Conn {
    Conn(tcp::socket s, ssl::context* tls, asio::any_io_executor ex) : hold(ex) {
      if (tls != nullptr) {
        secure.emplace(std::move(s), *tls);
      } else {
        plain.emplace(std::move(s));
      }
    }
    // The TCP layer under TLS, or the plain stream; deadlines set here apply to either.
    beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
    // Idempotent through `closed`. Closing the socket aborts pending reads and writes, which ends
    // the connection's `serveConn`.
    void close() {
      if (closed) return;
      closed = true;
      error_code ec;
      lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
      lowest().close();
      hold.cancel();
    }

    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
    asio::steady_timer hold;
    std::string remote;
    Phase phase = Phase::Idle;
    // `evictIdle` prefers connections that have already been answered.
    bool served = false;  // answered at least one request
    bool closed = false;
  };

  asio::any_io_executor ex;
  Handler handler;
  ServerOptions opts;
  tcp::acceptor acceptor;
  // Wakes the accept loop when a connection ends (a slot or a descriptor is
  // free again) or at shutdown.
  asio::steady_timer wake;
  bool shuttingDown = false;
  uint64_t nextId = 0;
  // Ids only grow, so iterating the map visits connections oldest first.
  std::map<uint64_t, std::shared_ptr<Conn>> conns;  // in accept order
  size_t peak = 0;

  Impl(asio::any_io_executor e, Handler h, ServerOptions o)
      : ex(e), handler(std::move(h)), opts(std::move(o)), acceptor(e), wake(e) {}

  void report(std::string_view line) const {
    if (opts.log) opts.log(line);
  }

  // Makes room for a waiting client: closes the oldest connection that waits
  // for its next request after answering one, else the oldest that has sent
  // nothing yet; false when every connection is busy.
  bool evictIdle() {
    for (bool servedOnly : {true, false}) {
      for (auto& [id, c] : conns) {
        if (c->phase == Phase::Idle && !c->closed && (c->served || !servedOnly)) {
          c->close();
          return true;
        }
      }
    }
    return false;
  }

  asio::awaitable<void> pause(std::chrono::nanoseconds d) {
    error_code ec;
    wake.expires_after(d);
    // Cancellation is the normal early wake-up, so the error is ignored.
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Waits for readability rather than accepting, so at capacity a pending client stays in the
  // kernel backlog.
  asio::awaitable<common::Status> acceptLoop() {
    auto self = shared_from_this();
    std::chrono::nanoseconds backoff{0};
    for (;;) {
      if (shuttingDown || !acceptor.is_open()) co_return common::Status{};
      error_code ec;
      co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (shuttingDown || !acceptor.is_open()) co_return common::Status{};
      if (ec) co_return common::fail(common::Error::wrap("accept", common::systemError(ec.value())));
      if (conns.size() >= opts.maxConnections) {
        // A client waits and there is no room: drop an idle connection if
        // there is one, and go on when a connection has ended.
        evictIdle();
        // With 24 hours the wait is in effect "until woken": a connection's `run` ends by
        // cancelling `wake`. That includes the connection `evictIdle` just closed.
        co_await pause(std::chrono::hours(24));
        continue;
      }

      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      // Called on the raw handle so `errno` can be sorted into retry, back-off or fail.
      // `SOCK_CLOEXEC` keeps the descriptor out of child processes.
      int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        // Transient or per-client failures are retried at once.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO ||
            err == EPERM)
          continue;
        if (isResourceShortage(err)) {
          // The pending connection keeps the listener readable: without a
          // pause this would spin. A connection that ends frees a descriptor
          // and wakes the loop early.
          backoff = backoff.count() == 0 ? std::chrono::nanoseconds(5ms) : std::min<std::chrono::nanoseconds>(backoff * 2, kMaxAcceptPause);
          report(fmt::format("accept: {}; pausing {} ms", std::strerror(err),
                             std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()));
          co_await pause(backoff);
          continue;
        }
        co_return common::fail(common::Error::wrap("accept", common::systemError(err)));
      }
      backoff = std::chrono::nanoseconds(0);
      tcp::socket sock(ex);
      // The socket does not own `fd` if `assign` fails, so `fd` is closed by hand.
      sock.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      // A `no_delay` failure is ignored; `ec` is overwritten next.
      sock.set_option(tcp::no_delay(true), ec);
      auto conn = std::make_shared<Conn>(std::move(sock), opts.tls.get(), ex);
      // If the peer is already gone, `remote_endpoint` fails and the text is that of a default
      // endpoint.
      conn->remote = endpointText(conn->lowest().socket().remote_endpoint(ec));
      if (opts.onConnection) opts.onConnection(conn->remote);
      uint64_t id = nextId++;
      conns.emplace(id, conn);
      peak = std::max(peak, conns.size());
      asio::co_spawn(ex, run(id, conn), asio::detached);
    }
  }

  // `self` keeps `Impl` alive after `Server` is destroyed. Cancelling `wake` last lets a paused
  // accept loop recheck capacity.
  asio::awaitable<void> run(uint64_t id, std::shared_ptr<Conn> c) {
    auto self = shared_from_this();
    if (c->secure) {
      co_await serveConn(*c, *c->secure);
    } else {
      co_await serveConn(*c, *c->plain);
    }
    c->close();
    conns.erase(id);
    wake.cancel();
  }

  template <class Stream>
  asio::awaitable<void> serveConn(Conn& c, Stream& stream) {
    auto& tcpStream = c.lowest();
    error_code ec;
    // `headerTimeout` covers the TLS handshake and the first request's headers.
    tcpStream.expires_after(opts.headerTimeout);
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    // Holds at most one header and one read's worth of body: the parser
    // moves body bytes out as it goes.
    beast::flat_buffer buf(opts.headerLimit + 64 * 1024);
    bool first = true;
    for (;;) {
      c.phase = Phase::Idle;
      // Leftover bytes from a pipelined request skip the idle wait.
      if (buf.size() == 0) {
        if (!first) tcpStream.expires_after(opts.idleTimeout);
        size_t n = co_await stream.async_read_some(buf.prepare(kReadChunk), asio::redirect_error(asio::use_awaitable, ec));
        // A shutdown or eviction during the idle wait ends the connection with no answer.
        if (ec || shuttingDown || c.closed) co_return;
        buf.commit(n);
      }
      c.phase = Phase::Reading;
      if (!first) tcpStream.expires_after(opts.headerTimeout);
      first = false;

      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(opts.headerLimit));
      parser.body_limit(opts.bodyLimit);
      co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // The request line may be unread, so the 431/400 answer uses HTTP/1.1.
        co_await reject(c, stream, ec, 11);
        co_return;
      }
      const unsigned version = parser.get().version();
      if (!parser.is_done()) {
        tcpStream.expires_after(opts.bodyTimeout);
        // "100 Continue" goes only to HTTP/1.1 clients that asked, and only before the body is
        // read under `bodyTimeout`.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue") && version >= 11) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(stream, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          co_await reject(c, stream, ec, version);
          co_return;
        }
      }
      if (shuttingDown || c.closed) co_return;

      c.phase = Phase::Answering;
      // The handler runs without a socket deadline, so a slow handler is not cut off.
      tcpStream.expires_never();
      auto msg = parser.release();
      ServerRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      // For example, "/a?b=1" gives "/a".
      req.path = req.target.substr(0, req.target.find('?'));
      req.remoteAddr = c.remote;
      req.version = version;
      req.body = std::move(msg.body());
      // `keep_alive` and `method` read the header fields, so they must run before the fields are
      // moved out below.
      const bool clientKeepAlive = msg.keep_alive();
      const bool head = msg.method() == http::verb::head;
      req.headers = std::move(static_cast<http::fields&>(msg));

      ServerResponse out;
      try {
        out = co_await handler(req);
      } catch (const std::exception&) {
        out = ServerResponse{500, "", "internal server error\n"};
      }
      // Set if shutdown closed the connection while the handler ran; nothing is written then.
      if (c.closed) co_return;

      tcpStream.expires_after(opts.writeTimeout);
      // A raw body is written verbatim, with no status line or headers. The connection then ends,
      // either at once or when `holdOpen` expires or `close` cancels the hold.
      if (out.raw) {
        co_await asio::async_write(stream, asio::buffer(out.body), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || out.holdOpen.count() <= 0 || shuttingDown) co_return;
        c.phase = Phase::Holding;
        tcpStream.expires_never();
        c.hold.expires_after(out.holdOpen);
        co_await c.hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }

      http::response<http::string_body> res{static_cast<http::status>(out.status), version};
      res.set(http::field::content_type, out.contentType.empty() ? "text/plain; charset=utf-8" : out.contentType);
      // A handler's own Date (a test server with a clock of its own) replaces ours.
      const bool ownDate = std::any_of(out.headers.begin(), out.headers.end(),
                                       [](const auto& h) { return boost::beast::iequals(h.first, "Date"); });
      if (!ownDate) res.set(http::field::date, httpDate());
      // A handler header with a name already set above, such as Content-Type, is added alongside
      // and does not replace it.
      for (auto& [k, v] : out.headers) res.insert(k, v);
      // During shutdown the answer carries "Connection: close".
      const bool keep = clientKeepAlive && !shuttingDown;
      res.keep_alive(keep);
      // A HEAD answer reports the body's length but sends no body.
      if (head) {
        res.content_length(out.body.size());
      } else {
        res.body() = std::move(out.body);
        res.prepare_payload();
      }
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      c.served = true;
      if (!keep) {
        // Half-closes after the final answer; `run` then closes the socket.
        tcpStream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }

  // Answers a malformed or oversized request and ends the connection.
  template <class Stream>
  asio::awaitable<void> reject(Conn& c, Stream& stream, const error_code& why, unsigned version) {
    // With status 0 the connection closes silently.
    int status = rejectStatus(why);
    if (status == 0 || c.closed) co_return;
    c.phase = Phase::Answering;
    auto& tcpStream = c.lowest();
    tcpStream.expires_after(opts.writeTimeout);
    // HTTP/1.0 requests get an HTTP/1.0 answer; all others get 1.1.
    http::response<http::string_body> res{static_cast<http::status>(status), version == 10 ? 10u : 11u};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::date, httpDate());
    res.keep_alive(false);
    res.body() = std::string(reasonText(status));
    res.prepare_payload();
    error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Draining reads until 256 KiB, EOF, an error, `kLingerTime` or `close`, whichever comes
    // first.
    tcpStream.socket().shutdown(tcp::socket::shutdown_send, ec);
    tcpStream.expires_after(kLingerTime);
    std::array<char, kReadChunk> sink;
    for (size_t drained = 0; drained < kLingerBytes && !c.closed;) {
      size_t n = co_await tcpStream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      drained += n;
    }
  }
};

Server::Server(asio::any_io_executor ex, Handler handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>(ex, std::move(handler), std::move(opts))) {}

// Only stops accepting. Open connections keep running, since coroutines hold `Impl` through their
// own shared_ptr.
Server::~Server() {
  error_code ec;
  impl_->shuttingDown = true;
  impl_->acceptor.close(ec);
}

// Splits at the last ':', so "[::1]:80" works, while "::1:80" leaves a colon in the host and is
// rejected. An empty host, as in ":8080", listens dual-stack on every address.
common::Status Server::listen(const std::string& addr) {
  auto bad = [&](std::string_view why) {
    return common::fail(fmt::format("listen tcp {}: address {}: {}", addr, addr, why));
  };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host = addr.substr(0, colon);
  auto port = parsePort(std::string_view(addr).substr(colon + 1));
  if (!port) return bad("invalid port");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad("too many colons in address");
  }

  error_code ec;
  tcp::endpoint ep;
  bool dualStack = false;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), *port);
    dualStack = true;
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    ep = tcp::endpoint(ip, *port);
  } else {
    tcp::resolver resolver(impl_->ex);
    // The port was parsed already, so service "0" is a numeric placeholder.
    auto results = resolver.resolve(host, "0", tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
      return common::fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host, ec ? ec.message() : "no address"));
    ep = tcp::endpoint(results.begin()->endpoint().address(), *port);
  }

  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  // Dual-stack falls back to IPv4 when the host has no IPv6.
  if (fd < 0 && dualStack && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: every IPv4 address then.
    ep = tcp::endpoint(tcp::v4(), *port);
    dualStack = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  }
  if (fd < 0) return common::fail(common::Error::wrap(fmt::format("listen tcp {}: socket", addr), common::systemError(errno)));
  auto& a = impl_->acceptor;
  a.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return common::fail(common::Error::wrap(fmt::format("listen tcp {}: socket", addr), common::systemError(ec.value())));
  }
  // Lets a restarted server bind while old connections linger in TIME_WAIT.
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  // Turns off `v6_only` so the IPv6 wildcard also accepts IPv4 clients.
  if (!ec && dualStack) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  // Any failure closes the acceptor, leaving it ready for another `listen`.
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return common::fail(common::Error::wrap(fmt::format("listen tcp {}: bind", addr), common::systemError(ec.value())));
  }
  return {};
}

// If the query fails, this reports the default endpoint.
std::string Server::localAddress() const {
  error_code ec;
  return endpointText(impl_->acceptor.local_endpoint(ec));
}

uint16_t Server::localPort() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

// The `impl` copy keeps the state alive while the loop runs, even past `Server`'s destructor.
asio::awaitable<common::Status> Server::serve() {
  auto impl = impl_;
  co_return co_await impl->acceptLoop();
}

// Stops accepting, then every 10 ms closes connections that are not Answering. It stops when none
// remain or the deadline passes, then closes the rest, answers in progress included.
asio::awaitable<void> Server::shutdown(std::chrono::nanoseconds limit) {
  auto impl = impl_;
  impl->shuttingDown = true;
  error_code ec;
  impl->acceptor.close(ec);
  impl->wake.cancel();
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer t(impl->ex);
  for (;;) {
    // Walks a copy of `conns`. Idle, Reading and Holding connections are closed here; a held raw
    // answer ends early.
    for (auto& [id, c] : std::map(impl->conns))
      if (c->phase != Phase::Answering) c->close();
    if (impl->conns.empty() || std::chrono::steady_clock::now() >= deadline) break;
    t.expires_after(10ms);
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  for (auto& [id, c] : std::map(impl->conns)) c->close();
}

// Counts connections that are already closed but whose coroutine has not yet erased them.
size_t Server::connectionCount() const { return impl_->conns.size(); }
size_t Server::peakConnectionCount() const { return impl_->peak; }

}  // namespace net
