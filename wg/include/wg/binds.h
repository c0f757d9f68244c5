#pragma once
// The binds of the WireGuard socket: a plain single-datagram bind, and the
// demultiplexer that takes STUN replies and probe messages out of whatever
// bind carries WireGuard.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/queue.h"
#include "wg/stun_inbox.h"
#include "wireguard/bind.h"

namespace wg {

// Bind failures without an errno of their own.
enum class BindErrc { kUnexpectedPort = 1, kNilEndpoint, kUnexpectedLocalAddr };
const std::error_category& bindCategory();
inline std::error_code make_error_code(BindErrc e) { return {int(e), bindCategory()}; }

// Where the receive path leaves STUN responses (wg/stun_inbox.h).
using STUNQueue = STUNInbox;

// Datagrams one receive call of basicBind takes at most.
inline constexpr size_t kBasicBindBatch = 128;

// One IPv4 and one IPv6 UDP socket, without segmentation or receive offload:
// every datagram is its own, though reads and sends go in batches.
class basicBind final : public wireguard::Bind {
 public:
  basicBind() = default;
  ~basicBind() override;
  std::expected<wireguard::BindOpenResult, std::error_code> Open(uint16_t port) override;
  std::error_code Close() override;
  std::error_code SetMark(uint32_t mark) override;
  // Sends every datagram even after a failure. The contract's single code is
  // EMSGSIZE when any datagram was too long, else the first failure.
  std::error_code Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::EndpointPtr& ep) override;
  std::error_code SendNoWait(std::span<const std::span<const uint8_t>> bufs,
                             const wireguard::EndpointPtr& ep) override;
  // The same send with every failure joined into one error, in datagram order.
  common::Status sendBatch(std::span<const std::span<const uint8_t>> bufs, const wireguard::EndpointPtr& ep);
  std::expected<wireguard::EndpointPtr, std::error_code> ParseEndpoint(std::string_view s) override;
  size_t BatchSize() override { return kBasicBindBatch; }

  // The sockets of one Open; receivers keep it alive so a descriptor is never
  // closed (and reused) under a thread still reading it.
  struct Sockets;

 private:
  std::vector<std::error_code> sendEach(std::span<const std::span<const uint8_t>> bufs,
                                       const wireguard::EndpointPtr& ep, int flags = 0);
  std::mutex mu;
  std::shared_ptr<Sockets> socks;
  uint32_t mark = 0;
};

struct DemuxCallbacks {
  std::function<void()> onWireguard;
  std::function<void(uint64_t packets, uint64_t bytes)> onOutbound;
  std::function<void(const std::error_code&)> onSendErr;
  // When set, called once per received batch with its WireGuard datagram
  // count instead of onWireguard per datagram: the receive path stays at one
  // note per batch.
  std::function<void(uint64_t datagrams)> onWireguardBatch;
};

class demuxBind final : public wireguard::Bind {
 public:
  demuxBind(std::shared_ptr<wireguard::Bind> inner, std::shared_ptr<STUNQueue> stunPackets, DemuxCallbacks cb)
      : inner(std::move(inner)), stunPackets(std::move(stunPackets)), cb(std::move(cb)) {}
  std::expected<wireguard::BindOpenResult, std::error_code> Open(uint16_t port) override;
  std::error_code Close() override { return inner->Close(); }
  std::error_code SetMark(uint32_t mark) override { return inner->SetMark(mark); }
  std::error_code Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::EndpointPtr& ep) override;
  std::error_code SendNoWait(std::span<const std::span<const uint8_t>> bufs,
                             const wireguard::EndpointPtr& ep) override;
  std::expected<wireguard::EndpointPtr, std::error_code> ParseEndpoint(std::string_view s) override {
    return inner->ParseEndpoint(s);
  }
  size_t BatchSize() override { return inner->BatchSize(); }

 private:
  wireguard::ReceiveFunc wrap(wireguard::ReceiveFunc fn);
  std::shared_ptr<wireguard::Bind> inner;
  std::shared_ptr<STUNQueue> stunPackets;
  DemuxCallbacks cb;
};

}  // namespace wg

template <>
struct std::is_error_code_enum<wg::BindErrc> : std::true_type {};
