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
#include "turnserver.h"


namespace {
using namespace stun::testing;

namespace asio = boost::asio;
using asio::ip::udp;
using common::Context;
using namespace std::chrono_literals;

// A UDP peer on loopback run by the test thread itself.
struct Peer {
  // Owns its own io_context, so the test thread can send and receive on it synchronously.
  asio::io_context io;
  udp::socket sock;
  // Port 0 lets the kernel choose a free port; endpoint() reports it.
  explicit Peer(const char* addr) : sock(io, udp::endpoint(asio::ip::make_address(addr), 0)) {}
  udp::endpoint endpoint() const { return sock.local_endpoint(); }
};

class BindingRequestTest : public ::testing::Test {
 protected:
  // One turnserver serves the whole suite.
  static void SetUpTestSuite() {
    server_ = new Turnserver;
    server_->start();
  }
  static void TearDownTestSuite() {
    server_->stop();
    delete server_;
    server_ = nullptr;
  }
  // Each test stops early if the server did not come up.
  void SetUp() override { ASSERT_TRUE(server_->running()) << "turnserver did not start"; }

  // Runs one BindingRequest to completion on io_. Because io_.run() returns only once no work is
  // left, out is set after it.
  common::Result<stun::BindingResult> run(Context ctx, udp::socket& sock, std::string server) {
    std::optional<common::Result<stun::BindingResult>> out;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { out = co_await stun::BindingRequest(ctx, sock, server); },
        asio::detached);
    io_.run();
    // restart lets the next call run io_ again.
    io_.restart();
    return std::move(*out);
  }

  // Sockets belong to io_, so they are driven by run.
  udp::socket loopbackSocket(const char* addr = "127.0.0.1") {
    return udp::socket(io_, udp::endpoint(asio::ip::make_address(addr), 0));
  }

  std::string serverText() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  asio::io_context io_;
  static Turnserver* server_;
};

Turnserver* BindingRequestTest::server_ = nullptr;

// Covers both the literal path and the lookup path of ResolveUDP. The mapped port must equal the
// socket's own port, since no NAT sits in between.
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
  // Each case must fail on its text alone; the exact message shows which check refused it.
  for (const auto& c : cases) {
    auto sock = loopbackSocket();
    auto got = run(Context::background(), sock, c.server);
    ASSERT_FALSE(got) << c.server;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// The system resolver would wrap 99999 to 34463 and send there.
TEST_F(BindingRequestTest, PortPastRangeIsRefusedNotWrapped) {
  auto sock = loopbackSocket();
  // The 99999 is refused by the numeric port check in the resolver, not by the STUN-specific
  // checks.
  auto got = run(Context::background(), sock, "127.0.0.1:99999");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "address 127.0.0.1:99999: invalid port");
}

TEST_F(BindingRequestTest, UnknownHostIsAResolverError) {
  auto sock = loopbackSocket();
  auto got = run(Context::background(), sock, "no-such-host.invalid:3478");
  ASSERT_FALSE(got);
  // An unknown host passes the text checks, so the failure must come from the lookup.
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
  // A second peer sends the stray datagram to the test socket.
  Peer stranger("127.0.0.1");
  for (const auto& c : cases) {
    auto sock = loopbackSocket();
    // Sent before run starts, so it is queued ahead of the server's answer and is the datagram
    // that gets read.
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
  // Hosts without IPv6 loopback skip the test rather than fail it.
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  Peer fake("::1");
  // Answers the request it receives with the RFC 5769 IPv6 mapped address.
  std::thread answer([&] {
    std::array<uint8_t, 64> req;
    udp::endpoint from;
    size_t n = fake.sock.receive_from(asio::buffer(req), from);
    // A Binding request is a bare 20-byte header.
    ASSERT_EQ(n, 20u);
    // Length 0x18 = 24: a 4-byte attribute header plus a 20-byte IPv6 value.
    std::vector<uint8_t> resp = {0x01, 0x01, 0x00, 0x18};
    // Copies the cookie and transaction id from request bytes 4 to 19, so everything but the
    // family passes.
    resp.insert(resp.end(), req.begin() + 4, req.begin() + 20);
    std::vector<uint8_t> attr = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
                                 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9};
    resp.insert(resp.end(), attr.begin(), attr.end());
    fake.sock.send_to(asio::buffer(resp), from);
  });
  auto got = run(Context::background(), sock, "[::1]:" + std::to_string(fake.endpoint().port()));
  answer.join();
  ASSERT_FALSE(got);
  // The only mapped address has family 2, so parsing finds no IPv4 address.
  EXPECT_EQ(got.error().message(), "missing XOR-MAPPED-ADDRESS");
}

TEST_F(BindingRequestTest, SilentServerEndsAtContextDeadlineOrCancel) {
  Peer silent("127.0.0.1");
  std::string server = "127.0.0.1:" + std::to_string(silent.endpoint().port());
  {
    // A 50 ms deadline ends the wait as a deadline, not as a plain timeout.
    auto [ctx, cancel] = Context::background().withTimeout(50ms);
    auto sock = loopbackSocket();
    auto got = run(ctx, sock, server);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().isDeadline()) << got.error().message();
  }
  {
    auto [ctx, cancel] = Context::background().withCancel();
    auto sock = loopbackSocket();
    // The canceller blocks until the request reaches the silent peer, so the cancel lands during
    // the receive.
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
    // Cancelled before the call; it must still fail as canceled.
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
  // The message names the read and the socket's local endpoint, as built by opError.
  EXPECT_EQ(got.error().message(),
            "read udp 127.0.0.1:" + std::to_string(sock.local_endpoint().port()) + ": i/o timeout");
}

}  // namespace
