// HTTP/3 datagram sessions between this layer's client and server over
// loopback, with the test backend's CA and certificate.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/asio.h"
#include "h3/frames.h"
#include "h3/h3.h"
#include "internal.h"
#include "testbackend/testbackend.h"

namespace h3 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Views the string's bytes without copying. Temporaries passed here stay alive until the end of
// the call they are used in.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each test gets an io_context run on its own thread, its servers and the server-side sessions
// they accept; the certificates are shared by the whole suite. Test bodies block on futures while
// the io thread does the work, so these helpers must not be called from that thread.
class H3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/h3-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Generates the CA, certificate and key that every server and client in the suite uses.
    auto c = testbackend::generateCerts(dir_);
    ASSERT_TRUE(c) << c.error().message();
    certs_ = *c;
    ::setenv("SSL_CERT_FILE", certs_.caFile.c_str(), 1);
    // Only the test CA: a directory of roots from the caller's environment
    // would be loaded on every dial (seconds under a sanitizer).
    ::unsetenv("SSL_CERT_DIR");
  }
  // Removes the generated certificates once every test in the suite has run.
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    // The work guard keeps io_.run() from returning while nothing is pending, for example between
    // dials.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Servers are destroyed while the io thread still runs. The sleep then leaves 50 ms for
    // pending handlers before the guard is released and the context stopped, and join waits for
    // run() to return.
    servers_.clear();
    std::this_thread::sleep_for(50ms);
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // A server whose sessions are collected; handler decides the status.
  Server& serve(RequestHandler onRequest, detail::Hooks hooks = {}, ServerConfig cfg = {}) {
    // Port 0 lets the OS pick a free loopback port; port() then reports it for url().
    cfg.listen = {asio::ip::make_address("127.0.0.1"), 0};
    cfg.certFile = certs_.certFile;
    cfg.keyFile = certs_.keyFile;
    auto s = detail::listenWithHooks(
        io_.get_executor(), cfg, std::move(onRequest),
        [this](std::shared_ptr<Session> s) {
          std::lock_guard lk(mu_);
          sessions_.push_back(std::move(s));
          cv_.notify_all();
        },
        std::move(hooks));
    EXPECT_TRUE(s) << s.error().message();
    // Servers are held by unique_ptr, so the returned reference stays valid as more servers are
    // added.
    servers_.push_back(std::move(*s));
    return *servers_.back();
  }

  std::string url(const Server& s, const std::string& path = "/relay/quic?node_pubkey=ab") {
    return "https://127.0.0.1:" + std::to_string(s.port()) + path;
  }

  DialResult dialSync(ClientConfig cfg, detail::Hooks hooks = {}, common::Context ctx = common::Context::background()) {
    // The dial coroutine runs on io_; this thread only waits on its future.
    auto fut = asio::co_spawn(io_, detail::dialWithHooks(ctx, std::move(cfg), std::move(hooks)), asio::use_future);
    // A dial that never finishes would block fut.get() forever, so after 30 s the test fails and
    // the process aborts.
    if (fut.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "dial hangs";
      std::abort();
    }
    return fut.get();
  }

  common::Result<std::vector<uint8_t>> receiveSync(Session& s, std::chrono::milliseconds timeout = 10s) {
    // The timeout makes a missing datagram fail the test instead of hanging it; cancel is called
    // once the result is in.
    auto [ctx, cancel] = common::Context::background().withTimeout(timeout);
    auto fut = asio::co_spawn(io_, s.receiveDatagram(ctx), asio::use_future);
    auto r = fut.get();
    cancel();
    return r;
  }

  // A client session on a server that accepts, and the server's side of it.
  std::pair<std::shared_ptr<Session>, std::shared_ptr<Session>> connected() {
    auto& srv = serve([](const Request&) { return 200; });
    ClientConfig cfg;
    cfg.url = url(srv);
    auto d = dialSync(cfg);
    EXPECT_TRUE(d.session) << d.session.error().message();
    // On a failed dial both pointers are null, which callers check.
    if (!d.session) return {};
    // Index 0 is the first session collected in this test, so this helper suits only a test's
    // first dial.
    return {*d.session, serverSession()};
  }

  std::shared_ptr<Session> serverSession(size_t i = 0) {
    std::unique_lock lk(mu_);
    // sessions_ is shared by every server in a test, so i counts accepted sessions in order. After
    // 10 s without that session the result is nullptr.
    cv_.wait_for(lk, 10s, [&] { return sessions_.size() > i; });
    return sessions_.size() > i ? sessions_[i] : nullptr;
  }

  static inline std::string dir_;
  static inline testbackend::Certs certs_;
  asio::io_context io_;
  // Optional so TearDown can release the guard with reset() before stopping the context.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Filled on the io thread by serve()'s session callback and read under mu_.
  std::vector<std::shared_ptr<Session>> sessions_;
};

TEST_F(H3, DialCarriesRequestFieldsAndDatagramsBothWays) {
  // The handler runs on the io thread, so the captured request is guarded by m.
  std::mutex m;
  Request seen;
  auto& srv = serve([&](const Request& r) {
    std::lock_guard lk(m);
    seen = r;
    return 200;
  });
  ClientConfig cfg;
  cfg.url = url(srv, "/relay/quic?node_pubkey=" + std::string(64, 'c'));
  cfg.headers = {{"authorization", "Bearer tok-1"}};
  auto d = dialSync(cfg);
  ASSERT_TRUE(d.session) << d.session.error().message();
  EXPECT_EQ(d.status, 200);
  auto client = *d.session;
  EXPECT_EQ(client->status(), 200);
  EXPECT_GE(client->maxDatagramPayload(), 1000u);
  {
    std::lock_guard lk(m);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.scheme, "https");
    // The authority is host and port exactly as in the dialled URL.
    EXPECT_EQ(seen.authority, "127.0.0.1:" + std::to_string(srv.port()));
    EXPECT_EQ(seen.path, "/relay/quic?node_pubkey=" + std::string(64, 'c'));
    EXPECT_EQ(seen.header("authorization"), "Bearer tok-1");
    // A missing header reads as empty, not as an error.
    EXPECT_EQ(seen.header("absent"), "");
  }
  auto server = serverSession();
  ASSERT_TRUE(server);
  // The server session keeps the request that opened it.
  EXPECT_EQ(server->request().header("authorization"), "Bearer tok-1");

  // Client to server and back, sizes up to the device's largest.
  constexpr int kCount = 200;
  std::set<std::string> sent;
  for (int i = 0; i < kCount; ++i) {
    // Sizes grow by 5 bytes a step. The last payload, "c2s-199" plus 995 x's, is 1002 bytes,
    // within the 1380 checked below.
    std::string p = "c2s-" + std::to_string(i) + std::string(static_cast<size_t>(i * 5), 'x');
    // A set is used because arrival order isn't checked and each payload differs by its number.
    sent.insert(p);
    ASSERT_TRUE(client->sendDatagram(bytes(p)));
  }
  std::set<std::string> got;
  for (int i = 0; i < kCount; ++i) {
    auto r = receiveSync(*server);
    ASSERT_TRUE(r) << r.error().message() << " after " << i;
    got.insert(std::string(r->begin(), r->end()));
  }
  EXPECT_EQ(got, sent);  // loopback loses nothing at this rate; order not required
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(server->sendDatagram(bytes("s2c-" + std::to_string(i))));
  for (int i = 0; i < kCount; ++i) {
    auto r = receiveSync(*client);
    ASSERT_TRUE(r) << r.error().message();
    // Only the prefix is checked, since the server's payloads differ only by their number.
    EXPECT_EQ(std::string(r->begin(), r->begin() + 4), "s2c-");
  }
  auto cs = client->stats();
  // 200 datagrams each way, counted by the client as sent and received.
  EXPECT_EQ(cs.datagramsSent, static_cast<uint64_t>(kCount));
  EXPECT_EQ(cs.datagramsReceived, static_cast<uint64_t>(kCount));
  EXPECT_EQ(server->stats().datagramsReceived, static_cast<uint64_t>(kCount));

  // The largest accepted payload really travels (in 1452-byte packets from
  // the start); one byte more is an error, not a silent drop.
  EXPECT_GE(client->maxDatagramPayload(), 1380u);
  std::string largest(client->maxDatagramPayload(), 'L');
  ASSERT_TRUE(client->sendDatagram(bytes(largest)));
  auto big = receiveSync(*server);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->size(), largest.size());
  // A drop count of 0 shows the largest payload went out rather than being dropped on the way.
  EXPECT_EQ(client->stats().sendDropped, 0u);
  std::string huge(client->maxDatagramPayload() + 1, 'h');
  // Above the limit, sendDatagram returns false at once instead of queuing.
  EXPECT_FALSE(client->sendDatagram(bytes(huge)));
  client->close();
}

// A sink takes what was queued before it was set, then every datagram as it
// is read; receiveDatagram is not needed any more.
TEST_F(H3, DatagramSinkTakesTheQueuedThenEachNewDatagram) {
  auto [client, server] = connected();
  ASSERT_TRUE(client && server);
  std::set<std::string> sent;
  auto send = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      std::string p = "s2c-" + std::to_string(i) + std::string(static_cast<size_t>(i * 7), 'y');
      sent.insert(p);
      ASSERT_TRUE(server->sendDatagram(bytes(p)));
    }
  };
  // These first 20 arrive while no sink is set, so the session must keep them until one is.
  send(0, 20);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls until all 20 are counted as received, so they are queued before the sink is installed.
  while (client->stats().datagramsReceived < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(client->stats().datagramsReceived, 20u);

  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> got;
  // The sink runs on the io thread, so the set is guarded by m and the test thread waits on cv.
  client->setDatagramSink([&](std::span<const uint8_t> p) {
    std::lock_guard lk(m);
    got.emplace(p.begin(), p.end());
    cv.notify_all();
  });
  send(20, 60);
  {
    std::unique_lock lk(m);
    // 60 payloads are expected: the 20 queued before the sink plus the 40 sent after it.
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return got.size() == sent.size(); }));
    EXPECT_EQ(got, sent);
  }
  // Delivery through the sink still counts each datagram once, giving 60 received.
  EXPECT_EQ(client->stats().datagramsReceived, 60u);
  client->close();  // and ended before the sink's captures go
  // Gives the session up to 10 s to end, since close finishes on the io thread.
  auto ended = std::chrono::steady_clock::now() + 10s;
  while (!client->done().done() && std::chrono::steady_clock::now() < ended) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(client->done().done());
}

TEST_F(H3, RefusedRequestReturnsStatusBesideError) {
  for (int status : {401, 404, 503}) {
    // Each status gets a new server, because the handler's answer is fixed when serve() is called.
    auto& srv = serve([status](const Request&) { return status; });
    ClientConfig cfg;
    cfg.url = url(srv);
    auto d = dialSync(cfg);
    ASSERT_FALSE(d.session);
    // The refused status comes back beside the error; a 404, for example, carries the message
    // "HTTP 404".
    EXPECT_EQ(d.status, status);
    EXPECT_EQ(d.session.error().message(), "HTTP " + std::to_string(status));
  }
  // A refused request must never reach the session callback.
  EXPECT_TRUE(sessions_.empty());
}

}  // namespace
}  // namespace h3

namespace h3 {
namespace {

// Waits for a context to end (a hang detector).
bool ended(const common::Context& c, std::chrono::milliseconds limit = 10s) { return c.waitFor(limit); }

TEST_F(H3, CloseFromEitherSideEndsBothWithACause) {
  auto& srv = serve([](const Request&) { return 200; });
  // Both rounds use one server, so the second round's server session is index 1.
  for (bool clientCloses : {true, false}) {
    ClientConfig cfg;
    cfg.url = url(srv);
    auto d = dialSync(cfg);
    ASSERT_TRUE(d.session) << d.session.error().message();
    auto client = *d.session;
    auto server = serverSession(clientCloses ? 0 : 1);
    ASSERT_TRUE(server);
    auto& closer = clientCloses ? *client : *server;
    auto& peer = clientCloses ? *server : *client;
    closer.close();
    closer.close();  // idempotent
    ASSERT_TRUE(ended(closer.done()));
    ASSERT_TRUE(ended(peer.done()));
    // The side that closed sees a cancellation; the other side sees ConnectionClosed with protocol
    // code 0.
    EXPECT_TRUE(closer.done().cause()->isCanceled()) << closer.done().cause()->message();
    auto pc = peer.done().cause();
    EXPECT_TRUE(pc->is(common::ErrorKind::ConnectionClosed)) << pc->message();
    EXPECT_EQ(pc->protocolCode(), 0u) << pc->message();
    // Both ends refuse further use with the cause.
    EXPECT_FALSE(peer.sendDatagram(bytes("late")));
    // The error must be ConnectionClosed, not a deadline, so the receive fails because the session
    // is closed rather than by timing out.
    auto r = receiveSync(peer, 1s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(common::ErrorKind::ConnectionClosed)) << r.error().message();
    // A closed session reports a payload limit of 0.
    EXPECT_EQ(peer.maxDatagramPayload(), 0u);
  }
}

TEST_F(H3, IdleSessionExpiresUnlessKeptAlive) {
  ServerConfig scfg;
  // Both ends use a 600 ms idle timeout.
  scfg.idleTimeout = 600ms;
  auto& srv = serve([](const Request&) { return 200; }, {}, scfg);
  ClientConfig quiet;
  quiet.url = url(srv);
  quiet.idleTimeout = 600ms;
  // With an hour between keep-alives, the quiet session sends nothing during the test and must
  // expire.
  quiet.keepAlive = std::chrono::hours(1);
  auto q = dialSync(quiet);
  ASSERT_TRUE(q.session);
  ClientConfig alive = quiet;
  // 150 ms gives four keep-alives in each 600 ms idle period.
  alive.keepAlive = 150ms;
  auto a = dialSync(alive);
  ASSERT_TRUE(a.session);
  // Waits up to 10 s for the quiet session to end, then checks that its cause names the idle
  // timeout.
  ASSERT_TRUE(ended((*q.session)->done()));
  EXPECT_TRUE((*q.session)->done().cause()->contains("h3: idle timeout"))
      << (*q.session)->done().cause()->message();
  // Several idle periods later the kept-alive session still carries data.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE((*a.session)->done().done());
  // Index 1 because the kept-alive session was dialled second.
  auto server = serverSession(1);
  ASSERT_TRUE(server);
  ASSERT_TRUE((*a.session)->sendDatagram(bytes("still here")));
  auto r = receiveSync(*server);
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(H3, CertificateFailuresAreRecognisable) {
  auto& srv = serve([](const Request&) { return 200; });
  // A second, unrelated CA: trusting only it makes the real server's certificate fail
  // verification.
  char tmpl[] = "/tmp/h3-otherca-XXXXXX";
  std::string other = ::mkdtemp(tmpl);
  auto otherCerts = testbackend::generateCerts(other);
  ASSERT_TRUE(otherCerts);
  ::setenv("SSL_CERT_FILE", otherCerts->caFile.c_str(), 1);
  ClientConfig cfg;
  cfg.url = url(srv);
  // The dial reads SSL_CERT_FILE, so it is switched for this one dial and restored right after,
  // before any assertion can return early.
  auto d = dialSync(cfg);
  ::setenv("SSL_CERT_FILE", certs_.caFile.c_str(), 1);
  ASSERT_FALSE(d.session);
  EXPECT_TRUE(d.session.error().is(common::ErrorKind::CertVerify)) << d.session.error().message();
  // Status 0 because the handshake failed, so no HTTP answer came.
  EXPECT_EQ(d.status, 0);

  // A server certificate whose validity ended: the clock-related kind.
  char tmpl2[] = "/tmp/h3-expired-XXXXXX";
  std::string expiredDir = ::mkdtemp(tmpl2);
  testbackend::CertOptions past;
  // Offsets are relative to now: valid from 48 h ago until 24 h ago, so expired for a day.
  past.notBefore = -std::chrono::hours(48);
  past.notAfter = -std::chrono::hours(24);
  auto expired = testbackend::generateCerts(expiredDir, past);
  ASSERT_TRUE(expired);
  ServerConfig scfg;
  scfg.listen = {asio::ip::make_address("127.0.0.1"), 0};
  scfg.certFile = expired->certFile;
  scfg.keyFile = expired->keyFile;
  // Uses the public listen with a session callback that drops sessions, since this server only has
  // to fail the handshake.
  auto s2 = listen(io_.get_executor(), scfg, [](const Request&) { return 200; }, [](std::shared_ptr<Session>) {});
  ASSERT_TRUE(s2);
  ::setenv("SSL_CERT_FILE", expired->caFile.c_str(), 1);
  cfg.url = "https://127.0.0.1:" + std::to_string((*s2)->port()) + "/";
  auto e = dialSync(cfg);
  ::setenv("SSL_CERT_FILE", certs_.caFile.c_str(), 1);
  ASSERT_FALSE(e.session);
  EXPECT_TRUE(e.session.error().is(common::ErrorKind::CertValidity)) << e.session.error().message();
  // Handed to servers_ so TearDown destroys it with the rest.
  servers_.push_back(std::move(*s2));
  std::filesystem::remove_all(other);
  std::filesystem::remove_all(expiredDir);
}

TEST_F(H3, ServerWithoutHttpDatagramsCannotBeDialled) {
  detail::Hooks noDatagrams;
  // The server leaves HTTP datagram support out of its SETTINGS, which the client must treat as
  // fatal.
  noDatagrams.h3Datagram = false;
  auto& srv = serve([](const Request&) { return 200; }, noDatagrams);
  ClientConfig cfg;
  cfg.url = url(srv);
  auto d = dialSync(cfg);
  ASSERT_FALSE(d.session);
  EXPECT_TRUE(d.session.error().contains("h3: server does not support HTTP datagrams")) << d.session.error().message();
  // The dial fails on SETTINGS before any request answer, so status stays 0.
  EXPECT_EQ(d.status, 0);
}

TEST_F(H3, UnreachableServerFailsWithinTheHandshakeTimeout) {
  // A bound UDP port that never answers.
  asio::ip::udp::socket silent(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ClientConfig cfg;
  cfg.url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  // 500 ms keeps the test short; the error must be a deadline, not a connection error.
  cfg.handshakeTimeout = 500ms;
  auto d = dialSync(cfg);
  ASSERT_FALSE(d.session);
  EXPECT_TRUE(d.session.error().isDeadline()) << d.session.error().message();
}

// A misbehaving peer gets its connection closed with the HTTP/3 code that
// names the fault; the server goes on serving the next client.
TEST_F(H3, MalformedFramesCloseThatConnectionWithTheRightCode) {
  // One server serves every case, showing that each fault closes only its own connection.
  auto& srv = serve([](const Request&) { return 200; });
  const std::string settings = encodeSettingsFrame(true);
  // A SETTINGS payload that names the same setting twice.
  std::string dupSetting;
  appendVarint(dupSetting, 0x33);
  appendVarint(dupSetting, 1);
  appendVarint(dupSetting, 0x33);
  appendVarint(dupSetting, 1);
  // A valid request HEADERS frame, placed after the faulty frame where a case needs one.
  auto goodHeaders = [&] {
    auto block = qpackEncode({{":method", "POST"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/"}});
    return encodeFrameHeader(frame::kHeaders, block.size()) + block;
  }();
  struct Case {
    const char* name;
    // When set, the raw bytes the client's hooks send on its control or request stream.
    std::optional<std::string> control;
    std::optional<std::string> request;
    // Ends the control stream after its bytes, which HTTP/3 forbids for a critical stream.
    bool controlFin = false;
    uint64_t code;
  };
  // The case names give each fault, and each code follows the rule the bytes break. A frame before
  // SETTINGS gives kMissingSettings; a frame on the wrong stream gives kFrameUnexpected.
  const Case cases[] = {
      {"data before settings", encodeFrameHeader(frame::kData, 0), {}, false, code::kMissingSettings},
      {"unknown frame before settings", encodeFrameHeader(0x21, 1) + "x", {}, false, code::kMissingSettings},
      {"second settings", settings + settings, {}, false, code::kFrameUnexpected},
      {"duplicate setting", encodeFrameHeader(frame::kSettings, dupSetting.size()) + dupSetting, {}, false,
       code::kSettingsError},
      {"http/2 setting", encodeFrameHeader(frame::kSettings, 2) + "\x02\x01", {}, false, code::kSettingsError},
      {"settings cut inside a varint", encodeFrameHeader(frame::kSettings, 2) + "\x33\x40", {}, false,
       code::kFrameError},
      {"headers on control", settings + encodeFrameHeader(frame::kHeaders, 0), {}, false, code::kFrameUnexpected},
      {"http/2 frame type on control", settings + encodeFrameHeader(0x06, 0), {}, false, code::kFrameUnexpected},
      {"control stream closed", settings, {}, true, code::kClosedCriticalStream},
      {"goaway with trailing bytes", settings + encodeFrameHeader(frame::kGoaway, 2) + std::string("\x00\x00", 2), {}, false,
       code::kFrameError},
      {"data before headers", {}, encodeFrameHeader(frame::kData, 1) + "d" + goodHeaders, false,
       code::kFrameUnexpected},
      {"settings on request stream", {}, encodeFrameHeader(frame::kSettings, 0), false, code::kFrameUnexpected},
      {"dynamic table reference", {}, encodeFrameHeader(frame::kHeaders, 3) + std::string("\x02\x00\x80", 3), false,
       code::kQpackDecompressionFailed},
      {"oversized headers", {}, encodeFrameHeader(frame::kHeaders, 1 << 20), false, code::kExcessiveLoad},
  };
  for (const auto& c : cases) {
    detail::Hooks h;
    h.controlStream = c.control;
    h.requestStream = c.request;
    h.controlFin = c.controlFin;
    ClientConfig cfg;
    cfg.url = url(srv);
    // 5 s bounds dials that the server closes without answering.
    cfg.handshakeTimeout = 5s;
    auto d = dialSync(cfg, h);
    std::optional<common::Error> cause;
    if (d.session) {
      // The fault may be read after the answer went out: the end follows.
      ASSERT_TRUE(ended((*d.session)->done())) << c.name;
      cause = *(*d.session)->done().cause();
    } else {
      // A fault found before the answer fails the dial itself, with the same kind of cause.
      cause = d.session.error();
    }
    EXPECT_TRUE(cause->is(common::ErrorKind::ConnectionClosed)) << c.name << ": " << cause->message();
    // The HTTP/3 code the server closed with reaches the client as the cause's protocol code.
    EXPECT_EQ(cause->protocolCode(), static_cast<uint32_t>(c.code)) << c.name << ": " << cause->message();
  }

  // Ignorable extensions pass: grease settings, unknown frames and streams.
  {
    std::string grease;
    // Reserved settings ids have the form 0x1f*N+0x21. N=7 gives 250, which must be ignored like
    // any unknown id.
    appendVarint(grease, 0x1f * 7 + 0x21);
    appendVarint(grease, 5);
    // The datagram setting still follows, so the session can carry datagrams.
    appendVarint(grease, setting::kH3Datagram);
    appendVarint(grease, 1);
    detail::Hooks h;
    // An unknown frame type, 0x21, after SETTINGS on the control stream must be skipped.
    h.controlStream = encodeFrameHeader(frame::kSettings, grease.size()) + grease + encodeFrameHeader(0x21, 2) + "zz";
    // An unknown frame type ahead of HEADERS on the request stream must also be skipped, unlike
    // DATA before HEADERS above.
    h.requestStream = encodeFrameHeader(0x2a, 1) + "u" + goodHeaders;
    ClientConfig cfg;
    cfg.url = url(srv);
    auto d = dialSync(cfg, h);
    ASSERT_TRUE(d.session) << d.session.error().message();
    auto server = serverSession(0);
    ASSERT_TRUE(server);
    ASSERT_TRUE((*d.session)->sendDatagram(bytes("fine")));
    auto r = receiveSync(*server);
    ASSERT_TRUE(r) << r.error().message();

    // A datagram whose quarter stream id is cut short ends the session.
    uint8_t truncated[] = {0x40};
    // 0x40 starts a two-byte varint, so the quarter stream id is cut off after one byte.
    ASSERT_TRUE(detail::sendRawDatagram(**d.session, truncated));
    ASSERT_TRUE(ended(server->done()));
    EXPECT_EQ(server->done().cause()->protocolCode(), static_cast<uint32_t>(code::kDatagramError))
        << server->done().cause()->message();
    // One for an unknown request stream is dropped quietly.
  }

  // The server still serves a well-behaved client.
  ClientConfig cfg;
  cfg.url = url(srv);
  // A fresh, well-behaved client after the faulty ones.
  auto d = dialSync(cfg);
  ASSERT_TRUE(d.session) << d.session.error().message();
  auto server = serverSession(1);
  ASSERT_TRUE(server);
  // Quarter stream id 5 does not belong to this session, so the datagram must be dropped without
  // closing anything.
  uint8_t otherStream[] = {0x05, 'x'};
  ASSERT_TRUE(detail::sendRawDatagram(**d.session, otherStream));
  ASSERT_TRUE((*d.session)->sendDatagram(bytes("after")));
  auto r = receiveSync(*server);
  ASSERT_TRUE(r) << r.error().message();
  // The next normal datagram is the one received, showing the other was dropped quietly.
  EXPECT_EQ(std::string(r->begin(), r->end()), "after");
  EXPECT_FALSE(server->done().done());
}

TEST_F(H3, FullSendQueueCountsDropsWithoutFailing) {
  auto& srv = serve([](const Request&) { return 200; });
  ClientConfig cfg;
  cfg.url = url(srv);
  auto d = dialSync(cfg);
  ASSERT_TRUE(d.session);
  auto client = *d.session;
  // 20000 payloads of 1000 bytes, 20 MB in all, are queued far faster than the connection sends,
  // so the queue fills.
  constexpr uint64_t kTotal = 20000;
  std::string payload(1000, 'p');
  // Each send returns true even when the datagram is dropped; a full queue is counted, not
  // reported.
  for (uint64_t i = 0; i < kTotal; ++i) ASSERT_TRUE(client->sendDatagram(bytes(payload)));
  // Everything is either sent or counted as dropped once the queue drains.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  SessionStats st;
  do {
    std::this_thread::sleep_for(20ms);
    st = client->stats();
  } while (st.datagramsSent + st.sendDropped < kTotal && std::chrono::steady_clock::now() < deadline);
  // Each datagram ends in exactly one of the two counters.
  EXPECT_EQ(st.datagramsSent + st.sendDropped, kTotal);
  EXPECT_GT(st.sendDropped, 0u);
  // Only sent datagrams add to bytesSent; for example, 15000 sent would give 15000000 bytes.
  EXPECT_EQ(st.bytesSent, st.datagramsSent * payload.size());
  EXPECT_FALSE(client->done().done());
}

// Datagrams queued together are queued or dropped together; one too large
// queues none of its group.
TEST_F(H3, DatagramsQueuedTogetherAreKeptOrDroppedTogether) {
  auto& srv = serve([](const Request&) { return 200; });
  ClientConfig cfg;
  cfg.url = url(srv);
  auto d = dialSync(cfg);
  ASSERT_TRUE(d.session);
  auto client = *d.session;
  std::string payload(1000, 'g');
  std::string huge(client->maxDatagramPayload() + 1, 'h');
  std::vector<std::span<const uint8_t>> tooLarge(3, bytes(payload));
  // One oversized member among three.
  tooLarge[1] = bytes(huge);
  // The whole call fails; the totals below show none of its three datagrams was sent or counted.
  EXPECT_FALSE(client->sendDatagrams(tooLarge));
  // Groups of 7 datagrams, 3000 calls: 21000 datagrams in all.
  constexpr uint64_t kGroup = 7, kGroups = 3000;
  std::vector<std::span<const uint8_t>> group(kGroup, bytes(payload));
  for (uint64_t i = 0; i < kGroups; ++i) ASSERT_TRUE(client->sendDatagrams(group));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  SessionStats st;
  do {
    std::this_thread::sleep_for(20ms);
    st = client->stats();
  } while (st.datagramsSent + st.sendDropped < kGroup * kGroups && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(st.datagramsSent + st.sendDropped, kGroup * kGroups);
  EXPECT_GT(st.sendDropped, 0u);
  // Drops come in multiples of 7 because each group is kept or dropped whole, and the same then
  // holds for what was sent.
  EXPECT_EQ(st.sendDropped % kGroup, 0u);
  EXPECT_EQ(st.datagramsSent % kGroup, 0u);
}

// A probe queued behind a full queue of bulk data still leaves: without its
// reserved slots, a sender busy with bulk would lose every probe and take a
// healthy path for a silent one.
TEST_F(H3, UrgentDatagramPassesAFullSendQueue) {
  auto [client, server] = connected();
  ASSERT_TRUE(client && server);
  // Hold the session's thread so nothing drains while the queue fills.
  std::promise<void> release;
  std::promise<void> held;
  asio::post(io_, [&] {
    held.set_value();
    release.get_future().wait();
  });
  // Waits until the handler is running, so nothing drains before the queue is full.
  held.get_future().wait();
  std::string bulk(1000, 'b');
  // Stops at the first drop, which shows the queue is full, or after kSendQueueDatagrams sends.
  for (size_t i = 0; i < kSendQueueDatagrams && client->stats().sendDropped == 0; ++i)
    ASSERT_TRUE(client->sendDatagram(bytes(bulk)));
  EXPECT_GT(client->stats().sendDropped, 0u) << "the queue never filled";
  // This succeeds even though bulk sends are being dropped at this point.
  ASSERT_TRUE(client->sendUrgentDatagram(bytes("urgent")));
  release.set_value();
  bool seen = false;
  // The urgent datagram may arrive behind a full queue of bulk, hence up to kSendQueueDatagrams +
  // 1 receives.
  for (size_t i = 0; i <= kSendQueueDatagrams && !seen; ++i) {
    auto r = receiveSync(*server);
    ASSERT_TRUE(r) << r.error().message() << " after " << i;
    seen = std::string(r->begin(), r->end()) == "urgent";
  }
  EXPECT_TRUE(seen);
  client->close();
}

}  // namespace
}  // namespace h3

namespace h3 {
namespace {

TEST_F(H3, SessionBoundRefusesNewcomersUntilOneEnds) {
  ServerConfig scfg;
  // The server holds at most one session at a time.
  scfg.maxSessions = 1;
  auto& srv = serve([](const Request&) { return 200; }, {}, scfg);
  ClientConfig cfg;
  cfg.url = url(srv);
  // 700 ms bounds the second dial, which the full server never answers.
  cfg.handshakeTimeout = 700ms;
  auto first = dialSync(cfg);
  ASSERT_TRUE(first.session) << first.session.error().message();
  auto second = dialSync(cfg);
  ASSERT_FALSE(second.session);
  // The newcomer gets no answer, so the client hits its deadline rather than a refusal.
  EXPECT_TRUE(second.session.error().isDeadline()) << second.session.error().message();
  (*first.session)->close();
  // Both sides must end before the third dial can take the freed slot.
  ASSERT_TRUE((*first.session)->done().waitFor(5s));
  auto server = serverSession(0);
  ASSERT_TRUE(server && server->done().waitFor(5s));
  auto third = dialSync(cfg);
  EXPECT_TRUE(third.session) << third.session.error().message();
}

}  // namespace
}  // namespace h3
