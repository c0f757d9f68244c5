#pragma once
// A small HTTPS/1.1 client: kept-alive connections per host, certificate and
// host-name verification against the system's trusted roots, one overall
// timeout per exchange, cancellation through the context at every step, and
// a cap on how much of a response body is read.
//
// Connections come from the shared TLS dialer. A request is sent again on a
// fresh connection only when a kept-alive connection failed before a single
// byte of it went out; once any byte has left, a failure is the caller's to
// see (a POST must never run twice).
//
// request() is the awaitable form for coroutines: the exchange runs on the
// client's executor (ClientOptions::executor, or an I/O thread of the
// client's own) and the caller resumes on its own executor, so no thread is
// held while it waits. The blocking send() is for plain threads (tools,
// tests) and must never be called from inside a coroutine.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/context.h"
#include "common/error.h"
#include "net/dialer.h"

namespace net {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // sent as given ("GET", "POST", ...)
  std::string url;     // absolute https URL; its path and query go on the wire byte for byte
  std::vector<Header> headers;
  std::optional<std::string> body;  // absent: no body and no Content-Length
  // Overrides ClientOptions::maxBodyBytes for this exchange (0: the client's).
  std::size_t maxBodyBytes = 0;
};

struct Response {
  int statusCode = 0;
  std::vector<Header> headers;
  std::string body;            // at most ClientOptions::maxBodyBytes bytes
  bool bodyTruncated = false;  // more body was there and was left unread
  // Set when the headers arrived but reading the body failed; body then
  // holds what was read before the failure.
  std::optional<common::Error> bodyError;

  // The first value of a header, matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(45);  // whole exchange, body included
  std::size_t maxBodyBytes = 256 * 1024;
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxIdlePerHost = 4;
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(90);
  std::string userAgent = "tovek-device-agent";
  // Replaces the system resolver: the IP addresses to dial for a host, tried
  // in order. Certificates are still checked against the URL's host name.
  std::function<common::Result<std::vector<std::string>>(const std::string& host)> resolve;
  // SO_MARK on every socket (0: none), so policy routing can steer the
  // client's own traffic around a tunnel.
  uint32_t socketMark = 0;
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);    // each address tried
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);  // TLS
  // When set, exchanges run on (a strand of) this executor and the client
  // starts no thread; when absent, the client runs one I/O thread of its own.
  std::optional<boost::asio::any_io_executor> executor;
};

class HttpsClient {
 public:
  explicit HttpsClient(ClientOptions opts = {});
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // One exchange. Transport failures (URL, resolve, connect, TLS, write,
  // response headers) are errors whose text names the method and the URL
  // (without user information, query or fragment) and whose cause is kept,
  // so cancellation and deadlines stay recognisable.
  boost::asio::awaitable<common::Result<Response>> request(common::Context ctx, Request req);
  common::Result<Response> send(const common::Context& ctx, const Request& req);

  const ClientOptions& options() const;
  // TCP connections opened so far; lets tests see that connections are reused.
  uint64_t connectionsOpened() const;
  // Drops every idle connection. From outside the client's executor it waits
  // for that executor, which must then be running.
  void closeIdle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "scheme://host[:port]/path": the URL without user information, query or
// fragment, for log lines and error texts. Unparsable input gives "<invalid url>".
std::string redactURL(std::string_view url);

}  // namespace net
