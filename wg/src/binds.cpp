#include "wg/binds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/fd.h"
#include "wg/probe.h"
#include "wireguard/errors.h"

namespace wg {

namespace {

using wireguard::Errc;

std::error_code sysErr(int e) { return {e, std::system_category()}; }

bool noFamily(const std::error_code& ec) {
  return ec == std::errc::address_family_not_supported || ec == make_error_code(Errc::kNoAddressFamily);
}

// A close-on-exec UDP socket on the wildcard address of the family, owned
// here, and the port it obtained.
std::expected<std::pair<common::UniqueFd, uint16_t>, std::error_code> listenUDP(int family, uint16_t port) {
  auto s = wireguard::OpenUdpSocket(family, port);
  if (!s) return std::unexpected(noFamily(s.error()) ? make_error_code(Errc::kNoAddressFamily) : s.error());
  // A tunnel socket read one datagram at a time needs room for the bursts that arrive
  // while the receiver decrypts: the default buffer drops them, and every loss costs
  // the tunnelled TCP a retransmission. The privileged option is tried first, as it
  // exceeds the system maximum; failing both leaves the default.
  int big = 4 << 20;
  int fd = s->fd.get();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return std::pair{common::UniqueFd(s->fd.release()), s->port};
}

// Points the receive slot at the sender, reusing the slot's endpoint object when nothing
// else holds it (the device keeps one only when the sender moved).
void setFrom(wireguard::EndpointPtr& slot, const sockaddr_storage& from) {
  if (slot && slot.use_count() == 1)
    if (auto* e = dynamic_cast<wireguard::UdpEndpoint*>(slot.get())) {
      e->dst = from;
      e->ClearSrc();
      return;
    }
  slot = std::make_shared<wireguard::UdpEndpoint>(from);
}

std::error_code setSockoptMark(int fd, uint32_t mark) {
  if (fd < 0) return sysErr(EINVAL);
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return sysErr(errno);
  return {};
}

common::Error errorOf(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return common::systemError(ec.value());
  return common::Error(ec.message());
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
  common::UniqueFd v4, v6;
  common::UniqueFd wake;  // eventfd that unblocks receivers on Close
  std::atomic<bool> closed{false};
};

basicBind::~basicBind() { Close(); }

std::expected<wireguard::BindOpenResult, std::error_code> basicBind::Open(uint16_t port) {
  std::lock_guard lk(mu);
  if (socks) return std::unexpected(make_error_code(Errc::kAlreadyOpen));
  common::UniqueFd v4, v6;
  uint16_t got4 = 0;
  std::error_code err6;
  for (int attempt = 0;; ++attempt) {
    auto r4 = listenUDP(AF_INET, port);
    if (!r4 && r4.error() != make_error_code(Errc::kNoAddressFamily)) return std::unexpected(r4.error());
    v4 = r4 ? std::move(r4->first) : common::UniqueFd();
    got4 = r4 ? r4->second : 0;
    auto r6 = listenUDP(AF_INET6, v4 ? got4 : 0);
    if (!r6 && port == 0 && r6.error() == std::errc::address_in_use && attempt < 50) continue;
    if (r6) {
      v6 = std::move(r6->first);
      if (v4 && r6->second != got4) return std::unexpected(make_error_code(BindErrc::kUnexpectedPort));
      if (!v4) got4 = r6->second;
    } else {
      err6 = r6.error();
    }
    break;
  }
  if (err6 && err6 != make_error_code(Errc::kNoAddressFamily)) return std::unexpected(err6);
  if (!v4 && !v6) return std::unexpected(make_error_code(Errc::kNoAddressFamily));
  common::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(sysErr(errno));
  auto s = std::make_shared<Sockets>();
  s->v4 = std::move(v4);
  s->v6 = std::move(v6);
  s->wake = std::move(wake);
  if (mark != 0) {
    setSockoptMark(s->v4.get(), mark);
    setSockoptMark(s->v6.get(), mark);
  }
  socks = s;

  wireguard::BindOpenResult res;
  res.port = got4;
  for (int fd : {s->v4.get(), s->v6.get()}) {
    if (fd < 0) continue;
    res.receivers.push_back([s, fd](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    std::span<wireguard::EndpointPtr> eps) -> std::expected<size_t, std::error_code> {
      if (bufs.empty() || sizes.empty() || eps.empty()) return 0;
      // Read first and wait only on an empty socket: under load the datagram is
      // usually there already, and the wait would double the system calls.
      bool wait = false;
      for (;;) {
        if (s->closed.load()) return std::unexpected(make_error_code(Errc::kClosed));
        if (wait) {
          pollfd pfds[2] = {{fd, POLLIN, 0}, {s->wake.get(), POLLIN, 0}};
          if (::poll(pfds, 2, -1) < 0 && errno != EINTR) return std::unexpected(sysErr(errno));
          if (s->closed.load()) return std::unexpected(make_error_code(Errc::kClosed));
          if (!(pfds[0].revents & (POLLIN | POLLERR))) continue;
        }
        // One call takes what is queued, up to the batch: the device decrypts
        // the batch together and its TUN writes coalesce.
        const size_t want = std::min({bufs.size(), sizes.size(), eps.size(), kBasicBindBatch});
        std::array<mmsghdr, kBasicBindBatch> msgs{};
        std::array<iovec, kBasicBindBatch> iovs;
        std::array<sockaddr_storage, kBasicBindBatch> from;
        for (size_t i = 0; i < want; ++i) {
          iovs[i] = {bufs[i].data(), bufs[i].size()};
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof from[i];
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::recvmmsg(fd, msgs.data(), unsigned(want), MSG_DONTWAIT, nullptr);
        if (n < 0) {
          int e = errno;
          // Close leaves the number naming the wake event, which is no socket.
          if (s->closed.load()) return std::unexpected(make_error_code(Errc::kClosed));
          if (e == EAGAIN || e == EINTR) {
            wait = e == EAGAIN;
            continue;
          }
          return std::unexpected(sysErr(e));
        }
        for (int i = 0; i < n; ++i) {
          sizes[i] = msgs[i].msg_len;
          setFrom(eps[i], from[i]);
        }
        return size_t(n);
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
  (void)!::write(socks->wake.get(), &one, sizeof one);
  // Release the port now, but keep the descriptor numbers valid (pointing at
  // the signalled eventfd, close-on-exec kept) until the last receiver lets
  // go, so no reader can ever touch a reused descriptor.
  for (const auto* fd : {&socks->v4, &socks->v6})
    if (*fd) ::dup3(socks->wake.get(), fd->get(), O_CLOEXEC);
  socks.reset();
  return {};
}

std::error_code basicBind::SetMark(uint32_t m) {
  std::lock_guard lk(mu);
  mark = m;
  if (!socks) return {};
  std::error_code first;
  for (const auto* fd : {&socks->v4, &socks->v6}) {
    if (!*fd) continue;
    if (auto e = setSockoptMark(fd->get(), m); e && !first) first = e;
  }
  return first;
}

std::vector<std::error_code> basicBind::sendEach(std::span<const std::span<const uint8_t>> bufs,
                                                 const wireguard::EndpointPtr& ep, int flags) {
  if (!ep) return {make_error_code(BindErrc::kNilEndpoint)};
  sockaddr_storage dst = ep->DstSockaddr();
  if (dst.ss_family == AF_UNSPEC) {
    auto parsed = wireguard::ParseSockaddr(ep->DstToString());
    if (!parsed) return {parsed.error()};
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
      fd = s->v6.get();
      len = sizeof(sockaddr_in6);
    } else {
      fd = s->v4.get();
      len = sizeof(sockaddr_in);
    }
  }
  if (fd < 0) return {make_error_code(Errc::kNoAddressFamily)};
  std::vector<std::error_code> failures;
  // Still one datagram per buffer, but one system call for the batch: sendmmsg stops at
  // the first datagram that fails, which is counted and stepped over.
  thread_local std::vector<mmsghdr> msgs;
  thread_local std::vector<iovec> iovs;
  msgs.clear();
  iovs.clear();
  iovs.reserve(bufs.size());
  for (const auto& b : bufs) {
    if (b.empty()) continue;
    iovs.push_back({const_cast<uint8_t*>(b.data()), b.size()});
    mmsghdr m{};
    m.msg_hdr.msg_name = &dst;
    m.msg_hdr.msg_namelen = len;
    msgs.push_back(m);
  }
  for (size_t i = 0; i < msgs.size(); ++i) msgs[i].msg_hdr.msg_iov = &iovs[i], msgs[i].msg_hdr.msg_iovlen = 1;
  size_t done = 0;
  while (done < msgs.size()) {
    int r = ::sendmmsg(fd, &msgs[done], unsigned(msgs.size() - done), MSG_NOSIGNAL | flags);
    if (r < 0) {
      if (errno == EINTR) continue;
      failures.push_back(sysErr(errno));
      ++done;
      continue;
    }
    done += size_t(r);
  }
  return failures;
}

common::Status basicBind::sendBatch(std::span<const std::span<const uint8_t>> bufs, const wireguard::EndpointPtr& ep) {
  auto failures = sendEach(bufs, ep);
  if (failures.empty()) return {};
  std::vector<common::Error> errs;
  errs.reserve(failures.size());
  for (const auto& f : failures) errs.push_back(errorOf(f));
  return common::fail(common::Error::join(std::move(errs)));
}

std::error_code basicBind::Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::EndpointPtr& ep) {
  auto failures = sendEach(bufs, ep);
  if (failures.empty()) return {};
  // The contract carries one code: a "message too long" anywhere in the batch
  // wins, so the demultiplexer retries datagram by datagram; else the first.
  for (const auto& f : failures)
    if (f == std::errc::message_size) return f;
  return failures.front();
}

std::error_code basicBind::SendNoWait(std::span<const std::span<const uint8_t>> bufs,
                                     const wireguard::EndpointPtr& ep) {
  auto failures = sendEach(bufs, ep, MSG_DONTWAIT);
  return failures.empty() ? std::error_code() : failures.front();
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
          if (!cb.onWireguardBatch && cb.onWireguard) cb.onWireguard();
          ++i;
        }
      }
      if (i == 0) continue;  // everything consumed or dropped: read again
      if (cb.onWireguardBatch) cb.onWireguardBatch(i);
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
  // The kernel refused a segmented batch: only EMSGSIZE is worth a retry.
  if (err != std::errc::message_size) return err;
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

std::error_code demuxBind::SendNoWait(std::span<const std::span<const uint8_t>> bufs,
                                     const wireguard::EndpointPtr& ep) {
  // Single probes and STUN requests: no segmented batch to retry one by one.
  auto err = inner->SendNoWait(bufs, ep);
  if (err) {
    if (cb.onSendErr) cb.onSendErr(err);
    return err;
  }
  if (cb.onOutbound) {
    uint64_t bytes = 0;
    for (const auto& b : bufs) bytes += b.size();
    cb.onOutbound(bufs.size(), bytes);
  }
  return {};
}

}  // namespace wg
