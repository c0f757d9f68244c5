#pragma once
// TUN device abstraction and the standard Linux TUN.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "wireguard/fd.h"

namespace wireguard {

enum class TunEvent { kUp, kDown, kMtuUpdate };

class Tun {
 public:
  virtual ~Tun() = default;
  // Reads at most bufs.size() packets (BatchSize() or more slots are passed). Packet i is
  // stored at bufs[i].data() + offset and its length in sizes[i]. Blocks until at least one
  // packet; returns the count, or Errc::kClosed after Close(). As in Write, the bytes
  // before offset are scratch space, and any slot may be written beyond the returned count.
  virtual std::expected<size_t, std::error_code> Read(std::span<const std::span<uint8_t>> bufs,
                                                      std::span<size_t> sizes,
                                                      size_t offset) = 0;
  // Writes packets; packet i is bufs[i].subspan(offset). The bytes before offset are
  // scratch space the device may use for its own headers (offset >= 16 is guaranteed).
  // Returns the number of packets written; packets lost to a full queue (EAGAIN, ENOBUFS)
  // are only missing from the count. Any other failure (EINVAL from a kernel that rejects
  // the packet, EIO, ...) is returned as the error after the rest of the batch was tried.
  virtual std::expected<size_t, std::error_code> Write(std::span<const std::span<uint8_t>> bufs,
                                                       size_t offset) = 0;
  virtual std::expected<int, std::error_code> Mtu() = 0;
  virtual std::string Name() = 0;
  // Receives interface events (optional); the callback must not block.
  virtual void SetEventHandler(std::function<void(TunEvent)>) {}
  // Unblocks readers; further reads fail with Errc::kClosed.
  virtual std::error_code Close() = 0;
  virtual size_t BatchSize() = 0;
  // The virtio-net header size the kernel uses on this device (0 without one).
  virtual int VnetHdrSize() { return 0; }
  // Whether reads are batched through io_uring (false when the ring was refused).
  virtual bool BatchedReads() const { return false; }
};

struct TunOptions {
  int mtu = 1420;
  bool vnet_hdr = true;  // use the virtio-net header with TSO/checksum offload if possible
  bool uso = true;       // also UDP segmentation offload when the kernel takes it
  // Many reads per system call through io_uring; without it, or where the kernel refuses
  // a ring, one read per packet.
  bool batched_reads = true;
};

// Creates (or attaches to) the TUN interface name.
std::expected<std::unique_ptr<Tun>, std::error_code> CreateTun(const std::string& name,
                                                               const TunOptions& opts);
// Wraps an already configured TUN descriptor; it is made close-on-exec and non-blocking.
// Taken over on success (closed by the device); on failure it stays the caller's.
std::expected<std::unique_ptr<Tun>, std::error_code> CreateTunFromFd(int fd, int mtu);
// The same, owning the descriptor in every case.
std::expected<std::unique_ptr<Tun>, std::error_code> CreateTunFromFd(UniqueFd fd, int mtu);

// Virtio-net header size of a TUN descriptor (0 without IFF_VNET_HDR).
int TunVnetHdrSize(int fd);

}  // namespace wireguard
