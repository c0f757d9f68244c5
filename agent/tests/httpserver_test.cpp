/*
 * Drives the agent's HttpServer over loopback with raw sockets, so each test controls exactly
 * which bytes arrive and when. ServerTest registers /health, /slow and /echo on a Router, listens
 * on an ephemeral port and spawns serve(); nothing is accepted until run() starts the single io
 * thread, and TearDown shuts the server down with a short limit before joining it. Server-side
 * counters are read through onServer, which runs the read on that io thread. The blocking Client
 * frames responses by Content-Length and keeps any extra bytes for its next read.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/httpserver.h"
#include "common/command.h"
#include "common/fd.h"
#include "testbackend/testbackend.h"

using namespace agent;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// A blocking client on a close-on-exec socket, with a generous receive
// timeout that only catches hangs.
class Client {
 public:
  // On a failed connect the descriptor is reset, so ok() is false; the shutdown test relies on
  // this to show the port no longer listens.
  static Client connect(uint16_t port) {
    Client c;
    c.fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // After 20 s without data recv fails with a timeout: readResponse then returns what it had,
    // and closedByServer returns false, so a hang fails the test instead of blocking it.
    timeval tv{20, 0};
    ::setsockopt(c.fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) c.fd_.reset();
    return c;
  }
  bool ok() const { return static_cast<bool>(fd_); }
  bool send(std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns a write to a peer that already closed into an error return instead of a
      // SIGPIPE that would end the test process; partial writes loop until all bytes are sent.
      ssize_t n = ::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // One response: up to the end of its Content-Length body, or only its
  // header (headOnly, and for 1xx), or whatever came before the end.
  std::string readResponse(bool headOnly = false) {
    char buf[4096];
    for (;;) {
      // Parsing starts from bytes already buffered, which may hold the start of the next response,
      // such as the final answer after a 100 Continue or the 404 after a HEAD answer.
      auto hdrEnd = pending_.find("\r\n\r\n");
      if (hdrEnd != std::string::npos) {
        size_t want = hdrEnd + 4;
        // A Content-Length only counts if it lies before the header end, so the same text inside a
        // body is not taken for it.
        auto cl = pending_.find("Content-Length: ");
        // 1xx responses carry no body, so they are returned at the header end.
        bool informational = pending_.compare(0, 10, "HTTP/1.1 1") == 0;
        if (!headOnly && !informational && cl != std::string::npos && cl < hdrEnd)
          want += std::stoul(pending_.substr(cl + 16));
        // With no Content-Length, no headOnly and no 1xx status, this never returns from the
        // buffer and keeps reading until the connection ends.
        if (headOnly || informational || (cl != std::string::npos && cl < hdrEnd)) {
          if (pending_.size() >= want) {
            std::string out = pending_.substr(0, want);
            pending_.erase(0, want);
            return out;
          }
        }
      }
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      // Close, error or timeout: hands back everything buffered and empties the buffer.
      if (n <= 0) return std::exchange(pending_, {});
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until the server ends the connection; false on a hang.
  bool closedByServer(std::string* rest = nullptr) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n == 0) return true;
      // A reset counts as closed by the server; a receive timeout leaves another errno and reports
      // a hang.
      if (n < 0) return errno == ECONNRESET;
      // Data that arrives before the close, such as a last response during shutdown, is kept for
      // the caller.
      if (rest) rest->append(buf, static_cast<size_t>(n));
    }
  }
  // A failed send is not checked; the read then returns whatever the server sent before ending.
  std::string roundTrip(std::string_view req, bool headOnly = false) {
    send(req);
    return readResponse(headOnly);
  }

 private:
  common::UniqueFd fd_;
  std::string pending_;
};

// Returns the whole string when there is no CRLF, so an empty or cut response compares unequal to
// any status line.
std::string statusLine(const std::string& resp) { return resp.substr(0, resp.find("\r\n")); }

// The server on its own io thread; the router carries a few test handlers.
class ServerTest : public ::testing::Test {
 protected:
  // Handlers are registered before the server exists; listening happens here, so clients can
  // complete connections in the kernel backlog even before run().
  void start(net::ServerOptions o = localAPIServerOptions()) {
    router.handle("/health", [](const HttpRequest&) -> asio::awaitable<HttpResponse> { co_return HttpResponse{200, "", "ok"}; });
    router.handle("/slow", [this](const HttpRequest&) -> asio::awaitable<HttpResponse> {
      // The timer waits on the server's own executor, so a slow handler does not stop other
      // connections; slowFor is read per request and must be set before the request.
      asio::steady_timer t(co_await asio::this_coro::executor, slowFor);
      co_await t.async_wait(asio::use_awaitable);
      co_return HttpResponse{200, "application/json", "{}\n"};
    });
    router.handle("/echo", [](const HttpRequest& r) -> asio::awaitable<HttpResponse> {
      co_return HttpResponse{200, "", r.method + " " + r.target + " " + r.body + " " + r.header("x-probe") + " " +
                                          r.remoteAddr.substr(0, 10)};
    });
    o.onConnection = [this](const std::string& remote) {
      // Counts only IPv4 loopback peers; the keep-alive test expects exactly one.
      if (remote.starts_with("127.0.0.1:")) accepted++;
    };
    o.log = [this](std::string_view line) {
      // The io thread writes log lines while the test thread reads them, so both go through logMu;
      // the descriptor test counts these lines as accept pauses.
      std::lock_guard lk(logMu);
      logs.emplace_back(line);
    };
    server = std::make_unique<HttpServer>(
        io.get_executor(), [this](const HttpRequest& r) { return router.dispatch(r); }, o);
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    port = server->localPort();
    asio::co_spawn(io, [this]() -> asio::awaitable<void> {
      auto st = co_await server->serve();
      // True only if serve() ended without error; the graceful shutdown test checks it after
      // joining.
      served = st.has_value();
    }, asio::detached);
  }
  void run() { thread = std::thread([this] { io.run(); }); }
  void TearDown() override {
    if (thread.joinable()) {
      // Only when run() started a thread: shutdown runs on the io thread and its completion stops
      // io so the join returns. Tests that already joined leave nothing joinable, so shutdown is
      // not started twice.
      asio::co_spawn(io, server->shutdown(100ms), [this](std::exception_ptr) { io.stop(); });
      thread.join();
    }
  }
  // Runs f on the server's thread and returns its result.
  template <class F>
  auto onServer(F f) {
    // The task lives on this frame and fut.get() blocks until the io thread has run it, so the
    // reference in the posted lambda stays valid; the io thread must be running or this never
    // returns.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }
  size_t logCount() {
    std::lock_guard lk(logMu);
    return logs.size();
  }

  // Concurrency hint of one, matching the single thread started by run().
  asio::io_context io{1};
  Router router;
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  uint16_t port = 0;
  std::atomic<bool> served{false};
  std::atomic<int> accepted{0};
  std::chrono::milliseconds slowFor{300};
  std::mutex logMu;
  std::vector<std::string> logs;
};

}  // namespace

TEST_F(ServerTest, HealthAnswersAnyMethodAndUnknownPathsAre404) {
  start();
  run();
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS"}) {
    auto c = Client::connect(port);
    // Every method gets the same handler; the body "ok" directly follows the blank line, so the
    // last four bytes are "\r\nok".
    auto out = c.roundTrip(std::string(method) + " /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(statusLine(out), "HTTP/1.1 200 OK") << method;
    EXPECT_EQ(out.substr(out.size() - 4), "\r\nok") << method;
  }
  auto c = Client::connect(port);
  // headOnly, since the header announces two bytes that a HEAD answer never sends; reading them
  // would swallow the start of the 404 that follows on this connection.
  auto head = c.roundTrip("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos);  // but no body: the next answer follows
  auto nf = c.roundTrip("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statusLine(nf), "HTTP/1.1 404 Not Found");
  EXPECT_NE(nf.find("404 page not found\n"), std::string::npos);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsWithBodiesHeadersAndQuery) {
  start();
  run();
  auto c = Client::connect(port);
  // The query string stays part of the target passed to the handler.
  auto a = c.roundTrip("POST /echo?x=1 HTTP/1.1\r\nHost: x\r\nX-Probe: p1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(a.find("POST /echo?x=1 abc p1 127.0.0.1"), std::string::npos) << a;
  // A chunked body and a client that waits for 100 Continue.
  auto b = c.roundTrip(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n");
  EXPECT_NE(b.find("POST /echo def"), std::string::npos) << b;
  // The body is held back until the interim answer arrives; readResponse returns the 1xx header
  // alone because informational responses are cut at the header end.
  c.send("PUT /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  auto cont = c.readResponse();
  // "HTTP/1.1 100 Continue" is 21 bytes plus the blank line, 25 in all.
  EXPECT_EQ(cont.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("gh");
  auto d = c.readResponse();
  EXPECT_NE(d.find("PUT /echo gh"), std::string::npos) << d;
  EXPECT_EQ(accepted.load(), 1);  // all on one connection
}

// Bad requests are answered and the connection ends; nothing is buffered
// beyond the limits.
TEST_F(ServerTest, MalformedAndOversizedRequestsAreRejected) {
  start();
  run();
  struct Case {
    const char* name;
    std::string request;
    std::string wantStatus;
  } cases[] = {
      {"garbage", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET /health HTTP/7.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad chunk", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"declared body too large",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(100000, 'a'),
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked body too large",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + std::string(0x10000, 'a') +
           "\r\n10000\r\n" + std::string(0x10000, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"header too large", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    auto cl = Client::connect(port);
    cl.send(c.request);
    auto out = cl.readResponse();
    EXPECT_EQ(statusLine(out), c.wantStatus) << c.name;
    // Every rejection announces Connection: close, and closedByServer confirms the socket really
    // ends.
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_TRUE(cl.closedByServer()) << c.name;
  }
  // The server is still fine.
  auto c = Client::connect(port);
  EXPECT_EQ(statusLine(c.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 200 OK");
}

// Only reading a request is timed: a slow header, a slow body and an idle
// kept-alive connection are cut, a handler that takes long is not.
TEST_F(ServerTest, TimeoutsBoundReadingNotAnswering) {
  net::ServerOptions o = localAPIServerOptions();
  o.headerTimeout = 300ms;
  o.bodyTimeout = 300ms;
  o.idleTimeout = 300ms;
  slowFor = 1500ms;
  start(o);
  run();

  auto slowHeader = Client::connect(port);
  // The header stops mid-line, so it never completes within headerTimeout.
  slowHeader.send("GET /health HTTP/1.1\r\nHo");
  EXPECT_TRUE(slowHeader.closedByServer());

  auto slowBody = Client::connect(port);
  // Three of ten body bytes arrive; rest stays empty, so the server ends the connection without
  // writing any response.
  slowBody.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  std::string rest;
  EXPECT_TRUE(slowBody.closedByServer(&rest));
  EXPECT_EQ(rest, "");

  auto idle = Client::connect(port);
  EXPECT_EQ(statusLine(idle.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 200 OK");
  // After one answered request the kept-alive connection sits idle and is cut after idleTimeout.
  EXPECT_TRUE(idle.closedByServer());

  auto longPoll = Client::connect(port);
  // The handler takes 1500 ms, five times each timeout, yet is answered, since time spent
  // answering is not bounded.
  auto out = longPoll.roundTrip("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statusLine(out), "HTTP/1.1 200 OK");
}

// Many clients trickling requests byte by byte: connections stay under the
// cap, every trickler is cut off, and /health keeps answering throughout.
TEST_F(ServerTest, TricklingClientsAreBoundedAndHealthStillAnswers) {
  net::ServerOptions o = localAPIServerOptions();
  o.headerTimeout = 1s;
  o.bodyTimeout = 1s;
  start(o);
  run();

  constexpr int kClients = 200;
  // Each trickler stops on its own after this, so a server that never cuts it still lets the test
  // finish and count it in gaveUp.
  constexpr auto kBudget = 15s;  // a trickler gives up on its own after this
  asio::io_context clientIO{1};
  std::atomic<int> cutByServer{0}, gaveUp{0}, connectFailed{0};
  auto trickler = [&](int i) -> asio::awaitable<void> {
    tcp::socket s(clientIO);
    error_code ec;
    co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      connectFailed++;
      co_return;
    }
    std::string head;
    // Four kinds by i % 4: trickled header, a 60000-byte body, a 1 MiB body, and a 65535-byte
    // chunk; each is fed one byte every 100 ms.
    switch (i % 4) {
      case 0: head = ""; break;  // the header itself trickles
      case 1: head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n"; break;
      case 2: head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"; break;
      case 3: head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffff\r\n"; break;
    }
    if (!head.empty()) co_await asio::async_write(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    bool closed = false;
    // The reader sets closed on any read error, end of stream included; both coroutines run on the
    // single-threaded clientIO, so the plain bool needs no lock.
    asio::co_spawn(clientIO, [&s, &closed]() -> asio::awaitable<void> {
      char buf[512];
      error_code rec;
      for (;;) {
        co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, rec));
        if (rec) break;
      }
      closed = true;
    }, asio::detached);
    asio::steady_timer t(clientIO);
    auto until = std::chrono::steady_clock::now() + kBudget;
    // Header tricklers send 'X' bytes, which never form a line end, so their header can only grow.
    const char byte = i % 4 == 0 ? 'X' : 'a';
    while (!closed && std::chrono::steady_clock::now() < until) {
      co_await asio::async_write(s, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      t.expires_after(100ms);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (closed) {
      cutByServer++;
    } else {
      gaveUp++;
    }
    s.close(ec);
    // Let the reader see the close before its frame goes.
    t.expires_after(10ms);
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  for (int i = 0; i < kClients; ++i) asio::co_spawn(clientIO, trickler(i), asio::detached);
  std::thread clients([&] { clientIO.run(); });

  // /health answers during the flood (the timeout only catches a hang).
  int healthOK = 0;
  // Ten health checks, 200 ms apart, fall inside the flood; each uses its own connection and asks
  // the server to close it.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(200ms);
    auto c = Client::connect(port);
    if (statusLine(c.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) == "HTTP/1.1 200 OK")
      healthOK++;
  }
  clients.join();
  EXPECT_EQ(healthOK, 10);
  EXPECT_EQ(connectFailed.load(), 0);
  EXPECT_EQ(cutByServer.load(), kClients);
  EXPECT_EQ(gaveUp.load(), 0);
  // The peak never passes the cap, and once every trickler is gone the server holds no connection.
  EXPECT_LE(onServer([&] { return server->peakConnectionCount(); }), o.maxConnections);
  EXPECT_EQ(onServer([&] { return server->connectionCount(); }), 0u);
}

// At the cap, idle kept-alive connections make room; busy ones are waited for.
TEST_F(ServerTest, ConnectionCapEvictsIdleAndWaitsForBusy) {
  net::ServerOptions o = localAPIServerOptions();
  o.maxConnections = 2;
  slowFor = 800ms;
  start(o);
  run();
  // Both connections stay open and idle after their answers, filling the cap of two.
  auto a = Client::connect(port), b = Client::connect(port);
  EXPECT_EQ(statusLine(a.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(b.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 200 OK");
  auto c = Client::connect(port);
  EXPECT_EQ(statusLine(c.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "HTTP/1.1 200 OK");
  // The third connection arrived at the cap; the oldest idle one was closed to make room.
  EXPECT_TRUE(a.closedByServer());  // the oldest idle one went

  auto s1 = Client::connect(port), s2 = Client::connect(port);
  s1.send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  s2.send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Both /slow requests are inside their 800 ms handlers, so neither connection can be evicted.
  std::this_thread::sleep_for(200ms);
  auto waiting = Client::connect(port);  // sits in the backlog until a slow one ends
  EXPECT_EQ(statusLine(waiting.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(s1.readResponse()), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(s2.readResponse()), "HTTP/1.1 200 OK");
  EXPECT_LE(onServer([&] { return server->peakConnectionCount(); }), 2u);
}

// Out of descriptors, the server pauses accepting with a growing back-off
// instead of spinning, and takes the waiting connections once it can.
TEST_F(ServerTest, OutOfDescriptorsBacksOffAndRecovers) {
  // Not run yet: the twelve connects complete in the kernel backlog while nothing accepts.
  start();
  std::vector<Client> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(Client::connect(port));  // completed in the backlog
  int highest = 0;
  // Finds the highest open descriptor below 4096; the new limit leaves only a few numbers free
  // above it.
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Take every free descriptor, then give two back: room for two accepts.
  std::vector<common::UniqueFd> filler;
  // Duplicates descriptor 0 until the limit refuses; giving two back lets exactly two accepts
  // succeed before accept fails with too many open files.
  for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.emplace_back(fd);
  ASSERT_GE(filler.size(), 2u);
  filler.pop_back();
  filler.pop_back();
  run();
  // 1.5 s of exhaustion, then every descriptor and the old limit are restored so the paused accept
  // loop can recover.
  std::this_thread::sleep_for(1500ms);
  filler.clear();
  ::setrlimit(RLIMIT_NOFILE, &old);
  size_t pauses = logCount();
  // 5 ms doubling to 1 s: about nine pauses in 1.5 s; a spinning loop makes thousands.
  EXPECT_GE(pauses, 1u);
  EXPECT_LE(pauses, 20u);
  {
    std::lock_guard lk(logMu);
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs.front().find("accept: Too many open files"), std::string::npos) << logs.front();
  }
  // All twelve queued clients are answered once descriptors are available again.
  for (auto& c : clients)
    EXPECT_EQ(statusLine(c.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 200 OK");
}

// A child process inherits none of the server's sockets.
TEST_F(ServerTest, ChildrenInheritNoServerDescriptor) {
  auto childFds = [] {
    // ls opens the listed directory itself (one more descriptor of its own).
    auto r = common::runCommand(common::Context::background(), "sh", {"-c", "exec ls /proc/self/fd"});
    // ls lists its own open descriptors; the listing matches the one taken before the server
    // started only if no server socket was inherited.
    EXPECT_FALSE(r.error) << r.output;
    return r.output;
  };
  const std::string before = childFds();
  start();
  run();
  auto idle = Client::connect(port);
  auto busy = Client::connect(port);
  EXPECT_EQ(statusLine(busy.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 200 OK");
  // A partial request keeps this connection open too, so the server holds two sockets while the
  // child runs.
  idle.send("GET /hea");
  EXPECT_EQ(onServer([&] { return server->connectionCount(); }), 2u);
  EXPECT_EQ(childFds(), before);
}

TEST_F(ServerTest, ServesTLS) {
  char tmpl[] = "/tmp/server-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  auto certs = testbackend::generateCerts(tmpl);
  ASSERT_TRUE(certs) << certs.error().message();
  // The server context uses the generated certificate and key; the client below trusts only the
  // generated CA and verifies the peer, so the handshake succeeds only if the server presents that
  // chain.
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(certs->certFile);
  ctx->use_private_key_file(certs->keyFile, asio::ssl::context::pem);
  net::ServerOptions o = localAPIServerOptions();
  o.tls = ctx;
  o.headerTimeout = 500ms;
  start(o);
  run();

  asio::io_context cio;
  asio::ssl::context cctx(asio::ssl::context::tls_client);
  cctx.load_verify_file(certs->caFile);
  cctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> s(cio, cctx);
  s.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  s.handshake(asio::ssl::stream_base::client);
  std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string out;
  char buf[1024];
  error_code ec;
  // Connection: close ends the stream after the answer; each read's bytes are kept before the
  // error that ends the loop.
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  EXPECT_EQ(statusLine(out), "HTTP/1.1 200 OK");
  EXPECT_EQ(out.substr(out.size() - 2), "ok");

  // A client that never starts its handshake is cut by the header timeout.
  auto silent = Client::connect(port);
  // A plain TCP client that never sends a handshake is still cut, after the 500 ms header timeout.
  EXPECT_TRUE(silent.closedByServer());
  std::filesystem::remove_all(tmpl);
}

TEST_F(ServerTest, ShutdownLetsActiveRequestFinishAndClosesIdleOnes) {
  start();
  run();
  auto idle = Client::connect(port);
  auto busy = Client::connect(port);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Gives the request time to reach the /slow handler before shutdown starts.
  std::this_thread::sleep_for(50ms);
  asio::co_spawn(io, server->shutdown(5s), [this](std::exception_ptr) { io.stop(); });
  std::string out;
  // The busy connection gets its complete 200 answer marked Connection: close and only then ends.
  EXPECT_TRUE(busy.closedByServer(&out));
  EXPECT_EQ(statusLine(out), "HTTP/1.1 200 OK");
  EXPECT_NE(out.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(idle.closedByServer());
  thread.join();
  EXPECT_TRUE(served);
  // connect fails once the listener is closed, so ok() is false.
  EXPECT_FALSE(Client::connect(port).ok());  // no longer listening
}

TEST_F(ServerTest, ShutdownLimitCutsRequestsThatOverrun) {
  slowFor = 10s;
  start();
  run();
  auto busy = Client::connect(port);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  // The 200 ms limit is far below the 10 s handler, so the busy connection is cut before its
  // answer.
  asio::co_spawn(io, server->shutdown(200ms), [this](std::exception_ptr) { io.stop(); });
  EXPECT_TRUE(busy.closedByServer());
  thread.join();
}

TEST(HttpServerListen, BadAddressesFail) {
  asio::io_context io;
  net::Handler none;
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "missing port in address"},
      {"256.1.1.1:80", "lookup 256.1.1.1"},
      {"127.0.0.1:notaport", "invalid port"},
      {"127.0.0.1:99999", "invalid port"},  // would wrap to 34463
      {"127.0.0.1:65536", "invalid port"},
      {"::1:80", "too many colons"},
  };
  // Each bad address fails listen with a message containing the expected fragment.
  for (const auto& c : cases) {
    HttpServer s(io.get_executor(), none);
    auto st = s.listen(c.addr);
    ASSERT_FALSE(st) << c.addr;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
  HttpServer a(io.get_executor(), none), b(io.get_executor(), none);
  ASSERT_TRUE(a.listen("127.0.0.1:0"));
  // Listening on the address a already holds fails as in use.
  auto busy = b.listen(a.localAddress());
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message().find("address already in use"), std::string::npos) << busy.error().message();
  HttpServer v6(io.get_executor(), none);
  // IPv6 loopback may be missing on the host, so it is checked only when listen succeeds; the
  // local address keeps its brackets.
  if (v6.listen("[::1]:0")) EXPECT_EQ(v6.localAddress().substr(0, 6), "[::1]:");
}
