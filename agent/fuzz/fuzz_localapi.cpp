// The local API as a client reaches it: any bytes sent over a loopback TCP
// connection to the real HTTP server (request line, header, body, limits)
// and its router with the API's pure handlers (/health as the agent serves
// it, /reconcile without a WireGuard runner). The server runs on one thread
// for the whole run; each input is one connection whose sending side is
// closed after the bytes, so every exchange ends without waiting on a timer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/httpserver.h"
#include "agent/localapi.h"
#include "agent/reconciler.h"

// Stand-ins for the reconcile step's collaborators: with no runner the
// handler answers before it would reach any of them.
namespace agent {
std::vector<wg::Peer> desiredToWGPeers(const std::vector<backend::DesiredPeer>&) { std::abort(); }
}  // namespace agent
namespace wg {
common::Status Runner::ApplyPeers(const std::vector<Peer>&) { std::abort(); }
}  // namespace wg
namespace backend {
Task<Result<std::vector<DesiredPeer>>> Client::GetDesiredPeers(Context) {
  std::abort();
  co_return std::vector<DesiredPeer>{};
}
}  // namespace backend

namespace {

namespace asio = boost::asio;

struct Api {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  agent::Router router;
  std::unique_ptr<agent::HttpServer> server;
  std::thread thread;
  uint16_t port = 0;

  Api() {
    router.handle("/health", [](const agent::HttpRequest&) -> asio::awaitable<agent::HttpResponse> {
      co_return agent::HttpResponse{200, "", "ok"};
    });
    router.handle("/reconcile", agent::reconcileHandler(common::Context::background(), nullptr, nullptr));
    server = std::make_unique<agent::HttpServer>(
        io.get_executor(),
        [this](const agent::HttpRequest& r) -> asio::awaitable<agent::HttpResponse> { co_return co_await router.dispatch(r); },
        agent::localAPIServerOptions());
    if (auto st = server->listen("127.0.0.1:0"); !st) std::abort();
    port = server->localPort();
    asio::co_spawn(io, [this]() -> asio::awaitable<void> { (void)co_await server->serve(); }, asio::detached);
    thread = std::thread([this] { io.run(); });
  }
};

Api& api() {
  static Api* a = new Api();  // lives for the process: its thread never ends
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Api& a = api();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Tens of thousands of short connections: a loaded machine may briefly run
  // out of ephemeral ports, which says nothing about the server. A server
  // that stopped listening still fails here after the retries.
  int tries = 0;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno == EINTR) continue;
    if (++tries == 50) {
      std::fprintf(stderr, "connect to the local API: %s\n", std::strerror(errno));
      std::abort();
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
  }
  timeval tv{30, 0};  // far beyond any answer: a hang shows up as a libFuzzer timeout first
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) std::abort();  // no answer and no close
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  // Reset rather than linger in TIME_WAIT: the run opens far more
  // connections than there are ephemeral ports.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
  // Whatever the server says is a well-formed status line.
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) std::abort();
  return 0;
}
