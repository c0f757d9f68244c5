#pragma once
// Answers in-tunnel probes ("TOVEKHPB") on UDP port 51901 of the device's
// WireGuard address, so peers and relays can check the tunnel end to end.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "common/error.h"

namespace tunnelprobe {

inline constexpr uint16_t kPort = 51901;
inline constexpr size_t kProbeSize = 18;
using Reply = std::array<uint8_t, kProbeSize>;

// The reply to a valid probe request (magic, version 1, kind 1, 8 token
// bytes; exactly 18 bytes), else nullopt.
std::optional<Reply> ResponseForPayload(std::span<const uint8_t> payload);

class Responder {
 public:
  ~Responder();  // closes
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Closes the socket and ends the serving thread. Only the first call does
  // anything and gives the close result; later calls give success.
  common::Status Close();

  uint64_t replyCount() const { return replyCount_.load(); }

 private:
  friend common::Result<std::unique_ptr<Responder>> Start(const common::Context& ctx, std::string_view tunnelCIDR);
  Responder(int conn, int wake) : conn_(conn), wake_(wake) {}
  void serve();

  int conn_;
  std::once_flag closeOnce_;
  std::atomic<uint64_t> replyCount_{0};
  int wake_;  // eventfd that ends serve()
  std::thread serveThread_;
  common::Registration watch_;
};

// Binds UDP <address of tunnelCIDR>:51901 (IPv4 only) and answers probes
// until the context ends or the responder is closed.
common::Result<std::unique_ptr<Responder>> Start(const common::Context& ctx, std::string_view tunnelCIDR);

}  // namespace tunnelprobe
