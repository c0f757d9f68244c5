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
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "common/strings.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using common::Error;
using common::Result;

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

using Stream = beast::ssl_stream<beast::tcp_stream>;

struct Conn {
  Conn(asio::io_context& ioc, ssl::context& ctx) : stream(ioc, ctx) {}
  Stream stream;
  beast::flat_buffer buffer;
};

struct Idle {
  std::shared_ptr<Conn> conn;
  std::chrono::steady_clock::time_point since;
};

// Go-style operation name in transport errors: "Get", "Post".
std::string opName(std::string_view method) {
  std::string s = common::toLower(method);
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

bool retryableOnReuse(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated || ec == http::error::partial_message;
}

}  // namespace

struct HttpsClient::Impl {
  explicit Impl(ClientOptions o)
      : opts(std::move(o)), work(asio::make_work_guard(ioc)), sslCtx(ssl::context::tls_client) {
    SSL_CTX_set_min_proto_version(sslCtx.native_handle(), TLS1_2_VERSION);
    // Honours SSL_CERT_FILE / SSL_CERT_DIR, so a test can trust its own CA.
    SSL_CTX_set_default_verify_paths(sslCtx.native_handle());
    sslCtx.set_verify_mode(ssl::verify_peer);
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    asio::post(ioc, [this] { idle.clear(); });
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  ClientOptions opts;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  ssl::context sslCtx;
  std::thread thread;
  std::atomic<uint64_t> opened{0};
  std::map<std::string, std::deque<Idle>> idle;  // touched only on the I/O thread

  // What a context that ends must interrupt; touched only on the I/O thread.
  struct Active {
    bool ended = false;
    tcp::resolver* resolver = nullptr;
    std::shared_ptr<Conn> conn;
    void interrupt() {
      ended = true;
      if (resolver) resolver->cancel();
      if (conn) {
        boost::system::error_code ec;
        beast::get_lowest_layer(conn->stream).socket().close(ec);
      }
    }
  };

  std::shared_ptr<Conn> takeIdle(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = std::chrono::steady_clock::now();
    while (!it->second.empty()) {
      Idle i = std::move(it->second.back());
      it->second.pop_back();
      if (now - i.since < opts.idleTimeout && beast::get_lowest_layer(i.conn->stream).socket().is_open())
        return i.conn;
    }
    return nullptr;
  }

  void putIdle(const std::string& key, std::shared_ptr<Conn> c) {
    auto& q = idle[key];
    q.push_back({std::move(c), std::chrono::steady_clock::now()});
    while (q.size() > opts.maxIdlePerHost) q.pop_front();
  }

  static Error ecError(const boost::system::error_code& ec, const common::Context& ctx) {
    if (auto e = ctx.err()) return *e;
    return Error(ec.message());
  }

  static Error handshakeError(const boost::system::error_code& ec, Stream& s, const common::Context& ctx) {
    if (auto e = ctx.err()) return *e;
    long vr = SSL_get_verify_result(s.native_handle());
    if (vr == X509_V_ERR_CERT_HAS_EXPIRED || vr == X509_V_ERR_CERT_NOT_YET_VALID)
      return Error(std::string(kCertValidityText));
    if (vr != X509_V_OK)
      return Error(std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(vr));
    return Error("tls handshake: " + ec.message());
  }

  asio::awaitable<Result<std::shared_ptr<Conn>>> connect(common::Context ctx, std::shared_ptr<Active> act,
                                                          std::string host, std::string port) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    std::vector<tcp::endpoint> endpoints;
    const auto portNum = static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
    if (opts.resolve) {
      auto addrs = opts.resolve(host);
      if (!addrs) co_return std::unexpected(addrs.error());
      for (const auto& a : *addrs) {
        auto ip = asio::ip::make_address(a, ec);
        if (ec) co_return std::unexpected(Error("resolve " + host + ": bad address " + common::quote(a)));
        endpoints.emplace_back(ip, portNum);
      }
    } else {
      tcp::resolver resolver(ex);
      if (auto e = ctx.err()) co_return std::unexpected(*e);
      act->resolver = &resolver;
      auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
      act->resolver = nullptr;
      if (ec || act->ended) co_return std::unexpected(ecError(ec, ctx));
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) co_return std::unexpected(Error("resolve " + host + ": no addresses"));

    auto conn = std::make_shared<Conn>(ioc, sslCtx);
    act->conn = conn;
    auto& sock = beast::get_lowest_layer(conn->stream).socket();
    for (const auto& ep : endpoints) {
      if (act->ended) co_return std::unexpected(ecError(asio::error::operation_aborted, ctx));
      sock.close(ec);
      sock.open(ep.protocol(), ec);
      if (!ec && opts.socketMark != 0) {
        int mark = static_cast<int>(opts.socketMark);
        if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
          co_return std::unexpected(common::systemError("setsockopt SO_MARK", errno));
      }
      if (!ec) co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec || act->ended) break;
    }
    if (ec || act->ended) co_return std::unexpected(ecError(ec ? ec : asio::error::operation_aborted, ctx));
    opened++;
    beast::get_lowest_layer(conn->stream).socket().set_option(tcp::no_delay(true), ec);

    SSL* ssl = conn->stream.native_handle();
    boost::system::error_code addrEc;
    asio::ip::make_address(host, addrEc);
    if (!addrEc) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    co_await conn->stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || act->ended)
      co_return std::unexpected(handshakeError(ec ? ec : asio::error::operation_aborted, conn->stream, ctx));
    co_return conn;
  }

  asio::awaitable<Result<Response>> run(common::Context parent, Request req) {
    auto ex = co_await asio::this_coro::executor;
    const std::string shown = redactURL(req.url);
    auto urlError = [&](const Error& cause) {
      return Error::withCause(fmt::format("{} {}: {}", opName(req.method), common::quote(shown), cause.message()),
                              cause);
    };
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
    const std::string port = u.has_port() ? std::string(u.port()) : "443";
    unsigned long portValue = 0;
    if (auto [p, e] = std::from_chars(port.data(), port.data() + port.size(), portValue);
        e != std::errc() || p != port.data() + port.size() || portValue == 0 || portValue > 65535)
      co_return std::unexpected(urlError(Error(fmt::format("invalid port {}", common::quote(port)))));
    const std::string key = host + "|" + port;
    std::string target = std::string(u.encoded_path());
    if (target.empty()) target = "/";
    if (u.has_query()) target += "?" + std::string(u.encoded_query());

    http::request<http::string_body> hreq;
    hreq.method_string(req.method);
    hreq.target(target);
    hreq.version(11);
    hreq.set(http::field::host, std::string(u.encoded_host_and_port()));
    hreq.set(http::field::user_agent, opts.userAgent);
    for (const auto& h : req.headers) {
      // No header may smuggle a line break (or a NUL) onto the wire.
      auto bad = [](std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos; };
      if (h.name.empty() || bad(h.name) || bad(h.value) || h.name.find(':') != std::string::npos)
        co_return std::unexpected(urlError(Error(fmt::format("invalid header field {}", common::quote(h.name)))));
      hreq.set(h.name, h.value);
    }
    if (req.body) {
      hreq.body() = *req.body;
      hreq.content_length(req.body->size());
    }

    auto [ctx, cancel] = parent.withTimeout(std::chrono::duration_cast<common::Context::Clock::duration>(opts.timeout));
    struct CancelOnExit {
      common::CancelFunc f;
      ~CancelOnExit() { f(); }
    } cancelOnExit{cancel};
    auto act = std::make_shared<Active>();
    std::weak_ptr<Active> weakAct = act;
    auto reg = ctx.onDone([ex, weakAct] {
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
        auto c = co_await connect(ctx, act, host, port);
        if (!c) co_return std::unexpected(urlError(c.error()));
        conn = *c;
      }
      act->conn = conn;
      if (act->ended) co_return std::unexpected(urlError(ecError(asio::error::operation_aborted, ctx)));

      co_await http::async_write(conn->stream, hreq, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (reused && !act->ended && retryableOnReuse(ec)) continue;
        co_return std::unexpected(urlError(ecError(ec, ctx)));
      }

      http::response_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);  // the cap is enforced below, without an error
      parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
      if (common::equalFold(req.method, "HEAD")) parser.skip(true);
      co_await http::async_read_header(conn->stream, conn->buffer, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (reused && !act->ended && retryableOnReuse(ec) && conn->buffer.size() == 0) continue;
        co_return std::unexpected(urlError(ecError(ec, ctx)));
      }

      Response resp;
      resp.statusCode = static_cast<int>(parser.get().result_int());
      for (const auto& f : parser.get()) resp.headers.push_back({std::string(f.name_string()), std::string(f.value())});

      const std::size_t bodyCap = req.maxBodyBytes ? req.maxBodyBytes : opts.maxBodyBytes;
      char buf[16384];
      while (!parser.is_done()) {
        std::size_t room = bodyCap - resp.body.size();
        if (room == 0) {
          resp.bodyTruncated = true;
          break;
        }
        std::size_t want = std::min(room, sizeof buf);
        parser.get().body().data = buf;
        parser.get().body().size = want;
        co_await http::async_read(conn->stream, conn->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        resp.body.append(buf, want - parser.get().body().size);
        if (ec) {
          resp.bodyError = ecError(ec, ctx);
          break;
        }
      }
      act->conn.reset();
      if (parser.is_done() && parser.keep_alive() && !resp.bodyError && !act->ended) {
        putIdle(key, std::move(conn));
      } else {
        boost::system::error_code ignore;
        beast::get_lowest_layer(conn->stream).socket().close(ignore);
      }
      co_return resp;
    }
    co_return std::unexpected(urlError(Error("connection closed before the response")));
  }
};

HttpsClient::HttpsClient(ClientOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
HttpsClient::~HttpsClient() = default;

const ClientOptions& HttpsClient::options() const { return impl_->opts; }
uint64_t HttpsClient::connectionsOpened() const { return impl_->opened.load(); }

void HttpsClient::closeIdle() {
  std::promise<void> done;
  asio::post(impl_->ioc, [&] {
    impl_->idle.clear();
    done.set_value();
  });
  done.get_future().wait();
}

asio::awaitable<Result<Response>> HttpsClient::request(common::Context ctx, Request req) {
  try {
    co_return co_await asio::co_spawn(impl_->ioc, impl_->run(std::move(ctx), std::move(req)), asio::use_awaitable);
  } catch (const std::exception& ex) {
    co_return std::unexpected(Error(std::string("http client: ") + ex.what()));
  }
}

Result<Response> HttpsClient::send(const common::Context& ctx, const Request& req) {
  std::promise<Result<Response>> p;
  auto fut = p.get_future();
  asio::co_spawn(impl_->ioc, impl_->run(ctx, req), [&p](std::exception_ptr e, Result<Response> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        p.set_value(std::unexpected(Error(std::string("http client: ") + ex.what())));
      } catch (...) {
        p.set_value(std::unexpected(Error("http client: unknown failure")));
      }
      return;
    }
    p.set_value(std::move(r));
  });
  return fut.get();
}

}  // namespace net
