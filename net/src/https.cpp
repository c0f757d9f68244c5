/*
 * Sends HTTPS requests over TLS connections that are pooled per host and port. Both `request`
 * (awaitable) and `send` (blocking) spawn `Core::run` on one strand, and that strand alone touches
 * the idle pool and each exchange's `Active` record. `run` checks the URL and headers, then reuses
 * an idle connection or dials a new one. It writes the request, reads the headers and a capped
 * body, and then either returns the connection to the pool or closes it. When the context ends, a
 * task posted to the strand closes the connection in use. Without a caller executor, `Impl` owns
 * an `io_context` and one thread that runs it; teardown empties the pool on that thread before
 * joining it.
 */
#include "net/https.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "common/asio.h"
#include "common/strings.h"
#include "tcpinfo.h"
#include "common/thread.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using common::Error;
using common::Result;

// Names compare case-insensitively and the first match wins. A missing header yields an empty
// string, the same as a header present with an empty value.
std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (common::equalFold(h.name, name)) return h.value;
  return {};
}

std::string redactURL(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return "<invalid url>";
  std::string out;
  if (u->has_scheme()) out += std::string(u->scheme()) + ":";
  if (u->has_authority()) {
    out += "//";
    out += std::string(u->encoded_host_and_port());
  }
  out += std::string(u->encoded_path());
  return out;
}

namespace {

// The buffer outlives a single exchange, so bytes read past one response stay with the connection.
// `looksAlive` then refuses to reuse it.
struct Conn {
  std::unique_ptr<TlsStream> stream;
  beast::flat_buffer buffer;
  int fd() { return beast::get_lowest_layer(*stream).socket().native_handle(); }
  // Closing the TCP socket beneath the TLS layer aborts any pending read or write on the stream.
  // The error is ignored because the socket may already be closed.
  void close() {
    boost::system::error_code ignore;
    beast::get_lowest_layer(*stream).socket().close(ignore);
  }
};

struct Idle {
  std::shared_ptr<Conn> conn;
  std::chrono::steady_clock::time_point since;
};

// Go-style operation name in transport errors: "Get", "Post".
std::string opName(std::string_view method) {
  // "GET" becomes "Get" and "post" becomes "Post"; an empty method stays empty.
  std::string s = common::toLower(method);
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// An idle connection the server has closed (or that holds bytes nobody asked
// for, such as a close alert) is not worth a request: it would only fail.
bool looksAlive(Conn& c) {
  // Leftover bytes mean the stream no longer lines up with a fresh request/response pair.
  if (c.buffer.size() != 0) return false;
  char b;
  // A non-blocking peek of one byte: data or EOF (n == 0) means the peer spoke or closed. Only
  // "would block" shows the socket is open and quiet.
  ssize_t n = ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Copies only the fields the dialer uses.
net::DialOptions dialOptions(const ClientOptions& o) {
  net::DialOptions d;
  d.resolve = o.resolve;
  d.socketMark = o.socketMark;
  d.connectTimeout = o.connectTimeout;
  d.handshakeTimeout = o.handshakeTimeout;
  return d;
}

using Strand = asio::strand<asio::any_io_executor>;

// The state every exchange shares. Exchanges hold it by reference count, so
// a client dropped mid-exchange on a caller's executor leaves nothing dangling.
struct Core : std::enable_shared_from_this<Core> {
  // The strand serialises all exchanges of this client, which is what lets `idle` and each
  // `Active` go without locks.
  Core(ClientOptions o, asio::any_io_executor ex)
      : opts(std::move(o)), dialer(dialOptions(opts)), strand(asio::make_strand(std::move(ex))) {}

  ClientOptions opts;
  Dialer dialer;
  Strand strand;  // every exchange and the idle pool live on it
  // Atomic because `connectionsOpened` reads it from any thread while exchanges increment it on
  // the strand.
  std::atomic<uint64_t> opened{0};
  // Keyed by "host|port". Each deque holds the oldest connection at the front and the most
  // recently returned at the back.
  std::map<std::string, std::deque<Idle>> idle;

  // What a context that ends must interrupt; touched only on the strand.
  struct Active {
    // Set once the context ends. `run` checks it after attaching a connection, because `interrupt`
    // may have run while no connection was attached and so closed nothing.
    bool ended = false;
    std::shared_ptr<Conn> conn;
    void interrupt() {
      ended = true;
      if (conn) conn->close();
    }
  };

  // Takes the newest connection first. Entries older than `idleTimeout`, closed, or not
  // `looksAlive` are closed and dropped during the search. Returns null when nothing usable is
  // left.
  std::shared_ptr<Conn> takeIdle(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = std::chrono::steady_clock::now();
    while (!it->second.empty()) {
      Idle i = std::move(it->second.back());
      it->second.pop_back();
      if (now - i.since < opts.idleTimeout && beast::get_lowest_layer(*i.conn->stream).socket().is_open() &&
          looksAlive(*i.conn))
        return i.conn;
      i.conn->close();
    }
    return nullptr;
  }

  // If the deque grows past `maxIdlePerHost`, the oldest entries fall off the front. With a limit
  // of 0, the connection just added is dropped at once.
  void putIdle(const std::string& key, std::shared_ptr<Conn> c) {
    auto& q = idle[key];
    q.push_back({std::move(c), std::chrono::steady_clock::now()});
    while (q.size() > opts.maxIdlePerHost) q.pop_front();
  }

  // A finished context takes precedence, so a timeout or cancellation reports that cause instead
  // of the `operation_aborted` produced by the forced close.
  static Error ecError(const boost::system::error_code& ec, const common::Context& ctx) {
    if (auto e = ctx.err()) return *e;
    return common::errorFromCode(ec);
  }

  // Runs on the strand and makes at most two attempts. The second happens only when a reused
  // connection failed before any byte of the request reached the wire.
  asio::awaitable<Result<Response>> run(common::Context parent, Request req) {
    // Holds the core across suspensions even if the `HttpsClient` is destroyed meanwhile.
    auto self = shared_from_this();
    const std::string shown = redactURL(req.url);
    auto urlError = [&](const Error& cause) {
      return Error::withCause(fmt::format("{} {}: {}", opName(req.method), common::quote(shown), cause.message()),
                              cause);
    };
    // A parse failure is reported with a "parse" prefix and without the method, unlike the other
    // errors, which go through `urlError`.
    auto parsed = boost::urls::parse_uri(req.url);
    if (!parsed)
      co_return std::unexpected(
          Error(fmt::format("parse {}: {}", common::quote(shown), parsed.error().message())));
    auto u = *parsed;
    if (common::toLower(u.scheme()) != "https")
      co_return std::unexpected(urlError(Error(
          fmt::format("unsupported protocol scheme {}", common::quote(std::string(u.scheme()))))));
    if (!u.has_authority() || u.host_address().empty())
      co_return std::unexpected(urlError(Error("no Host in request URL")));
    const std::string host = u.host_address();
    // Defaults to 443. "0", "65536" and "8a" are all rejected below.
    const std::string port = u.has_port() ? std::string(u.port()) : "443";
    unsigned long portValue = 0;
    if (auto [p, e] = std::from_chars(port.data(), port.data() + port.size(), portValue);
        e != std::errc() || p != port.data() + port.size() || portValue == 0 || portValue > 65535)
      co_return std::unexpected(urlError(Error(fmt::format("invalid port {}", common::quote(port)))));
    // Pool key. For example, host "example.com" with no port gives "example.com|443", the same key
    // as an explicit ":443".
    const std::string key = host + "|" + port;
    std::string target = std::string(u.encoded_path());
    if (target.empty()) target = "/";
    if (u.has_query()) target += "?" + std::string(u.encoded_query());

    http::request<http::string_body> hreq;
    hreq.method_string(req.method);
    hreq.target(target);
    hreq.version(11);
    // The Host header takes the authority as written, including any explicit port.
    hreq.set(http::field::host, std::string(u.encoded_host_and_port()));
    // Set before the caller's headers; `set` replaces, so a caller's User-Agent wins.
    hreq.set(http::field::user_agent, opts.userAgent);
    for (const auto& h : req.headers) {
      // No header may smuggle a line break (or a NUL) onto the wire.
      auto bad = [](std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos; };
      // Also rejects empty names and names containing ':'.
      if (h.name.empty() || bad(h.name) || bad(h.value) || h.name.find(':') != std::string::npos)
        co_return std::unexpected(urlError(Error(fmt::format("invalid header field {}", common::quote(h.name)))));
      hreq.set(h.name, h.value);
    }
    // Content-Length is sent only when a body is given.
    if (req.body) {
      hreq.body() = *req.body;
      hreq.content_length(req.body->size());
    }

    // `CancelOnExit` calls `cancel` on every exit from this coroutine, including early error
    // returns.
    auto [ctx, cancel] = parent.withTimeout(std::chrono::duration_cast<common::Context::Clock::duration>(opts.timeout));
    struct CancelOnExit {
      common::CancelFunc f;
      ~CancelOnExit() { f(); }
    } cancelOnExit{cancel};
    // The `onDone` callback holds `act` only weakly, so a callback that fires after `run` returns
    // finds nothing. It posts to the strand because `Active` is touched only there.
    auto act = std::make_shared<Active>();
    std::weak_ptr<Active> weakAct = act;
    auto reg = ctx.onDone([ex = strand, weakAct] {
      asio::post(ex, [weakAct] {
        if (auto a = weakAct.lock()) a->interrupt();
      });
    });

    for (int attempt = 0; attempt < 2; ++attempt) {
      if (auto e = ctx.err()) co_return std::unexpected(urlError(*e));
      boost::system::error_code ec;
      std::shared_ptr<Conn> conn = takeIdle(key);
      const bool reused = conn != nullptr;
      if (!conn) {
        auto s = co_await dialer.dialTLS(ctx, host, static_cast<uint16_t>(portValue));
        if (!s) co_return std::unexpected(urlError(s.error()));
        opened++;
        conn = std::make_shared<Conn>();
        conn->stream = std::move(*s);
      }
      act->conn = conn;
      // Catches a context that ended while dialing, before `act->conn` was set.
      if (act->ended) co_return std::unexpected(urlError(ecError(asio::error::operation_aborted, ctx)));

      // A reused connection may turn out dead only now. The request may go
      // again only if the kernel never put a byte of it on the wire: then
      // the server cannot have seen any of it.
      const auto sentBefore = reused ? tcpBytesSent(conn->fd()) : std::nullopt;
      // Resending is allowed only on a reused connection, with no response bytes buffered, a live
      // context, and an unchanged kernel byte count. If the count is unavailable, no resend
      // happens.
      auto mayResend = [&] {
        if (!reused || act->ended || conn->buffer.size() != 0 || !sentBefore) return false;
        auto sentAfter = tcpBytesSent(conn->fd());
        return sentAfter && *sentAfter == *sentBefore;
      };

      // A write error skips the header read and goes straight to the failure path.
      co_await http::async_write(*conn->stream, hreq, asio::redirect_error(asio::use_awaitable, ec));
      http::response_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);  // the cap is enforced below, without an error
      parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
      // HEAD responses carry no body, so the parser must not wait for Content-Length bytes.
      if (common::equalFold(req.method, "HEAD")) parser.skip(true);
      if (!ec)
        co_await http::async_read_header(*conn->stream, conn->buffer, parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
      // A failed connection is always closed and never pooled.
      if (ec) {
        const bool again = mayResend();
        act->conn.reset();
        conn->close();
        // The next attempt takes another idle connection or dials a new one.
        if (again) continue;
        co_return std::unexpected(urlError(ecError(ec, ctx)));
      }

      Response resp;
      resp.statusCode = static_cast<int>(parser.get().result_int());
      // Header fields are copied in wire order, duplicates included.
      for (const auto& f : parser.get()) resp.headers.push_back({std::string(f.name_string()), std::string(f.value())});

      // A nonzero per-request cap overrides the client's cap. If both are 0, `room` is 0 at once
      // and the body comes back empty and truncated.
      const std::size_t bodyCap = req.maxBodyBytes ? req.maxBodyBytes : opts.maxBodyBytes;
      std::vector<char> buf(16384);
      while (!parser.is_done()) {
        // Each read gets a window of at most `room` bytes. With a cap of 20000, the first read
        // gets 16384, the next 3616, and then `room` is 0.
        std::size_t room = bodyCap - resp.body.size();
        if (room == 0) {
          resp.bodyTruncated = true;
          break;
        }
        std::size_t want = std::min(room, buf.size());
        parser.get().body().data = buf.data();
        parser.get().body().size = want;
        co_await http::async_read(*conn->stream, conn->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        // `need_buffer` only means the window filled up; it is not a failure.
        if (ec == http::error::need_buffer) ec = {};
        // After the read, `body().size` is the unused part of the window, so `want` minus it is
        // the number of bytes received.
        resp.body.append(buf.data(), want - parser.get().body().size);
        if (ec) {
          // A body error is recorded on the response, and the status, headers and partial body are
          // still returned.
          resp.bodyError = ecError(ec, ctx);
          break;
        }
      }
      act->conn.reset();
      // A truncated response leaves body bytes unread, so the connection is closed rather than
      // pooled.
      if (parser.is_done() && parser.keep_alive() && !resp.bodyError && !act->ended) {
        putIdle(key, std::move(conn));
      } else {
        conn->close();
      }
      co_return resp;
    }
    // Reached only when both attempts took the resend path.
    co_return std::unexpected(urlError(Error("connection closed before the response", common::ErrorKind::EndOfStream)));
  }
};


}  // namespace

struct HttpsClient::Impl {
  // With a caller executor, the core runs there and no thread is started. Otherwise the work guard
  // keeps `run()` from returning while no exchange is pending.
  explicit Impl(ClientOptions o) {
    if (o.executor) {
      auto ex = *o.executor;
      core = std::make_shared<Core>(std::move(o), std::move(ex));
      return;
    }
    ioc = std::make_unique<asio::io_context>(1);
    work.emplace(asio::make_work_guard(*ioc));
    core = std::make_shared<Core>(std::move(o), ioc->get_executor());
    thread = std::thread([this] {
      common::nameThread("https-io");
      ioc->run();
    });
  }

  ~Impl() {
    // The caller owns the executor, so there is nothing to stop here.
    if (!ioc) return;  // exchanges in flight on the caller's executor keep the core alive
    // Idle sockets go on the I/O thread, then the thread ends; frames still
    // pending are destroyed with the io_context.
    std::promise<void> done;
    // `idle` may only be touched on the strand. Waiting here means the destructor must not run on
    // the client's own I/O thread, because the posted task could never run.
    asio::post(core->strand, [&] {
      core->idle.clear();
      done.set_value();
    });
    done.get_future().wait();
    // `stop` makes `run` return even if exchanges are still suspended.
    work.reset();
    ioc->stop();
    thread.join();
    // The core goes before the `io_context` because its strand refers to that context's executor.
    core.reset();
    ioc.reset();
  }

  std::unique_ptr<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::shared_ptr<Core> core;
};

HttpsClient::HttpsClient(ClientOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
HttpsClient::~HttpsClient() = default;

const ClientOptions& HttpsClient::options() const { return impl_->core->opts; }
uint64_t HttpsClient::connectionsOpened() const { return impl_->core->opened.load(); }

// Clears the pool directly when already on the strand. Posting and then waiting there would block
// the very strand that must run the task.
void HttpsClient::closeIdle() {
  auto core = impl_->core;
  if (core->strand.running_in_this_thread()) {
    core->idle.clear();
    return;
  }
  std::promise<void> done;
  asio::post(core->strand, [&] {
    core->idle.clear();
    done.set_value();
  });
  done.get_future().wait();
}

namespace {

// Turns an escaped exception into an `Error` prefixed "http client: ".
Error failureOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(std::string("http client: ") + ex.what());
  } catch (...) {
    return Error("http client: unknown failure");
  }
}

}  // namespace

// The local `core` copy keeps the state alive while this coroutine is suspended. Exceptions from
// `run` become an error result instead of propagating.
asio::awaitable<Result<Response>> HttpsClient::request(common::Context ctx, Request req) {
  auto core = impl_->core;
  try {
    co_return co_await asio::co_spawn(core->strand, core->run(std::move(ctx), std::move(req)), asio::use_awaitable);
  } catch (...) {
    co_return std::unexpected(failureOf(std::current_exception()));
  }
}

// Blocks the calling thread until the exchange ends on the strand, so it must not be called from
// that strand's thread.
Result<Response> HttpsClient::send(const common::Context& ctx, const Request& req) {
  std::promise<Result<Response>> p;
  auto fut = p.get_future();
  auto core = impl_->core;
  // `p` outlives the handler because `fut.get()` returns only after the handler has set a value.
  asio::co_spawn(core->strand, core->run(ctx, req), [&p](std::exception_ptr e, Result<Response> r) {
    if (e) {
      p.set_value(std::unexpected(failureOf(e)));
      return;
    }
    p.set_value(std::move(r));
  });
  return fut.get();
}

}  // namespace net
