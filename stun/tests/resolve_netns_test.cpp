// Name resolution against a DNS server written here, in a network and mount
// namespace of a child process: its own loopback and its own resolv.conf,
// both gone when the child exits. The server answers NXDOMAIN, SERVFAIL or a
// record by name, and never answers "slow.test".
#include <gtest/gtest.h>

#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/testing.h"
#include "common/command.h"
#include "stun/stun.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using common::Context;
using namespace std::chrono_literals;

// Reads the first question name of a DNS query.
std::string qname(const uint8_t* p, size_t n) {
  std::string name;
  size_t i = 12;
  while (i < n && p[i] != 0) {
    size_t len = p[i++];
    if (i + len > n) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(p + i), len);
    i += len;
  }
  return name;
}

// Answers on 127.0.0.1:53 until stopped.
struct DnsServer {
  asio::io_context io;
  udp::socket sock{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 53)};
  std::atomic<bool> stop{false};
  std::thread t;
  DnsServer() {
    sock.non_blocking(false);
    t = std::thread([this] { serve(); });
  }
  ~DnsServer() {
    stop = true;
    udp::socket poke(io, udp::v4());
    poke.send_to(asio::buffer("x", 1), sock.local_endpoint());
    t.join();
  }
  void serve() {
    std::array<uint8_t, 512> q;
    while (!stop) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = sock.receive_from(asio::buffer(q), from, 0, ec);
      if (ec || n < 12 || stop) continue;
      std::string name = qname(q.data(), n);
      if (name == "slow.test") continue;
      uint16_t qtype = 0;
      size_t qend = 12;
      while (qend < n && q[qend] != 0) qend += q[qend] + 1;
      qend += 1;
      if (qend + 4 > n) continue;
      qtype = static_cast<uint16_t>(q[qend] << 8 | q[qend + 1]);
      qend += 4;
      std::vector<uint8_t> r(q.begin(), q.begin() + qend);
      r[2] = 0x81;  // QR, RD
      r[3] = 0x80;  // RA, rcode below
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      if (name == "fail.test") r[3] |= 2;  // SERVFAIL
      else if (name == "ok.test" && qtype == 1) {
        r[7] = 1;  // one A record
        std::vector<uint8_t> rr = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 77};
        r.insert(r.end(), rr.begin(), rr.end());
      } else if (name != "ok.test") {
        r[3] |= 3;  // NXDOMAIN
      }
      sock.send_to(asio::buffer(r), from, 0, ec);
    }
  }
};

common::Result<udp::endpoint> resolveOnExecutor(Context ctx, const std::string& hp, bool& executorFree) {
  asio::io_context io;
  std::optional<common::Result<udp::endpoint>> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await stun::ResolveUDP(ctx, hp); }, asio::detached);
  // The executor keeps running other work while the lookup is pending.
  asio::steady_timer tick(io, 20ms);
  executorFree = false;
  tick.async_wait([&](boost::system::error_code) { executorFree = true; });
  io.run();
  return std::move(*out);
}

int failures = 0;
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "FAILED: " << what << "\n";
    ++failures;
  }
}

// Runs in the child, in its own namespaces.
void resolverChecks() {
  if (!common::test::enterNamespacesWithLocalResolver()) _exit(2);
  DnsServer dns;

  bool free = false;
  auto ok = resolveOnExecutor(Context::background(), "ok.test:3478", free);
  check(ok && ok->address().to_string() == "192.0.2.77" && ok->port() == 3478,
        "ok.test resolves: " + (ok ? ok->address().to_string() : ok.error().message()));

  struct Case {
    std::string host, want;
    int eai;
  } cases[] = {
      {"nx.test", "lookup nx.test: no such host", EAI_NONAME},
      {"fail.test", "lookup fail.test: temporary failure in name resolution", EAI_AGAIN},
  };
  for (const auto& c : cases) {
    auto r = resolveOnExecutor(Context::background(), c.host + ":3478", free);
    check(!r && r.error().message() == c.want, c.host + ": " + (r ? std::string("resolved") : r.error().message()));
    check(!r && stun::ResolverErrorCode(r.error()) == c.eai, c.host + ": EAI code kept");
    auto b = stun::ResolveUDPBlocking(Context::background(), c.host + ":3478");
    check(!b && b.error().message() == c.want, c.host + " (blocking): " + (b ? "resolved" : b.error().message()));
  }

  // A server that never answers: the lookup would take 10 s, the caller's
  // context ends it long before, and the executor stays free meanwhile.
  {
    auto [ctx, cancel] = Context::background().withTimeout(200ms);
    auto start = std::chrono::steady_clock::now();
    auto r = resolveOnExecutor(ctx, "slow.test:3478", free);
    auto took = std::chrono::steady_clock::now() - start;
    check(!r && r.error().message() == "lookup slow.test: i/o timeout" && r.error().isDeadline(),
          "slow.test times out: " + (r ? std::string("resolved") : r.error().message()));
    check(took < 5s, "slow.test waited for the lookup instead of the context");
    check(free, "executor was held during the lookup");
  }
  {
    auto [ctx, cancel] = Context::background().withCancel();
    std::thread later([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = stun::ResolveUDPBlocking(ctx, "slow.test:3478");
    later.join();
    check(!r && r.error().isCanceled() && r.error().message() == "lookup slow.test: context canceled",
          "slow.test cancelled: " + (r ? std::string("resolved") : r.error().message()));
    check(std::chrono::steady_clock::now() - start < 5s, "blocking lookup ignored the cancel");
  }
  // Literals never ask the server.
  auto lit = stun::ResolveUDPBlocking(Context::background(), "[2001:db8::1]:3478");
  check(lit && lit->address().to_string() == "2001:db8::1", "IPv6 literal");
  auto bad = stun::ResolveUDPBlocking(Context::background(), "nx.test");
  check(!bad && bad.error().message() == "address nx.test: missing port in address", "missing port");
  // Exits at once: the lookups still pending on the pool are simply dropped.
  std::cout.flush();
  _exit(failures == 0 ? 0 : 1);
}

TEST(ResolveNetns, ErrorsSayWhatFailedAndTheContextEndsTheWait) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(resolverChecks(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
