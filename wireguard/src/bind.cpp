/*
 * Provides the Linux UDP transport: text and byte forms of socket addresses, endpoints that
 * remember the local address and interface a peer's datagram arrived on so replies can leave the
 * same way, and StdBind, which binds an IPv4 socket and an IPv6-only socket on one port. Open
 * hands out one receive function per socket, built on recvmmsg and, with UDP_GRO, splitting
 * coalesced reads into datagrams. Send groups equal-sized buffers into UDP_SEGMENT sends through
 * sendmmsg. mu_ guards the open state and sockets, while sends and receives run outside it.
 */
#include "wireguard/bind.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "wireguard/errors.h"

#ifndef UDP_SEGMENT
// Fallback values for the Linux UDP segmentation and receive-coalescing socket options, used when
// the system headers lack them; they must equal the kernel's numbers.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace wireguard {

// ---------------------------------------------------------------------------------------
// Endpoints

UdpEndpoint::UdpEndpoint(const sockaddr_storage& d) : dst(d) {}

// Drops the sticky source so the next send leaves source address and interface to kernel routing.
void UdpEndpoint::ClearSrc() {
  has_src = false;
  src_ifindex = 0;
}

std::string UdpEndpoint::SrcToString() const {
  // Empty when no packet-info was seen; the family is taken from dst because receives fill src4 or
  // src6 according to the socket's family.
  if (!has_src) return "";
  char buf[INET6_ADDRSTRLEN] = "";
  if (dst.ss_family == AF_INET)
    inet_ntop(AF_INET, &src4, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &src6, buf, sizeof buf);
  return buf;
}

std::string UdpEndpoint::DstToString() const { return FormatSockaddr(dst); }

// Raw bytes, not text: the address in network order followed by the port in network order, 6 bytes
// for IPv4 and 18 for IPv6.
std::string UdpEndpoint::DstToBytes() const {
  if (dst.ss_family == AF_INET) {
    auto& s = reinterpret_cast<const sockaddr_in&>(dst);
    std::string b(reinterpret_cast<const char*>(&s.sin_addr), 4);
    b.append(reinterpret_cast<const char*>(&s.sin_port), 2);
    return b;
  }
  auto& s = reinterpret_cast<const sockaddr_in6&>(dst);
  std::string b(reinterpret_cast<const char*>(&s.sin6_addr), 16);
  b.append(reinterpret_cast<const char*>(&s.sin6_port), 2);
  return b;
}

// Compares only family, port and address; IPv6 scope id and flow label are ignored.
bool UdpEndpoint::SameDst(const sockaddr_storage& o) const {
  if (o.ss_family != dst.ss_family) return false;
  if (o.ss_family == AF_INET) {
    auto& a = reinterpret_cast<const sockaddr_in&>(o);
    auto& b = reinterpret_cast<const sockaddr_in&>(dst);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  auto& a = reinterpret_cast<const sockaddr_in6&>(o);
  auto& b = reinterpret_cast<const sockaddr_in6&>(dst);
  return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, 16) == 0;
}

std::expected<sockaddr_storage, std::error_code> ParseSockaddr(std::string_view s) {
  sockaddr_storage ss{};
  auto bad = std::unexpected(std::make_error_code(std::errc::invalid_argument));
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == s.size()) return bad;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || p > 65535) return bad;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    auto& s6 = reinterpret_cast<sockaddr_in6&>(ss);
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(uint16_t(p));
    std::string addr = h.substr(0, h.find('%'));
    if (inet_pton(AF_INET6, addr.c_str(), &s6.sin6_addr) != 1) return bad;
    return ss;
  }
  std::string h(host);
  auto& s4 = reinterpret_cast<sockaddr_in&>(ss);
  s4.sin_family = AF_INET;
  s4.sin_port = htons(uint16_t(p));
  if (inet_pton(AF_INET, h.c_str(), &s4.sin_addr) != 1) return bad;
  return ss;
}

std::string FormatSockaddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto& s = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &s.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(s.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto& s = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&s.sin6_addr)) {
      inet_ntop(AF_INET, &s.sin6_addr.s6_addr[12], buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(s.sin6_port));
    }
    inet_ntop(AF_INET6, &s.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(s.sin6_port));
  }
  return "";
}

namespace {

std::error_code Errno() { return {errno, std::system_category()}; }

// Each GRO receive buffer holds one 64 KiB coalesced read, and sixteen are read per recvmmsg; a
// GSO send carries at most 64 segments. The control space fits the larger packet-info record and
// an int, plus slack, and is reused for sends, where packet-info and a 16-bit segment size are
// written.
constexpr size_t kGroBufSize = 65536;
constexpr size_t kGroBufs = 16;
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kCmsgSpace = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int)) + 64;

// One receive slot: the sender's address, a single buffer and room for the
// packet-info and GRO control messages.
void PrepareMsg(msghdr& mh, sockaddr_storage& name, iovec& iov, uint8_t* cmsg) {
  // Name and control lengths are reset on every call because the kernel overwrites them with the
  // lengths it actually used; a reused slot would otherwise offer a shorter buffer.
  mh = msghdr{};
  mh.msg_name = &name;
  mh.msg_namelen = sizeof(sockaddr_storage);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = cmsg;
  mh.msg_controllen = kCmsgSpace;
}

// recvmmsg until at least one datagram; Errc::kClosed once the bind closed.
std::expected<size_t, std::error_code> RecvBatch(int fd, mmsghdr* msgs, size_t n, const std::atomic<bool>& closed) {
  // MSG_WAITFORONE blocks only until the first datagram and then takes whatever else is queued.
  // The closed flag is checked before and after the call because shutdown makes a blocked recvmmsg
  // fail or return 0, and that must read as kClosed rather than as a socket error.
  for (;;) {
    if (closed.load()) return std::unexpected(make_error_code(Errc::kClosed));
    int r = recvmmsg(fd, msgs, unsigned(n), MSG_WAITFORONE, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (closed.load()) return std::unexpected(make_error_code(Errc::kClosed));
      return std::unexpected(Errno());
    }
    if (r == 0 || closed.load()) return std::unexpected(make_error_code(Errc::kClosed));
    return size_t(r);
  }
}

// port is the port actually bound; gro records whether the kernel accepted UDP_GRO, which selects
// the receiver variant.
struct Sock {
  UniqueFd fd;
  uint16_t port = 0;
  bool gro = false;
};

class StdBind : public Bind {
 public:
  explicit StdBind(StdBindOptions o) : opts_(o) {}
  ~StdBind() override {
    Close();
    ReleaseFds();
  }

  std::expected<BindOpenResult, std::error_code> Open(uint16_t port) override {
    std::lock_guard lock(mu_);
    if (open_) return std::unexpected(make_error_code(Errc::kAlreadyOpen));
    ReleaseFds();
    // Up to 51 tries, repeated only when the kernel picks the port. IPv4 is bound first and its
    // port is reused for IPv6 so both share one number; a family the host lacks is skipped, and
    // only both missing fails. On a retry the IPv4 socket from that try goes out of scope.
    for (int attempt = 0; attempt <= 50; ++attempt) {
      auto s4 = Listen(AF_INET, port);
      if (!s4 && s4.error() != std::errc::address_family_not_supported)
        return std::unexpected(s4.error());
      uint16_t p6 = s4 ? s4->port : port;
      auto s6 = Listen(AF_INET6, p6);
      // With port 0 the IPv4 socket's port may be taken for IPv6: try another pair.
      if (!s6 && port == 0 && s4 && s6.error() == std::errc::address_in_use) continue;
      if (!s6 && s6.error() != std::errc::address_family_not_supported)
        return std::unexpected(s6.error());
      if (!s4 && !s6) return std::unexpected(make_error_code(Errc::kNoAddressFamily));
      BindOpenResult r;
      r.port = s4 ? s4->port : s6->port;
      if (s4) v4_ = std::move(*s4);
      if (s6) v6_ = std::move(*s6);
      open_ = true;
      // A fresh flag per open: receivers from an earlier open keep the old flag, which stays true,
      // so they stop instead of reading.
      closed_gen_ = std::make_shared<std::atomic<bool>>(false);
      // A mark set while closed is applied to the new sockets here; its error does not fail the
      // open.
      if (mark_) ApplyMarkLocked();
      if (v4_.fd) r.receivers.push_back(MakeReceiver(v4_));
      if (v6_.fd) r.receivers.push_back(MakeReceiver(v6_));
      return r;
    }
    return std::unexpected(std::make_error_code(std::errc::address_in_use));
  }

  // Idempotent: a second Close, or Close before any Open, returns success.
  std::error_code Close() override {
    std::lock_guard lock(mu_);
    if (!open_) return {};
    open_ = false;
    closed_gen_->store(true);
    // shutdown() wakes threads blocked in recvmmsg; the descriptors themselves are closed
    // on the next Open or destruction, after the receivers have returned, so a number is
    // never reused under a thread still using it.
    if (v4_.fd) ::shutdown(v4_.fd.get(), SHUT_RDWR);
    if (v6_.fd) ::shutdown(v6_.fd.get(), SHUT_RDWR);
    return {};
  }

  // The mark is kept for later opens even when applying it now fails; the error of the last
  // failing socket is returned.
  std::error_code SetMark(uint32_t mark) override {
    std::lock_guard lock(mu_);
    mark_ = mark;
    return open_ ? ApplyMarkLocked() : std::error_code();
  }

  std::error_code Send(std::span<const std::span<const uint8_t>> bufs,
                       const EndpointPtr& ep) override {
    return SendWith(bufs, ep, 0);
  }

  std::error_code SendNoWait(std::span<const std::span<const uint8_t>> bufs,
                             const EndpointPtr& ep) override {
    return SendWith(bufs, ep, MSG_DONTWAIT);
  }

  // Endpoints of another type are parsed from their text form and sent without a sticky source.
  // The socket is chosen under the lock by destination family, but the send runs outside it; a
  // family that was not bound shows up as a negative number and gives kNoAddressFamily.
  std::error_code SendWith(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep,
                           int flags) {
    if (!ep) return std::make_error_code(std::errc::destination_address_required);
    int fd;
    sockaddr_storage dst;
    auto* uep = dynamic_cast<UdpEndpoint*>(ep.get());
    if (uep) {
      dst = uep->dst;
    } else {
      auto p = ParseSockaddr(ep->DstToString());
      if (!p) return p.error();
      dst = *p;
    }
    {
      std::lock_guard lock(mu_);
      if (!open_) return make_error_code(Errc::kClosed);
      fd = dst.ss_family == AF_INET6 ? v6_.fd.get() : v4_.fd.get();
    }
    if (fd < 0) return make_error_code(Errc::kNoAddressFamily);
    return SendTo(fd, dst, uep, bufs, flags);
  }

  std::expected<EndpointPtr, std::error_code> ParseEndpoint(std::string_view s) override {
    auto ss = ParseSockaddr(s);
    if (!ss) return std::unexpected(ss.error());
    return std::make_shared<UdpEndpoint>(*ss);
  }

  size_t BatchSize() override { return opts_.batch_size; }

 private:
  // Asks for 7 MiB socket buffers; the FORCE options bypass the system maximum but need privilege,
  // so on failure the plain option is tried and the kernel may clamp it. Packet-info makes each
  // receive report the local address and interface that SetEndpoint stores for replies; failures
  // of these options are not fatal.
  std::expected<Sock, std::error_code> Listen(int family, uint16_t port) {
    auto u = OpenUdpSocket(family, port);
    if (!u) return std::unexpected(u.error());
    int fd = u->fd.get();
    int one = 1;
    int big = 7 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (family == AF_INET)
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    else
      setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    Sock s;
    s.port = u->port;
    s.fd = std::move(u->fd);
    // GRO is tried only when offload was requested, and gro stays false if the kernel refuses it.
    if (opts_.offload) s.gro = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    return s;
  }

  void ReleaseFds() {
    v4_ = Sock{};
    v6_ = Sock{};
  }

  // Caller holds mu_. Both sockets are tried even if one fails; the returned error is that of the
  // last failure.
  std::error_code ApplyMarkLocked() {
    std::error_code err;
    for (int fd : {v4_.fd.get(), v6_.fd.get()}) {
      if (fd < 0) continue;
      if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) != 0) err = Errno();
    }
    return err;
  }

  // Fills the endpoint slot, reusing its object when nobody else holds it.
  static void SetEndpoint(EndpointPtr& slot, const sockaddr_storage& from, msghdr& mh) {
    UdpEndpoint* e = nullptr;
    // A use count of 1 means only this slot owns the object, so an endpoint that a peer kept
    // elsewhere is never overwritten in place.
    if (slot && slot.use_count() == 1) e = dynamic_cast<UdpEndpoint*>(slot.get());
    if (!e) {
      auto n = std::make_shared<UdpEndpoint>();
      e = n.get();
      slot = std::move(n);
    }
    e->dst = from;
    // Reset before the scan so a datagram without packet-info cannot inherit the previous
    // datagram's source.
    e->has_src = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        e->src4 = pi.ipi_addr;
        e->src_ifindex = pi.ipi_ifindex;
        e->has_src = true;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        e->src6 = pi.ipi6_addr;
        e->src_ifindex = int(pi.ipi6_ifindex);
        e->has_src = true;
      }
    }
  }

  // Returns the segment size the kernel reported for a coalesced read, or 0 when the read carried
  // no GRO record, meaning a single datagram.
  static int GroSize(msghdr& mh) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int v;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        return v;
      }
    return 0;
  }

  // Receivers keep the bare number: the descriptor stays open until the next Open or the
  // bind's destruction, after the device has joined its receiving threads.
  ReceiveFunc MakeReceiver(const Sock& sock) {
    // The returned functions capture only the descriptor number and the shared closed flag, not
    // the bind, and each variant owns its scratch state through a shared pointer.
    struct Ref {
      int fd;
    } s{sock.fd.get()};
    bool gro = sock.gro;
    auto closed = closed_gen_;
    // Without GRO each datagram lands directly in a caller buffer; the scratch vectors grow to the
    // largest batch seen and are reused.
    if (!gro) {
      struct State {
        std::vector<mmsghdr> msgs;
        std::vector<iovec> iovs;
        std::vector<sockaddr_storage> names;
        std::vector<std::array<uint8_t, kCmsgSpace>> cmsgs;
      };
      auto st = std::make_shared<State>();
      return [s, closed, st](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                             std::span<EndpointPtr> eps) -> std::expected<size_t, std::error_code> {
        // The batch is limited by the shortest of the three spans; only the first r slots of sizes
        // and eps are written.
        size_t n = std::min({bufs.size(), sizes.size(), eps.size()});
        if (n == 0) return 0;
        if (st->msgs.size() < n) {
          st->msgs.resize(n);
          st->iovs.resize(n);
          st->names.resize(n);
          st->cmsgs.resize(n);
        }
        for (size_t i = 0; i < n; ++i) {
          st->iovs[i] = {bufs[i].data(), bufs[i].size()};
          PrepareMsg(st->msgs[i].msg_hdr, st->names[i], st->iovs[i], st->cmsgs[i].data());
        }
        auto r = RecvBatch(s.fd, st->msgs.data(), n, *closed);
        if (!r) return std::unexpected(r.error());
        for (size_t i = 0; i < *r; ++i) {
          sizes[i] = st->msgs[i].msg_len;
          SetEndpoint(eps[i], st->names[i], st->msgs[i].msg_hdr);
        }
        return *r;
      };
    }
    // With UDP_GRO the kernel hands over runs of same-sized datagrams in one buffer; they
    // are split into the caller's slots, and what does not fit waits for the next call.
    struct GroState {
      std::vector<std::vector<uint8_t>> bufs = std::vector<std::vector<uint8_t>>(
          kGroBufs, std::vector<uint8_t>(kGroBufSize));
      std::vector<mmsghdr> msgs = std::vector<mmsghdr>(kGroBufs);
      std::vector<iovec> iovs = std::vector<iovec>(kGroBufs);
      std::vector<sockaddr_storage> names = std::vector<sockaddr_storage>(kGroBufs);
      std::vector<std::array<uint8_t, kCmsgSpace>> cmsgs =
          std::vector<std::array<uint8_t, kCmsgSpace>>(kGroBufs);
      int count = 0;     // messages in the current read
      int msg = 0;       // next message to split
      size_t off = 0;    // offset inside it
    };
    auto st = std::make_shared<GroState>();
    return [s, closed, st](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<EndpointPtr> eps) -> std::expected<size_t, std::error_code> {
      size_t n = std::min({bufs.size(), sizes.size(), eps.size()});
      if (n == 0) return 0;
      // A new read into the internal buffers happens only once the previous one is fully split;
      // otherwise splitting resumes at msg and off, so datagrams are handed out in order across
      // calls.
      if (st->msg >= st->count) {
        for (size_t i = 0; i < kGroBufs; ++i) {
          st->iovs[i] = {st->bufs[i].data(), kGroBufSize};
          PrepareMsg(st->msgs[i].msg_hdr, st->names[i], st->iovs[i], st->cmsgs[i].data());
        }
        auto r = RecvBatch(s.fd, st->msgs.data(), kGroBufs, *closed);
        if (!r) return std::unexpected(r.error());
        st->count = int(*r);
        st->msg = 0;
        st->off = 0;
      }
      size_t out = 0;
      // Cuts each message into seg-sized datagrams: a 3000-byte read with segment size 1400 yields
      // 1400, 1400 and 200 bytes as off goes 0, 1400, 2800, then 4200 reaches the length and the
      // next message starts. A zero or oversized segment size means the whole message is one
      // datagram.
      while (out < n && st->msg < st->count) {
        mmsghdr& m = st->msgs[size_t(st->msg)];
        size_t len = m.msg_len;
        size_t seg = size_t(GroSize(m.msg_hdr));
        if (seg == 0 || seg > len) seg = len;
        size_t take = std::min(seg, len - st->off);
        if (take > bufs[out].size()) take = bufs[out].size();
        std::memcpy(bufs[out].data(), st->bufs[size_t(st->msg)].data() + st->off, take);
        sizes[out] = take;
        // All segments of one read share the sender recorded for that read.
        SetEndpoint(eps[out], st->names[size_t(st->msg)], m.msg_hdr);
        ++out;
        st->off += seg;
        if (st->off >= len) {
          ++st->msg;
          st->off = 0;
        }
      }
      return out;
    };
  }

  std::error_code SendTo(int fd, const sockaddr_storage& dst, UdpEndpoint* uep,
                         std::span<const std::span<const uint8_t>> bufs, int flags = 0) {
    // Per-thread scratch, so concurrent senders need no lock; it grows to the largest batch and
    // holds one message per run.
    thread_local std::vector<mmsghdr> msgs;
    thread_local std::vector<iovec> iovs;
    thread_local std::vector<std::array<uint8_t, kCmsgSpace>> cmsgs;
    if (iovs.size() < bufs.size()) {
      iovs.resize(bufs.size());
      msgs.resize(bufs.size());
      cmsgs.resize(bufs.size());
    }
    socklen_t dlen = dst.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    bool gso = opts_.offload && gso_ok_.load(std::memory_order_relaxed);
    size_t nm = 0;
    for (size_t i = 0; i < bufs.size();) {
      // A run of equal-sized datagrams (the last may be shorter) becomes one GSO send.
      size_t start = i, seg = bufs[i].size(), total = 0;
      // Sizes 1400, 1400, 1400, 600, 1400 give one run of four, since 600 is no larger than the
      // segment size and ends the run, and then a lone 1400 sent without a segment record. Runs
      // also stop at 64 buffers or once the total would pass 65000 bytes.
      do {
        iovs[i] = {const_cast<uint8_t*>(bufs[i].data()), bufs[i].size()};
        total += bufs[i].size();
        ++i;
      } while (gso && i < bufs.size() && i - start < kMaxGsoSegments &&
               bufs[i - 1].size() == seg && bufs[i].size() <= seg &&
               total + bufs[i].size() <= 65000);
      mmsghdr& m = msgs[nm];
      m = mmsghdr{};
      msghdr& mh = m.msg_hdr;
      mh.msg_name = const_cast<sockaddr_storage*>(&dst);
      mh.msg_namelen = dlen;
      mh.msg_iov = &iovs[start];
      mh.msg_iovlen = i - start;
      uint8_t* cb = cmsgs[nm].data();
      std::memset(cb, 0, kCmsgSpace);
      mh.msg_control = cb;
      mh.msg_controllen = kCmsgSpace;
      size_t used = 0;
      cmsghdr* c = CMSG_FIRSTHDR(&mh);
      // The sticky source goes in as packet-info: for IPv4 the source address field plus
      // interface, for IPv6 the address plus interface; c then moves past it so a segment record
      // can follow.
      if (uep && uep->has_src) {
        if (dst.ss_family == AF_INET) {
          c->cmsg_level = IPPROTO_IP;
          c->cmsg_type = IP_PKTINFO;
          c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
          in_pktinfo pi{};
          pi.ipi_spec_dst = uep->src4;
          pi.ipi_ifindex = uep->src_ifindex;
          std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
          used += CMSG_SPACE(sizeof(in_pktinfo));
        } else {
          c->cmsg_level = IPPROTO_IPV6;
          c->cmsg_type = IPV6_PKTINFO;
          c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
          in6_pktinfo pi{};
          pi.ipi6_addr = uep->src6;
          pi.ipi6_ifindex = unsigned(uep->src_ifindex);
          std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
          used += CMSG_SPACE(sizeof(in6_pktinfo));
        }
        c = reinterpret_cast<cmsghdr*>(cb + used);
      }
      // A segment record is written only for a run of two or more; the kernel splits the payload
      // every seg bytes, and a shorter last buffer becomes the short final datagram.
      if (i - start > 1) {
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t s = uint16_t(seg);
        std::memcpy(CMSG_DATA(c), &s, sizeof s);
        used += CMSG_SPACE(sizeof(uint16_t));
      }
      // The control length is cut to what was written, and no control block is passed when nothing
      // was.
      mh.msg_controllen = used;
      if (!used) mh.msg_control = nullptr;
      ++nm;
    }
    size_t done = 0;
    // sendmmsg may accept fewer messages than given, so the loop resumes at the first unsent one.
    // The fallbacks resend the whole batch and are taken only while nothing has gone out yet, so
    // no message is sent twice; an error after partial progress is returned with the earlier
    // messages already sent.
    while (done < nm) {
      int r = sendmmsg(fd, &msgs[done], unsigned(nm - done), flags);
      if (r < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        if (done == 0 && e == EINVAL && uep && uep->has_src) {
          // The sticky source went away (address removed): let the kernel choose.
          uep->ClearSrc();
          return SendTo(fd, dst, uep, bufs, flags);
        }
        if (done == 0 && e == EIO && gso) {
          // Some devices cannot segment; fall back to one datagram per buffer for good.
          gso_ok_ = false;
          return SendTo(fd, dst, uep, bufs, flags);
        }
        return {e, std::system_category()};
      }
      done += size_t(r);
    }
    return {};
  }

  StdBindOptions opts_;
  std::mutex mu_;
  bool open_ = false;
  Sock v4_, v6_;
  uint32_t mark_ = 0;
  // Starts closed; each Open replaces it.
  std::shared_ptr<std::atomic<bool>> closed_gen_ = std::make_shared<std::atomic<bool>>(true);
  // Atomic because senders read it without mu_ and one of them may clear it.
  std::atomic<bool> gso_ok_{true};
};

}  // namespace

// Binds the wildcard address of the family. IPv6 sockets are IPv6-only so an IPv4 socket can hold
// the same port; a mark is set only when nonzero; getsockname reports the port the kernel chose
// when 0 was asked. An IPv6 bind failing with EADDRNOTAVAIL is reported as an unsupported family,
// which Open treats as that family being absent.
std::expected<UdpSocket, std::error_code> OpenUdpSocket(int family, uint16_t port,
                                                        uint32_t mark) {
  if (family != AF_INET && family != AF_INET6)
    return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(Errno());
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto& s = reinterpret_cast<sockaddr_in&>(ss);
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    len = sizeof s;
  } else {
    int one = 1;
    if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
      return std::unexpected(Errno());
    auto& s = reinterpret_cast<sockaddr_in6&>(ss);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    len = sizeof s;
  }
  if (mark && setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    return std::unexpected(Errno());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // A host without IPv6 addresses has the family but nothing to bind to.
    if (errno == EADDRNOTAVAIL && family == AF_INET6)
      return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    return std::unexpected(Errno());
  }
  len = sizeof ss;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(Errno());
  UdpSocket u;
  u.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  u.fd = std::move(fd);
  return u;
}

std::unique_ptr<Bind> CreateStdBind(const StdBindOptions& opts) {
  return std::make_unique<StdBind>(opts);
}

}  // namespace wireguard
