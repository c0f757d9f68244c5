// The HTTP/2 client against a real nghttp2 server in the test tree (h2server)
// and against Debian's nghttpd. The whole test process moves into a network
// namespace of its own before any test runs (the kernel removes it when the
// process ends), and everything listens on its loopback only.
#include <gtest/gtest.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "common/asio.h"
#include "common/fd.h"
#include "h2server.h"
#include "net/dialer.h"
#include "net/http2.h"
#include "testbackend/testbackend.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::Context;
using common::ErrorKind;
using common::Result;
using common::Status;
using net::Http2Pool;
using net::Http2Request;
using net::Http2Stream;

// Every run() call and every future wait in these tests uses this cap. If it runs out, the test
// aborts the process instead of hanging, so a test that passes never waits for it.
constexpr auto kHang = 120s;  // only to turn a hang into a failure

// Gives n pattern bytes starting at offset off. Any chunk can then be compared with what the
// server echoes or serves without holding the whole stream; n of zero gives an empty string.
std::string pat(uint64_t off, std::size_t n) {
  std::string s(n, '\0');
  h2test::pattern(off, s.data(), n);
  return s;
}

// Incremental SHA-256 over OpenSSL's EVP interface, so multi-megabyte transfers can be checked
// chunk by chunk. hex() finalizes the digest, so each object here is hashed once and read once.
class Sha256 {
 public:
  // The context is created and set to SHA-256 up front, so update() can be called at once; the
  // destructor frees it.
  Sha256() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(c_); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(c_, p, n); }
  std::string hex() {
    // 32 is the SHA-256 digest size; len receives the number of bytes EVP_DigestFinal_ex actually
    // wrote.
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(c_, md, &len);
    // Each byte becomes two lowercase hex digits, high nibble first: 0x3f gives "3f", so 32 bytes
    // give 64 characters. Results are compared as strings with patternSha256 and with the /sink
    // reply, so the format has to match theirs.
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
      s.push_back(d[md[i] >> 4]);
      s.push_back(d[md[i] & 15]);
    }
    return s;
  }

 private:
  EVP_MD_CTX* c_;
};

// Each read fills the unfilled tail of out. A read of zero means the body ended before n bytes,
// which is reported as a failure rather than returned short. With n of 0 it returns an empty
// string without reading.
asio::awaitable<Result<std::string>> readExactly(Http2Stream& s, Context ctx, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await s.read(ctx, asio::buffer(out.data() + got, n - got));
    if (!r) co_return std::unexpected(r.error());
    if (*r == 0) co_return common::fail("unexpected end of body");
    got += *r;
  }
  co_return out;
}

// Set once, before the first test, on the only thread there is then.
std::string netnsError;

// On any failure it records the reason in netnsError instead of failing, and every Http2Test then
// skips with that text.
class PrivateNetns : public ::testing::Environment {
 public:
  void SetUp() override {
    // Runs while no other thread exists, so the test-server and io_context threads started later
    // are all created inside the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
      netnsError = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (needs root)";
      return;
    }
    // A new namespace's loopback starts down.
    common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The zeroed ifreq keeps ifr_name NUL-terminated, since strncpy copies at most IFNAMSIZ-1
    // bytes.
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that setting IFF_UP keeps the others. !fd covers a
    // failed socket(), whose errno is then reported.
    if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) {
      netnsError = std::string("loopback flags: ") + std::strerror(errno);
      return;
    }
    // The cast is needed because the | promotes the short ifr_flags to int.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0) netnsError = std::string("loopback up: ") + std::strerror(errno);
  }
};
// Registering during static initialization makes googletest run PrivateNetns::SetUp before the
// first test; googletest owns the object. The pointer itself is never used.
[[maybe_unused]] const auto* kNetns = ::testing::AddGlobalTestEnvironment(new PrivateNetns);

// Certificates are generated once per process, on first use, in a temporary directory named with
// the pid. A failure aborts, since no test can run without them.
const testbackend::Certs& testCerts() {
  static testbackend::Certs certs = [] {
    auto dir = std::filesystem::temp_directory_path() / ("h2test-" + std::to_string(::getpid()));
    auto c = testbackend::generateCerts(dir.string());
    if (!c) {
      ADD_FAILURE() << c.error().message();
      std::abort();
    }
    return *c;
  }();
  return certs;
}

// Each test gets its own io_context driven by two threads, a freshly started server and a dialer
// that trusts the test CA.
class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here starts no threads, and TearDown treats an empty threads vector as nothing to
    // stop.
    if (!netnsError.empty()) GTEST_SKIP() << netnsError;
    // Empty options give the server's defaults: a 65535-byte stream window and 128 concurrent
    // streams.
    startServer({});
    dialer = makeDialer(true);
    // The work guard keeps ioc.run() from returning while no handler is queued, so both threads
    // stay until TearDown.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }

  void TearDown() override {
    if (threads.empty()) return;
    // Pools and streams made in the test body are gone by now. Dropping the guard lets run()
    // return once queued work drains; stop() then ends whatever is still pending.
    work.reset();
    // Pools have been dropped by now; give their closes a moment, then stop.
    std::this_thread::sleep_for(50ms);
    // The threads are joined before the members are destroyed, so no handler runs against a
    // destroyed ioc, server or dialer.
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  // The certificate paths are always overwritten, so callers set only the other options. Assigning
  // server destroys any server it held.
  void startServer(h2test::ServerOptions o) {
    o.certFile = testCerts().certFile;
    o.keyFile = testCerts().keyFile;
    auto s = h2test::H2Server::start(o);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }

  // UntrustedCertificateIsRefused relies on a dialer built with false not trusting the test CA.
  // ALPN offers only "h2".
  std::unique_ptr<net::Dialer> makeDialer(bool trustTestCA) {
    net::DialOptions o;
    o.alpn = {"h2"};
    auto d = std::make_unique<net::Dialer>(o);
    if (trustTestCA) d->sslContext().load_verify_file(testCerts().caFile);
    return d;
  }

  // The dialer is passed as a raw pointer, so it has to outlive the pool. The fixture's dialer
  // outlives every pool a test body creates.
  std::unique_ptr<Http2Pool> pool(std::size_t connections = 1, net::Http2Options o = {}) {
    o.connections = connections;
    return std::make_unique<Http2Pool>(ioc.get_executor(), server->origin(), o, dialer.get());
  }

  // Blocks the calling thread on a future while the ioc threads run the coroutine. Calling it from
  // an ioc thread would tie up one of the two runners. f.get() rethrows anything the coroutine
  // threw.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
    if (f.wait_for(kHang) != std::future_status::ready) {
      ADD_FAILURE() << "operation hung";
      std::abort();
    }
    return f.get();
  }

  // POST without endStream keeps the request body open for writes. The path picks /echo, /slow or
  // /sink.
  asio::awaitable<Result<std::unique_ptr<Http2Stream>>> openEcho(Http2Pool& p, Context ctx,
                                                                 std::string path = "/echo") {
    Http2Request req;
    req.method = "POST";
    req.path = std::move(path);
    co_return co_await p.open(ctx, req);
  }

  // The concurrency hint of 2 matches the two threads SetUp starts.
  asio::io_context ioc{2};
  // Declared after ioc, so it is destroyed before it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
  std::unique_ptr<h2test::H2Server> server;
  std::unique_ptr<net::Dialer> dialer;
  // Has no deadline or cancel, so operations given bg end only on their own or by kHang.
  Context bg = Context::background();
};

// Request body chunks go out and their echoes come back while the request
// is still open: the response head arrives before any body is written.
TEST_F(Http2Test, FullDuplexEchoInterleaved) {
  auto p = pool();
  auto ok = run([&]() -> asio::awaitable<Status> {
    auto s = co_await openEcho(*p, bg);
    if (!s) co_return common::fail(s.error());
    auto& st = **s;
    // The head is awaited before any write: /echo answers 200 at once, so the head must not wait
    // for body data.
    auto head = co_await st.response(bg);
    if (!head) co_return common::fail(head.error());
    EXPECT_EQ(head->status, 200);
    uint64_t off = 0;
    for (int i = 0; i < 60; ++i) {
      // Sizes run from 1 to 40000: i=0 gives 1, i=1 gives 7920, i=6 gives 1+47514%40000=7515.
      // Offsets advance so that consecutive chunks form one continuous pattern range.
      std::size_t n = 1 + (static_cast<std::size_t>(i) * 7919) % 40000;
      auto chunk = pat(off, n);
      off += n;
      if (auto w = co_await st.write(bg, asio::buffer(chunk)); !w) co_return w;
      // Each chunk is read back before the next is written, so every echo proves a full round trip
      // while the request is still open.
      auto back = co_await readExactly(st, bg, n);
      if (!back) co_return common::fail(back.error());
      if (*back != chunk) co_return common::fail("echo differs at chunk " + std::to_string(i));
    }
    if (auto c = co_await st.closeWrite(bg); !c) co_return c;
    // After closeWrite the echo response must end, so this read has to return 0 rather than block
    // or fail.
    char b[16];
    auto end = co_await st.read(bg, asio::buffer(b));
    if (!end) co_return common::fail(end.error());
    EXPECT_EQ(*end, 0u) << "body must end after the request ended";
    co_return Status{};
  }());
  ASSERT_TRUE(ok) << ok.error().message();
}

// Many streams at once: on one connection they all share it; on a pool of
// four they spread over exactly four connections.
TEST_F(Http2Test, HundredConcurrentStreams) {
  struct Case {
    std::size_t connections;
  };
  // The server lives across both cases, so before is subtracted to count only this case's
  // connections.
  for (Case c : {Case{1}, Case{4}}) {
    SCOPED_TRACE(c.connections);
    uint64_t before = server->connectionsAccepted();
    auto p = pool(c.connections);
    std::vector<std::future<Status>> results;
    for (int i = 0; i < 100; ++i) {
      // All 100 coroutines are spawned before any result is awaited. p is captured by reference
      // and every future is waited on before the loop iteration ends.
      results.push_back(asio::co_spawn(
          ioc,
          [&, i]() -> asio::awaitable<Status> {
            auto s = co_await openEcho(*p, bg);
            if (!s) co_return common::fail(s.error());
            auto& st = **s;
            // Sizes run from 50000 to 59900, each from its own pattern offset, so a mixed-up echo
            // between streams shows as a mismatch.
            const std::size_t n = 50000 + static_cast<std::size_t>(i) * 100;
            auto data = pat(static_cast<uint64_t>(i) * 1000, n);
            std::string got;
            // Write in pieces while the echo is being read back.
            for (std::size_t off = 0; off < n; off += 16384) {
              // The pieces are 16384 bytes except the last: n=50000 gives three of 16384 and one
              // of 848.
              std::size_t k = std::min<std::size_t>(16384, n - off);
              if (auto w = co_await st.write(bg, asio::buffer(data.data() + off, k)); !w) co_return w;
              // Reading each piece back before writing the next keeps at most one piece unechoed
              // per stream.
              auto r = co_await readExactly(st, bg, k);
              if (!r) co_return common::fail(r.error());
              got += *r;
            }
            if (auto cw = co_await st.closeWrite(bg); !cw) co_return cw;
            if (got != data) co_return common::fail("echo differs on stream " + std::to_string(i));
            co_return Status{};
          },
          asio::use_future));
    }
    for (auto& f : results) {
      ASSERT_EQ(f.wait_for(kHang), std::future_status::ready);
      auto st = f.get();
      EXPECT_TRUE(st) << st.error().message();
    }
    // 100 streams stay under the server's 128-stream limit, so one connection suffices. With four,
    // the pool is expected to spread its streams over all of them.
    EXPECT_EQ(p->connectionsOpened(), c.connections);
    EXPECT_EQ(server->connectionsAccepted() - before, c.connections);
  }
}

// Pools never share connections, and closing one pool's connections leaves
// the other's streams running.
TEST_F(Http2Test, PoolsAreIndependent) {
  auto a = pool(2);
  auto b = pool(2);
  auto ok = run([&]() -> asio::awaitable<Status> {
    for (int i = 0; i < 4; ++i) {
      for (auto* p : {a.get(), b.get()}) {
        // Four rounds give each pool four requests, and the expectations below require both pools
        // to have opened both of their connections.
        auto r = co_await p->request(bg, "GET", "/hello", {}, std::nullopt);
        if (!r) co_return common::fail(r.error());
        EXPECT_EQ(r->body, "hello");
      }
    }
    EXPECT_EQ(a->connectionsOpened(), 2u);
    EXPECT_EQ(b->connectionsOpened(), 2u);
    // An absolute count is enough because SetUp starts a fresh server per test.
    EXPECT_EQ(server->connectionsAccepted(), 4u);

    // This stream on b is opened before a's connections are closed, so its survival shows that
    // closeAll on a leaves b alone.
    auto s = co_await openEcho(*b, bg);
    if (!s) co_return common::fail(s.error());
    a->closeAll();
    auto again = co_await a->request(bg, "GET", "/hello", {}, std::nullopt);  // dials anew
    if (!again) co_return common::fail(again.error());
    // Written after a has closed and redialed; the echo proves b's stream was untouched.
    if (auto w = co_await (*s)->write(bg, asio::buffer(std::string("still here"))); !w) co_return w;
    auto back = co_await readExactly(**s, bg, 10);
    if (!back) co_return common::fail(back.error());
    EXPECT_EQ(*back, "still here");
    EXPECT_EQ(b->connectionsOpened(), 2u);
    // At least 3: two closed connections plus the redial.
    EXPECT_GE(a->connectionsOpened(), 3u);
    co_return Status{};
  }());
  ASSERT_TRUE(ok) << ok.error().message();
}

// A peer that does not read makes the writer wait: no more than the
// stream's window is ever taken, and writing resumes when the peer reads.
TEST_F(Http2Test, WriterBlocksWhilePeerDoesNotRead) {
  auto p = pool();
  // /slow never consumes its body until released, so the server's receive window fills and stays
  // full.
  auto s = run(openEcho(*p, bg, "/slow"));
  ASSERT_TRUE(s) << s.error().message();
  auto& st = **s;
  // /slow answers 200 at once, before any body arrives.
  ASSERT_TRUE(run(st.response(bg)));

  // 4 MiB is 256 chunks of 16384 bytes.
  constexpr std::size_t kTotal = 4 << 20, kChunk = 16384;
  std::atomic<std::size_t> written{0};
  auto writer = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<Status> {
        auto data = pat(0, kChunk);
        // written is atomic because the test thread polls it while the writer runs on an ioc
        // thread.
        while (written < kTotal) {
          if (auto w = co_await st.write(bg, asio::buffer(data)); !w) co_return w;
          written += kChunk;
        }
        co_return Status{};
      },
      asio::use_future);

  // The server's window is 65535 bytes; wait until it is full, then a while longer.
  for (int i = 0; i < 1000 && server->slowBytesReceived() < 65535; ++i) std::this_thread::sleep_for(10ms);
  // The loop above waits up to 10 s (1000 × 10 ms) for 65535 bytes to arrive. This extra 300 ms
  // gives any excess data time to show up.
  std::this_thread::sleep_for(300ms);
  // Exactly the server's 65535-byte initial window arrived, no more.
  EXPECT_EQ(server->slowBytesReceived(), 65535u);
  // written moves in 16384-byte steps, so this allows at most three completed writes (49152
  // bytes); a fourth would make 65536.
  EXPECT_LE(written.load(), 65535u) << "writes completed beyond the peer's window";
  // A zero wait checks without blocking that the writer is still suspended.
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);

  // Once the server consumes the body its window reopens, and all 256 writes are expected to
  // complete.
  server->releaseSlowReaders();
  ASSERT_EQ(writer.wait_for(kHang), std::future_status::ready);
  auto w = writer.get();
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(written.load(), kTotal);
}

// A reader that does not read stops the echo server, which stops consuming
// the request: the writer is held back end to end instead of the client
// buffering the response without bound.
TEST_F(Http2Test, SlowReaderHoldsBackTheWriter) {
  net::Http2Options o;
  // The client's own per-stream receive window; it limits how much echoed data the client holds
  // unread.
  o.streamWindowBytes = 65536;
  auto p = pool(1, o);
  // Nothing reads st until the writer stalls, so echoed data piles up to the client window.
  auto s = run(openEcho(*p, bg));
  ASSERT_TRUE(s) << s.error().message();
  auto& st = **s;

  // 8 MiB is 512 chunks of 16384 bytes.
  constexpr std::size_t kTotal = 8 << 20, kChunk = 16384;
  std::atomic<std::size_t> written{0};
  auto writer = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<Status> {
        // Each chunk is the pattern at its own offset, so the whole echo equals pattern [0, 8 MiB)
        // and can be checked against patternSha256.
        for (std::size_t off = 0; off < kTotal; off += kChunk) {
          auto data = pat(off, kChunk);
          if (auto w = co_await st.write(bg, asio::buffer(data)); !w) co_return w;
          written += kChunk;
        }
        co_return co_await st.closeWrite(bg);
      },
      asio::use_future);
  // Wait until the writer stops making progress.
  std::size_t last = 0;
  // Ends after 30 consecutive 10 ms samples (300 ms) with no change once something has been
  // written, or after 1000 samples. stable resets whenever the count moves or is still zero.
  for (int stable = 0, i = 0; stable < 30 && i < 1000; ++i) {
    std::this_thread::sleep_for(10ms);
    std::size_t now = written.load();
    stable = (now == last && now > 0) ? stable + 1 : 0;
    last = now;
  }
  // Held back by the client's window (64 KiB unread), the server's window
  // (64 KiB not yet echoed) and a chunk in flight: far below 1 MiB.
  EXPECT_LT(written.load(), std::size_t{1} << 20) << "the writer was not held back";
  // The writer must still be suspended, not finished or failed.
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);

  // Reading drains the client window, so the server echoes and consumes more and the writer
  // resumes. The read loop ends only after the writer's closeWrite ends the echo.
  auto ok = run([&]() -> asio::awaitable<Status> {
    Sha256 got;
    // 100000 bytes does not divide 16384, so read sizes do not line up with the write chunks.
    std::vector<char> buf(100000);
    std::size_t total = 0;
    while (true) {
      auto r = co_await st.read(bg, asio::buffer(buf));
      if (!r) co_return common::fail(r.error());
      if (*r == 0) break;
      got.update(buf.data(), *r);
      total += *r;
    }
    EXPECT_EQ(total, kTotal);
    EXPECT_EQ(got.hex(), h2test::patternSha256(kTotal));
    co_return Status{};
  }());
  ASSERT_TRUE(ok) << ok.error().message();
  // The writer must finish once everything has been read back.
  ASSERT_EQ(writer.wait_for(kHang), std::future_status::ready);
  auto w = writer.get();
  EXPECT_TRUE(w) << w.error().message();
}

// 64 MiB down, 64 MiB up, and 16 MiB echoed with writer and reader running
// at the same time, each checked by SHA-256.
TEST_F(Http2Test, LargeTransfersKeepEveryByte) {
  constexpr uint64_t k64M = 64ull << 20;
  // Computed once and used for both the download and the upload checks.
  const std::string want64 = h2test::patternSha256(k64M);
  auto p = pool();

  auto down = run([&]() -> asio::awaitable<Result<std::string>> {
    Http2Request req;
    req.path = "/bulk?bytes=" + std::to_string(k64M);
    // endStream on open sends the GET with no body.
    req.endStream = true;
    auto s = co_await p->open(bg, req);
    if (!s) co_return std::unexpected(s.error());
    auto head = co_await (*s)->response(bg);
    if (!head) co_return std::unexpected(head.error());
    Sha256 sha;
    // Each read returns whatever is available, up to 256 KiB.
    std::vector<char> buf(256 * 1024);
    uint64_t total = 0;
    while (true) {
      auto r = co_await (*s)->read(bg, asio::buffer(buf));
      if (!r) co_return std::unexpected(r.error());
      if (*r == 0) break;
      sha.update(buf.data(), *r);
      total += *r;
    }
    // Formatted as "<bytes> <hex>", the same form the /sink reply takes, so both compare against
    // one expected string.
    co_return std::to_string(total) + " " + sha.hex();
  }());
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(*down, std::to_string(k64M) + " " + want64);

  auto up = run([&]() -> asio::awaitable<Result<std::string>> {
    auto s = co_await openEcho(*p, bg, "/sink");
    if (!s) co_return std::unexpected(s.error());
    // 64 MiB goes out as 256 chunks of 256 KiB. /sink replies only after the whole body, so all
    // writes and closeWrite come before the head.
    for (uint64_t off = 0; off < k64M; off += 256 * 1024) {
      auto chunk = pat(off, 256 * 1024);
      if (auto w = co_await (*s)->write(bg, asio::buffer(chunk)); !w) co_return std::unexpected(w.error());
    }
    if (auto c = co_await (*s)->closeWrite(bg); !c) co_return std::unexpected(c.error());
    auto head = co_await (*s)->response(bg);
    if (!head) co_return std::unexpected(head.error());
    // The reply is a count, a space and 64 hex digits: 73 characters for 67108864.
    co_return co_await (*s)->readAll(bg, 1000);
  }());
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(*up, std::to_string(k64M) + " " + want64);

  constexpr uint64_t k16M = 16ull << 20;
  auto s = run(openEcho(*p, bg));
  ASSERT_TRUE(s) << s.error().message();
  // The writer runs concurrently with the reader below. 16 MiB is far beyond both windows, and
  // /echo consumes only what it has echoed, so neither side could finish alone.
  auto writer = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<Status> {
        // Chunks are 100000 bytes: 16777216 is 167 full chunks plus a last chunk of 77216.
        for (uint64_t off = 0; off < k16M; off += 100000) {
          auto chunk = pat(off, static_cast<std::size_t>(std::min<uint64_t>(100000, k16M - off)));
          if (auto w = co_await (*s)->write(bg, asio::buffer(chunk)); !w) co_return w;
        }
        co_return co_await (*s)->closeWrite(bg);
      },
      asio::use_future);
  // A 77777-byte buffer keeps read boundaries out of step with the write chunks.
  auto echoed = run([&]() -> asio::awaitable<Result<std::string>> {
    Sha256 sha;
    std::vector<char> buf(77777);
    while (true) {
      auto r = co_await (*s)->read(bg, asio::buffer(buf));
      if (!r) co_return std::unexpected(r.error());
      if (*r == 0) break;
      sha.update(buf.data(), *r);
    }
    co_return sha.hex();
  }());
  // The reader saw end of body, which requires the writer's closeWrite, so the writer should
  // already be done.
  ASSERT_EQ(writer.wait_for(kHang), std::future_status::ready);
  auto w = writer.get();
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, h2test::patternSha256(k16M));
}

// A peer's RST_STREAM is a StreamReset with its code; GOAWAY is a
// ConnectionClosed with its code. Either way the pool serves the next open.
TEST_F(Http2Test, ResetsAndGoawaysSurfaceAsTheirKinds) {
  // Each row gives the route, when the error shows, the expected kind and code, and whether the
  // next request needs a new connection.
  struct Case {
    std::string path;
    bool headFirst;  // the error shows on the body read, after the head
    ErrorKind kind;
    uint32_t code;
    bool newConnection;
  };
  // Code 0 appears in both families to show that NO_ERROR still surfaces as an error carrying code
  // 0.
  const Case cases[] = {
      {"/reset?code=8", false, ErrorKind::StreamReset, 8, false},
      {"/reset?code=2&after=head", true, ErrorKind::StreamReset, 2, false},
      {"/reset?code=0&after=head", true, ErrorKind::StreamReset, 0, false},
      {"/goaway?code=11", false, ErrorKind::ConnectionClosed, 11, true},
      {"/goaway?code=0", false, ErrorKind::ConnectionClosed, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh pool per case, so a GOAWAY's lost connection affects only its own case.
    auto p = pool();
    auto res = run([&]() -> asio::awaitable<Result<std::optional<common::Error>>> {
      Http2Request req;
      req.path = c.path;
      req.endStream = true;
      auto s = co_await p->open(bg, req);
      if (!s) co_return std::unexpected(s.error());
      auto head = co_await (*s)->response(bg);
      // When the reset or GOAWAY comes before the head, response() itself carries the error.
      if (!c.headFirst) {
        if (head) co_return common::fail("response head arrived");
        co_return head.error();
      }
      if (!head) co_return std::unexpected(head.error());
      char b[64];
      auto r = co_await (*s)->read(bg, asio::buffer(b));
      if (r) co_return common::fail("read succeeded");
      co_return r.error();
    }());
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_TRUE(res->has_value());
    const common::Error wrapped = common::Error::wrap("flow", **res);  // kinds hold through wrapping
    EXPECT_TRUE(wrapped.is(c.kind)) << wrapped.message();
    // The other of the two kinds must not match.
    EXPECT_FALSE(wrapped.is(c.kind == ErrorKind::StreamReset ? ErrorKind::ConnectionClosed : ErrorKind::StreamReset));
    ASSERT_TRUE(wrapped.protocolCode().has_value());
    EXPECT_EQ(*wrapped.protocolCode(), c.code);

    // The server counts across all cases, so only the difference is checked.
    uint64_t before = server->connectionsAccepted();
    auto next = run(p->request(bg, "GET", "/hello", {}, std::nullopt));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->body, "hello");
    // A reset leaves the connection usable, so no new one; a GOAWAY closes it, forcing exactly one
    // redial.
    EXPECT_EQ(server->connectionsAccepted() - before, c.newConnection ? 1u : 0u);
  }
}

// A graceful GOAWAY lets the stream it names finish; the next open dials a
// new connection instead of using the draining one.
TEST_F(Http2Test, GracefulGoawayFinishesTheStreamAndRedials) {
  auto p = pool();
  // The request completes with its full body despite the GOAWAY, because the server names this
  // stream as the last one.
  auto bye = run(p->request(bg, "GET", "/goaway-graceful", {}, std::nullopt));
  ASSERT_TRUE(bye) << bye.error().message();
  EXPECT_EQ(bye->statusCode, 200);
  EXPECT_EQ(bye->body, "bye");
  auto next = run(p->request(bg, "GET", "/hello", {}, std::nullopt));
  ASSERT_TRUE(next) << next.error().message();
  // Two accepted connections show that /hello did not reuse the draining one.
  EXPECT_EQ(server->connectionsAccepted(), 2u);
  EXPECT_EQ(p->connectionsOpened(), 2u);
}

// A blocked read and a blocked write both end with their context, by
// deadline or by cancellation. A cancelled read leaves the stream usable;
// a cancelled write resets it.
TEST_F(Http2Test, ContextEndsBlockedReadsAndWrites) {
  struct Case {
    const char* name;
    bool deadline;
  };
  // One case ends the context by a 200 ms timeout, the other by calling cancel from another thread
  // after 200 ms.
  for (Case c : {Case{"deadline", true}, Case{"cancel", false}}) {
    SCOPED_TRACE(c.name);
    auto p = pool();
    // Both branches return the same (context, cancel) pair type, so the blocks below unpack either
    // the same way.
    auto end = [&]() {
      if (c.deadline) return Context::background().withTimeout(200ms);
      auto pair = Context::background().withCancel();
      // cancel is captured by value, so the detached thread can still call it after this lambda
      // and its caller's block have returned.
      std::thread([cancel = pair.second] {
        std::this_thread::sleep_for(200ms);
        cancel();
      }).detach();
      return pair;
    };
    auto check = [&](const common::Error& e) {
      EXPECT_TRUE(c.deadline ? e.isDeadline() : e.isCanceled()) << e.message();
    };

    auto s = run(openEcho(*p, bg));
    ASSERT_TRUE(s) << s.error().message();
    {
      // Nothing has been written on this echo stream, so the read blocks until the context ends.
      auto [ctx, cancel] = end();
      char b[16];
      auto r = run((*s)->read(ctx, asio::buffer(b)));
      ASSERT_FALSE(r);
      check(r.error());
    }
    // The same stream still echoes after the cancelled read.
    ASSERT_TRUE(run((*s)->write(bg, asio::buffer(std::string("ping")))));
    auto back = run(readExactly(**s, bg, 4));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, "ping");

    // /slow never consumes, so a large write stalls at the 65535-byte window.
    auto slow = run(openEcho(*p, bg, "/slow"));
    ASSERT_TRUE(slow) << slow.error().message();
    {
      auto [ctx, cancel] = end();
      // 1 MiB is far beyond the server window, so the write cannot complete before the context
      // ends.
      auto big = pat(0, 1 << 20);
      auto w = run((*slow)->write(ctx, asio::buffer(big)));
      ASSERT_FALSE(w);
      check(w.error());
    }
    // Uses bg, so a failure here comes from the stream's state after the cut-short write, not from
    // a context.
    auto after = run((*slow)->write(bg, asio::buffer(std::string("x"))));
    EXPECT_FALSE(after) << "a stream whose write was cut short must not take more data";
  }
}

// A peer that stops answering is found by PING and ends the connection.
TEST_F(Http2Test, SilentPeerIsDetectedByPing) {
  // The default server is replaced with one that completes TLS and then never reads or writes.
  server.reset();
  h2test::ServerOptions o;
  o.blackHole = true;
  startServer(o);
  net::Http2Options opts;
  // With PINGs every 200 ms and a 300 ms timeout, a dead peer is noticed well within kHang.
  opts.pingInterval = 200ms;
  opts.pingTimeout = 300ms;
  auto p = pool(1, opts);
  auto r = run([&]() -> asio::awaitable<Result<net::Http2ResponseHead>> {
    auto s = co_await openEcho(*p, bg);
    if (!s) co_return std::unexpected(s.error());
    // No head ever comes, so only PING detection can end this wait, and it must surface as
    // ConnectionClosed.
    co_return co_await (*s)->response(bg);
  }());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::ConnectionClosed)) << r.error().message();
}

// A server whose certificate does not chain to a trusted root is refused.
TEST_F(Http2Test, UntrustedCertificateIsRefused) {
  auto untrusting = makeDialer(false);
  // Default options with the dialer that does not trust the test CA. The pool is a local,
  // destroyed before TearDown.
  Http2Pool p(ioc.get_executor(), server->origin(), {}, untrusting.get());
  auto r = run(p.request(bg, "GET", "/hello", {}, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::isCertError(r.error())) << r.error().message();
  // A failed handshake does not count as an opened connection.
  EXPECT_EQ(p.connectionsOpened(), 0u);
}

// The unary form: headers both ways, a body, absolute URLs, and the body cap.
TEST_F(Http2Test, UnaryRequests) {
  auto p = pool();
  // An absolute URL on the pool's own origin is accepted. The header is sent as X-Test and comes
  // back under x-test-echo.
  auto hello = run(p->request(bg, "GET", server->origin() + "/hello?x=1", {{"X-Test", "abc"}}, std::nullopt));
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(hello->statusCode, 200);
  EXPECT_EQ(hello->body, "hello");
  EXPECT_EQ(hello->header("x-test-echo"), "abc");

  // A 503 is returned as a result with its status, not as an error.
  auto missing = run(p->request(bg, "GET", "/status/503", {}, std::nullopt));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->statusCode, 503);
  EXPECT_EQ(missing->body, "status 503");

  // 300000 bytes is beyond the server's 65535-byte window, so the upload must wait for window
  // updates.
  auto body = pat(0, 300000);
  Sha256 sha;
  sha.update(body.data(), body.size());
  auto sink = run(p->request(bg, "POST", "/sink", {{"content-type", "application/octet-stream"}}, body));
  ASSERT_TRUE(sink) << sink.error().message();
  EXPECT_EQ(sink->body, "300000 " + sha.hex());

  struct Cap {
    std::size_t bytes, max;
    bool truncated;
  };
  // With a cap of 65536, bodies of 65535 and 65536 fit whole; 65537 is one byte over and is cut to
  // 65536.
  for (Cap c : {Cap{65535, 65536, false}, Cap{65536, 65536, false}, Cap{65537, 65536, true}}) {
    SCOPED_TRACE(c.bytes);
    auto r = run(p->request(bg, "GET", "/bulk?bytes=" + std::to_string(c.bytes), {}, std::nullopt, c.max));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bodyTruncated, c.truncated);
    // The body must be the pattern prefix of min(bytes, max): 65536 bytes for the 65537 case.
    EXPECT_EQ(r->body, pat(0, std::min(c.bytes, c.max)));
  }
  // The cut-short stream was reset; the connection carries on.
  EXPECT_TRUE(run(p->request(bg, "GET", "/hello", {}, std::nullopt)));
  // One connection throughout: cutting a body short reset only its stream.
  EXPECT_EQ(p->connectionsOpened(), 1u);
}

// Debian's nghttpd, with its own certificate: a static file by GET and an
// uploaded body echoed back (--echo-upload).
TEST_F(Http2Test, InteroperatesWithNghttpd) {
  // Skips when the binary is absent.
  if (::access("/usr/sbin/nghttpd", X_OK) != 0) GTEST_SKIP() << "nghttpd not installed (package nghttp2-server)";
  // The pid keeps directories of simultaneous test processes apart.
  auto dir = std::filesystem::temp_directory_path() / ("h2test-nghttpd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "htdocs");
  // Offset 12345 makes the file start away from the pattern's beginning.
  auto file = pat(12345, 200000);
  std::ofstream(dir / "htdocs" / "file.bin", std::ios::binary) << file;

  // A free port is found by binding port 0 on loopback; the acceptor is closed at the end of the
  // block so nghttpd can bind that port.
  uint16_t port = 0;
  {
    asio::io_context tmp;
    asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  // The child runs nghttpd with the port, key and certificate as positional arguments. If execl
  // fails, _exit(127) leaves without running the parent's exit handlers.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/usr/sbin/nghttpd", "nghttpd", "-a", "127.0.0.1", "-d", (dir / "htdocs").c_str(), "--echo-upload",
            std::to_string(port).c_str(), testCerts().keyFile.c_str(), testCerts().certFile.c_str(), nullptr);
    ::_exit(127);
  }
  // The destructor runs on every exit from the test body, including a failed ASSERT: it stops and
  // reaps nghttpd and removes the directory.
  struct Reap {
    pid_t pid;
    std::filesystem::path dir;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      std::filesystem::remove_all(dir);
    }
  } reap{pid, dir};

  // Polls up to 500 × 10 ms until a TCP connect succeeds. If nghttpd never listens, the request
  // below fails instead.
  for (int i = 0; i < 500; ++i) {  // wait until it listens
    asio::io_context tmp;
    asio::ip::tcp::socket sock(tmp);
    boost::system::error_code ec;
    sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) break;
    std::this_thread::sleep_for(10ms);
  }

  // Uses the fixture's dialer, which trusts the test CA, because nghttpd was started with the test
  // key and certificate.
  Http2Pool p(ioc.get_executor(), "https://localhost:" + std::to_string(port), {}, dialer.get());
  // The 1 MiB cap is above the 200000-byte file, so the body is not truncated.
  auto r = run(p.request(bg, "GET", "/file.bin", {}, std::nullopt, 1 << 20));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(r->body.size(), file.size());
  EXPECT_TRUE(r->body == file);

  auto upload = pat(999, 500000);
  // --echo-upload returns the 500000-byte body, still under the 1 MiB cap.
  auto e = run(p.request(bg, "POST", "/anything", {}, upload, 1 << 20));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->statusCode, 200);
  EXPECT_TRUE(e->body == upload);
  // Both requests shared one connection.
  EXPECT_EQ(p.connectionsOpened(), 1u);
}

}  // namespace
