/*
 * Serves HTTP/1.1 over Boost.Beast: listen opens and binds the acceptor, serve accepts connections
 * and spawns one detached session per connection. Each session reads requests, passes them to the
 * Router by exact path and writes the answers. Impl is shared through shared_ptr by the server,
 * serve and each session, so it lives as long as any of them. Its conns set and each Conn's idle
 * flag let shutdown close connections that wait for a header while requests in flight finish, up
 * to a deadline. The Router is held by reference and must outlive the server.
 */
#include "agent/httpserver.h"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/strings.h"

namespace agent {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<HttpResponse> Router::dispatch(const HttpRequest& req) const {
  auto it = routes_.find(req.path);
  // Matching is by exact path with the query already stripped; an unknown path gets 404 with an
  // empty content type, which the session sends as text/plain.
  if (it == routes_.end()) co_return HttpResponse{404, "", "404 page not found\n"};
  co_return co_await it->second(req);
}

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  struct Conn {
    beast::tcp_stream stream;
    // True from before each header read until it completes, which is the only time shutdown may
    // close the socket early without cutting a request.
    bool idle = true;  // waiting for a request's header
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  };

  asio::any_io_executor ex;
  // Held by reference, not owned.
  const Router& router;
  std::chrono::nanoseconds readHeaderTimeout;
  tcp::acceptor acceptor;
  bool shuttingDown = false;
  // Holds a strong reference to each open connection until its session erases it.
  std::set<std::shared_ptr<Conn>> conns;

  Impl(asio::any_io_executor e, const Router& r, std::chrono::nanoseconds t)
      : ex(e), router(r), readHeaderTimeout(t), acceptor(e) {}

  static std::string endpointText(const tcp::endpoint& ep) {
    auto a = ep.address();
    // IPv6 is bracketed, for example [::1]:8080, so the port stays separable from the address.
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
  }

  asio::awaitable<void> session(std::shared_ptr<Conn> c) {
    // Keeps Impl alive for the whole session even if the HttpServer is destroyed meanwhile.
    auto self = shared_from_this();
    error_code ec;
    // A failed remote_endpoint leaves the default endpoint; the error is ignored.
    std::string remote = endpointText(c->stream.socket().remote_endpoint(ec));
    // Kept across requests because a read may leave bytes of the next pipelined request in it.
    beast::flat_buffer buf;
    for (;;) {
      // A fresh parser per request; a header over 64 KiB or a body over 1 MiB fails the read and
      // ends the session.
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(1024 * 1024);
      c->idle = true;
      // The timeout covers only waiting for a header; after it the stream never expires, so body
      // reads and writes have no time limit.
      c->stream.expires_after(readHeaderTimeout);
      co_await http::async_read_header(c->stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      c->idle = false;
      // A read error, such as a timeout or a socket closed by shutdown, ends the session without
      // an answer, as does a header that completes during shutdown.
      if (ec || shuttingDown) break;
      c->stream.expires_never();
      // A request without a body is already complete after its header.
      if (!parser.is_done()) {
        co_await http::async_read(c->stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      auto& msg = parser.get();
      HttpRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      // The path is the target up to the first '?', so "/status?x=1" routes as "/status".
      req.path = req.target.substr(0, req.target.find('?'));
      req.body = std::move(msg.body());
      req.remoteAddr = remote;
      HttpResponse out = co_await router.dispatch(req);

      // The handler's status is cast unchecked, and the reply uses the request's HTTP version.
      http::response<http::string_body> res{static_cast<http::status>(out.status), msg.version()};
      res.set(http::field::content_type, out.contentType.empty() ? "text/plain; charset=utf-8" : out.contentType);
      res.set(http::field::date, httpDate());
      // During shutdown every answer carries Connection: close and the session ends after writing
      // it.
      bool keep = msg.keep_alive() && !shuttingDown;
      res.keep_alive(keep);
      if (msg.method() != http::verb::head) {
        res.body() = std::move(out.body);
        res.prepare_payload();
      } else {
        // HEAD gets the Content-Length its body would have had, without the body.
        res.content_length(out.body.size());
      }
      co_await http::async_write(c->stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep) break;
    }
    // Half-closes the send side before closing; errors are ignored.
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c->stream.close();
    conns.erase(c);
  }

  static std::string httpDate() {
    char buf[64];
    time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }
};

HttpServer::HttpServer(asio::any_io_executor ex, const Router& router, std::chrono::nanoseconds readHeaderTimeout)
    : impl_(std::make_shared<Impl>(ex, router, readHeaderTimeout)) {}

// Closing the acceptor makes a pending accept finish with operation_aborted, so serve returns.
HttpServer::~HttpServer() {
  error_code ec;
  impl_->acceptor.close(ec);
}

common::Status HttpServer::listen(const std::string& addr) {
  // rfind keeps IPv6 colons in the host: "[::1]:9090" gives host "[::1]" and port "9090", and then
  // the brackets are stripped.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return common::fail(common::errorf("listen tcp {}: address {}: missing port in address", addr, addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  tcp::resolver resolver(impl_->ex);
  // An empty host, as in ":9090", binds "::"; numeric_service rejects service names such as
  // "http".
  auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return common::fail(common::errorf("listen tcp {}: {}", addr, ec ? ec.message() : "no address"));
  }
  // Only the first resolved endpoint is used.
  tcp::endpoint ep = results.begin()->endpoint();
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  // For an empty host on IPv6, dual-stack is turned on so IPv4 clients reach the same socket.
  if (!ec && ep.protocol() == tcp::v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return common::fail(common::Error::wrap(fmt::format("listen tcp {}: bind", addr), common::systemError(ec.value())));
  }
  return {};
}

std::string HttpServer::localAddress() const {
  error_code ec;
  // Before a successful listen, this gives the default endpoint's text.
  return Impl::endpointText(impl_->acceptor.local_endpoint(ec));
}

asio::awaitable<common::Status> HttpServer::serve() {
  // The copied shared_ptr keeps Impl alive while accepting, even after the HttpServer is gone.
  auto impl = impl_;
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await impl->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Checked before the error so that shutdown ends serve successfully whatever the accept
    // returned; a socket accepted then is dropped.
    if (impl->shuttingDown) co_return common::Status{};
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return common::Status{};
      // Transient accept errors (e.g. out of descriptors): pause and go on.
      asio::steady_timer t(impl->ex, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Impl::Conn>(std::move(sock));
    impl->conns.insert(conn);
    // Each session runs detached and removes itself from conns when it ends.
    asio::co_spawn(impl->ex, impl->session(conn), asio::detached);
  }
}

asio::awaitable<void> HttpServer::shutdown(std::chrono::nanoseconds limit) {
  auto impl = impl_;
  // Set before closing the acceptor so serve returns cleanly and sessions stop taking new
  // requests.
  impl->shuttingDown = true;
  error_code ec;
  impl->acceptor.close(ec);
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer t(impl->ex);
  for (;;) {
    // Iterates a copy because sessions erase themselves from conns. A connection that becomes idle
    // later is closed on a following 10 ms pass.
    for (auto& c : std::set(impl->conns))
      if (c->idle) c->stream.socket().close(ec);
    // Stops once every session has removed itself or the limit has passed.
    if (impl->conns.empty() || std::chrono::steady_clock::now() >= deadline) break;
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Past the deadline, connections still busy are closed outright.
  for (auto& c : std::set(impl->conns)) c->stream.socket().close(ec);
}

}  // namespace agent
