// The HTTP/3 request path over a real QUIC connection on loopback: the
// request stream's bytes reach the server's frame reader, nghttp3's QPACK
// decoder and the request checks, and the client reads the answer. Input:
// a mode byte (bit 0 set: the rest is the whole request stream; clear: the
// rest is a header block sent as one HEADERS frame), then the bytes.
// One server and one executor thread serve the whole run; each input is one
// connection, bounded by the dial's time limit.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../src/internal.h"
#include "h3/frames.h"
#include "h3/h3.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Setup {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<h3::Server> server;
  std::thread thread;

  Setup() {
    // A throwaway self-signed certificate, trusted through SSL_CERT_FILE.
    char tmpl[] = "/tmp/tovek-fuzz-h3-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " +
                      dir + "/cert.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    ::setenv("SSL_CERT_FILE", (dir + "/cert.pem").c_str(), 1);
    h3::ServerConfig cfg;
    cfg.listen = {asio::ip::make_address("127.0.0.1"), 0};
    cfg.certFile = dir + "/cert.pem";
    cfg.keyFile = dir + "/key.pem";
    cfg.idleTimeout = 2s;
    // The relay's own check: a CONNECT-style request for its path.
    auto onRequest = [](const h3::Request& r) {
      if (r.method.empty() || r.path.empty()) std::abort();  // the layer must not pass these on
      return r.method == "POST" && r.path.rfind("/relay/", 0) == 0 ? 200 : 404;
    };
    auto s = h3::detail::listenWithHooks(io.get_executor(), cfg, onRequest,
                                         [](std::shared_ptr<h3::Session> s) { s->close(); }, {});
    if (!s) std::abort();
    server = std::move(*s);
    thread = std::thread([this] { io.run(); });
  }
};

Setup& setup() {
  static Setup* s = new Setup();  // serves for the whole run
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto& s = setup();
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  h3::detail::Hooks hooks;
  hooks.requestStream = (data[0] & 1) ? rest : h3::encodeFrameHeader(0x01, rest.size()) + rest;
  h3::ClientConfig cfg;
  cfg.url = "https://127.0.0.1:" + std::to_string(s.server->port()) + "/relay/quic";
  cfg.handshakeTimeout = 3s;
  cfg.idleTimeout = 3s;
  // A request stream the server waits on forever ends with this limit.
  auto [ctx, cancel] = common::Context::background().withTimeout(3s);
  auto fut = asio::co_spawn(s.io, h3::detail::dialWithHooks(ctx, cfg, hooks), asio::use_future);
  if (fut.wait_for(30s) != std::future_status::ready) std::abort();  // the dial must end with its limit
  auto d = fut.get();
  cancel();
  if (d.session) {
    if ((*d.session)->status() / 100 != 2) std::abort();  // a session only after a 2xx
    (*d.session)->close();
  }
  return 0;
}
