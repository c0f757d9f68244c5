#pragma once
// The local API is served by the shared HTTP server; these are its names in
// the agent and the limits it runs with.
#include <chrono>

#include "net/server.h"

namespace agent {

namespace asio = boost::asio;

using HttpRequest = net::ServerRequest;
using HttpResponse = net::ServerResponse;
using HttpHandler = net::Handler;
using Router = net::Router;
using HttpServer = net::Server;

// The local API takes tiny requests from local tools: a slow or oversized
// client must not hold descriptors or memory for long.
inline net::ServerOptions localAPIServerOptions() {
  using namespace std::chrono_literals;
  net::ServerOptions o;
  o.headerTimeout = 5s;
  o.bodyTimeout = 5s;
  o.idleTimeout = 30s;
  o.writeTimeout = 10s;
  o.headerLimit = 16 * 1024;
  o.bodyLimit = 64 * 1024;
  o.maxConnections = 128;
  return o;
}

}  // namespace agent
