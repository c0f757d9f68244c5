#pragma once
// The userspace WireGuard device: a TUN device and a UDP bind joined by the protocol.
//
// Threads: one TUN reader (routes by allowed IPs, encrypts, sends per-peer batches), one
// receiver per bind receive function (decrypts, checks, writes TUN batches), one handshake
// worker (all public-key work, cookies, rate limits), one timer thread, and a pool of
// crypto workers. Counters, replay checks and routing decisions are made in batch order by
// the carrying thread; only the AEAD work of a batch is spread over the pool (fork-join),
// so per-peer order is kept without reordering queues. The data path takes only short
// per-peer locks and shared locks on the routing and index tables; drops are counted in
// relaxed atomics. Configuration operations (typed, or UAPI text at the socket) are
// serialised by their own mutex and may come from any thread. Close() stops and joins every
// thread.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <system_error>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wireguard/allowed_ips.h"
#include "wireguard/bind.h"
#include "wireguard/logger.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/tun.h"
#include "wireguard/config.h"
#include "wireguard/uapi.h"
#include "wireguard/worker_pool.h"

namespace wireguard {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t MonoNs() = 0;  // monotonic, for protocol timers
  virtual int64_t UnixNs() = 0;  // wall clock, for handshake timestamps and UAPI
};
Clock& SystemClock();

struct DeviceOptions {
  Clock* clock = nullptr;           // SystemClock() when null
  bool timer_thread = true;         // tests drive TickTimers() with a fake clock instead
  size_t max_staged_packets = 256;  // per peer, while a handshake is in flight
  size_t handshake_queue_size = 1024;
  // Handshake messages accepted per second and source address (with a burst allowance).
  double handshakes_per_second = 20;
  double handshake_burst = 5;
  bool force_under_load = false;    // tests: treat every handshake as arriving under load
  // Extra threads that share the AEAD work of large batches (-1: one less than the CPUs;
  // 0: packets are sealed and opened by the thread that carries them).
  int crypto_workers = -1;
  // Called by the receiving thread for every failed TUN write, with its error, so that
  // an owner can watch for a kernel that rejects packets. Must not block.
  std::function<void(const std::error_code&)> on_tun_write_error;
};

// Why the device dropped a packet. Every drop is counted under exactly one reason.
enum class DropReason : uint8_t {
  // Datagrams from the bind
  kRxMalformed,              // too short, unknown type or wrong size for its type
  kRxDown,                   // arrived while the device was going down
  kHandshakeQueueFull,       // handshake queue full: flood
  kHandshakeBadMac1,         // not addressed to our key (or we have none)
  kHandshakeCookieRequired,  // under load without a valid MAC2: answered with a cookie
  kHandshakeRateLimited,     // under load, over the per-source allowance
  kHandshakeInvalid,         // initiation or response that does not decrypt
  kHandshakeUnknownPeer,     // initiation from a key that is not a peer
  kHandshakeReplayed,        // initiation with an old timestamp, or too soon after the last
  kHandshakeUnknownIndex,    // response or cookie reply naming no handshake of ours
  kCookieReplyInvalid,       // cookie reply that does not decrypt
  kTransportUnknownIndex,    // no session under the receiver index
  kTransportExpired,         // session older than the reject-after time
  kTransportCounterLimit,    // counter at the reject-after-messages limit
  kTransportAuthFailed,      // does not authenticate under the session's key
  kTransportReplayed,        // counter seen before or behind the replay window
  kTransportMalformedInner,  // decrypted payload is not an IPv4 or IPv6 packet
  kTransportWrongSource,     // inner source address not among the peer's allowed IPs
  kTunWriteFailed,           // the TUN device refused the write (counted per packet)
  // Packets from the TUN device
  kTxNoPeer,                 // no peer's allowed IPs cover the destination
  kTxDown,                   // read while the device was down
  kTxStagedOverflow,         // staged queue full while waiting for a handshake: oldest dropped
  kStagedHandshakeGaveUp,    // staged packets dropped when the handshake attempts ran out
  kTxSealFailed,             // encryption failed
  kTxSendFailed,             // the bind refused the send (counted per datagram)
  kCount,
};
std::string_view DropReasonName(DropReason r);

struct Peer;
struct Keypair;

class Device {
 public:
  Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger,
         DeviceOptions opts = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a change: device settings first, then each peer in order. Every endpoint is
  // parsed by the bind before anything changes, so a bad one (EINVAL) changes nothing; a
  // listen port that cannot be bound (EADDRINUSE, EIO) leaves the peers changed and the
  // device on its previous port. Serialised with the other configuration operations.
  IpcError Apply(const ConfigChange& change);
  // Whether a snapshot carries the private and preshared keys.
  enum class Secrets { kOmit, kInclude };
  // The device and its peers as values, copied in one pass under the locks; endpoints are
  // written out after the locks are released.
  DeviceState Snapshot(Secrets secrets = Secrets::kOmit) const;

  // UAPI "set": lines key=value separated by line feeds (the leading "set=1" line and the
  // trailing blank line of the socket protocol are optional), parsed and applied.
  IpcError IpcSet(std::string_view text);
  // UAPI "get": a snapshot with secrets, written as key=value lines, each ending with a
  // line feed, ending with "errno=0\n".
  std::string IpcGet();

  // Opens the bind on the listen port and starts the peers. Idempotent.
  std::error_code Up();
  void Down();
  // Stops every thread and closes TUN and bind; the device is unusable afterwards.
  void Close();
  // True once the TUN device failed or was closed (the interface is gone).
  bool Dead() const { return dead_.load(); }

  // Sends a handshake initiation to a peer now, for an owner that knows where the peer
  // was last reached (after a restart, say) and should not wait for the peer to notice
  // its dead session. endpoint ("ip:port", "[ip6]:port", or as the bind parses it) is
  // given to the peer only when it has none: one it has was learned later. The usual
  // spacing of initiations (rekey timeout) still applies.
  enum class HandshakeStart { kSent, kUnknownPeer, kInvalidEndpoint, kNoEndpoint, kDown };
  HandshakeStart InitiateHandshake(const Key& public_key, std::string_view endpoint);

  // Runs the protocol timers that are due at the clock's current time.
  void TickTimers();
  uint16_t ListenPort() const { return listen_port_.load(); }
  // Packets dropped for one reason since the device was created.
  uint64_t Drops(DropReason r) const {
    return drops_[size_t(r)].load(std::memory_order_relaxed);
  }
  const Logger& log() const { return log_; }

 private:
  struct HandshakeItem {
    std::vector<uint8_t> data;
    EndpointPtr ep;
  };
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null while it names a handshake
  };
  struct Bucket {
    double tokens;
    int64_t at_ns;
  };

  int64_t Now() const { return clock_->MonoNs(); }
  std::error_code UpLocked();
  void DownLocked();
  void StartReceivers(std::vector<ReceiveFunc> fns);
  void StopReceivers();

  void TunReader();
  void Receiver(ReceiveFunc fn);
  void HandshakeWorker();
  void TimerLoop();

  void HandleHandshake(HandshakeItem& item);
  void HandleTransport(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                       std::span<EndpointPtr> eps, std::span<uint32_t> idx, size_t n,
                       std::vector<std::span<uint8_t>>& tun_out);
  void WriteToTun(std::span<const std::span<uint8_t>> pkts);
  bool RateLimitAllow(const EndpointPtr& ep, int64_t now);

  // Encrypts and sends packets whose payload starts at offset kTransportHeaderSize of each
  // buffer (buffers need room for padding and tag); stages them when no session is usable.
  void SendPackets(const std::shared_ptr<Peer>& peer, std::span<std::span<uint8_t>> pkts,
                   std::span<size_t> lens);
  void SendStaged(const std::shared_ptr<Peer>& peer);
  void SendKeepalive(const std::shared_ptr<Peer>& peer);
  void SendHandshakeInitiation(const std::shared_ptr<Peer>& peer, bool retry);
  void SendRaw(const std::shared_ptr<Peer>& peer, std::span<const uint8_t> msg);

  uint32_t NewIndex(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& kp);
  void DropIndex(uint32_t index);
  void InstallKeypair(const std::shared_ptr<Peer>& peer, const SessionKeys& keys);
  void DropKeypairLocked(Peer& p, std::shared_ptr<Keypair>& slot);
  void ZeroKeysLocked(Peer& p);
  // By value: callers pass map entries. With a batch, the order slot and
  // index entries are left for DropRemovedLocked to clear in one pass.
  void RemovePeerLocked(std::shared_ptr<Peer> peer, std::unordered_set<Peer*>* batch = nullptr);
  void DropRemovedLocked(const std::unordered_set<Peer*>& batch);
  // Timers: one handler per expiry, called with the peer's mutex held; they record what
  // to send once it is released.
  struct TimerActions {
    bool retransmit_handshake = false;
    bool new_handshake = false;
    bool keepalive = false;
  };
  void RunPeerTimers(const std::shared_ptr<Peer>& peer, int64_t now);
  void ExpiredRetransmitHandshake(Peer& p, int64_t now, TimerActions& act);
  void ExpiredSendKeepalive(Peer& p, int64_t now, TimerActions& act);
  void ExpiredNewHandshake(Peer& p, TimerActions& act);
  void ExpiredZeroKeyMaterial(Peer& p);
  void ExpiredPersistentKeepalive(Peer& p, TimerActions& act);
  void PruneRateLimiter(int64_t now);

  void CountDrop(DropReason r, uint64_t n = 1) {
    if (n) drops_[size_t(r)].fetch_add(n, std::memory_order_relaxed);
  }

  std::shared_ptr<Tun> tun_;
  std::shared_ptr<Bind> bind_;
  Logger log_;
  DeviceOptions opts_;
  Clock* clock_;

  mutable std::mutex ipc_mu_;  // serialises configuration operations, Up and Down
  mutable std::shared_mutex mu_;  // identity, peers, allowed IPs
  Identity identity_;
  CookieChecker cookie_checker_;
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers_;  // by raw public key
  std::vector<std::shared_ptr<Peer>> peer_order_;
  std::vector<std::shared_ptr<Peer>> removed_hold_;  // keeps batch-removed peers alive until dropped
  AllowedIps<std::shared_ptr<Peer>> allowed_ips_;
  uint32_t fwmark_ = 0;

  mutable std::shared_mutex index_mu_;
  std::unordered_map<uint32_t, IndexEntry> index_;

  std::atomic<uint16_t> listen_port_{0};
  uint16_t requested_port_ = 0;
  std::atomic<bool> up_{false};
  std::atomic<int> mtu_{1420};
  std::atomic<bool> closed_{false};
  std::atomic<bool> dead_{false};
  std::atomic<int64_t> under_load_until_{0};

  std::mutex hs_mu_;
  std::condition_variable hs_cv_;
  std::vector<HandshakeItem> hs_queue_;

  std::mutex rl_mu_;
  std::unordered_map<std::string, Bucket> buckets_;

  std::mutex timer_mu_;
  std::condition_variable timer_cv_;

  std::array<std::atomic<uint64_t>, size_t(DropReason::kCount)> drops_{};

  std::unique_ptr<WorkerPool> pool_;
  std::thread tun_thread_;
  std::thread hs_thread_;
  std::thread timer_thread_;
  std::vector<std::thread> recv_threads_;
};

}  // namespace wireguard
