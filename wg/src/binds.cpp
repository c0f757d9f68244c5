#include "wg/binds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/strings.h"
#include "wg/probe.h"
#include "wireguard/errors.h"

namespace wg {

namespace {

using wireguard::Errc;

std::error_code sysErr(int e) { return {e, std::system_category()}; }

// Listens on the wildcard address of the family; returns the socket and its port.
std::expected<std::pair<int, uint16_t>, std::error_code> listenUDP(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno == EAFNOSUPPORT ? make_error_code(Errc::kNoAddressFamily) : sysErr(errno));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e == EAFNOSUPPORT || e == EADDRNOTAVAIL ? make_error_code(Errc::kNoAddressFamily) : sysErr(e));
  }
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  uint16_t got = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return std::pair{fd, got};
}

std::error_code setSockoptMark(int fd, uint32_t mark) {
  if (fd < 0) return sysErr(EINVAL);
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return sysErr(errno);
  return {};
}

}  // namespace

const std::error_category& bindCategory() {
  struct Cat : std::error_category {
    const char* name() const noexcept override { return "wg-bind"; }
    std::string message(int c) const override {
      switch (static_cast<BindErrc>(c)) {
        case BindErrc::kUnexpectedPort: return "udp6 bound to unexpected port";
        case BindErrc::kNilEndpoint: return "nil endpoint";
        case BindErrc::kUnexpectedLocalAddr: return "unexpected local addr type";
      }
      return "bind error";
    }
  };
  static const Cat cat;
  return cat;
}

struct basicBind::Sockets {
  int v4 = -1, v6 = -1;
  int wake = -1;  // eventfd that unblocks receivers on Close
  std::atomic<bool> closed{false};
  ~Sockets() {
    for (int fd : {v4, v6, wake})
      if (fd >= 0) ::close(fd);
  }
};

basicBind::~basicBind() { Close(); }

std::expected<wireguard::BindOpenResult, std::error_code> basicBind::Open(uint16_t port) {
  std::lock_guard lk(mu);
  if (socks) return std::unexpected(make_error_code(Errc::kAlreadyOpen));
  int v4 = -1, v6 = -1;
  uint16_t got4 = 0;
  std::error_code err6;
  for (int attempt = 0;; ++attempt) {
    auto r4 = listenUDP(AF_INET, port);
    if (!r4 && r4.error() != make_error_code(Errc::kNoAddressFamily)) return std::unexpected(r4.error());
    v4 = r4 ? r4->first : -1;
    got4 = r4 ? r4->second : 0;
    auto r6 = listenUDP(AF_INET6, v4 >= 0 ? got4 : 0);
    if (!r6 && port == 0 && r6.error() == std::errc::address_in_use && attempt < 50) {
      if (v4 >= 0) ::close(v4);
      continue;
    }
    if (r6) {
      v6 = r6->first;
      if (v4 >= 0 && r6->second != got4) {
        ::close(v4);
        ::close(v6);
        return std::unexpected(make_error_code(BindErrc::kUnexpectedPort));
      }
      if (v4 < 0) got4 = r6->second;
    } else {
      err6 = r6.error();
    }
    break;
  }
  if (err6 && err6 != make_error_code(Errc::kNoAddressFamily)) {
    if (v4 >= 0) ::close(v4);
    return std::unexpected(err6);
  }
  if (v4 < 0 && v6 < 0) return std::unexpected(make_error_code(Errc::kNoAddressFamily));
  auto s = std::make_shared<Sockets>();
  s->v4 = v4;
  s->v6 = v6;
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (mark != 0) {
    setSockoptMark(v4, mark);
    setSockoptMark(v6, mark);
  }
  socks = s;

  wireguard::BindOpenResult res;
  res.port = got4;
  for (int fd : {v4, v6}) {
    if (fd < 0) continue;
    res.receivers.push_back([s, fd](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    std::span<wireguard::EndpointPtr> eps) -> std::expected<size_t, std::error_code> {
      if (bufs.empty() || sizes.empty() || eps.empty()) return 0;
      for (;;) {
        if (s->closed.load()) return std::unexpected(make_error_code(Errc::kClosed));
        pollfd pfds[2] = {{fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
        if (::poll(pfds, 2, -1) < 0 && errno != EINTR) return std::unexpected(sysErr(errno));
        if (s->closed.load()) return std::unexpected(make_error_code(Errc::kClosed));
        if (!(pfds[0].revents & (POLLIN | POLLERR))) continue;
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd, bufs[0].data(), bufs[0].size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return std::unexpected(sysErr(errno));
        }
        sizes[0] = static_cast<size_t>(n);
        eps[0] = std::make_shared<wireguard::UdpEndpoint>(from);
        return 1;
      }
    });
  }
  return res;
}

std::error_code basicBind::Close() {
  std::lock_guard lk(mu);
  if (!socks) return {};
  socks->closed.store(true);
  uint64_t one = 1;
  if (socks->wake >= 0) (void)!::write(socks->wake, &one, sizeof one);
  // Release the port now, but keep the descriptor numbers valid (pointing at
  // the signalled eventfd) until the last receiver lets go, so no reader can
  // ever touch a reused descriptor.
  for (int fd : {socks->v4, socks->v6})
    if (fd >= 0 && socks->wake >= 0) ::dup2(socks->wake, fd);
  socks.reset();
  return {};
}

std::error_code basicBind::SetMark(uint32_t m) {
  std::lock_guard lk(mu);
  mark = m;
  if (!socks) return {};
  std::error_code first;
  for (int fd : {socks->v4, socks->v6}) {
    if (fd < 0) continue;
    if (auto e = setSockoptMark(fd, m); e && !first) first = e;
  }
  return first;
}

std::error_code basicBind::Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::EndpointPtr& ep) {
  if (!ep) return make_error_code(BindErrc::kNilEndpoint);
  sockaddr_storage dst = ep->DstSockaddr();
  if (dst.ss_family == AF_UNSPEC) {
    auto parsed = wireguard::ParseSockaddr(ep->DstToString());
    if (!parsed) return parsed.error();
    dst = *parsed;
  }
  std::shared_ptr<Sockets> s;
  {
    std::lock_guard lk(mu);
    s = socks;
  }
  int fd = -1;
  socklen_t len = 0;
  if (s) {
    if (dst.ss_family == AF_INET6) {
      fd = s->v6;
      len = sizeof(sockaddr_in6);
    } else {
      fd = s->v4;
      len = sizeof(sockaddr_in);
    }
  }
  if (fd < 0) return make_error_code(Errc::kNoAddressFamily);
  std::error_code first;
  for (const auto& b : bufs) {
    if (b.empty()) continue;
    if (::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&dst), len) < 0 && !first)
      first = sysErr(errno);
  }
  return first;
}

std::expected<wireguard::EndpointPtr, std::error_code> basicBind::ParseEndpoint(std::string_view s) {
  auto ss = wireguard::ParseSockaddr(s);
  if (!ss) return std::unexpected(ss.error());
  return std::make_shared<wireguard::UdpEndpoint>(*ss);
}

std::expected<wireguard::BindOpenResult, std::error_code> demuxBind::Open(uint16_t port) {
  auto r = inner->Open(port);
  if (!r) return r;
  for (auto& fn : r->receivers) fn = wrap(std::move(fn));
  return r;
}

wireguard::ReceiveFunc demuxBind::wrap(wireguard::ReceiveFunc fn) {
  return [this, fn = std::move(fn)](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    std::span<wireguard::EndpointPtr> eps) -> std::expected<size_t, std::error_code> {
    for (;;) {
      auto r = fn(bufs, sizes, eps);
      if (!r || *r == 0) return r;  // closed, failed or nothing read: pass it on
      size_t n = *r;
      size_t i = 0;
      for (size_t j = 0; j < n; ++j) {
        size_t s = sizes[j];
        if (s == 0 || bufs[j].size() < s) continue;
        std::span<const uint8_t> d(bufs[j].data(), s);
        if (isSTUNResponseShape(d)) {
          stunPackets->tryPush(Datagram(d.begin(), d.end()));
          continue;
        }
        if (s >= kProbeSize && isProbeMessage(d)) {
          auto m = parseProbeMessage(d);
          if (m.type == kProbeRequest) {
            auto reply = buildProbeMessage(kProbeReply, m.token);
            std::span<const uint8_t> one(reply);
            Send(std::span<const std::span<const uint8_t>>(&one, 1), eps[j]);
          }
          continue;
        }
        if (isWireGuardDatagram(d)) {
          if (j != i) {
            // Hand the device this slot's buffer by swapping contents: the
            // device owns the buffers, so copy the bytes into slot i.
            std::memcpy(bufs[i].data(), bufs[j].data(), s);
            sizes[i] = s;
            std::swap(eps[i], eps[j]);
          }
          if (cb.onWireguard) cb.onWireguard();
          ++i;
        }
      }
      if (i == 0) continue;  // everything consumed or dropped: read again
      return i;
    }
  };
}

std::error_code demuxBind::Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::EndpointPtr& ep) {
  auto err = inner->Send(bufs, ep);
  if (!err) {
    if (cb.onOutbound) {
      uint64_t bytes = 0;
      for (const auto& b : bufs) bytes += b.size();
      cb.onOutbound(bufs.size(), bytes);
    }
    return {};
  }
  if (cb.onSendErr) cb.onSendErr(err);
  if (common::toLower(err.message()).find("message too long") == std::string::npos) return err;
  uint64_t sent = 0, bytes = 0;
  for (const auto& b : bufs) {
    if (b.empty()) continue;
    auto e = inner->Send(std::span<const std::span<const uint8_t>>(&b, 1), ep);
    if (e) {
      if (cb.onSendErr) cb.onSendErr(e);
      return err;
    }
    ++sent;
    bytes += b.size();
  }
  if (sent > 0 && cb.onOutbound) cb.onOutbound(sent, bytes);
  return {};
}

}  // namespace wg
