// Lifecycle: the threads, Up and Down, Close.
#include <pthread.h>
#include "peer.h"

#include <algorithm>
#include <thread>

namespace wireguard {

// Maps each drop reason to a fixed snake_case label for counters and logs; kCount and any value
// outside the enum fall through to "unknown".
std::string_view DropReasonName(DropReason r) {
  switch (r) {
    case DropReason::kRxMalformed: return "rx_malformed";
    case DropReason::kRxDown: return "rx_down";
    case DropReason::kHandshakeQueueFull: return "handshake_queue_full";
    case DropReason::kHandshakeBadMac1: return "handshake_bad_mac1";
    case DropReason::kHandshakeCookieRequired: return "handshake_cookie_required";
    case DropReason::kHandshakeRateLimited: return "handshake_rate_limited";
    case DropReason::kHandshakeInvalid: return "handshake_invalid";
    case DropReason::kHandshakeUnknownPeer: return "handshake_unknown_peer";
    case DropReason::kHandshakeReplayed: return "handshake_replayed";
    case DropReason::kHandshakeUnknownIndex: return "handshake_unknown_index";
    case DropReason::kCookieReplyInvalid: return "cookie_reply_invalid";
    case DropReason::kTransportUnknownIndex: return "transport_unknown_index";
    case DropReason::kTransportExpired: return "transport_expired";
    case DropReason::kTransportCounterLimit: return "transport_counter_limit";
    case DropReason::kTransportAuthFailed: return "transport_auth_failed";
    case DropReason::kTransportReplayed: return "transport_replayed";
    case DropReason::kTransportMalformedInner: return "transport_malformed_inner";
    case DropReason::kTransportWrongSource: return "transport_wrong_source";
    case DropReason::kTunWriteFailed: return "tun_write_failed";
    case DropReason::kTxNoPeer: return "tx_no_peer";
    case DropReason::kTxDown: return "tx_down";
    case DropReason::kTxStagedOverflow: return "tx_staged_overflow";
    case DropReason::kStagedHandshakeGaveUp: return "staged_handshake_gave_up";
    case DropReason::kTxSealFailed: return "tx_seal_failed";
    case DropReason::kTxSendFailed: return "tx_send_failed";
    case DropReason::kCount: break;
  }
  return "unknown";
}

// The threads are started last in the constructor body, after every member they use is set,
// because each lambda captures this and begins running at once.
Device::Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger,
               DeviceOptions opts)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      log_(std::move(logger)),
      opts_(opts),
      clock_(opts.clock ? opts.clock : &SystemClock()) {
  // mtu_ is replaced only when the tun reports a positive MTU; otherwise it keeps its default.
  if (auto m = tun_->Mtu(); m && *m > 0) mtu_ = *m;
  int workers = opts_.crypto_workers;
  // A negative worker count sizes the pool as the CPU count minus one: 8 hardware threads give 7
  // workers, while 1 or an unknown count (reported as 0) gives 0.
  if (workers < 0) {
    int cpus = int(std::thread::hardware_concurrency());
    workers = cpus > 1 ? cpus - 1 : 0;
  }
  pool_ = std::make_unique<WorkerPool>(size_t(workers));
  // Named so that `top -H` and /proc/PID/task tell the packet path's threads apart.
  tun_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "wg-tun-read");
    TunReader();
  });
  hs_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "wg-handshake");
    HandshakeWorker();
  });
  // Without opts_.timer_thread no timer thread exists, and Close relies on joinable() to skip
  // joining it.
  if (opts_.timer_thread)
    timer_thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "wg-timers");
      TimerLoop();
    });
}

Device::~Device() { Close(); }

void Device::Close() {
  // The exchange lets only the first caller run the teardown, so the destructor's call after an
  // explicit Close does nothing.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(ipc_mu_);
    DownLocked();
  }
  // Teardown goes in order: receivers via DownLocked, then the tun reader, the handshake worker
  // and the timers, and only after those joins are keys zeroed and tables cleared.
  tun_->Close();
  if (tun_thread_.joinable()) tun_thread_.join();
  {
    std::lock_guard lock(hs_mu_);
  }
  hs_cv_.notify_all();
  if (hs_thread_.joinable()) hs_thread_.join();
  {
    std::lock_guard lock(timer_mu_);
  }
  timer_cv_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
  // mu_ is taken before index_mu_ here, and each peer's keys are zeroed under its own lock before
  // the maps drop their references.
  std::unique_lock lock(mu_);
  for (auto& p : peer_order_) {
    std::lock_guard pl(p->mu);
    ZeroKeysLocked(*p);
  }
  peers_.clear();
  peer_order_.clear();
  allowed_ips_.Clear();
  identity_.Clear();
  std::unique_lock il(index_mu_);
  index_.clear();
}

std::error_code Device::Up() {
  std::lock_guard lock(ipc_mu_);
  return UpLocked();
}

void Device::Down() {
  std::lock_guard lock(ipc_mu_);
  DownLocked();
}

std::error_code Device::UpLocked() {
  // Being already up or closed counts as success, with no error returned.
  if (up_ || closed_) return {};
  auto r = bind_->Open(requested_port_);
  if (!r) return r.error();
  // The port the bind reports is stored rather than requested_port_, so Snapshot shows what is
  // really bound.
  listen_port_ = r->port;
  uint32_t mark;
  {
    std::shared_lock lock(mu_);
    mark = fwmark_;
  }
  if (mark) bind_->SetMark(mark);
  // up_ is set before the receiver threads start, since HandleHandshake drops everything as
  // kRxDown while up_ is false.
  up_ = true;
  StartReceivers(std::move(r->receivers));
  // Peers are copied under the shared lock so keepalives are sent without mu_ held.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(mu_);
    peers = peer_order_;
  }
  for (auto& p : peers) {
    bool ka;
    {
      std::lock_guard pl(p->mu);
      ka = p->persistent_keepalive != 0;
    }
    if (ka) SendKeepalive(p);
  }
  return {};
}

void Device::DownLocked() {
  if (!up_) return;
  // up_ is cleared before receivers stop, so packets still in flight are dropped as down; then
  // every peer loses its session keys, staged packets and timers.
  up_ = false;
  StopReceivers();
  std::shared_lock lock(mu_);
  for (auto& p : peer_order_) {
    std::lock_guard pl(p->mu);
    ZeroKeysLocked(*p);
    p->staged.clear();
    p->StopTimers();
  }
}

void Device::StartReceivers(std::vector<ReceiveFunc> fns) {
  // One receiver thread runs per function the bind returned; StopReceivers closes the bind before
  // joining them.
  for (auto& fn : fns)
    recv_threads_.emplace_back([this, fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), "wg-udp-recv");
      Receiver(fn);
    });
}

void Device::StopReceivers() {
  bind_->Close();
  for (auto& t : recv_threads_) t.join();
  recv_threads_.clear();
}

}  // namespace wireguard
