/*
 * Wraps a TLS stream in a Beast WebSocket client. connect checks a wss URL and its extra headers
 * before any network use, dials TLS through the given Dialer, sets timeouts, headers and the
 * message size limit, and then performs the upgrade handshake. read, write and close share one
 * Impl that holds the stream, a read buffer and a closed flag. Once a read meets the peer's close
 * frame or close() runs, later reads and writes fail with ConnectionClosed. Each awaited operation
 * runs under an Interrupt bound to abort(), and failure() turns the resulting error code into an
 * error value.
 */
#include "net/websocket.h"

#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "common/asio.h"
#include "common/strings.h"
#include "interrupt.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using common::Error;
using common::Result;
using common::Status;

using WsStream = websocket::stream<TlsStream>;

struct WebSocket::Impl {
  explicit Impl(TlsStream&& s) : ws(std::move(s)) {}
  WsStream ws;
  beast::flat_buffer buffer;
  bool closed = false;  // the peer's close frame was read, or close() ran

  // Closing the lowest TCP socket makes any pending Beast operation complete with an error. The
  // error from the close itself is discarded.
  void abort() {
    boost::system::error_code ignore;
    beast::get_lowest_layer(ws).socket().close(ignore);
  }

  Interrupt interruptOn(const common::Context& ctx) {
    // Binds abort() to ctx on the stream's executor. Callers keep the returned Interrupt in a
    // block around one awaited operation, so the binding ends when that operation finishes.
    return Interrupt(ctx, ws.get_executor(), [this] { abort(); });
  }

  // An I/O failure as an error value: the context's own end first, then
  // the keep-alive timeout (by errno), then the library's code with its kind
  // (the peer's end of stream, a reset, our own abort()).
  Error failure(std::string_view op, const boost::system::error_code& ec, const common::Context& ctx) const {
    // The context is checked first because an abort() caused by the context shows up as
    // operation_aborted or bad_descriptor, and the caller should see its own cancellation or
    // deadline instead.
    if (auto e = ctx.err()) return *e;
    const std::string what = "websocket " + std::string(op);
    if (ec == beast::error::timeout) return common::systemError(what, ETIMEDOUT);
    if (ec == websocket::error::closed) return Error(what + ": connection closed", common::ErrorKind::ConnectionClosed);
    // These two codes follow our own abort(), which closed the socket under a pending operation.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      return Error::wrap(what, Error(ec.message(), common::ErrorKind::Closed));
    return Error::wrap(what, common::errorFromCode(ec));
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

void WebSocket::abort() { impl_->abort(); }

asio::awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::connect(common::Context ctx, Dialer& dialer,
                                                                       std::string url, WebSocketOptions opts) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return std::unexpected(Error("websocket: parse url: " + parsed.error().message()));
  auto u = *parsed;
  if (common::toLower(u.scheme()) != "wss")
    co_return std::unexpected(Error("websocket: unsupported scheme " + common::quote(std::string(u.scheme()))));
  if (u.host_address().empty()) co_return std::unexpected(Error("websocket: no host in url"));
  // With no port in the URL, 443 is used. An explicit port that yields 0 is rejected.
  unsigned long port = 443;
  if (u.has_port()) {
    port = u.port_number();
    if (port == 0) co_return std::unexpected(Error("websocket: invalid port " + common::quote(std::string(u.port()))));
  }
  std::string target = std::string(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());
  for (const auto& h : opts.headers) {
    // The view is built with length 3 so that NUL belongs to the set. A header is rejected for an
    // empty name, a ':' in the name, or CR, LF or NUL in the name or value.
    auto bad = [](std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos; };
    if (h.name.empty() || bad(h.name) || bad(h.value) || h.name.find(':') != std::string::npos)
      co_return std::unexpected(Error("websocket: invalid header field " + common::quote(h.name)));
  }

  auto tls = co_await dialer.dialTLS(ctx, u.host_address(), static_cast<uint16_t>(port));
  if (!tls) co_return std::unexpected(tls.error());
  auto impl = std::make_unique<Impl>(std::move(**tls));
  auto& ws = impl->ws;
  // The handshake timeout is always set. An idle timeout with keep-alive pings is set only for a
  // positive idleTimeout; zero or less disables both.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::duration_cast<websocket::stream_base::duration>(opts.handshakeTimeout);
  if (opts.idleTimeout.count() > 0) {
    t.idle_timeout = std::chrono::duration_cast<websocket::stream_base::duration>(opts.idleTimeout);
    t.keep_alive_pings = true;
  } else {
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
  }
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator(
      [headers = opts.headers, ua = opts.userAgent](websocket::request_type& req) {
        // The User-Agent is set first. Because req.set replaces a field of the same name, a
        // User-Agent entry in opts.headers overrides ua.
        req.set(beast::http::field::user_agent, ua);
        for (const auto& h : headers) req.set(h.name, h.value);
      }));
  // Outgoing frames are binary unless write() says otherwise. Incoming messages larger than
  // maxMessageBytes fail the read.
  ws.binary(true);
  ws.read_message_max(opts.maxMessageBytes);

  websocket::response_type res;
  boost::system::error_code ec;
  {
    auto stop = impl->interruptOn(ctx);
    co_await ws.async_handshake(res, std::string(u.encoded_host_and_port()), target,
                                asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    // Only upgrade_declined means an HTTP response was read, so only then do the status and reason
    // go into the error. Other failures go through failure().
    if (auto e = ctx.err()) co_return std::unexpected(*e);
    // Only upgrade_declined means an HTTP answer was read: Beast presets the
    // response to 500 before sending, so without one there is no status.
    if (ec == websocket::error::upgrade_declined)
      co_return std::unexpected(Error::withHttpStatus(
          fmt::format("websocket: bad handshake (HTTP {} {})", res.result_int(), std::string(res.reason())),
          res.result_int()));
    co_return std::unexpected(impl->failure("handshake", ec, ctx));
  }
  co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::connect(common::Context ctx, Dialer& dialer,
                                                                       std::string url) {
  WebSocketOptions opts;
  // Same as the full overload, with default-constructed options.
  co_return co_await connect(std::move(ctx), dialer, std::move(url), std::move(opts));
}

asio::awaitable<Status> WebSocket::write(common::Context ctx, std::string_view data) {
  // A write without a kind sends a binary message.
  co_return co_await write(std::move(ctx), data, true);
}

asio::awaitable<Result<WebSocketMessage>> WebSocket::read(common::Context ctx) {
  auto& im = *impl_;
  // After a close, reads fail at once without touching the socket.
  if (im.closed)
    co_return std::unexpected(Error("websocket read: connection closed", common::ErrorKind::ConnectionClosed));
  if (auto e = ctx.err()) co_return std::unexpected(*e);
  // The buffer is cleared for each call, so the returned data holds only this message.
  im.buffer.clear();
  boost::system::error_code ec;
  {
    auto stop = im.interruptOn(ctx);
    co_await im.ws.async_read(im.buffer, asio::redirect_error(asio::use_awaitable, ec));
  }
  // A closed code while ctx is done is left to failure(), which reports the context's error
  // instead of a Close message.
  if (ec == websocket::error::closed && !ctx.done()) {
    // Beast has answered the close frame and ended the connection.
    im.closed = true;
    const auto& r = im.ws.reason();
    WebSocketMessage m;
    m.kind = WebSocketMessage::Kind::Close;
    // When the peer sent no code, 1005 is reported, the RFC 6455 value for no status code present.
    m.closeCode = r.code == websocket::close_code::none ? 1005 : static_cast<uint16_t>(r.code);
    m.data = std::string(r.reason.data(), r.reason.size());
    co_return m;
  }
  if (ec) co_return std::unexpected(im.failure("read", ec, ctx));
  WebSocketMessage m;
  // got_text reflects the opcode of the message just read.
  m.kind = im.ws.got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary;
  m.data = beast::buffers_to_string(im.buffer.data());
  co_return m;
}

asio::awaitable<Status> WebSocket::write(common::Context ctx, std::string_view data, bool binary) {
  auto& im = *impl_;
  if (im.closed)
    co_return std::unexpected(Error("websocket write: connection closed", common::ErrorKind::ConnectionClosed));
  if (auto e = ctx.err()) co_return std::unexpected(*e);
  // The stream's binary flag stays set for later writes until changed again.
  im.ws.binary(binary);
  boost::system::error_code ec;
  {
    auto stop = im.interruptOn(ctx);
    co_await im.ws.async_write(asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return std::unexpected(im.failure("write", ec, ctx));
  co_return Status{};
}

asio::awaitable<Status> WebSocket::close(common::Context ctx, uint16_t code, std::string reason) {
  auto& im = *impl_;
  // close is idempotent. The flag is set before any await, so reads and writes issued during the
  // close fail with ConnectionClosed.
  if (im.closed) co_return Status{};
  im.closed = true;
  // A context that has already ended skips the close frame and tears down the socket.
  if (auto e = ctx.err()) {
    im.abort();
    co_return std::unexpected(*e);
  }
  // A control frame carries at most 125 bytes, and the status code takes 2 of them.
  if (reason.size() > 123) reason.resize(123);  // what fits in a control frame beside the code
  websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
  boost::system::error_code ec;
  {
    auto stop = im.interruptOn(ctx);
    co_await im.ws.async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    // A failed close handshake still leaves the socket closed.
    im.abort();
    co_return std::unexpected(im.failure("close", ec, ctx));
  }
  co_return Status{};
}

}  // namespace net
