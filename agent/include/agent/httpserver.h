#pragma once
// The local HTTP/1.1 server: exact-path router, a read-header timeout and
// graceful shutdown. Runs on one single-threaded executor.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace agent {

namespace asio = boost::asio;

struct HttpRequest {
  std::string method;
  std::string target;      // as received
  std::string path;        // target without query
  std::string body;
  std::string remoteAddr;  // "ip:port" ("[v6]:port")
};

struct HttpResponse {
  int status = 200;
  std::string contentType;  // empty: "text/plain; charset=utf-8"
  std::string body;
};

using HttpHandler = std::function<asio::awaitable<HttpResponse>(const HttpRequest&)>;

class Router {
 public:
  void handle(const std::string& path, HttpHandler h) { routes_[path] = std::move(h); }
  asio::awaitable<HttpResponse> dispatch(const HttpRequest& req) const;

 private:
  std::map<std::string, HttpHandler> routes_;
};

class HttpServer {
 public:
  HttpServer(asio::any_io_executor ex, const Router& router, std::chrono::nanoseconds readHeaderTimeout);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on "host:port" (an empty host means every address).
  common::Status listen(const std::string& addr);
  std::string localAddress() const;  // after listen
  // Accepts until shutdown; returns normally after a shutdown.
  asio::awaitable<common::Status> serve();
  // Stops accepting, closes idle connections, waits up to `limit` for
  // requests in progress, then closes whatever is left.
  asio::awaitable<void> shutdown(std::chrono::nanoseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace agent
