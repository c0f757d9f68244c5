// The DNS proxy end to end: a tunnel client's query in over UDP or TCP, the
// upstream's answer in, the client's answer out. The upstream is stood in for
// by a resolver in memory that answers with the input's bytes (this machine
// has no resolvers to reach); the proxy and its sockets are the real ones, on
// loopback, started once for the run.
//
// Input: a flags byte (bit 0: TCP, bit 1: give the answer the query's ID and
// the QR bit, so it gets past the header checks, bit 2: the upstream fails),
// a 2-byte query length, the query, then the upstream's answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "common/asio.h"
#include "dnsproxy/message.h"
#include "dnsproxy/proxy.h"

namespace {

struct InputResolver : dnsproxy::Resolver {
  std::mutex mu;
  std::string answer;
  bool fail = false;
  boost::asio::awaitable<common::Result<dnsproxy::Answer>> Exchange(common::Context, std::string) override {
    std::lock_guard lk(mu);
    if (fail) co_return std::unexpected(common::Error("upstream down"));
    co_return dnsproxy::Answer{answer, "fuzz"};
  }
};

struct Setup {
  std::shared_ptr<InputResolver> resolver = std::make_shared<InputResolver>();
  std::unique_ptr<dnsproxy::Proxy> proxy;
  sockaddr_in addr{};
  Setup() {
    auto p = dnsproxy::Start(common::Context::background(), "127.0.0.1:0", {"127.0.0.0/8"}, resolver,
                             std::chrono::seconds(5), 16);
    if (!p) std::abort();
    proxy = std::move(*p);
    auto colon = proxy->ListenAddress().rfind(':');
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(proxy->ListenAddress().substr(colon + 1))));
  }
};

Setup& setup() {
  static Setup* s = new Setup();  // serves for the whole run
  return *s;
}

uint64_t settled(const dnsproxy::Snapshot& s) { return s.Responses + s.Rejected + s.Failures; }

// Waits until the proxy has accounted for one more query than before.
void waitSettled(uint64_t before) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (settled(setup().proxy->Snapshot()) <= before) {
    if (std::chrono::steady_clock::now() > end) std::abort();  // a query neither answered nor refused
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void viaUDP(const std::string& query, const std::string& expect) {
  auto& s = setup();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  uint64_t before = settled(s.proxy->Snapshot());
  if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&s.addr), sizeof s.addr) < 0) {
    ::close(fd);
    return;
  }
  waitSettled(before);
  std::string buf(70000, '\0');
  pollfd p{fd, POLLIN, 0};
  // An answer, if any, was sent before the proxy counted it.
  if (::poll(&p, 1, 0) == 1) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0 && std::string_view(buf.data(), size_t(n)) != expect) std::abort();  // answers pass unchanged
  }
  ::close(fd);
}

void viaTCP(const std::string& query, const std::string& expect) {
  auto& s = setup();
  auto framed = dnsproxy::frameMessage(query);
  if (!framed) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&s.addr), sizeof s.addr) != 0) {
    // Out of local ports after a million connections is this harness's
    // limit, not the proxy's; a proxy that stopped listening is a finding.
    if (errno == EADDRNOTAVAIL || errno == EAGAIN) {
      ::close(fd);
      return;
    }
    std::abort();
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, framed->data(), framed->size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) std::abort();  // neither answered nor closed
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  // Closed with a reset: no TIME_WAIT left behind for each of the run's
  // connections to use up the local ports.
  linger off{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(fd);
  if (!got.empty()) {
    auto want = dnsproxy::frameMessage(expect);
    if (!want || got != *want) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  size_t qlen = std::min<size_t>((size_t(data[1]) << 8) | data[2], size - 3);
  std::string query(reinterpret_cast<const char*>(data + 3), qlen);
  std::string answer(reinterpret_cast<const char*>(data + 3 + qlen), size - 3 - qlen);
  if ((flags & 2) && answer.size() >= 2 && query.size() >= 2) {
    answer[0] = query[0];
    answer[1] = query[1];
    if (answer.size() >= 3) answer[2] = char(uint8_t(answer[2]) | 0x80);
  }
  auto& s = setup();
  {
    std::lock_guard lk(s.resolver->mu);
    s.resolver->answer = answer;
    s.resolver->fail = flags & 4;
  }
  if (flags & 1)
    viaTCP(query, answer);
  else
    viaUDP(query, answer);
  return 0;
}
