#pragma once
// UDP side of the device: endpoints and binds.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "wireguard/fd.h"

namespace wireguard {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Forgets the sticky source address (so the next send lets the kernel choose).
  virtual void ClearSrc() = 0;
  virtual std::string SrcToString() const = 0;
  // "1.2.3.4:51820", "[fd00::1]:51820" or, for other transports, their own text.
  virtual std::string DstToString() const = 0;
  // Bytes identifying the destination (address and port), used for cookies and rate limits.
  virtual std::string DstToBytes() const = 0;
  // The destination as a socket address when it is one (family AF_UNSPEC otherwise).
  virtual sockaddr_storage DstSockaddr() const { return sockaddr_storage{}; }
};

using EndpointPtr = std::shared_ptr<Endpoint>;

// Fills slots 0..n-1 of the three parallel spans (buffers, sizes, endpoints) and returns n;
// blocks until at least one datagram; Errc::kClosed once the bind is closed. Endpoint slots
// keep their previous objects between calls, so an implementation may reuse them.
using ReceiveFunc = std::function<std::expected<size_t, std::error_code>(
    std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
    std::span<EndpointPtr> eps)>;

struct BindOpenResult {
  std::vector<ReceiveFunc> receivers;
  uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  virtual std::expected<BindOpenResult, std::error_code> Open(uint16_t port) = 0;
  virtual std::error_code Close() = 0;
  virtual std::error_code SetMark(uint32_t mark) = 0;
  // Sends each buffer as one datagram. Called from several threads at once.
  virtual std::error_code Send(std::span<const std::span<const uint8_t>> bufs,
                               const EndpointPtr& ep) = 0;
  // Send for callers that must not wait (an event loop): a datagram finding the socket's
  // send buffer full fails with EAGAIN instead of waiting for room. Binds whose Send never
  // waits keep this default.
  virtual std::error_code SendNoWait(std::span<const std::span<const uint8_t>> bufs,
                                     const EndpointPtr& ep) {
    return Send(bufs, ep);
  }
  virtual std::expected<EndpointPtr, std::error_code> ParseEndpoint(std::string_view s) = 0;
  virtual size_t BatchSize() = 0;
};

// Standard UDP endpoint: destination address plus the sticky local source address.
class UdpEndpoint : public Endpoint {
 public:
  UdpEndpoint() = default;
  explicit UdpEndpoint(const sockaddr_storage& dst);
  void ClearSrc() override;
  std::string SrcToString() const override;
  std::string DstToString() const override;
  std::string DstToBytes() const override;
  sockaddr_storage DstSockaddr() const override { return dst; }
  bool SameDst(const sockaddr_storage& other) const;

  sockaddr_storage dst{};
  // Sticky source: IPv4 address + interface index, or IPv6 address + interface index.
  // The address fields are written only while the receiver owns the object alone; once
  // shared, only has_src changes (ClearSrc from the timer thread), hence the atomic.
  std::atomic<bool> has_src{false};
  in_addr src4{};
  in6_addr src6{};
  int src_ifindex = 0;
};

std::expected<sockaddr_storage, std::error_code> ParseSockaddr(std::string_view s);
std::string FormatSockaddr(const sockaddr_storage& ss);

// A UDP socket bound to the wildcard address of one family and the port it obtained.
struct UdpSocket {
  UniqueFd fd;
  uint16_t port = 0;
};

// Opens a close-on-exec UDP socket of `family` (AF_INET or AF_INET6) on the wildcard
// address and `port` (0: any). IPv6 sockets are IPV6_V6ONLY, so an IPv4 socket can share
// the port. A non-zero `mark` is applied with SO_MARK, and its failure is an error. A family
// the host cannot use (no such socket family, or no IPv6 address to bind) is reported as
// std::errc::address_family_not_supported; every other failure as its errno.
std::expected<UdpSocket, std::error_code> OpenUdpSocket(int family, uint16_t port,
                                                        uint32_t mark = 0);

struct StdBindOptions {
  bool offload = true;  // UDP_SEGMENT on send and UDP_GRO on receive where available
  size_t batch_size = 128;
};

// Batched UDP bind over one IPv4 and one IPv6 socket (recvmmsg/sendmmsg, GSO/GRO, sticky
// source addresses, SO_MARK).
std::unique_ptr<Bind> CreateStdBind(const StdBindOptions& opts = {});

}  // namespace wireguard
