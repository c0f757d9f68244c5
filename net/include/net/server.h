#pragma once
// One HTTP/1.1 server for the agent's local API and the test servers: an
// optional TLS layer, bounded reading of every request, a cap on open
// connections and graceful shutdown. Only the reading of a request is timed;
// a handler may take as long as it needs (long polls wait a minute).
//
// Every socket is close-on-exec from the moment it exists: children of the
// process never hold the listening port or a client's connection.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/fields.hpp>

#include "common/error.h"

namespace net {

namespace asio = boost::asio;

struct ServerRequest {
  std::string method;
  std::string target;      // as received
  std::string path;        // target without the query
  std::string body;
  std::string remoteAddr;  // "ip:port" ("[v6]:port")
  boost::beast::http::fields headers;
  unsigned version = 11;   // 10 or 11

  // The value of a header ("" when absent); names match in any case.
  std::string header(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::string contentType;  // empty: "text/plain; charset=utf-8"
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra header fields
  // For servers that misbehave on purpose (tests): body goes out as raw bytes
  // with nothing added, the connection then stays open for holdOpen (or until
  // shutdown) and is closed.
  bool raw = false;
  std::chrono::nanoseconds holdOpen{0};
};

using Handler = std::function<asio::awaitable<ServerResponse>(const ServerRequest&)>;

// Exact-path routing; other paths answer 404.
class Router {
 public:
  void handle(const std::string& path, Handler h) { routes_[path] = std::move(h); }
  asio::awaitable<ServerResponse> dispatch(const ServerRequest& req) const;

 private:
  std::map<std::string, Handler> routes_;
};

struct ServerOptions {
  // From the connection's start, or from the first byte of a later request,
  // to the end of the request's header (a TLS handshake counts in the first).
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(5);
  // From the end of the header to the end of the body.
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(10);
  // A kept-alive connection waiting for its next request.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  // Writing one response to a client that does not read.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
  size_t headerLimit = 16 * 1024;  // larger: 431
  size_t bodyLimit = 64 * 1024;    // larger: 413
  // Beyond this, idle kept-alive connections are closed first; when none is
  // idle, accepting pauses until a connection ends.
  size_t maxConnections = 128;
  // Set: serve HTTPS with this context.
  std::shared_ptr<asio::ssl::context> tls;
  // Accept failures that pause the server (out of descriptors or memory);
  // one line per pause. Empty: not reported.
  std::function<void(std::string_view)> log;
  // Called on the server's executor for every accepted connection, with the
  // client's "ip:port" (servers that count connections).
  std::function<void(const std::string& remoteAddr)> onConnection;
};

class Server {
 public:
  // ex must not run handlers concurrently (one thread or a strand); every
  // member is called from it, except the constructor and listen().
  Server(asio::any_io_executor ex, Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port": an empty host means every address, a
  // port of 0 any free port. The port must be 0-65535 in plain digits.
  common::Status listen(const std::string& addr);
  std::string localAddress() const;  // after listen
  uint16_t localPort() const;
  // Accepts until shutdown; returns normally after a shutdown and with an
  // error when accepting fails for good.
  asio::awaitable<common::Status> serve();
  // Stops accepting, closes connections that are not being answered, waits
  // up to limit for the answers in progress, then closes whatever is left.
  asio::awaitable<void> shutdown(std::chrono::nanoseconds limit);

  size_t connectionCount() const;      // open now
  size_t peakConnectionCount() const;  // most open at once so far

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
