// The upstreams and the whole proxy against a real Unbound (plain DNS on
// port 53 and DNS-over-HTTPS over HTTP/2), each test in a network namespace
// of its own, with a throw-away CA trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/command.h"
#include "dnsproxy/intercept.h"
#include "dnsproxy/message.h"
#include "dnsproxy/proxy.h"
#include "dnsproxy/upstream.h"
#include "net/server.h"
#include "net_test_util.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

common::Result<dnsproxy::Answer> ask(dnsproxy::Resolver& r, const std::string& q, std::chrono::seconds t = 5s) {
  asio::io_context ioc;
  auto [ctx, cancel] = common::Context::background().withTimeout(t);
  auto fut = asio::co_spawn(ioc, r.Exchange(ctx, q), asio::use_future);
  ioc.run();
  cancel();
  return fut.get();
}

// Unbound on 127.0.0.1: port 53 plain, 8443 DoH; answers a static test zone.
class Unbound {
 public:
  explicit Unbound(const nettest::Pki& pki) {
    dir_ = std::filesystem::temp_directory_path() / ("dnsproxy-unbound-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    conf_ = (dir_ / "unbound.conf").string();
    std::ofstream(conf_) << "server:\n"
                            "  interface: 127.0.0.1@53\n"
                            "  interface: 127.0.0.1@8443\n"
                            "  https-port: 8443\n"
                            "  http-endpoint: \"/dns-query\"\n"
                            "  tls-service-key: \"" << pki.keyFile << "\"\n"
                            "  tls-service-pem: \"" << pki.certFile << "\"\n"
                            "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
                            "  directory: \"" << dir_.string() << "\"\n"
                            "  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n"
                            "  module-config: \"iterator\"\n"
                            "  access-control: 127.0.0.0/8 allow\n"
                            "  local-zone: \"test.\" static\n"
                            "  local-data: \"a.test. A 10.9.9.9\"\n"
                            "  local-zone: \"example.com.\" static\n"
                            "  local-data: \"example.com. A 192.0.2.1\"\n"
                            "remote-control:\n  control-enable: no\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("unbound", "unbound", "-d", "-c", conf_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Unbound() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return dnstest::udpExchange("127.0.0.1:53", dnstest::query(1), 100ms).has_value(); }

 private:
  std::filesystem::path dir_;
  std::string conf_;
  pid_t pid_ = -1;
};

struct ResolvConf {
  std::string path;
  explicit ResolvConf(const std::string& content) {
    path = (std::filesystem::temp_directory_path() / ("dnsproxy-resolv-" + std::to_string(::getpid()))).string();
    std::ofstream(path) << content;
  }
  ~ResolvConf() { std::filesystem::remove(path); }
};

class UpstreamNetns : public nettest::NetnsTest {};

TEST_F(UpstreamNetns, SystemNameserversInOrderWithTheOwnAddressExcluded) {
  inNs([&] {
    auto pki = nettest::makePki();
    Unbound unbound(*pki);
    ASSERT_TRUE(unbound.ready());
    // 127.0.0.3 refuses (nothing listens): the next nameserver answers.
    ResolvConf rc("nameserver 127.0.0.3\nnameserver 127.0.0.1\n");
    auto r = dnsproxy::NewResolver("", {}, rc.path, {}, 0s);
    ASSERT_TRUE(r);
    auto q = dnstest::query(0x4242);
    auto a = ask(**r, q);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->upstream, "system");
    EXPECT_EQ(dnstest::idOf(a->response), 0x4242);
    EXPECT_EQ(dnstest::ancountOf(a->response), 1);
    // NXDOMAIN is an answer, not a failure.
    auto nx = ask(**r, dnstest::query(7, "missing.test"));
    ASSERT_TRUE(nx);
    EXPECT_EQ(dnstest::rcodeOf(nx->response), 3);

    // The file is looked at on every query: a same-size rewrite to a dead
    // nameserver fails at once and the old content back answers again, both
    // while the file is fresh and once it is old enough to be remembered.
    for (int round = 0; round < 2; ++round) {
      std::ofstream(rc.path) << "nameserver 127.0.0.3\n";
      EXPECT_FALSE(ask(**r, q)) << round;
      std::ofstream(rc.path) << "nameserver 127.0.0.1\n";
      EXPECT_TRUE(ask(**r, q)) << round;
      if (round == 0) {
        std::this_thread::sleep_for(2500ms);  // file times are coarse: let it age
        EXPECT_TRUE(ask(**r, q));
      }
    }

    // Only the proxy's own address listed: nothing usable.
    ResolvConf own("nameserver 127.0.0.1\n");
    auto self = dnsproxy::NewResolver("", {}, own.path, {"127.0.0.1"}, 0s);
    auto e = ask(**self, q);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "all DNS upstreams failed: system: no usable nameservers in " + own.path);
  });
}

// Once resolv.conf is old enough to be remembered, the very next query
// still sees each way it can change: replaced by a rename (as resolvconf
// writes it), a symlink pointed elsewhere, and the symlink's target (in a
// directory of its own) rewritten in place. Other files of the directory
// changing do not disturb the answers.
TEST_F(UpstreamNetns, RememberedResolvConfChangesAreSeenByTheNextQuery) {
  inNs([&] {
    auto pki = nettest::makePki();
    Unbound unbound(*pki);
    ASSERT_TRUE(unbound.ready());
    auto dir = std::filesystem::temp_directory_path() / ("dnsproxy-watch-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "targets");
    struct Cleanup {
      std::filesystem::path d;
      ~Cleanup() { std::filesystem::remove_all(d); }
    } cleanup{dir};
    auto write = [](const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; };
    const std::string good = "nameserver 127.0.0.1\n", dead = "nameserver 127.0.0.3\n";
    write(dir / "plain.conf", good);
    write(dir / "targets" / "one.conf", good);
    write(dir / "targets" / "two.conf", dead);
    std::filesystem::create_symlink(dir / "targets" / "one.conf", dir / "link.conf");
    auto plain = dnsproxy::NewResolver("", {}, (dir / "plain.conf").string(), {}, 0s);
    auto link = dnsproxy::NewResolver("", {}, (dir / "link.conf").string(), {}, 0s);
    ASSERT_TRUE(plain && link);
    std::this_thread::sleep_for(2500ms);  // file times are coarse: let the files age
    auto q = dnstest::query(0x5151);
    ASSERT_TRUE(ask(**plain, q));
    ASSERT_TRUE(ask(**link, q));
    write(dir / "other.txt", "unrelated");
    EXPECT_TRUE(ask(**plain, q));

    // Replaced by a rename over it.
    write(dir / "plain.new", dead);
    std::filesystem::rename(dir / "plain.new", dir / "plain.conf");
    EXPECT_FALSE(ask(**plain, q));

    // The target rewritten in place, then the link pointed at another file.
    write(dir / "targets" / "one.conf", dead);
    EXPECT_FALSE(ask(**link, q));
    write(dir / "targets" / "one.conf", good);
    EXPECT_TRUE(ask(**link, q));
    std::filesystem::create_symlink(dir / "targets" / "two.conf", dir / "link.new");
    std::filesystem::rename(dir / "link.new", dir / "link.conf");
    EXPECT_FALSE(ask(**link, q));
  });
}

// A nameserver that takes queries and never answers is given up at its
// share of the attempt time, and the next one answers within the same
// attempt; with only silent ones the attempt fails with the deadline.
TEST_F(UpstreamNetns, SilentNameserverIsGivenUpAtItsShareOfTheAttempt) {
  inNs([&] {
    auto pki = nettest::makePki();
    Unbound unbound(*pki);
    ASSERT_TRUE(unbound.ready());
    common::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t len = 0;
    auto sa = dnstest::sockaddrOf("127.0.0.4:53", len);
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);

    ResolvConf rc("nameserver 127.0.0.4\nnameserver 127.0.0.1\n");
    auto r = dnsproxy::NewResolver("", {}, rc.path, {}, 3s);
    ASSERT_TRUE(r);
    for (int i = 0; i < 3; ++i) {  // the given-up socket is never handed to a later query
      auto a = ask(**r, dnstest::query(uint16_t(0x6000 + i)));
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(dnstest::idOf(a->response), 0x6000 + i);
      EXPECT_EQ(dnstest::ancountOf(a->response), 1);
    }
    char buf[512];
    int taken = 0;
    dnstest::setTimeout(silent.get(), 100ms);
    while (::recv(silent.get(), buf, sizeof buf, 0) > 0) ++taken;
    EXPECT_EQ(taken, 3);

    ResolvConf only("nameserver 127.0.0.4\n");
    auto mute = dnsproxy::NewResolver("", {}, only.path, {}, 3s);
    ASSERT_TRUE(mute);
    auto e = ask(**mute, dnstest::query(9));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "all DNS upstreams failed: system: system DNS failed: 127.0.0.4: context deadline exceeded");
  });
}

TEST_F(UpstreamNetns, DoHFirstThroughBootstrapAddressesThenSystemOnFailure) {
  inNs([&] {
    auto pki = nettest::makePki();
    nettest::TrustOnly trust(pki->caFile);
    Unbound unbound(*pki);
    ASSERT_TRUE(unbound.ready());
    ResolvConf rc("nameserver 127.0.0.1\n");
    // "localhost." is not in the namespace's resolver path: only the
    // bootstrap list can reach it. 127.0.0.9 refuses, 127.0.0.1 serves.
    auto r = dnsproxy::NewResolver("https://LOCALHOST.:8443/dns-query", {"127.0.0.9", "127.0.0.1"}, rc.path, {}, 0s);
    ASSERT_TRUE(r) << r.error().message();
    for (uint16_t id : {1, 2, 3}) {
      auto a = ask(**r, dnstest::query(id));
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(a->upstream, "doh:localhost");
      EXPECT_EQ(dnstest::idOf(a->response), id);
      EXPECT_EQ(dnstest::ancountOf(a->response), 1);
    }

    // DoH unreachable: the system upstream answers within the same query.
    auto down = dnsproxy::NewResolver("https://localhost:8444/dns-query", {"127.0.0.1"}, rc.path, {}, 1s);
    ASSERT_TRUE(down);
    auto a = ask(**down, dnstest::query(9));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->upstream, "system");

    // Nothing works: one error naming both upstreams.
    ResolvConf none("nameserver 127.0.0.3\n");
    auto dead = dnsproxy::NewResolver("https://localhost:8444/dns-query", {"127.0.0.1"}, none.path, {}, 1s);
    auto e = ask(**dead, dnstest::query(10));
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().message().starts_with("all DNS upstreams failed: doh:localhost: ")) << e.error().message();
    EXPECT_NE(e.error().message().find("; system: system DNS failed: 127.0.0.3: "), std::string::npos)
        << e.error().message();
  });
}

TEST_F(UpstreamNetns, ProxyServesDigOverUdpAndTcp) {
  inNs([&] {
    auto pki = nettest::makePki();
    nettest::TrustOnly trust(pki->caFile);
    Unbound unbound(*pki);
    ASSERT_TRUE(unbound.ready());
    ResolvConf rc("nameserver 127.0.0.1\n");
    auto r = dnsproxy::NewResolver("https://localhost:8443/dns-query", {"127.0.0.1"}, rc.path, {"127.0.0.2"}, 0s);
    ASSERT_TRUE(r);
    auto p = dnsproxy::Start(common::Context::background(), "127.0.0.2:0", {"127.0.0.0/8"}, *r, 0s, 0);
    ASSERT_TRUE(p) << p.error().message();
    auto port = common::splitHostPort((*p)->ListenAddress())->port;
    for (const char* mode : {"+notcp", "+tcp"}) {
      std::string cmd = "dig +short +time=3 +tries=1 " + std::string(mode) + " -p " + port + " @127.0.0.2 a.test 2>&1";
      FILE* f = ::popen(cmd.c_str(), "r");
      ASSERT_TRUE(f);
      char buf[256] = {};
      std::string out;
      while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
      ::pclose(f);
      EXPECT_EQ(out, "10.9.9.9\n") << mode;
    }
    asio::io_context ioc;
    auto fut = asio::co_spawn(ioc, (*p)->Probe(common::Context::background()), asio::use_future);
    ioc.run();
    EXPECT_TRUE(fut.get());
    auto s = (*p)->Snapshot();
    EXPECT_EQ(s.Responses, 2u);
    EXPECT_EQ(s.LastUpstream, "doh:localhost");
    EXPECT_TRUE(s.LastProbeSuccess);
  });
}

// A DoH server that speaks only HTTP/1.1 (net's server with TLS): the
// answer is the query with QR set, padded to ?size= bytes; /status/N answers
// N; /garbage/KIND answers with a body that is no answer to the query.
class H1DoH {
 public:
  explicit H1DoH(const nettest::Pki& pki) {
    net::ServerOptions o;
    o.tls = nettest::serverTls(pki);
    server_ = std::make_unique<net::Server>(
        ioc_.get_executor(),
        [this](const net::ServerRequest& req) -> asio::awaitable<net::ServerResponse> {
          net::ServerResponse r;
          contentTypes.push_back(req.header("content-type") + "|" + req.header("accept"));
          if (req.path.starts_with("/status/")) {
            r.status = std::stoi(req.path.substr(8));
            co_return r;
          }
          std::string answer = req.body;
          if (answer.size() >= 3) answer[2] = char(uint8_t(answer[2]) | 0x80);
          if (req.path == "/garbage/html") answer = "<html><body>blocked</body></html>\n";
          if (req.path == "/garbage/empty") answer.clear();
          if (req.path == "/garbage/query") answer = req.body;  // QR clear
          if (req.path == "/garbage/id" && answer.size() >= 2) answer[0] = char(answer[0] ^ 0x5a);
          if (auto at = req.target.find("size="); at != std::string::npos)
            answer.resize(std::stoul(req.target.substr(at + 5)), 'x');
          r.contentType = "application/dns-message";
          r.body = answer;
          co_return r;
        },
        o);
    EXPECT_TRUE(server_->listen("127.0.0.1:0"));
    asio::co_spawn(ioc_, server_->serve(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~H1DoH() {
    asio::co_spawn(ioc_, server_->shutdown(1s), asio::detached);
    work_.reset();
    thread_.join();
  }
  uint16_t port() const { return server_->localPort(); }
  std::vector<std::string> contentTypes;  // written on the server's thread; read after requests completed

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

TEST_F(UpstreamNetns, DoHOverHttp11WithMessageSizeAndStatusChecks) {
  inNs([&] {
    auto pki = nettest::makePki();
    nettest::TrustOnly trust(pki->caFile);
    H1DoH server(*pki);
    ResolvConf none("# no nameservers\n");
    auto url = [&](const std::string& path) { return "https://localhost:" + std::to_string(server.port()) + path; };
    struct Case {
      std::string path;
      std::string err;  // empty: answered
    } cases[] = {
        {"/dns-query", ""},
        {"/dns-query?size=65535", ""},
        {"/dns-query?size=65536", "DNS-over-HTTPS response exceeds DNS message limit"},
        {"/dns-query?size=70000", "DNS-over-HTTPS response exceeds DNS message limit"},
        {"/status/503", "DNS-over-HTTPS returned HTTP 503"},
        // A huge body is cut off at the limit, not read into memory.
        {"/dns-query?size=20000000", "DNS-over-HTTPS response exceeds DNS message limit"},
        // Bodies that are no answer are never passed on as one.
        {"/garbage/html", "DNS response bit is not set"},
        {"/garbage/empty", "DNS response is shorter than its header"},
        {"/garbage/query", "DNS response bit is not set"},
        {"/garbage/id", "DNS response transaction ID does not match query"},
    };
    for (const auto& c : cases) {
      auto r = dnsproxy::NewResolver(url(c.path), {"127.0.0.1"}, none.path, {}, 0s);
      ASSERT_TRUE(r);
      auto a = ask(**r, dnstest::query(77));
      if (c.err.empty()) {
        ASSERT_TRUE(a) << c.path << ": " << a.error().message();
        EXPECT_EQ(a->upstream, "doh:localhost");
        EXPECT_EQ(dnstest::idOf(a->response), 77);
      } else {
        ASSERT_FALSE(a) << c.path;
        EXPECT_EQ(a.error().message(), "all DNS upstreams failed: doh:localhost: " + c.err +
                                           "; system: no usable nameservers in " + none.path);
      }
    }
    ASSERT_FALSE(server.contentTypes.empty());
    EXPECT_EQ(server.contentTypes.front(), "application/dns-message|application/dns-message");
  });
}

// A nameserver on 127.0.0.2:53 that answers UDP truncated (TC set, no
// records) and TCP in full, as large answers are served.
// A nameserver on 127.0.0.2:53 that notes each query's source port and ID
// and answers it with its sequence number; the first answer is followed by
// a stale copy. Seventy queries in a row on one executor: sockets are
// reused (one source port for several queries) but retire after a while
// and are closed once idle, each exchange goes out under an ID of its own
// and the client gets its own back, and the stale copy never stands in for
// a later answer.
TEST_F(UpstreamNetns, UdpSocketsAreReusedRetiredAndNeverTakeAStaleAnswer) {
  inNs([&] {
    common::UniqueFd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t len = 0;
    auto sa = dnstest::sockaddrOf("127.0.0.2:53", len);
    ASSERT_EQ(::bind(u.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
    constexpr int kQueries = 70;
    std::vector<int> ports;
    std::vector<uint16_t> ids;
    std::thread server([&] {
      dnstest::setTimeout(u.get(), 5000ms);
      for (int i = 0; i < kQueries; ++i) {
        std::string buf(512, '\0');
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(u.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 12) return;
        ports.push_back(ntohs(from.sin_port));
        ids.push_back(uint16_t(uint8_t(buf[0]) << 8 | uint8_t(buf[1])));
        buf.resize(size_t(n));
        buf[2] = char(uint8_t(buf[2]) | 0x80);
        std::string answer = buf + "#" + std::to_string(i);
        ::sendto(u.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        if (i == 0) {
          std::string stale = buf + "STALE";
          ::sendto(u.get(), stale.data(), stale.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
    });
    ResolvConf rc("nameserver 127.0.0.2\n");
    auto r = dnsproxy::NewResolver("", {}, rc.path, {}, 0s);
    ASSERT_TRUE(r);
    std::vector<std::string> answers;
    std::vector<uint16_t> clientIDs;
    // Sockets only: the loop's own descriptors (epoll, eventfd, timerfd) come with its first use.
    auto openSockets = [] {
      int n = 0;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:");
      }
      return n;
    };
    const int socketsBefore = openSockets();
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kQueries; ++i) {
            auto [ctx, cancel] = common::Context::background().withTimeout(3s);
            auto a = co_await (*r)->Exchange(ctx, dnstest::query(uint16_t(100 + i)));
            cancel();
            if (a && a->response.size() >= 2)
              clientIDs.push_back(uint16_t(uint8_t(a->response[0]) << 8 | uint8_t(a->response[1])));
            answers.push_back(a ? a->response.substr(a->response.find_last_of("#S")) : a.error().message());
          }
        },
        asio::detached);
    ioc.run();
    // The loop ran until the idle sockets expired: none is left open.
    EXPECT_EQ(openSockets(), socketsBefore);
    server.join();
    ASSERT_EQ(answers.size(), size_t(kQueries));
    for (int i = 0; i < kQueries; ++i) EXPECT_EQ(answers[size_t(i)], "#" + std::to_string(i));
    ASSERT_EQ(ports.size(), size_t(kQueries));
    std::set<int> distinct(ports.begin(), ports.end());
    EXPECT_EQ(ports[0], ports[1]);                      // reused
    EXPECT_GE(distinct.size(), 2u);                     // and retired
    EXPECT_LE(distinct.size(), size_t(kQueries / 8));   // far fewer sockets than queries
    // IDs drawn per exchange: not the client's, and not repeating (70 draws
    // of 16 bits collide with a chance of about 4 %, so allow one repeat).
    ASSERT_EQ(ids.size(), size_t(kQueries));
    int clientIDsSeen = 0;
    for (int i = 0; i < kQueries; ++i) clientIDsSeen += ids[size_t(i)] == uint16_t(100 + i);
    EXPECT_LE(clientIDsSeen, 1);
    EXPECT_GE(std::set<uint16_t>(ids.begin(), ids.end()).size(), size_t(kQueries - 1));
    ASSERT_EQ(clientIDs.size(), size_t(kQueries));
    for (int i = 0; i < kQueries; ++i) EXPECT_EQ(clientIDs[size_t(i)], uint16_t(100 + i));
  });
}

// Forged answers race the nameserver's: one with the exchange's ID from
// another address, one with that ID from the nameserver's address but
// another port, and one from the nameserver itself with another ID. Only
// the nameserver's own answer reaches the client.
TEST_F(UpstreamNetns, ForgedUdpAnswersAreNotDelivered) {
  inNs([&] {
    auto bound = [](const char* addr) {
      common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      socklen_t len = 0;
      auto sa = dnstest::sockaddrOf(addr, len);
      EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len), 0) << addr;
      return fd;
    };
    auto real = bound("127.0.0.2:53");
    auto otherAddr = bound("127.0.0.3:53");
    auto otherPort = bound("127.0.0.2:5353");
    std::thread server([&] {
      dnstest::setTimeout(real.get(), 5000ms);
      std::string buf(512, '\0');
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(real.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 12) return;
      buf.resize(size_t(n));
      buf[2] = char(uint8_t(buf[2]) | 0x80);
      auto send = [&](int fd, std::string msg) {
        ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      };
      send(otherAddr.get(), buf + "#addr");
      send(otherPort.get(), buf + "#port");
      std::string wrongID = buf;
      wrongID[1] = char(wrongID[1] ^ 0x5a);
      send(real.get(), wrongID + "#id");
      ::usleep(50'000);  // the forgeries land first
      send(real.get(), buf + "#real");
    });
    ResolvConf rc("nameserver 127.0.0.2\n");
    auto r = dnsproxy::NewResolver("", {}, rc.path, {}, 0s);
    ASSERT_TRUE(r);
    std::string got;
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto [ctx, cancel] = common::Context::background().withTimeout(3s);
          auto a = co_await (*r)->Exchange(ctx, dnstest::query(4242));
          cancel();
          got = a ? a->response : "error: " + a.error().message();
        },
        asio::detached);
    ioc.run();
    server.join();
    ASSERT_GE(got.size(), 12u) << got;
    EXPECT_EQ(got.substr(got.find_last_of('#')), "#real");
    EXPECT_EQ(uint16_t(uint8_t(got[0]) << 8 | uint8_t(got[1])), 4242);
  });
}

TEST_F(UpstreamNetns, TruncatedUdpAnswerIsReplacedByTheTcpAnswer) {
  inNs([&] {
    common::UniqueFd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    common::UniqueFd t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t len = 0;
    auto sa = dnstest::sockaddrOf("127.0.0.2:53", len);
    int one = 1;
    ::setsockopt(t.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(u.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
    ASSERT_EQ(::bind(t.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
    ASSERT_EQ(::listen(t.get(), 4), 0);
    std::atomic<bool> tcpBroken{false};
    std::thread udpThread([&] {
      dnstest::setTimeout(u.get(), 5000ms);
      for (int i = 0; i < 2; ++i) {
        std::string buf(512, '\0');
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(u.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 12) return;
        buf.resize(size_t(n));
        buf[2] = char(uint8_t(buf[2]) | 0x82);  // QR and TC
        ::sendto(u.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
    std::thread tcpThread([&] {
      dnstest::setTimeout(t.get(), 5000ms);
      for (int i = 0; i < 2; ++i) {
        common::UniqueFd c(::accept4(t.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        dnstest::setTimeout(c.get(), 2000ms);
        auto q = dnstest::readFramed(c.get());
        if (!q) return;
        if (tcpBroken) continue;  // closes without an answer
        std::string a = *q;
        a[2] = char(uint8_t(a[2]) | 0x80);
        a += "FULL-ANSWER";
        dnstest::sendAll(c.get(), dnstest::framed(a));
      }
    });
    ResolvConf rc("nameserver 127.0.0.2\n");
    auto r = dnsproxy::NewResolver("", {}, rc.path, {}, 0s);
    auto a = ask(**r, dnstest::query(5));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE(a->response.ends_with("FULL-ANSWER"));
    EXPECT_FALSE(dnsproxy::truncated(a->response));
    // The TCP exchange fails: this nameserver fails (there is no other).
    tcpBroken = true;
    auto b = ask(**r, dnstest::query(6));
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().message().starts_with("all DNS upstreams failed: system: system DNS failed: 127.0.0.2: "))
        << b.error().message();
    udpThread.join();
    tcpThread.join();
  });
}

// The whole path: a client in a namespace of its own asks some resolver
// address through the device; the device's nat rules send the query to the
// proxy, which answers from Unbound. Disabling interception sends the same
// query on to the address it was meant for (which does not exist here).
TEST_F(UpstreamNetns, InterceptedClientQueryIsAnsweredByTheProxy) {
  inNs([&] {
    const std::string client = "dnsc-" + std::to_string(::getpid());
    auto sh = [](std::vector<std::string> args) {
      auto r = common::runCommand(common::Context::background(), "ip", args);
      EXPECT_FALSE(r.error) << common::commandLine("ip", args) << ": " << r.output;
      return !r.error;
    };
    struct Remove {
      std::string name;
      ~Remove() { common::runCommand(common::Context::background(), "ip", {"netns", "del", name}); }
    } removeClient{client};
    ASSERT_TRUE(sh({"netns", "add", client}));
    // This thread is in the device's namespace: the veth's first end stays here.
    ASSERT_TRUE(sh({"link", "add", "dnsv0", "type", "veth", "peer", "name", "dnsv1", "netns", client}));
    ASSERT_TRUE(sh({"addr", "add", "10.8.0.1/24", "dev", "dnsv0"}));
    ASSERT_TRUE(sh({"link", "set", "dnsv0", "up"}));
    ASSERT_TRUE(sh({"-n", client, "addr", "add", "10.8.0.2/24", "dev", "dnsv1"}));
    ASSERT_TRUE(sh({"-n", client, "link", "set", "dnsv1", "up"}));
    ASSERT_TRUE(sh({"-n", client, "link", "set", "lo", "up"}));
    ASSERT_TRUE(sh({"-n", client, "route", "add", "default", "via", "10.8.0.1"}));

    auto pki = nettest::makePki();
    Unbound unbound(*pki);
    ASSERT_TRUE(unbound.ready());
    ResolvConf rc("nameserver 10.8.0.1\nnameserver 127.0.0.1\n");
    auto r = dnsproxy::NewResolver("", {}, rc.path, {"10.8.0.1"}, 0s);
    ASSERT_TRUE(r);
    auto p = dnsproxy::Start(common::Context::background(), "10.8.0.1:53", {"10.8.0.0/24"}, *r, 0s, 0);
    ASSERT_TRUE(p) << p.error().message();
    auto ic = dnsproxy::newInterceptor({"dnsv0"}, "10.8.0.1:53", dnsproxy::runInterceptCommand);
    ASSERT_TRUE(ic);
    auto intercept = [&](bool on) {
      asio::io_context io;
      auto f = asio::co_spawn(io, on ? (*ic)->Enable(common::Context::background())
                                     : (*ic)->Disable(common::Context::background()),
                              asio::use_future);
      io.run();
      return bool(f.get());
    };
    ASSERT_TRUE(intercept(true));

    auto dig = [&](const std::string& mode) {
      auto d = common::runCommand(common::Context::background(), "ip",
                                  {"netns", "exec", client, "dig", "+short", "+time=2", "+tries=1", mode,
                                   "@192.0.2.53", "a.test"});
      return d.output;
    };
    EXPECT_EQ(dig("+notcp"), "10.9.9.9\n");
    EXPECT_EQ(dig("+tcp"), "10.9.9.9\n");
    EXPECT_EQ((*p)->Snapshot().Responses, 2u);

    ASSERT_TRUE(intercept(false));
    EXPECT_EQ(dig("+notcp").find("10.9.9.9"), std::string::npos);
    EXPECT_EQ((*p)->Snapshot().Responses, 2u);
  });
}

}  // namespace

// Port 0: the UDP port the kernel picks may be taken for TCP by someone else.
// With the namespace's ephemeral range cut to two ports and one of them held
// for TCP, every start still gets a UDP and TCP pair on one port.
TEST_F(UpstreamNetns, PortZeroPicksAgainWhenTcpHoldsTheUdpPort) {
  inNs([&] {
    {
      std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
      range << "40000 40001";
      range.close();
      ASSERT_TRUE(range) << "set the namespace's ephemeral port range";
    }
    common::UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t len = 0;
    auto sa = dnstest::sockaddrOf("127.0.0.2:40000", len);
    ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
    ASSERT_EQ(::listen(held.get(), 1), 0);
    ResolvConf rc("nameserver 127.0.0.1\n");
    auto r = dnsproxy::NewResolver("", {}, rc.path, {"127.0.0.2"}, 0s);
    ASSERT_TRUE(r);
    for (int i = 0; i < 10; ++i) {
      auto p = dnsproxy::Start(common::Context::background(), "127.0.0.2:0", {"127.0.0.0/8"}, *r, 0s, 0);
      ASSERT_TRUE(p) << "start " << i << ": " << p.error().message();
      EXPECT_EQ((*p)->ListenAddress(), "127.0.0.2:40001");
      (void)(*p)->Close();
    }
  });
}
