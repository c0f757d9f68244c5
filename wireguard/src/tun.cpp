#include "wireguard/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "wireguard/errors.h"
#include "wireguard/fd.h"
#include "wireguard/tun_offload.h"
#include "tun_uring.h"

namespace wireguard {
namespace {

std::error_code Errno() { return {errno, std::system_category()}; }

std::error_code IfreqIoctl(unsigned long req, ifreq& ifr) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return Errno();
  if (::ioctl(s.get(), req, &ifr) != 0) return Errno();
  return {};
}

constexpr unsigned kRingEntries = 128;  // one read per slot of a full batch
constexpr size_t kMinReads = 4;

// Plain TUN without the virtio-net header: one packet per write, and per read unless reads
// are batched through a ring.
class LinuxTun : public Tun {
 public:
  LinuxTun(UniqueFd fd, UniqueFd close_fd, std::string name, bool batched)
      : owned_fd_(std::move(fd)),
        close_event_(std::move(close_fd)),
        fd_(owned_fd_.get()),
        close_fd_(close_event_.get()),
        name_(std::move(name)) {
    if (batched) {
      // Refused (no io_uring, a sysctl, a seccomp filter): one read per packet.
      if (auto r = TunRing::Create(kRingEntries)) {
        ring_ = std::move(*r);
        ring_on_ = true;
        reqs_.resize(ring_->Entries());
        res_.resize(ring_->Entries());
      }
    }
  }
  ~LinuxTun() override { Close(); }

  bool BatchedReads() const override { return ring_on_; }

  std::expected<size_t, std::error_code> Read(std::span<const std::span<uint8_t>> bufs,
                                              std::span<size_t> sizes,
                                              size_t offset) override {
    if (bufs.empty()) return 0;
    while (ring_) {
      if (closed_) return std::unexpected(make_error_code(Errc::kClosed));
      auto k = RingRead(bufs, offset, 0);
      if (!k) break;
      size_t n = 0;
      int err = 0;
      for (size_t i = 0; i < *k; ++i) {
        int r = res_[i];
        if (r < 0) {
          if (r != -EAGAIN && !err) err = -r;
          continue;
        }
        // A read that found nothing may sit between two that found a packet.
        if (i != n) std::memmove(bufs[n].data() + offset, bufs[i].data() + offset, size_t(r));
        sizes[n++] = size_t(r);
      }
      Adapt(n);
      if (n) return n;
      if (err) {
        if (closed_) return std::unexpected(make_error_code(Errc::kClosed));
        return std::unexpected(std::error_code(err, std::system_category()));
      }
      if (auto e = Wait()) return std::unexpected(e);
    }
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

  size_t BatchSize() override { return kRingEntries; }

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
      if (auto e = Wait()) return std::unexpected(e);
    }
  }

  // Waits until the device has a packet or Close() was called.
  std::error_code Wait() {
    pollfd p[2] = {{fd_, POLLIN, 0}, {close_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Errno();
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))
      return std::make_error_code(std::errc::bad_file_descriptor);
    return {};
  }

  // One read per slot into bufs[i] + offset - hdr, as many as the queue is likely to
  // hold, all in one system call; their results are in res_. Fails only when the ring
  // does, which then is dropped for good and reads go one at a time.
  std::optional<size_t> RingRead(std::span<const std::span<uint8_t>> bufs, size_t offset,
                                 size_t hdr, size_t most = kRingEntries) {
    size_t k = std::min({want_, bufs.size(), reqs_.size(), most});
    for (size_t i = 0; i < k; ++i)
      reqs_[i] = {bufs[i].data() + offset - hdr, bufs[i].size() - offset + hdr};
    if (ring_->Read(fd_, std::span(reqs_).first(k), std::span(res_).first(k))) {
      DropRing();
      return std::nullopt;
    }
    // A device that cannot be read without waiting refuses every read of the run alike;
    // none of them took a packet.
    if (k && (res_[0] == -EOPNOTSUPP || res_[0] == -EINVAL) &&
        std::all_of(res_.begin(), res_.begin() + long(k), [&](int r) { return r == res_[0]; })) {
      DropRing();
      return std::nullopt;
    }
    return k;
  }

  void DropRing() {
    ring_.reset();
    ring_on_ = false;
  }

  // Asks for twice what came last time: a deep queue is drained in a few calls, and a
  // shallow one costs only a few reads that find nothing.
  void Adapt(size_t got) { want_ = std::clamp(got * 2, kMinReads, size_t(kRingEntries)); }

  UniqueFd owned_fd_;
  UniqueFd close_event_;  // written by Close() to wake a reader blocked in poll()
  int fd_;
  int close_fd_;
  std::string name_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<TunRing> ring_;  // the reader's alone
  std::atomic<bool> ring_on_{false};
  std::vector<TunRing::Req> reqs_;
  std::vector<int> res_;
  size_t want_ = kMinReads;
};

constexpr size_t kVnetHdrLen = sizeof(VnetHdr);
constexpr size_t kMaxPacket = 65535;

// TUN with the virtio-net header: the kernel hands us TCP (and UDP) super-packets of up to
// 64 KiB that we cut into MTU-sized packets, and we hand it runs of consecutive TCP
// segments of one flow coalesced into a single super-packet. Both cut the number of TUN
// system calls by the segment count, which is where a userspace tunnel spends its time.
// Shares the descriptor, name, MTU and close handling of the plain device.
//
// Batched reads land in the caller's slots, the header in the scratch room before offset,
// and plain packets stay there. A super-packet is cut from the staging buffer because its
// segments overwrite the slots after it; packets read after it in the same call wait in a
// backlog. While super-packets keep coming (a TCP flow) reads go one at a time into the
// staging buffer: each already carries dozens of segments, and batching them would only
// add copies.
class VnetTun : public LinuxTun {
  static constexpr size_t kMaxVnetReads = 16;

 public:
  // uso: the device took UDP segmentation offload, so it also accepts UDP super-packets.
  VnetTun(UniqueFd fd, UniqueFd close_fd, std::string name, bool uso, bool batched)
      : LinuxTun(std::move(fd), std::move(close_fd), std::move(name), batched),
        // Not initialised: pages become resident only once a super-packet passes.
        rbuf_(std::make_unique_for_overwrite<uint8_t[]>(kVnetHdrLen + kMaxPacket)),
        wbuf_(std::make_unique_for_overwrite<uint8_t[]>(kVnetHdrLen + kMaxPacket)),
        uso_(uso) {}
  int VnetHdrSize() override { return TunVnetHdrSize(fd_); }

  std::expected<size_t, std::error_code> Read(std::span<const std::span<uint8_t>> bufs,
                                              std::span<size_t> sizes,
                                              size_t offset) override {
    if (bufs.empty()) return 0;
    for (;;) {
      if (size_t n = DrainBacklog(bufs, sizes, offset)) return n;
      // A super-packet may come in any read, so each slot must hold the largest one.
      if (!ring_ || !batch_mode_ || offset < kVnetHdrLen || !SlotsHoldSuperPackets(bufs, offset))
        return ReadStaged(bufs, sizes, offset);
      if (closed_) return std::unexpected(make_error_code(Errc::kClosed));
      size_t n = 0, got = 0;
      int err = 0;
      bool ring_lost = false;
      // Runs of at most kMaxVnetReads, each one call, until the queue runs dry or a
      // super-packet turns up: what a run read behind a super-packet waits in the backlog,
      // so the run's length bounds the backlog's memory.
      while (n < bufs.size() && batch_mode_) {
        size_t base = n;
        auto k = RingRead(bufs.subspan(base), offset, kVnetHdrLen, kMaxVnetReads);
        if (!k) {
          ring_lost = true;
          break;
        }
        size_t run_got = 0;
        for (size_t i = 0; i < *k; ++i) run_got += res_[i] >= 0;
        got += run_got;
        for (size_t i = 0; i < *k; ++i) {
          int r = res_[i];
          if (r < 0) {
            if (r != -EAGAIN && !err) err = -r;
            continue;
          }
          if (size_t(r) < kVnetHdrLen) continue;
          uint8_t* raw = bufs[base + i].data() + offset - kVnetHdrLen;
          VnetHdr h;
          std::memcpy(&h, raw, kVnetHdrLen);
          size_t len = size_t(r) - kVnetHdrLen;
          if (h.gso_type == kGsoNone) {
            uint8_t* dst = bufs[n].data() + offset;
            if (base + i != n) std::memmove(dst, raw + kVnetHdrLen, len);
            CompleteChecksum(h, dst, len);
            sizes[n++] = len;
            continue;
          }
          batch_mode_ = false;
          for (size_t j = i + 1; j < *k; ++j) {
            if (res_[j] < 0) continue;
            const uint8_t* q = bufs[base + j].data() + offset - kVnetHdrLen;
            held_.emplace_back(q, q + res_[j]);
          }
          std::memcpy(rbuf_.get(), raw, size_t(r));
          n += SplitStaged(h, len, bufs.subspan(n), sizes.subspan(n), offset);
          break;
        }
        if (run_got < *k || err) break;  // drained
      }
      Adapt(got);
      if (ring_lost && !n) continue;
      if (n) return n;
      if (pending_next_ || !held_.empty()) continue;
      if (err) {
        if (closed_) return std::unexpected(make_error_code(Errc::kClosed));
        return std::unexpected(std::error_code(err, std::system_category()));
      }
      if (got) continue;  // only malformed packets: read on without waiting
      if (auto e = Wait()) return std::unexpected(e);
    }
  }

  std::expected<size_t, std::error_code> Write(std::span<const std::span<uint8_t>> bufs,
                                               size_t offset) override {
    size_t written = 0;
    std::error_code err;
    size_t i = 0;
    while (i < bufs.size()) {
      VnetHdr h;
      size_t len = 0;
      size_t n = CoalesceTcp(bufs.subspan(i), offset, wbuf_.get() + kVnetHdrLen, &h, &len);
      if (n <= 1 && uso_)
        n = CoalesceUdp(bufs.subspan(i), offset, wbuf_.get() + kVnetHdrLen, &h, &len);
      ssize_t r;
      if (n <= 1) {
        n = 1;
        uint8_t* hp = bufs[i].data() + offset - kVnetHdrLen;
        std::memset(hp, 0, kVnetHdrLen);
        r = ::write(fd_, hp, bufs[i].size() - offset + kVnetHdrLen);
      } else {
        std::memcpy(wbuf_.get(), &h, kVnetHdrLen);
        r = ::write(fd_, wbuf_.get(), len + kVnetHdrLen);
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
  static bool SlotsHoldSuperPackets(std::span<const std::span<uint8_t>> bufs, size_t offset) {
    for (auto b : bufs)
      if (b.size() < offset + kMaxPacket) return false;
    return true;
  }

  // Cuts the packet in the staging buffer into outs from its first segment; what does not
  // fit is left pending.
  size_t SplitStaged(const VnetHdr& h, size_t len, std::span<const std::span<uint8_t>> outs,
                     std::span<size_t> sizes, size_t offset) {
    size_t next = 0;
    size_t got = GsoSplit(h, rbuf_.get() + kVnetHdrLen, len, 0, outs, sizes, offset, &next);
    if (next) {
      pending_hdr_ = h;
      pending_len_ = len;
      pending_next_ = next;
    }
    return got;
  }

  // Segments left over from a super-packet that did not fit last time, then the packets
  // read after it, in the order they came.
  size_t DrainBacklog(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) {
    size_t n = 0;
    if (pending_next_) {
      size_t next = 0;
      n = GsoSplit(pending_hdr_, rbuf_.get() + kVnetHdrLen, pending_len_, pending_next_, bufs,
                   sizes, offset, &next);
      pending_next_ = next;
      if (next) return n;
    }
    while (!held_.empty() && n < bufs.size()) {
      std::vector<uint8_t>& p = held_.front();
      if (p.size() >= kVnetHdrLen) {
        VnetHdr h;
        std::memcpy(&h, p.data(), kVnetHdrLen);
        size_t len = p.size() - kVnetHdrLen, next = 0;
        if (h.gso_type == kGsoNone) {
          n += GsoSplit(h, p.data() + kVnetHdrLen, len, 0, bufs.subspan(n), sizes.subspan(n),
                        offset, &next);
        } else {
          std::memcpy(rbuf_.get(), p.data(), p.size());
          n += SplitStaged(h, len, bufs.subspan(n), sizes.subspan(n), offset);
        }
      }
      held_.pop_front();
      if (pending_next_) break;
    }
    return n;
  }

  // One read per call into the staging buffer. Back to batched reads once a call brought
  // no super-packet.
  std::expected<size_t, std::error_code> ReadStaged(std::span<const std::span<uint8_t>> bufs,
                                                    std::span<size_t> sizes, size_t offset) {
    size_t n = 0;
    bool gso = false;
    while (n < bufs.size()) {
      auto r = ReadOrWait(rbuf_.get(), kVnetHdrLen + kMaxPacket, n);
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
      if (**r < kVnetHdrLen) continue;
      VnetHdr h;
      std::memcpy(&h, rbuf_.get(), kVnetHdrLen);
      gso |= h.gso_type != kGsoNone;
      n += SplitStaged(h, **r - kVnetHdrLen, bufs.subspan(n), sizes.subspan(n), offset);
      if (pending_next_) break;
    }
    // A TCP flow mixes in single segments now and then; only a run of calls without a
    // super-packet means the traffic changed.
    plain_calls_ = gso ? 0 : plain_calls_ + 1;
    if (!batch_mode_ && plain_calls_ >= kPlainCallsToBatch) {
      batch_mode_ = true;
      // One read first: should it bring another super-packet, only that one is copied
      // out of the slot, and none has to wait in the backlog.
      want_ = 1;
    }
    return n;
  }

  std::unique_ptr<uint8_t[]> rbuf_;
  std::unique_ptr<uint8_t[]> wbuf_;
  VnetHdr pending_hdr_{};
  size_t pending_len_ = 0;
  size_t pending_next_ = 0;
  // Raw packets (header included) read in a batch behind a super-packet. Rare: after a
  // super-packet the device reads one at a time until a call brings none.
  std::deque<std::vector<uint8_t>> held_;
  bool batch_mode_ = true;
  static constexpr unsigned kPlainCallsToBatch = 8;
  unsigned plain_calls_ = 0;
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
                                                             bool vnet, bool uso, bool batched) {
  UniqueFd close_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!close_fd) return std::unexpected(Errno());
  if (!vnet)
    return std::make_unique<LinuxTun>(std::move(fd), std::move(close_fd), std::move(name), batched);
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
  return std::make_unique<VnetTun>(std::move(fd), std::move(close_fd), std::move(name), uso_on,
                                   batched);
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
  return MakeTun(fd, actual, vnet, opts.uso, opts.batched_reads);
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
  return MakeTun(fd, p->first, p->second, false, true);
}

std::expected<std::unique_ptr<Tun>, std::error_code> CreateTunFromFd(int fd, int mtu) {
  auto p = PrepareTunFd(fd, mtu);
  if (!p) return std::unexpected(p.error());
  UniqueFd owned(fd);
  auto t = MakeTun(owned, p->first, p->second, false, true);
  if (!t) owned.release();  // still the caller's
  return t;
}

}  // namespace wireguard
