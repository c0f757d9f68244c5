// The standard UDP bind over loopback sockets.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "wireguard/bind.h"
#include "wireguard/errors.h"

namespace wireguard {
namespace {

// Each case feeds a literal to ParseEndpoint, and a null expected string means the parse must
// fail; otherwise DstToString must give back the expected text. The IPv4-mapped IPv6 case shows
// that mapped addresses are printed in plain dotted form. The failing inputs are a missing port,
// an empty port, a port above 65535, an unbracketed IPv6 address, an unclosed bracket, and names
// given where an address is expected.
TEST(StdBind, ParseEndpoint) {
  auto b = CreateStdBind();
  struct Case {
    const char* in;
    const char* out;  // nullptr = invalid
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[fd00::1]:5", "[fd00::1]:5"},
      {"[::ffff:192.0.2.1]:7", "192.0.2.1:7"},
      {"192.0.2.1", nullptr},
      {"192.0.2.1:", nullptr},
      {"192.0.2.1:65536", nullptr},
      {"fd00::1:5", nullptr},
      {"[fd00::1:5", nullptr},
      {"host.example:5", nullptr},
      {"derp:00", nullptr},
  };
  for (const auto& c : cases) {
    auto ep = b->ParseEndpoint(c.in);
    if (!c.out) {
      EXPECT_FALSE(ep) << c.in;
      continue;
    }
    ASSERT_TRUE(ep) << c.in;
    EXPECT_EQ((*ep)->DstToString(), c.out);
  }
}

// Batches of equal-sized datagrams go out as one GSO send and come back through GRO; every
// datagram must arrive intact, in order, with the sender's address, offload on or off.
TEST(StdBind, BatchesRoundTripOverLoopback) {
  // The whole round trip runs twice, with offload on and then off, and SCOPED_TRACE tags any
  // failure with the pass it came from.
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload);
    auto a = CreateStdBind({.offload = offload});
    auto b = CreateStdBind({.offload = offload});
    auto ra = a->Open(0);
    auto rb = b->Open(0);
    ASSERT_TRUE(ra && rb);
    // Open(0) lets the system pick the port, which is reported back as port. The IPv4 datagrams
    // sent below are read through receivers[0], and receivers[1] is left idle.
    ASSERT_EQ(ra->receivers.size(), 2u) << "IPv4 and IPv6";
    auto to_b = a->ParseEndpoint("127.0.0.1:" + std::to_string(rb->port));
    ASSERT_TRUE(to_b);
    std::vector<std::vector<uint8_t>> dgrams;
    for (int i = 0; i < 100; ++i) {
      // Datagrams 0..49 are 1200 bytes, 50..98 are 1000 and 99 is 300, so the batch holds two runs
      // of equal size and one shorter tail. Each datagram is filled with its own index, so a
      // reordering shows up as wrong contents.
      size_t len = i == 99 ? 300 : (i < 50 ? 1200 : 1000);  // runs of equal sizes, short tail
      dgrams.emplace_back(len, uint8_t(i));
    }
    std::vector<std::span<const uint8_t>> views(dgrams.begin(), dgrams.end());
    ASSERT_FALSE(a->Send(views, *to_b));

    // Each slot is 65600 bytes, above the 65535-byte UDP limit, so no datagram can be truncated.
    // One receive call may return fewer datagrams than BatchSize, so the loop keeps going until
    // all 100 have arrived.
    std::vector<std::vector<uint8_t>> store(b->BatchSize(), std::vector<uint8_t>(65600));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(bufs.size());
    std::vector<EndpointPtr> eps(bufs.size());
    size_t got = 0;
    while (got < dgrams.size()) {
      // The call fills up to bufs.size() slots and returns how many it filled. got keeps counting
      // across calls, so order is checked over the whole stream and not just within one batch.
      auto n = rb->receivers[0](bufs, sizes, eps);
      ASSERT_TRUE(n) << n.error().message();
      for (size_t i = 0; i < *n; ++i, ++got) {
        ASSERT_EQ(sizes[i], dgrams[got].size()) << got;
        EXPECT_TRUE(std::equal(dgrams[got].begin(), dgrams[got].end(), store[i].begin()));
        EXPECT_EQ(eps[i]->DstToString(), "127.0.0.1:" + std::to_string(ra->port));
        // The source recorded on the received endpoint is the local address the datagram arrived
        // on.
        EXPECT_EQ(eps[i]->SrcToString(), "127.0.0.1") << "sticky source recorded";
      }
    }
    // Closing wakes a blocked receiver with the closed error.
    std::thread t([&] {
      // Nothing is ever sent to this receiver, so it blocks until Close. The sleep before Close
      // gives the thread time to block first.
      auto n = rb->receivers[1](bufs, sizes, eps);
      EXPECT_FALSE(n);
      if (!n) {
        EXPECT_TRUE(IsClosed(n.error())) << n.error().message();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b->Close();
    t.join();
    // After Close, Send on the same bind fails with the closed error instead of sending.
    EXPECT_TRUE(IsClosed(b->Send(views, *to_b)));
    a->Close();
  }
}

// A second Open on an open bind fails with kAlreadyOpen. SetMark is only tried as root, since
// setting SO_MARK needs privilege. After Close, the same port can be bound again.
TEST(StdBind, OpenTwiceAndMark) {
  auto b = CreateStdBind();
  auto r = b->Open(0);
  ASSERT_TRUE(r);
  auto again = b->Open(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), make_error_code(Errc::kAlreadyOpen));
  if (geteuid() == 0) {
    // A false result from SetMark means it succeeded.
    EXPECT_FALSE(b->SetMark(0x1234));
  }
  b->Close();
  auto reopened = b->Open(r->port);
  ASSERT_TRUE(reopened) << "the port is free again after Close";
  EXPECT_EQ(reopened->port, r->port);
}

// Both families share one port (the IPv6 socket must not claim IPv4), descriptors are
// close-on-exec, the mark is applied, and a taken port is an errno error.
TEST(OpenUdpSocket, DualStackOnOnePortCloexecAndMark) {
  auto v4 = OpenUdpSocket(AF_INET, 0);
  ASSERT_TRUE(v4) << v4.error().message();
  ASSERT_NE(v4->port, 0);
  // The IPv6 socket binds the port the IPv4 socket was given. The getsockopt check below confirms
  // that it is IPv6-only, which is what lets both sockets share the port.
  auto v6 = OpenUdpSocket(AF_INET6, v4->port);
  // Hosts without IPv6 report address_family_not_supported, and the test is then skipped rather
  // than failed.
  if (!v6 && v6.error() == std::errc::address_family_not_supported) GTEST_SKIP() << "no IPv6";
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(v6->port, v4->port);
  for (int fd : {v4->fd.get(), v6->fd.get()}) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int v6only = 0;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(getsockopt(v6->fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 1);

  // A second IPv4 bind to the same port fails with address_in_use. Any family other than the two
  // IP families is refused with address_family_not_supported.
  auto taken = OpenUdpSocket(AF_INET, v4->port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), std::errc::address_in_use);
  EXPECT_EQ(OpenUdpSocket(AF_UNIX, 0).error(), std::errc::address_family_not_supported);

  if (geteuid() == 0) {
    // The third argument is the mark, and it is read back through SO_MARK.
    auto marked = OpenUdpSocket(AF_INET, 0, 0x4242);
    ASSERT_TRUE(marked) << marked.error().message();
    uint32_t mark = 0;
    len = sizeof mark;
    ASSERT_EQ(getsockopt(marked->fd.get(), SOL_SOCKET, SO_MARK, &mark, &len), 0);
    EXPECT_EQ(mark, 0x4242u);
  }
}

}  // namespace
}  // namespace wireguard
