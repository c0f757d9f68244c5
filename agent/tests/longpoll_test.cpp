// The control plane's model: backend long polls are coroutines that hold no
// thread while they wait, so one executor thread keeps 30 of them open and
// still answers the local API at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "agent/httpserver.h"
#include "agent/localapi.h"
#include "backend/tests/fixture.h"
#include "common/fd.h"
#include "fake_device.h"
#include "wg/keys.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;
using agent::testdev::MemDevice;

// One plain HTTP/1.1 exchange from another thread: status line and body.
// A generous receive timeout only turns a hang into a failure.
std::pair<int, std::string> httpCall(uint16_t port, const std::string& method, const std::string& path) {
  // The socket is owned by UniqueFd and closed on every return. A failure comes back as status 0
  // with the failing step's name as the body, so the caller's EXPECT_EQ prints which step went
  // wrong.
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {0, "socket"};
  // After 20 seconds without data, recv returns -1 and the read loop below ends, so a stuck server
  // yields a short or empty answer rather than a hung test.
  timeval tv{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {0, "connect"};
  // Connection: close makes the server end the stream after one response, which is what lets
  // reading until recv returns 0 collect the whole reply. Content-Length: 0 covers the bodyless
  // POST.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would kill
  // the test process. A partial send counts as failure.
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {0, "send"};
  std::string resp;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  // Twelve bytes is the least that holds "HTTP/1.1 " plus a three-digit code. For "HTTP/1.1 200
  // OK", substr(9, 3) gives "200".
  if (resp.size() < 12) return {0, "short answer: " + resp};
  auto bodyAt = resp.find("\r\n\r\n");
  // The body is everything after the first blank line, taken raw with no chunked decoding. A reply
  // with no header terminator gets an empty body.
  return {std::atoi(resp.substr(9, 3).c_str()), bodyAt == std::string::npos ? "" : resp.substr(bodyAt + 4)};
}

class LongPolls : public backend::testing::BackendFixture {};

TEST_F(LongPolls, ThirtyOpenPollsLeaveTheLocalAPIAnsweringOnTheSameThread) {
  const int kPolls = 30;
  // Sixty-four hex characters make a 32-byte key. The result is dereferenced unchecked, so this
  // conversion must succeed.
  const std::string key = *wg::hexKeyToBase64(std::string(64, 'a'));
  // The backend holds the desired set under hash h1. Polls that send h1 are kept open until the
  // hash changes.
  server->setDesiredPeers(kDevice,
                          json::array{json::object{{"peer_public_key", key}, {"preshared_key", ""}, {"assigned_ip", "10.0.0.2"}}},
                          "h1");
  MemDevice device;
  auto* runner = device.runner.get();

  // The concurrency hint of 1 matches the single thread that will run io.
  asio::io_context io{1};
  agent::Router router;
  router.handle("/health", [](const agent::HttpRequest&) -> asio::awaitable<agent::HttpResponse> {
    co_return agent::HttpResponse{200, "", "ok"};
  });
  router.handle("/reconcile", agent::reconcileHandler(ctx, client.get(), runner));
  // The handler captures router by reference, so router must outlive http.
  agent::HttpServer http(io.get_executor(), [&](const agent::HttpRequest& r) { return router.dispatch(r); },
                         agent::localAPIServerOptions());
  // Port 0 lets the kernel choose a free port, which localPort() then reads back.
  ASSERT_TRUE(http.listen("127.0.0.1:0"));
  const uint16_t port = http.localPort();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await http.serve(); }, asio::detached);

  std::atomic<int> finished{0}, changed{0};
  // All 30 polls are spawned before the executor thread starts, so they share that one thread with
  // the HTTP server. The counters are atomic because the completion handlers run there while the
  // test thread reads them.
  for (int i = 0; i < kPolls; ++i)
    asio::co_spawn(io, client->GetDesiredPeersLongPoll(ctx, "h1", 25s),
                   [&](std::exception_ptr, common::Result<backend::DesiredPeersPoll> r) {
                     if (r && r->changed) ++changed;
                     ++finished;
                   });
  std::thread executor([&] { io.run(); });

  // Counts requests the fake backend has received with hash h1 and the 25 s wait rendered as
  // wait_ms=25000. Only then is each poll known to be parked at the backend.
  auto openPolls = [&] {
    size_t n = 0;
    for (auto& r : server->requests()) n += r.target.find("peers/desired?hash=h1&wait_ms=25000") != std::string::npos;
    return n;
  };
  for (auto until = std::chrono::steady_clock::now() + 20s;
       openPolls() < size_t(kPolls) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  // If fewer than 30 arrived within 20 s, this fails but the test still goes on to probe the local
  // API.
  EXPECT_EQ(openPolls(), size_t(kPolls));

  // Every poll is held open by the backend while the local API answers.
  auto health = httpCall(port, "GET", "/health");
  EXPECT_EQ(health, std::make_pair(200, std::string("ok")));
  auto reconcile = httpCall(port, "POST", "/reconcile");
  // Reconcile applies the one desired peer. The JSON body ends in a newline.
  EXPECT_EQ(reconcile, std::make_pair(200, std::string("{\"ok\":true,\"result\":{\"applied_count\":1}}\n")));
  EXPECT_EQ(device.applyCount(), 1u);
  EXPECT_EQ(device.peers().size(), 1u);
  // No poll has completed, so both local calls were answered while all 30 still waited on the same
  // thread.
  EXPECT_EQ(finished.load(), 0);

  // A change wakes them all.
  server->setDesiredPeers(kDevice, json::array{}, "h2");
  for (auto until = std::chrono::steady_clock::now() + 20s;
       finished.load() < kPolls && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), kPolls);
  EXPECT_EQ(changed.load(), kPolls);

  // Shutdown gets a 1 s grace. Its completion stops io, so io.run() returns and the executor
  // thread can be joined.
  asio::co_spawn(io, http.shutdown(1s), [&](std::exception_ptr) { io.stop(); });
  executor.join();
}

}  // namespace
