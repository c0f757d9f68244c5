// BindingRequest against coturn's turnserver in STUN-only mode on loopback,
// and against small scripted UDP peers for the failure paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "stun/stun.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using common::Context;
using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port that is free for both UDP and TCP on 127.0.0.1 right now.
uint16_t freeLoopbackPort() {
  for (;;) {
    asio::io_context io;
    udp::socket u(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t port = u.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::tcp::acceptor t(io);
    t.open(asio::ip::tcp::v4());
    t.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
}

// coturn's turnserver answering Binding requests on 127.0.0.1:port. Every
// file it writes (log, pid, user database) stays in a temporary directory.
class Turnserver {
 public:
  void start() {
    char tmpl[] = "/tmp/tovek-stun-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    port_ = freeLoopbackPort();
    std::vector<std::string> args = {"turnserver",  "-n",          "--stun-only",
                                     "--listening-ip", "127.0.0.1", "--listening-port",
                                     std::to_string(port_), "--no-cli", "--no-tls",
                                     "--no-dtls",   "--log-file",   (dir_ / "turn.log").string(),
                                     "--simple-log", "--pidfile",  (dir_ / "turn.pid").string(),
                                     "--userdb",    (dir_ / "turndb").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto out = (dir_ / "stdout").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawnp(&pid_, "turnserver", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0) << "cannot start turnserver (coturn, installed by scripts/setup.sh): " << strerror(rc);
    waitReady();
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0 && ready_; }

 private:
  // Polls with Binding requests until the server answers (or has died).
  void waitReady() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A late answer may arrive after the next request went out: any answer
    // to any of our requests means the server is up.
    std::vector<stun::TxID> sent;
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      auto req = stun::BuildBindingRequest();
      sent.push_back(req->txid);
      sendto(fd, req->bytes.data(), req->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      uint8_t buf[1500];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      for (const auto& tx : sent) {
        ready = ready || (n > 0 && stun::ParseBindingSuccess(std::span<const uint8_t>(buf, size_t(n)), tx));
      }
    }
    close(fd);
    ready_ = ready;
    ASSERT_TRUE(ready) << "turnserver did not answer (wait status " << status_ << "); its output:\n"
                       << readFile(dir_ / "stdout") << readFile(dir_ / "turn.log");
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ready_ = false;
  uint16_t port_ = 0;
};

// A UDP peer on loopback run by the test thread itself.
struct Peer {
  asio::io_context io;
  udp::socket sock;
  explicit Peer(const char* addr) : sock(io, udp::endpoint(asio::ip::make_address(addr), 0)) {}
  udp::endpoint endpoint() const { return sock.local_endpoint(); }
};

class BindingRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Turnserver;
    server_->start();
  }
  static void TearDownTestSuite() {
    server_->stop();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->running()) << "turnserver did not start"; }

  common::Result<stun::BindingResult> run(Context ctx, udp::socket& sock, std::string server) {
    std::optional<common::Result<stun::BindingResult>> out;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { out = co_await stun::BindingRequest(ctx, sock, server); },
        asio::detached);
    io_.run();
    io_.restart();
    return std::move(*out);
  }

  udp::socket loopbackSocket(const char* addr = "127.0.0.1") {
    return udp::socket(io_, udp::endpoint(asio::ip::make_address(addr), 0));
  }

  std::string serverText() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  asio::io_context io_;
  static Turnserver* server_;
};

Turnserver* BindingRequestTest::server_ = nullptr;

TEST_F(BindingRequestTest, RealServerReportsTheSocketsOwnAddressAndPort) {
  for (std::string host : {"127.0.0.1", "localhost"}) {
    std::string server = host + ":" + std::to_string(server_->port());
    SCOPED_TRACE(server);
    auto sock = loopbackSocket();
    auto got = run(Context::background(), sock, server);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ip, "127.0.0.1");
    EXPECT_EQ(got->port, sock.local_endpoint().port());
    EXPECT_EQ(got->server, server);
    EXPECT_GT(got->rtt.count(), 0);
  }
}

TEST_F(BindingRequestTest, RealServerOnUnboundSocketAsTheAgentOpensIt) {
  // The agent binds 0.0.0.0:<port>; the server sees the loopback source.
  udp::socket sock(io_, udp::endpoint(udp::v4(), 0));
  auto got = run(Context::background(), sock, serverText());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ip, "127.0.0.1");
  EXPECT_EQ(got->port, sock.local_endpoint().port());
}

TEST_F(BindingRequestTest, BadServerTextFailsBeforeAnyTraffic) {
  struct Case {
    std::string server, want;
  } cases[] = {
      {"192.0.2.1", "invalid STUN server \"192.0.2.1\": address 192.0.2.1: missing port in address"},
      {":3478", "invalid STUN server \":3478\": missing host"},
      {"192.0.2.1:", "invalid STUN server \"192.0.2.1:\": missing port"},
      {"2001:db8::1:3478", "invalid STUN server \"2001:db8::1:3478\": address 2001:db8::1:3478: too many colons in address"},
      {"[2001:db8::1]", "invalid STUN server \"[2001:db8::1]\": address [2001:db8::1]: missing port in address"},
      {"[2001:db8::1:3478", "invalid STUN server \"[2001:db8::1:3478\": address [2001:db8::1:3478: missing ']' in address"},
      {"[]:3478", "invalid STUN server \"[]:3478\": missing host"},
      {"", "invalid STUN server \"\": address : missing port in address"},
  };
  for (const auto& c : cases) {
    auto sock = loopbackSocket();
    auto got = run(Context::background(), sock, c.server);
    ASSERT_FALSE(got) << c.server;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(BindingRequestTest, UnknownHostIsAResolverError) {
  auto sock = loopbackSocket();
  auto got = run(Context::background(), sock, "no-such-host.invalid:3478");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().message().starts_with("invalid STUN server")) << got.error().message();
}

// Only the first datagram counts: a stray one queued before the answer fails
// the call even though the real server answers right after it.
TEST_F(BindingRequestTest, StrayDatagramArrivingFirstFailsTheCall) {
  struct Case {
    std::vector<uint8_t> stray;
    std::string want;
  } cases[] = {
      {{1, 2, 3, 4}, "STUN response too short"},
      {std::vector<uint8_t>(20, 0), "unexpected STUN response"},
      // A well-formed answer to some other request.
      {{0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
        0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43},
       "STUN transaction ID mismatch"},
  };
  Peer stranger("127.0.0.1");
  for (const auto& c : cases) {
    auto sock = loopbackSocket();
    stranger.sock.send_to(asio::buffer(c.stray), sock.local_endpoint());
    auto got = run(Context::background(), sock, serverText());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(BindingRequestTest, IPv6ServerResolvesButIPv6AnswerIsRejected) {
  boost::system::error_code ec;
  auto sock = udp::socket(io_, udp::v6());
  sock.bind(udp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  Peer fake("::1");
  // Answers the request it receives with the RFC 5769 IPv6 mapped address.
  std::thread answer([&] {
    std::array<uint8_t, 64> req;
    udp::endpoint from;
    size_t n = fake.sock.receive_from(asio::buffer(req), from);
    ASSERT_EQ(n, 20u);
    std::vector<uint8_t> resp = {0x01, 0x01, 0x00, 0x18};
    resp.insert(resp.end(), req.begin() + 4, req.begin() + 20);
    std::vector<uint8_t> attr = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
                                 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9};
    resp.insert(resp.end(), attr.begin(), attr.end());
    fake.sock.send_to(asio::buffer(resp), from);
  });
  auto got = run(Context::background(), sock, "[::1]:" + std::to_string(fake.endpoint().port()));
  answer.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "missing XOR-MAPPED-ADDRESS");
}

TEST_F(BindingRequestTest, SilentServerEndsAtContextDeadlineOrCancel) {
  Peer silent("127.0.0.1");
  std::string server = "127.0.0.1:" + std::to_string(silent.endpoint().port());
  {
    auto [ctx, cancel] = Context::background().withTimeout(50ms);
    auto sock = loopbackSocket();
    auto got = run(ctx, sock, server);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().isDeadline()) << got.error().message();
  }
  {
    auto [ctx, cancel] = Context::background().withCancel();
    auto sock = loopbackSocket();
    std::thread canceller([&, cancel = cancel] {
      // Cancel once the request has gone out, i.e. while the call waits.
      std::array<uint8_t, 64> buf;
      silent.sock.receive(asio::buffer(buf));
      cancel();
    });
    auto got = run(ctx, sock, server);
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().isCanceled()) << got.error().message();
  }
  {
    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    auto sock = loopbackSocket();
    auto got = run(ctx, sock, server);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().isCanceled()) << got.error().message();
  }
}

// Without a context deadline the wait is still bounded (by 2 seconds).
TEST_F(BindingRequestTest, SilentServerWithoutContextDeadlineTimesOut) {
  Peer silent("127.0.0.1");
  auto sock = loopbackSocket();
  auto got = run(Context::background(), sock, "127.0.0.1:" + std::to_string(silent.endpoint().port()));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().isDeadline()) << got.error().message();
  EXPECT_EQ(got.error().message(),
            "read udp 127.0.0.1:" + std::to_string(sock.local_endpoint().port()) + ": i/o timeout");
}

}  // namespace
