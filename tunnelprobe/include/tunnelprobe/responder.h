#pragma once
// Answers in-tunnel probes ("TOVEKHPB") on UDP port 51901 of the device's
// WireGuard address, so peers and relays can check the tunnel end to end.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/fd.h"

namespace tunnelprobe {

inline constexpr uint16_t kPort = 51901;
inline constexpr size_t kProbeSize = 18;
using Reply = std::array<uint8_t, kProbeSize>;

// The reply to a valid probe request (magic, version 1, kind 1, 8 token
// bytes; exactly 18 bytes), else nullopt.
std::optional<Reply> ResponseForPayload(std::span<const uint8_t> payload);

// At most one log line per interval for one kind of event. allow() returns
// the number of lines left out since the last one it let through, or nullopt
// when this line is to be left out too.
class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LineLimiter(Clock::duration every, std::function<Clock::time_point()> now = Clock::now)
      : every_(every), now_(std::move(now)) {}
  std::optional<uint64_t> allow();
  // " (N similar lines suppressed)" for N > 0, else "".
  static std::string suffix(uint64_t suppressed);

 private:
  Clock::duration every_;
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> last_;
  uint64_t suppressed_ = 0;
};

inline constexpr std::chrono::seconds kLogEvery{10};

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
  Responder(common::UniqueFd conn, common::UniqueFd wake) : conn_(std::move(conn)), wake_(std::move(wake)) {}
  void serve();

  common::UniqueFd conn_;
  std::once_flag closeOnce_;
  std::atomic<uint64_t> replyCount_{0};
  common::UniqueFd wake_;  // eventfd that ends serve()
  // Any tunnel peer can send junk: its log lines are rate-limited per kind.
  LineLimiter malformedLog_{kLogEvery};
  LineLimiter writeFailLog_{kLogEvery};
  std::thread serveThread_;
  common::Registration watch_;
};

// Binds UDP <address of tunnelCIDR>:51901 (IPv4 only) and answers probes
// until the context ends or the responder is closed.
common::Result<std::unique_ptr<Responder>> Start(const common::Context& ctx, std::string_view tunnelCIDR);

}  // namespace tunnelprobe
