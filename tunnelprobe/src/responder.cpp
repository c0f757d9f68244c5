/*
 * Binds a UDP socket on the host address of a tunnel CIDR and answers 18-byte probe requests with
 * replies that echo the request's token. Start parses the address, binds the socket, creates an
 * eventfd, starts the serving thread and registers Close on the context. serve() polls the socket
 * and the eventfd together. The single write Close makes to the eventfd ends that loop, and Close
 * then joins the thread and closes the socket.
 */
#include "tunnelprobe/responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "common/thread.h"

namespace tunnelprobe {

using common::Error;
using common::fail;
using common::Result;

namespace {

constexpr std::array<uint8_t, 8> kMagic = {'T', 'O', 'V', 'E', 'K', 'H', 'P', 'B'};
constexpr uint8_t kVersion = 1;
constexpr uint8_t kKindRequest = 1;
// A reply differs from a request only in byte 9, so a reply sent back to a responder is rejected
// as malformed.
constexpr uint8_t kKindReply = 2;
// Longer datagrams are cut to this and so never match.
constexpr size_t kReadBuffer = 64;

std::string endpointText(const sockaddr_in& sa) {
  return common::endpointText(reinterpret_cast<const sockaddr*>(&sa));
}

// "address/prefix"; the address itself (not the network) is what we bind.
Result<in_addr> parseBindIP(std::string_view raw) {
  std::string_view s = common::trimSpace(raw);
  if (s.empty()) return fail("missing tunnel address CIDR");
  auto prefix = common::Prefix::parse(s);
  if (!prefix)
    return fail(Error::wrap(fmt::format("parse tunnel address CIDR {}", common::quote(s)),
                            common::errorf("invalid CIDR address: {}", s)));
  common::IP ip = prefix->addr.unmap();
  if (!ip.is4())
    return fail(fmt::format("tunnel probe responder requires IPv4 address: {}", common::quote(ip.toString())));
  return ip.toInAddr();
}

}  // namespace

std::optional<uint64_t> LineLimiter::allow() {
  auto now = now_();
  // With every_ = 10 s and the last line at t=0, calls at 1 ms and 9.999 s are counted. A call at
  // exactly 10 s passes, because the test is strict less-than. It returns the count and resets it
  // to 0.
  if (last_ && now - *last_ < every_) {
    ++suppressed_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(suppressed_, 0);
}

std::string LineLimiter::suffix(uint64_t suppressed) {
  if (suppressed == 0) return "";
  return fmt::format(" ({} similar lines suppressed)", suppressed);
}

// Bytes 0-7 must equal the magic, byte 8 the version and byte 9 the request kind; bytes 10-17 are
// the token. Only exactly 18 bytes pass, so a valid 19-byte prefix is still rejected.
std::optional<Reply> ResponseForPayload(std::span<const uint8_t> p) {
  if (p.size() != kProbeSize || !std::equal(kMagic.begin(), kMagic.end(), p.begin()) || p[8] != kVersion ||
      p[9] != kKindRequest) {
    return std::nullopt;
  }
  Reply r;
  std::copy(kMagic.begin(), kMagic.end(), r.begin());
  r[8] = kVersion;
  r[9] = kKindReply;
  std::copy(p.begin() + 10, p.end(), r.begin() + 10);
  return r;
}

Result<std::unique_ptr<Responder>> Start(const common::Context& ctx, std::string_view tunnelCIDR) {
  auto ip = parseBindIP(tunnelCIDR);
  if (!ip) return fail(ip.error());
  std::string ipText = common::IP::from(*ip).toString();
  // A failure to create the socket is reported with this same bind message naming ip:port.
  auto bindError = [&](int err) {
    return fail(Error::wrap(fmt::format("bind tunnel probe responder on {}:{}", ipText, kPort), common::systemError(err)));
  };

  common::UniqueFd conn(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!conn) return bindError(errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  sa.sin_addr = *ip;
  if (bind(conn.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return bindError(errno);
  common::UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake) return fail(Error::wrap("tunnel probe responder", common::systemError(errno)));

  // The raw pointer p captured below stays valid: the destructor resets the watcher and Close
  // joins the thread before any member is destroyed.
  std::unique_ptr<Responder> r(new Responder(std::move(conn), std::move(wake)));
  common::logf("[device-agent] tunnel probe responder listening addr={}:{}", ipText, kPort);
  r->serveThread_ = std::thread([p = r.get()] {
    common::nameThread("tunnel-probe");
    p->serve();
  });
  // The watcher is registered after the thread starts, so a context that has already ended closes
  // the responder before Start returns.
  r->watch_ = ctx.onDone([p = r.get()] { (void)p->Close(); });
  return r;
}

Responder::~Responder() {
  // After reset() the watcher is neither running nor going to run.
  watch_.reset();
  (void)Close();
}

common::Status Responder::Close() {
  common::Status result;
  std::call_once(closeOnce_, [&] {
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    // A join from the serving thread itself would wait on itself.
    if (serveThread_.joinable() && serveThread_.get_id() != std::this_thread::get_id()) serveThread_.join();
    // release() keeps UniqueFd from closing the descriptor a second time, and the port is free
    // once this returns.
    if (close(conn_.release()) != 0) result = fail(common::systemError(errno));
  });
  return result;
}

void Responder::serve() {
  std::array<uint8_t, kReadBuffer> buf;
  for (;;) {
    pollfd fds[2] = {{conn_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      common::logf("[device-agent] tunnel probe responder read failed: {}", common::systemError(errno));
      return;
    }
    // Closed: end quietly, as a read on a closed socket would.
    if (fds[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // Datagrams longer than 64 bytes are cut to 64 and fail the size check. MSG_DONTWAIT keeps a
    // spurious wakeup from blocking where Close could not reach the thread.
    ssize_t n = recvfrom(conn_.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      common::logf("[device-agent] tunnel probe responder read failed: {}", common::systemError(errno));
      return;
    }
    auto reply = ResponseForPayload(std::span<const uint8_t>(buf.data(), size_t(n)));
    if (!reply) {
      if (auto skipped = malformedLog_.allow())
        common::logf("[device-agent] tunnel probe responder ignored malformed packet remote={} bytes={}{}",
                     endpointText(from), n, LineLimiter::suffix(*skipped));
      continue;
    }
    // Never block the loop on a full send buffer: a dropped reply is a lost probe.
    if (sendto(conn_.get(), reply->data(), reply->size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&from), fromLen) < 0) {
      int err = errno;
      if (auto skipped = writeFailLog_.allow())
        common::logf("[device-agent] tunnel probe responder write failed remote={} err={}{}", endpointText(from),
                     common::systemError(err), LineLimiter::suffix(*skipped));
      continue;
    }
    // fetch_add returns the old value, so count is this reply's own number: 1, 100, 200 and so on
    // are logged.
    uint64_t count = replyCount_.fetch_add(1) + 1;
    if (count == 1 || count % 100 == 0) common::logf("[device-agent] tunnel probe responder replies={}", count);
  }
}

}  // namespace tunnelprobe
