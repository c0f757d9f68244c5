#include "wireguard/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "wireguard/errors.h"
#include "wireguard/fd.h"
#include "wireguard/tun_offload.h"

namespace wireguard {
namespace {

std::error_code Errno() { return {errno, std::system_category()}; }

std::error_code IfreqIoctl(unsigned long req, ifreq& ifr) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return Errno();
  if (::ioctl(s.get(), req, &ifr) != 0) return Errno();
  return {};
}

// Plain TUN without the virtio-net header: one packet per read and write.
class LinuxTun : public Tun {
 public:
  LinuxTun(UniqueFd fd, UniqueFd close_fd, std::string name)
      : owned_fd_(std::move(fd)),
        close_event_(std::move(close_fd)),
        fd_(owned_fd_.get()),
        close_fd_(close_event_.get()),
        name_(std::move(name)) {}
  ~LinuxTun() override { Close(); }

  std::expected<size_t, std::error_code> Read(std::span<const std::span<uint8_t>> bufs,
                                              std::span<size_t> sizes,
                                              size_t offset) override {
    if (bufs.empty()) return 0;
    size_t n = 0;
    while (n < bufs.size()) {
      auto r = ReadOrWait(bufs[n].data() + offset, bufs[n].size() - offset, n);
      if (!r) return std::unexpected(r.error());
      if (!*r) return n;
      sizes[n++] = **r;  // drain what is queued, without blocking, up to the batch
    }
    return n;
  }

  std::expected<size_t, std::error_code> Write(std::span<const std::span<uint8_t>> bufs,
                                               size_t offset) override {
    size_t n = 0;
    std::error_code err;
    for (auto b : bufs) {
      if (::write(fd_, b.data() + offset, b.size() - offset) < 0) {
        // A full queue only loses that packet; anything else is the owner's to know.
        if (!err && errno != EAGAIN && errno != ENOBUFS) err = Errno();
        continue;
      }
      ++n;
    }
    if (err) return std::unexpected(err);
    return n;
  }

  std::expected<int, std::error_code> Mtu() override {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (auto e = IfreqIoctl(SIOCGIFMTU, ifr)) return std::unexpected(e);
    return ifr.ifr_mtu;
  }

  std::string Name() override { return name_; }

  std::error_code Close() override {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    if (::write(close_fd_, &one, sizeof one) < 0) return Errno();
    return {};
  }

  size_t BatchSize() override { return 128; }

 protected:
  // One packet into dst. With packets already in the batch (have > 0) it never
  // waits: nullopt means "hand the batch over". With none it waits on the
  // device and the close event. Errc::kClosed once closed.
  std::expected<std::optional<size_t>, std::error_code> ReadOrWait(uint8_t* dst, size_t cap, size_t have) {
    for (;;) {
      if (closed_) return std::unexpected(make_error_code(Errc::kClosed));
      ssize_t r = ::read(fd_, dst, cap);
      if (r >= 0) return size_t(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        if (have) return std::nullopt;
        if (closed_) return std::unexpected(make_error_code(Errc::kClosed));
        return std::unexpected(Errno());
      }
      if (have) return std::nullopt;
      pollfd p[2] = {{fd_, POLLIN, 0}, {close_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return std::unexpected(Errno());
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    }
  }

  UniqueFd owned_fd_;
  UniqueFd close_event_;  // written by Close() to wake a reader blocked in poll()
  int fd_;
  int close_fd_;
  std::string name_;
  std::atomic<bool> closed_{false};
};

constexpr size_t kVnetHdrLen = sizeof(VnetHdr);
constexpr size_t kMaxPacket = 65535;

// TUN with the virtio-net header: the kernel hands us TCP (and UDP) super-packets of up to
// 64 KiB that we cut into MTU-sized packets, and we hand it runs of consecutive TCP
// segments of one flow coalesced into a single super-packet. Both cut the number of TUN
// system calls by the segment count, which is where a userspace tunnel spends its time.
// Shares the descriptor, name, MTU and close handling of the plain device.
class VnetTun : public LinuxTun {
 public:
  // uso: the device took UDP segmentation offload, so it also accepts UDP super-packets.
  VnetTun(UniqueFd fd, UniqueFd close_fd, std::string name, bool uso)
      : LinuxTun(std::move(fd), std::move(close_fd), std::move(name)),
        rbuf_(kVnetHdrLen + kMaxPacket),
        wbuf_(kVnetHdrLen + kMaxPacket),
        uso_(uso) {}
  int VnetHdrSize() override { return TunVnetHdrSize(fd_); }

  std::expected<size_t, std::error_code> Read(std::span<const std::span<uint8_t>> bufs,
                                              std::span<size_t> sizes,
                                              size_t offset) override {
    size_t n = 0;
    // Segments left over from a super-packet that did not fit last time.
    if (pending_next_) {
      size_t next = 0;
      n = GsoSplit(pending_hdr_, rbuf_.data() + kVnetHdrLen, pending_len_, pending_next_, bufs,
                   sizes, offset, &next);
      pending_next_ = next;
      if (next) return n;
    }
    while (n < bufs.size()) {
      auto r = ReadOrWait(rbuf_.data(), rbuf_.size(), n);
      if (!r) return std::unexpected(r.error());
      if (!*r) return n;
      if (**r < kVnetHdrLen) continue;
      VnetHdr h;
      std::memcpy(&h, rbuf_.data(), kVnetHdrLen);
      size_t len = **r - kVnetHdrLen, next = 0;
      size_t got = GsoSplit(h, rbuf_.data() + kVnetHdrLen, len, 0, bufs.subspan(n),
                            sizes.subspan(n), offset, &next);
      n += got;
      if (next) {
        pending_hdr_ = h;
        pending_len_ = len;
        pending_next_ = next;
        return n;
      }
    }
    return n;
  }

  std::expected<size_t, std::error_code> Write(std::span<const std::span<uint8_t>> bufs,
                                               size_t offset) override {
    size_t written = 0;
    std::error_code err;
    size_t i = 0;
    while (i < bufs.size()) {
      VnetHdr h;
      size_t len = 0;
      size_t n = CoalesceTcp(bufs.subspan(i), offset, wbuf_.data() + kVnetHdrLen, &h, &len);
      if (n <= 1 && uso_)
        n = CoalesceUdp(bufs.subspan(i), offset, wbuf_.data() + kVnetHdrLen, &h, &len);
      ssize_t r;
      if (n <= 1) {
        n = 1;
        uint8_t* hp = bufs[i].data() + offset - kVnetHdrLen;
        std::memset(hp, 0, kVnetHdrLen);
        r = ::write(fd_, hp, bufs[i].size() - offset + kVnetHdrLen);
      } else {
        std::memcpy(wbuf_.data(), &h, kVnetHdrLen);
        r = ::write(fd_, wbuf_.data(), len + kVnetHdrLen);
      }
      if (r < 0) {
        // A full queue only loses those packets; anything else is the owner's to know.
        if (!err && errno != EAGAIN && errno != ENOBUFS) err = Errno();
      } else {
        written += n;
      }
      i += n;
    }
    if (err) return std::unexpected(err);
    return written;
  }


 private:
  std::vector<uint8_t> rbuf_;
  std::vector<uint8_t> wbuf_;
  VnetHdr pending_hdr_{};
  size_t pending_len_ = 0;
  size_t pending_next_ = 0;
  bool uso_;
};


std::error_code SetMtu(const std::string& name, int mtu) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  return IfreqIoctl(SIOCSIFMTU, ifr);
}

}  // namespace

namespace {

// Takes fd over only on success.
std::expected<std::unique_ptr<Tun>, std::error_code> MakeTun(UniqueFd& fd, std::string name,
                                                             bool vnet, bool uso) {
  UniqueFd close_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!close_fd) return std::unexpected(Errno());
  if (!vnet) return std::make_unique<LinuxTun>(std::move(fd), std::move(close_fd), std::move(name));
  bool uso_on = false;
  if (uso) {
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif
    // Newer kernels also segment UDP for us; older ones refuse and keep TCP offload only.
    uso_on = ::ioctl(fd.get(), TUNSETOFFLOAD,
                     TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6) == 0;
  }
  return std::make_unique<VnetTun>(std::move(fd), std::move(close_fd), std::move(name), uso_on);
}

}  // namespace

int TunVnetHdrSize(int fd) {
  unsigned flags = 0;
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return 0;
  flags = unsigned(ifr.ifr_flags);
  if (!(flags & IFF_VNET_HDR)) return 0;
  int sz = 0;
  if (::ioctl(fd, TUNGETVNETHDRSZ, &sz) != 0) return 0;
  return sz;
}

std::expected<std::unique_ptr<Tun>, std::error_code> CreateTun(const std::string& name,
                                                               const TunOptions& opts) {
  if (name.size() >= IFNAMSIZ) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return std::unexpected(Errno());
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool vnet = false;
  if (opts.vnet_hdr) {
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) == 0) {
      int sz = 10;
      vnet = ::ioctl(fd.get(), TUNSETVNETHDRSZ, &sz) == 0 &&
             ::ioctl(fd.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
      if (!vnet) {
        // The interface exists with the header flag; reopen without it.
        fd.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
        if (!fd) return std::unexpected(Errno());
      }
    }
  }
  if (!vnet) {
    ifr = ifreq{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return std::unexpected(Errno());
  }
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(Errno());
  std::string actual = ifr.ifr_name;
  if (opts.mtu > 0) {
    if (auto e = SetMtu(actual, opts.mtu)) return std::unexpected(e);
  }
  return MakeTun(fd, actual, vnet, opts.uso);
}

namespace {

// Checks and configures a descriptor that names a TUN device; returns its name and
// whether it carries the virtio-net header.
std::expected<std::pair<std::string, bool>, std::error_code> PrepareTunFd(int fd, int mtu) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return std::unexpected(Errno());
  std::string name = ifr.ifr_name;
  // Close-on-exec whoever opened it: the device must not leak into children.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(Errno());
  if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return std::unexpected(Errno());
  if (mtu > 0) {
    if (auto e = SetMtu(name, mtu)) return std::unexpected(e);
  }
  return std::pair{name, (ifr.ifr_flags & IFF_VNET_HDR) != 0};
}

}  // namespace

std::expected<std::unique_ptr<Tun>, std::error_code> CreateTunFromFd(UniqueFd fd, int mtu) {
  auto p = PrepareTunFd(fd.get(), mtu);
  if (!p) return std::unexpected(p.error());
  return MakeTun(fd, p->first, p->second, false);
}

std::expected<std::unique_ptr<Tun>, std::error_code> CreateTunFromFd(int fd, int mtu) {
  auto p = PrepareTunFd(fd, mtu);
  if (!p) return std::unexpected(p.error());
  UniqueFd owned(fd);
  auto t = MakeTun(owned, p->first, p->second, false);
  if (!t) owned.release();  // still the caller's
  return t;
}

}  // namespace wireguard
