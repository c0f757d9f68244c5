#include "tunnelprobe/responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/log.h"
#include "common/strings.h"

namespace tunnelprobe {

using common::Error;
using common::fail;
using common::Result;

namespace {

constexpr std::array<uint8_t, 8> kMagic = {'T', 'O', 'V', 'E', 'K', 'H', 'P', 'B'};
constexpr uint8_t kVersion = 1;
constexpr uint8_t kKindRequest = 1;
constexpr uint8_t kKindReply = 2;
// Longer datagrams are cut to this and so never match.
constexpr size_t kReadBuffer = 64;

std::string ipv4Text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string endpointText(const sockaddr_in& sa) {
  return fmt::format("{}:{}", ipv4Text(sa.sin_addr), ntohs(sa.sin_port));
}

// "address/prefix"; the address itself (not the network) is what we bind.
Result<in_addr> parseBindIP(std::string_view raw) {
  std::string_view s = common::trimSpace(raw);
  if (s.empty()) return fail("missing tunnel address CIDR");
  auto invalid = [&] {
    return fail(Error::wrap(fmt::format("parse tunnel address CIDR {}", common::quote(s)),
                            common::errorf("invalid CIDR address: {}", s)));
  };
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return invalid();
  std::string addr(s.substr(0, slash));
  std::string_view prefix = s.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
  bool prefixOK = !prefix.empty() && prefix.size() <= 3 && ec == std::errc() && end == prefix.data() + prefix.size() &&
                  (prefix.size() == 1 || prefix[0] != '0');
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    if (!prefixOK || bits < 0 || bits > 32) return invalid();
    return v4;
  }
  if (inet_pton(AF_INET6, addr.c_str(), &v6) != 1 || !prefixOK || bits < 0 || bits > 128) return invalid();
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return v4;
  }
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return fail(fmt::format("tunnel probe responder requires IPv4 address: {}", common::quote(buf)));
}

}  // namespace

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
  std::string ipText = ipv4Text(*ip);
  auto bindError = [&](int err) {
    return fail(Error::wrap(fmt::format("bind tunnel probe responder on {}:{}", ipText, kPort), common::systemError(err)));
  };

  int conn = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (conn < 0) return bindError(errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  sa.sin_addr = *ip;
  if (bind(conn, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    close(conn);
    return bindError(err);
  }
  int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    close(conn);
    return fail(Error::wrap("tunnel probe responder", common::systemError(err)));
  }

  std::unique_ptr<Responder> r(new Responder(conn, wake));
  common::logf("[device-agent] tunnel probe responder listening addr={}:{}", ipText, kPort);
  r->serveThread_ = std::thread([p = r.get()] { p->serve(); });
  r->watch_ = ctx.onDone([p = r.get()] { (void)p->Close(); });
  return r;
}

Responder::~Responder() {
  // After reset() the watcher is neither running nor going to run.
  watch_.reset();
  (void)Close();
  close(wake_);
}

common::Status Responder::Close() {
  common::Status result;
  std::call_once(closeOnce_, [&] {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    if (serveThread_.joinable() && serveThread_.get_id() != std::this_thread::get_id()) serveThread_.join();
    if (close(conn_) != 0) result = fail(common::systemError(errno));
    conn_ = -1;
  });
  return result;
}

void Responder::serve() {
  std::array<uint8_t, kReadBuffer> buf;
  for (;;) {
    pollfd fds[2] = {{conn_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      common::logf("[device-agent] tunnel probe responder read failed: {}", common::systemError(errno));
      return;
    }
    // Closed: end quietly, as a read on a closed socket would.
    if (fds[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(conn_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      common::logf("[device-agent] tunnel probe responder read failed: {}", common::systemError(errno));
      return;
    }
    auto reply = ResponseForPayload(std::span<const uint8_t>(buf.data(), size_t(n)));
    if (!reply) {
      common::logf("[device-agent] tunnel probe responder ignored malformed packet remote={} bytes={}",
                   endpointText(from), n);
      continue;
    }
    // Never block the loop on a full send buffer: a dropped reply is a lost probe.
    if (sendto(conn_, reply->data(), reply->size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), fromLen) < 0) {
      common::logf("[device-agent] tunnel probe responder write failed remote={} err={}", endpointText(from),
                   common::systemError(errno));
      continue;
    }
    uint64_t count = replyCount_.fetch_add(1) + 1;
    if (count == 1 || count % 100 == 0) common::logf("[device-agent] tunnel probe responder replies={}", count);
  }
}

}  // namespace tunnelprobe
