#include "wireguard/device.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>

#include "wireguard/errors.h"
#include "wireguard/replay.h"

namespace wireguard {

// One session's keys. Referenced by the peer's slots and by the index table.
struct Keypair {
  Key send{};
  Key recv{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  bool initiator = false;
  int64_t created_ns = 0;
  std::atomic<uint64_t> send_counter{0};
  std::mutex replay_mu;
  ReplayFilter replay;
  ~Keypair() {
    Wipe(send);
    Wipe(recv);
  }
};

struct Peer {
  explicit Peer(const Key& pub) : public_key(pub) {
    hs.SetRemoteStatic(pub);
    cookies.Init(pub);
  }
  const Key public_key;
  std::string name;  // for log lines

  std::mutex mu;  // everything below except the atomics
  Handshake hs;
  CookieGenerator cookies;
  std::shared_ptr<Keypair> current, previous, next;
  EndpointPtr endpoint;
  uint16_t persistent_keepalive = 0;
  std::deque<std::vector<uint8_t>> staged;

  // Timer deadlines on the monotonic clock; 0 = not armed.
  int64_t retransmit_at = 0;
  int64_t send_keepalive_at = 0;
  int64_t new_handshake_at = 0;
  int64_t zero_keys_at = 0;
  int64_t persistent_keepalive_at = 0;
  bool need_another_keepalive = false;
  int handshake_attempts = 0;
  int64_t last_sent_handshake = INT64_MIN;
  bool sent_last_minute_handshake = false;
  int64_t last_handshake_unix_ns = 0;

  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};

  // Timer events, called with mu held.
  void OnDataSent(int64_t now) {
    if (!new_handshake_at) new_handshake_at = now + kKeepaliveTimeout + kRekeyTimeout;
  }
  void OnDataReceived(int64_t now) {
    if (!send_keepalive_at)
      send_keepalive_at = now + kKeepaliveTimeout;
    else
      need_another_keepalive = true;
  }
  void OnAnyAuthSent() { send_keepalive_at = 0; }
  void OnAnyAuthReceived() { new_handshake_at = 0; }
  void OnTraversal(int64_t now) {
    if (persistent_keepalive)
      persistent_keepalive_at = now + int64_t(persistent_keepalive) * kSecond;
  }
  void OnHandshakeInitiated(int64_t now) {
    uint32_t r;
    RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
    retransmit_at = now + kRekeyTimeout + int64_t(r % uint32_t(kRekeyTimeoutJitterMax));
  }
  void OnHandshakeComplete(int64_t unix_ns) {
    retransmit_at = 0;
    handshake_attempts = 0;
    sent_last_minute_handshake = false;
    last_handshake_unix_ns = unix_ns;
  }
  void OnSessionDerived(int64_t now) { zero_keys_at = now + 3 * kRejectAfterTime; }
};

namespace {

constexpr size_t kBufSize = 65535 + 2 * kTransportHeaderSize + 64;

std::string Base64(const Key& k) {
  unsigned char out[48];
  int n = EVP_EncodeBlock(out, k.data(), int(k.size()));
  return std::string(reinterpret_cast<char*>(out), size_t(n));
}

size_t PaddedLen(size_t len, int mtu) {
  size_t p = (len + 15) & ~size_t(15);
  if (mtu > 0 && len <= size_t(mtu) && p > size_t(mtu)) p = size_t(mtu);
  return p;
}

bool SameEndpoint(const EndpointPtr& a, const EndpointPtr& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  sockaddr_storage x = a->DstSockaddr(), y = b->DstSockaddr();
  if (x.ss_family != y.ss_family) return false;
  if (x.ss_family == AF_INET) {
    auto& p = reinterpret_cast<sockaddr_in&>(x);
    auto& q = reinterpret_cast<sockaddr_in&>(y);
    return p.sin_port == q.sin_port && p.sin_addr.s_addr == q.sin_addr.s_addr;
  }
  if (x.ss_family == AF_INET6) {
    auto& p = reinterpret_cast<sockaddr_in6&>(x);
    auto& q = reinterpret_cast<sockaddr_in6&>(y);
    return p.sin6_port == q.sin6_port &&
           std::memcmp(&p.sin6_addr, &q.sin6_addr, sizeof p.sin6_addr) == 0;
  }
  return a->DstToString() == b->DstToString();
}

// Source address of a peer, without the port, for the handshake rate limit.
std::string RateLimitKey(const EndpointPtr& ep) {
  sockaddr_storage ss = ep->DstSockaddr();
  if (ss.ss_family == AF_INET) {
    auto& s = reinterpret_cast<sockaddr_in&>(ss);
    return std::string(reinterpret_cast<const char*>(&s.sin_addr), 4);
  }
  if (ss.ss_family == AF_INET6) {
    auto& s = reinterpret_cast<sockaddr_in6&>(ss);
    // IPv6 sources are limited per /64 so one host cannot dodge the limit by rotating.
    return std::string(reinterpret_cast<const char*>(&s.sin6_addr), 8);
  }
  return ep->DstToString();
}

}  // namespace

Device::Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger,
               DeviceOptions opts)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      log_(std::move(logger)),
      opts_(opts),
      clock_(opts.clock ? opts.clock : &SystemClock()) {
  if (auto m = tun_->Mtu(); m && *m > 0) mtu_ = *m;
  int workers = opts_.crypto_workers;
  if (workers < 0) {
    int cpus = int(std::thread::hardware_concurrency());
    workers = cpus > 1 ? cpus - 1 : 0;
  }
  pool_ = std::make_unique<WorkerPool>(size_t(workers));
  tun_thread_ = std::thread([this] { TunReader(); });
  hs_thread_ = std::thread([this] { HandshakeWorker(); });
  if (opts_.timer_thread) timer_thread_ = std::thread([this] { TimerLoop(); });
}

Device::~Device() { Close(); }

void Device::Close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(ipc_mu_);
    DownLocked();
  }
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
  if (up_ || closed_) return {};
  auto r = bind_->Open(requested_port_);
  if (!r) return r.error();
  listen_port_ = r->port;
  uint32_t mark;
  {
    std::shared_lock lock(mu_);
    mark = fwmark_;
  }
  if (mark) bind_->SetMark(mark);
  up_ = true;
  StartReceivers(std::move(r->receivers));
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
  up_ = false;
  StopReceivers();
  std::shared_lock lock(mu_);
  for (auto& p : peer_order_) {
    std::lock_guard pl(p->mu);
    ZeroKeysLocked(*p);
    p->staged.clear();
    p->retransmit_at = p->send_keepalive_at = p->new_handshake_at = 0;
    p->zero_keys_at = p->persistent_keepalive_at = 0;
  }
}

void Device::StartReceivers(std::vector<ReceiveFunc> fns) {
  for (auto& fn : fns) recv_threads_.emplace_back([this, fn = std::move(fn)] { Receiver(fn); });
}

void Device::StopReceivers() {
  bind_->Close();
  for (auto& t : recv_threads_) t.join();
  recv_threads_.clear();
}

// ---------------------------------------------------------------------------------------
// Index table

uint32_t Device::NewIndex(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& kp) {
  std::unique_lock lock(index_mu_);
  for (;;) {
    uint32_t idx;
    RandomBytes({reinterpret_cast<uint8_t*>(&idx), sizeof idx});
    if (idx == 0 || index_.contains(idx)) continue;
    index_.emplace(idx, IndexEntry{peer, kp});
    return idx;
  }
}

void Device::DropIndex(uint32_t index) {
  if (!index) return;
  std::unique_lock lock(index_mu_);
  index_.erase(index);
}

void Device::DropKeypairLocked(Peer&, std::shared_ptr<Keypair>& slot) {
  if (!slot) return;
  DropIndex(slot->local_index);
  slot.reset();
}

void Device::ZeroKeysLocked(Peer& p) {
  DropKeypairLocked(p, p.current);
  DropKeypairLocked(p, p.previous);
  DropKeypairLocked(p, p.next);
  if (p.hs.state == Handshake::State::kInitiationCreated) DropIndex(p.hs.local_index);
  p.hs.local_index = 0;
  p.hs.Clear();
}

void Device::InstallKeypair(const std::shared_ptr<Peer>& peer, const SessionKeys& keys) {
  auto kp = std::make_shared<Keypair>();
  kp->send = keys.send;
  kp->recv = keys.recv;
  kp->local_index = keys.local_index;
  kp->remote_index = keys.remote_index;
  kp->initiator = keys.initiator;
  kp->created_ns = Now();
  {
    std::unique_lock lock(index_mu_);
    index_[keys.local_index] = IndexEntry{peer, kp};
  }
  Peer& p = *peer;
  if (keys.initiator) {
    // A "next" session the peer started is kept as previous so its in-flight packets
    // still decrypt; the older sessions go.
    if (p.next) {
      DropKeypairLocked(p, p.previous);
      DropKeypairLocked(p, p.current);
      p.previous = std::move(p.next);
      p.next.reset();
    } else {
      DropKeypairLocked(p, p.previous);
      p.previous = std::move(p.current);
    }
    p.current = std::move(kp);
  } else {
    // The responder uses the new session only once the initiator has used it.
    DropKeypairLocked(p, p.next);
    p.next = std::move(kp);
  }
}

// ---------------------------------------------------------------------------------------
// Sending

void Device::SendRaw(const std::shared_ptr<Peer>& peer, std::span<const uint8_t> msg) {
  EndpointPtr ep;
  {
    std::lock_guard pl(peer->mu);
    ep = peer->endpoint;
  }
  if (!ep || !up_) return;
  std::span<const uint8_t> one[1] = {msg};
  if (auto err = bind_->Send(one, ep))
    log_.Verbosef("%v - Failed to send handshake message: %v", peer->name, err);
  else
    peer->tx_bytes += msg.size();
}

void Device::SendHandshakeInitiation(const std::shared_ptr<Peer>& peer, bool retry) {
  if (!up_) return;
  int64_t now = Now();
  std::array<uint8_t, kInitiationSize> msg;
  Identity id;
  {
    std::shared_lock lock(mu_);
    if (!identity_.has_key) return;
    id = identity_;
  }
  {
    std::lock_guard pl(peer->mu);
    if (!retry) peer->handshake_attempts = 0;
    if (peer->last_sent_handshake != INT64_MIN && now - peer->last_sent_handshake < kRekeyTimeout)
      return;
    if (!peer->endpoint) {
      Wipe(id.private_key);
      return;
    }
    if (peer->hs.state == Handshake::State::kInitiationCreated) DropIndex(peer->hs.local_index);
    uint32_t idx = NewIndex(peer, nullptr);
    bool ok = CreateInitiation(id, peer->hs, idx, clock_->UnixNs(), msg);
    Wipe(id.private_key);
    if (!ok) {
      DropIndex(idx);
      peer->hs.local_index = 0;
      return;
    }
    peer->last_sent_handshake = now;
    peer->cookies.AddMacs(msg, now);
    peer->OnHandshakeInitiated(now);
    peer->OnAnyAuthSent();
    peer->OnTraversal(now);
  }
  log_.Verbosef("%v - Sending handshake initiation", peer->name);
  SendRaw(peer, msg);
}

void Device::SendKeepalive(const std::shared_ptr<Peer>& peer) {
  std::array<uint8_t, kTransportMinSize + 16> buf{};
  std::span<uint8_t> pkts[1] = {buf};
  size_t lens[1] = {0};
  SendPackets(peer, pkts, lens);
}

void Device::SendStaged(const std::shared_ptr<Peer>& peer) {
  std::deque<std::vector<uint8_t>> staged;
  {
    std::lock_guard pl(peer->mu);
    staged.swap(peer->staged);
  }
  if (staged.empty()) return;
  std::vector<std::span<uint8_t>> pkts;
  std::vector<size_t> lens;
  for (auto& s : staged) {
    pkts.emplace_back(s);
    lens.push_back(s.size() - kTransportHeaderSize - 2 * kTagSize);
  }
  SendPackets(peer, pkts, lens);
}

void Device::SendPackets(const std::shared_ptr<Peer>& peer, std::span<std::span<uint8_t>> pkts,
                         std::span<size_t> lens) {
  if (pkts.empty()) return;
  int64_t now = Now();
  std::shared_ptr<Keypair> kp;
  EndpointPtr ep;
  bool flush_staged = false;
  auto stage = [&](size_t from) {
    for (size_t i = from; i < pkts.size(); ++i) {
      std::vector<uint8_t> copy(kTransportHeaderSize + lens[i] + 2 * kTagSize);
      std::memcpy(copy.data() + kTransportHeaderSize, pkts[i].data() + kTransportHeaderSize,
                  lens[i]);
      if (peer->staged.size() >= opts_.max_staged_packets) peer->staged.pop_front();
      peer->staged.push_back(std::move(copy));
    }
  };
  {
    std::lock_guard pl(peer->mu);
    if (!peer->staged.empty()) {
      // Keep order behind packets that wait for the handshake.
      stage(0);
      flush_staged = true;
    } else {
      kp = peer->current;
      ep = peer->endpoint;
      if (!kp || !ep || now - kp->created_ns >= kRejectAfterTime ||
          kp->send_counter.load(std::memory_order_relaxed) >= kRejectAfterMessages) {
        stage(0);
        kp.reset();
      }
    }
  }
  if (flush_staged) {
    bool have;
    {
      std::lock_guard pl(peer->mu);
      have = peer->current && peer->endpoint &&
             now - peer->current->created_ns < kRejectAfterTime;
    }
    if (have)
      SendStaged(peer);
    else
      SendHandshakeInitiation(peer, false);
    return;
  }
  if (!kp) {
    SendHandshakeInitiation(peer, false);
    return;
  }

  thread_local std::vector<std::span<const uint8_t>> out;
  thread_local std::vector<uint8_t> sealed;
  out.clear();
  int mtu = mtu_.load(std::memory_order_relaxed);
  uint64_t counter = 0, bytes = 0;
  bool data = false;
  size_t i = 0;
  // Counters and headers in order; the sealing itself may be spread over the pool.
  for (; i < pkts.size(); ++i) {
    counter = kp->send_counter.fetch_add(1, std::memory_order_relaxed);
    if (counter >= kRejectAfterMessages) break;
    uint8_t* b = pkts[i].data();
    size_t len = lens[i], padded = PaddedLen(len, mtu);
    std::memset(b + kTransportHeaderSize + len, 0, padded - len);
    StoreLe32(b, kMessageTransport);
    StoreLe32(b + 4, kp->remote_index);
    StoreLe64(b + 8, counter);
    size_t total = kTransportHeaderSize + padded + kTagSize;
    out.emplace_back(b, total);
    data |= len != 0;
  }
  sealed.assign(out.size(), 0);
  const Keypair& key = *kp;
  // Named references: a lambda body naming a thread_local would see the worker's copy.
  auto& outs = out;
  auto& seals = sealed;
  pool_->ParallelFor(out.size(), 8, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      uint8_t* b = const_cast<uint8_t*>(outs[k].data());
      size_t padded = outs[k].size() - kTransportHeaderSize - kTagSize;
      seals[k] = AeadSeal(key.send, LoadLe64(b + 8), Bytes(b + kTransportHeaderSize, padded),
                           {}, b + kTransportHeaderSize);
    }
  });
  size_t kept = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    if (!sealed[k]) continue;
    bytes += out[k].size();
    out[kept++] = out[k];
  }
  out.resize(kept);
  if (i < pkts.size()) {
    std::lock_guard pl(peer->mu);
    stage(i);
  }
  if (!out.empty()) {
    if (auto err = bind_->Send(out, ep)) {
      log_.Verbosef("%v - Failed to send data packets: %v", peer->name, err);
    } else {
      peer->tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    std::lock_guard pl(peer->mu);
    peer->OnAnyAuthSent();
    peer->OnTraversal(now);
    if (data) peer->OnDataSent(now);
  }
  if (i < pkts.size() ||
      (kp->initiator && (counter >= kRekeyAfterMessages || now - kp->created_ns >= kRekeyAfterTime)))
    SendHandshakeInitiation(peer, false);
}

// ---------------------------------------------------------------------------------------
// Threads

void Device::TunReader() {
  size_t batch = std::max<size_t>(tun_->BatchSize(), 1);
  std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(kBufSize));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(batch);
  std::vector<std::shared_ptr<Peer>> peer_of(batch);
  std::vector<std::span<uint8_t>> group;
  std::vector<size_t> group_lens;
  for (;;) {
    auto r = tun_->Read(bufs, sizes, kTransportHeaderSize);
    if (!r) {
      if (closed_ || IsClosed(r.error())) break;
      if (r.error() == std::errc::interrupted ||
          r.error() == std::errc::resource_unavailable_try_again)
        continue;
      log_.Errorf("Failed to read packet from TUN device: %v", r.error());
      break;
    }
    size_t n = *r;
    {
      std::shared_lock lock(mu_);
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = bufs[i].data() + kTransportHeaderSize;
        const std::shared_ptr<Peer>* peer = nullptr;
        if (sizes[i] >= 20 && (p[0] >> 4) == 4)
          peer = allowed_ips_.Lookup(4, p + 16);
        else if (sizes[i] >= 40 && (p[0] >> 4) == 6)
          peer = allowed_ips_.Lookup(6, p + 24);
        if (peer)
          peer_of[i] = *peer;
        else
          peer_of[i].reset();
      }
    }
    if (!up_) continue;
    for (size_t i = 0; i < n; ++i) {
      if (!peer_of[i]) continue;
      std::shared_ptr<Peer> peer = std::move(peer_of[i]);
      group.clear();
      group_lens.clear();
      group.push_back(bufs[i]);
      group_lens.push_back(sizes[i]);
      for (size_t j = i + 1; j < n; ++j) {
        if (peer_of[j] != peer) continue;
        group.push_back(bufs[j]);
        group_lens.push_back(sizes[j]);
        peer_of[j].reset();
      }
      SendPackets(peer, group, group_lens);
    }
  }
  dead_ = true;
}

void Device::Receiver(ReceiveFunc fn) {
  size_t batch = std::max<size_t>(bind_->BatchSize(), 1);
  std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(kBufSize));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
  std::vector<uint32_t> idx(batch);
  std::vector<std::span<uint8_t>> tun_out;
  tun_out.reserve(batch);
  for (;;) {
    auto r = fn(bufs, sizes, eps);
    if (!r) {
      if (!up_ || closed_ || IsClosed(r.error())) return;
      log_.Verbosef("Failed to receive packet: %v", r.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    size_t n = *r, m = 0;
    for (size_t i = 0; i < n; ++i) {
      size_t sz = sizes[i];
      if (sz < 4) continue;
      uint32_t type = LoadLe32(bufs[i].data());
      if (type == kMessageTransport && sz >= kTransportMinSize) {
        idx[m++] = uint32_t(i);
      } else if ((type == kMessageInitiation && sz == kInitiationSize) ||
                 (type == kMessageResponse && sz == kResponseSize) ||
                 (type == kMessageCookieReply && sz == kCookieReplySize)) {
        std::lock_guard lock(hs_mu_);
        if (hs_queue_.size() >= opts_.handshake_queue_size) continue;
        // Under load once the queue is an eighth full; it stays so for a second.
        if (hs_queue_.size() >= opts_.handshake_queue_size / 8)
          under_load_until_ = Now() + kSecond;
        hs_queue_.push_back(HandshakeItem{
            std::vector<uint8_t>(bufs[i].begin(), bufs[i].begin() + ptrdiff_t(sz)), eps[i]});
        hs_cv_.notify_one();
      }
    }
    if (m) HandleTransport(bufs, sizes, eps, idx, m, tun_out);
  }
}

void Device::HandleTransport(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                             std::span<EndpointPtr> eps, std::span<uint32_t> idx, size_t n,
                             std::vector<std::span<uint8_t>>& tun_out) {
  int64_t now = Now();
  tun_out.clear();
  struct Pending {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> kp;
    EndpointPtr ep;
    uint64_t bytes = 0;
    bool data = false;
  } pend;
  std::vector<std::shared_ptr<Peer>> followups;

  auto flush = [&] {
    if (!pend.peer) return;
    Peer& p = *pend.peer;
    bool promoted = false, rekey = false;
    {
      std::lock_guard pl(p.mu);
      if (p.next && p.next == pend.kp) {
        DropKeypairLocked(p, p.previous);
        p.previous = std::move(p.current);
        p.current = std::move(p.next);
        p.next.reset();
        p.OnHandshakeComplete(clock_->UnixNs());
        promoted = true;
      }
      if (!SameEndpoint(p.endpoint, pend.ep)) p.endpoint = pend.ep;
      p.OnAnyAuthReceived();
      p.OnTraversal(now);
      if (pend.data) p.OnDataReceived(now);
      if (p.current == pend.kp && pend.kp->initiator && !p.sent_last_minute_handshake &&
          now - pend.kp->created_ns >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
        p.sent_last_minute_handshake = true;
        rekey = true;
      }
    }
    p.rx_bytes.fetch_add(pend.bytes, std::memory_order_relaxed);
    if (promoted || rekey) followups.push_back(pend.peer);
    if (rekey) followups.push_back(nullptr);  // marker: the entry before needs a handshake
    pend = Pending{};
  };

  // 1: find each packet's session, in order (consecutive packets usually share one).
  struct Held {
    std::shared_ptr<Keypair> kp;
    std::shared_ptr<Peer> peer;
  };
  thread_local std::vector<Held> held;
  thread_local std::vector<int> slot;  // index into held, -1 = drop
  thread_local std::vector<uint8_t> opened;
  held.clear();
  slot.assign(n, -1);
  for (size_t k = 0; k < n; ++k) {
    const uint8_t* b = bufs[idx[k]].data();
    uint32_t receiver = LoadLe32(b + 4);
    if (held.empty() || held.back().kp->local_index != receiver) {
      Held h;
      {
        std::shared_lock il(index_mu_);
        auto it = index_.find(receiver);
        if (it == index_.end() || !it->second.keypair) continue;
        h = Held{it->second.keypair, it->second.peer};
      }
      if (now - h.kp->created_ns >= kRejectAfterTime) continue;
      held.push_back(std::move(h));
    }
    if (LoadLe64(b + 8) >= kRejectAfterMessages) continue;
    slot[k] = int(held.size() - 1);
  }
  // 2: authenticate and decrypt in place, possibly spread over the pool.
  opened.assign(n, 0);
  // Named references: a lambda body naming a thread_local would see the worker's copy.
  auto& slots = slot;
  auto& helds = held;
  auto& opens = opened;
  pool_->ParallelFor(n, 8, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      if (slots[k] < 0) continue;
      uint8_t* b = bufs[idx[k]].data();
      size_t sz = sizes[idx[k]];
      opens[k] = AeadOpen(helds[size_t(slots[k])].kp->recv, LoadLe64(b + 8),
                           Bytes(b + kTransportHeaderSize, sz - kTransportHeaderSize), {},
                           b + kTransportHeaderSize);
    }
  });
  // 3: replay window, routing checks and peer state, in arrival order.
  {
    std::shared_lock lock(mu_);
    for (size_t k = 0; k < n; ++k) {
      if (!opened[k]) continue;
      size_t i = idx[k];
      uint8_t* b = bufs[i].data();
      size_t sz = sizes[i];
      const Held& h = held[size_t(slot[k])];
      {
        std::lock_guard rl(h.kp->replay_mu);
        if (!h.kp->replay.Accept(LoadLe64(b + 8))) continue;
      }
      if (pend.peer != h.peer || pend.kp != h.kp) {
        flush();
        pend.peer = h.peer;
        pend.kp = h.kp;
      }
      pend.ep = eps[i];
      pend.bytes += sz;
      size_t plen = sz - kTransportMinSize;
      if (plen == 0) continue;  // keepalive
      const uint8_t* ip = b + kTransportHeaderSize;
      size_t total;
      const std::shared_ptr<Peer>* owner = nullptr;
      if ((ip[0] >> 4) == 4 && plen >= 20) {
        total = size_t(ip[2]) << 8 | ip[3];
        if (total < 20 || total > plen) continue;
        owner = allowed_ips_.Lookup(4, ip + 12);
      } else if ((ip[0] >> 4) == 6 && plen >= 40) {
        total = 40 + (size_t(ip[4]) << 8 | ip[5]);
        if (total > plen) continue;
        owner = allowed_ips_.Lookup(6, ip + 8);
      } else {
        continue;
      }
      // Cryptokey routing: the inner source must be one the sending peer may use.
      if (!owner || *owner != h.peer) continue;
      pend.data = true;
      tun_out.emplace_back(b, kTransportHeaderSize + total);
    }
    flush();
  }
  held.clear();
  if (!tun_out.empty()) {
    auto r = tun_->Write(tun_out, kTransportHeaderSize);
    if (!r && !closed_) log_.Errorf("Failed to write packets to TUN device: %v", r.error());
  }
  for (size_t k = 0; k < followups.size(); ++k) {
    if (!followups[k]) continue;
    if (k + 1 < followups.size() && !followups[k + 1])
      SendHandshakeInitiation(followups[k], false);
    else
      SendStaged(followups[k]);
  }
}

bool Device::RateLimitAllow(const EndpointPtr& ep, int64_t now) {
  std::string key = RateLimitKey(ep);
  std::lock_guard lock(rl_mu_);
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{opts_.handshake_burst, now});
  Bucket& b = it->second;
  if (!fresh) {
    b.tokens = std::min(opts_.handshake_burst,
                        b.tokens + double(now - b.at_ns) / kSecond * opts_.handshakes_per_second);
    b.at_ns = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void Device::HandshakeWorker() {
  for (;;) {
    std::vector<HandshakeItem> items;
    {
      std::unique_lock lock(hs_mu_);
      hs_cv_.wait(lock, [&] { return closed_ || !hs_queue_.empty(); });
      if (closed_) return;
      items.swap(hs_queue_);
    }
    for (auto& it : items) {
      if (closed_) return;
      HandleHandshake(it);
    }
  }
}

void Device::HandleHandshake(HandshakeItem& item) {
  if (!up_) return;
  int64_t now = Now();
  std::span<uint8_t> msg(item.data);
  uint32_t type = LoadLe32(msg.data());
  if (type == kMessageCookieReply) {
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock il(index_mu_);
      auto it = index_.find(LoadLe32(msg.data() + 4));
      if (it == index_.end()) return;
      peer = it->second.peer;
    }
    if (peer->cookies.ConsumeReply(msg.first<kCookieReplySize>(), now))
      log_.Verbosef("%v - Received cookie reply", peer->name);
    return;
  }
  if (!cookie_checker_.CheckMac1(msg)) {
    log_.Verbosef("Received invalid handshake message from %v", item.ep->DstToString());
    return;
  }
  bool under_load = opts_.force_under_load || now < under_load_until_.load();
  if (under_load) {
    std::string src = item.ep->DstToBytes();
    if (!cookie_checker_.CheckMac2(msg, Bytes(reinterpret_cast<const uint8_t*>(src.data()),
                                              src.size()), now)) {
      std::array<uint8_t, kCookieReplySize> reply;
      if (cookie_checker_.CreateReply(msg, LoadLe32(msg.data() + 4),
                                      Bytes(reinterpret_cast<const uint8_t*>(src.data()),
                                            src.size()),
                                      now, reply)) {
        std::span<const uint8_t> one[1] = {reply};
        bind_->Send(one, item.ep);
      }
      return;
    }
    if (!RateLimitAllow(item.ep, now)) return;
  }
  Identity id;
  {
    std::shared_lock lock(mu_);
    id = identity_;
  }
  // The copy of the private key lives until the message is handled: the
  // static-static secret may be computed on first use.
  struct WipeOnExit {
    Identity& id;
    ~WipeOnExit() { Wipe(id.private_key); }
  } wipeOnExit{id};
  if (type == kMessageInitiation) {
    auto read = ReadInitiation(id, msg.first<kInitiationSize>());
    if (!read) {
      log_.Verbosef("Received invalid initiation message from %v", item.ep->DstToString());
      return;
    }
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock lock(mu_);
      auto it = peers_.find(std::string(read->remote_static.begin(), read->remote_static.end()));
      if (it == peers_.end()) return;
      peer = it->second;
    }
    std::array<uint8_t, kResponseSize> resp;
    {
      std::lock_guard pl(peer->mu);
      uint32_t old = peer->hs.state == Handshake::State::kInitiationCreated ? peer->hs.local_index : 0;
      if (!AcceptInitiation(id, peer->hs, *read, msg.first<kInitiationSize>(), now)) {
        log_.Verbosef("%v - Refused handshake initiation (replay or flood)", peer->name);
        return;
      }
      DropIndex(old);
      log_.Verbosef("%v - Received handshake initiation", peer->name);
      uint32_t idx = NewIndex(peer, nullptr);
      auto keys = CreateResponse(peer->hs, idx, resp);
      if (!keys) {
        DropIndex(idx);
        return;
      }
      peer->hs.local_index = 0;
      InstallKeypair(peer, *keys);
      Wipe(*keys);
      peer->cookies.AddMacs(resp, now);
      if (!SameEndpoint(peer->endpoint, item.ep)) peer->endpoint = item.ep;
      peer->OnSessionDerived(now);
      peer->OnAnyAuthSent();
      peer->OnTraversal(now);
    }
    log_.Verbosef("%v - Sending handshake response", peer->name);
    SendRaw(peer, resp);
    return;
  }
  if (type == kMessageResponse) {
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock il(index_mu_);
      auto it = index_.find(LoadLe32(msg.data() + 8));
      if (it == index_.end() || it->second.keypair) return;
      peer = it->second.peer;
    }
    {
      std::lock_guard pl(peer->mu);
      auto keys = ConsumeResponse(id, peer->hs, msg.first<kResponseSize>());
      Wipe(id.private_key);
      if (!keys) {
        log_.Verbosef("%v - Received invalid handshake response", peer->name);
        return;
      }
      peer->hs.local_index = 0;
      InstallKeypair(peer, *keys);
      Wipe(*keys);
      if (!SameEndpoint(peer->endpoint, item.ep)) peer->endpoint = item.ep;
      peer->OnHandshakeComplete(clock_->UnixNs());
      peer->OnSessionDerived(now);
      peer->OnAnyAuthReceived();
      peer->OnTraversal(now);
      peer->rx_bytes += msg.size();
    }
    log_.Verbosef("%v - Received handshake response", peer->name);
    bool staged;
    {
      std::lock_guard pl(peer->mu);
      staged = !peer->staged.empty();
    }
    // Confirm the session to the responder right away when no data is waiting.
    if (staged)
      SendStaged(peer);
    else
      SendKeepalive(peer);
  }
}

void Device::TimerLoop() {
  int ticks = 0;
  std::unique_lock lock(timer_mu_);
  while (!closed_) {
    timer_cv_.wait_for(lock, std::chrono::milliseconds(100));
    if (closed_) break;
    lock.unlock();
    TickTimers();
    if (++ticks % 10 == 0) {
      if (auto m = tun_->Mtu(); m && *m > 0) mtu_ = *m;
      int64_t now = Now();
      std::lock_guard rl(rl_mu_);
      std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.at_ns > kSecond; });
    }
    lock.lock();
  }
}

void Device::TickTimers() {
  if (!up_) return;
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(mu_);
    peers = peer_order_;
  }
  int64_t now = Now();
  for (auto& p : peers) RunPeerTimers(p, now);
}

void Device::RunPeerTimers(const std::shared_ptr<Peer>& peer, int64_t now) {
  bool retry = false, keepalive = false, new_hs = false;
  {
    Peer& p = *peer;
    std::lock_guard pl(p.mu);
    if (p.retransmit_at && now >= p.retransmit_at) {
      p.retransmit_at = 0;
      if (p.handshake_attempts >= kMaxTimerHandshakes) {
        log_.Verbosef("%v - Handshake did not complete after %d attempts, giving up",
                      p.name, p.handshake_attempts + 1);
        p.send_keepalive_at = 0;
        p.new_handshake_at = 0;
        p.staged.clear();
        if (!p.zero_keys_at) p.zero_keys_at = now + 3 * kRejectAfterTime;
      } else {
        ++p.handshake_attempts;
        if (p.endpoint) p.endpoint->ClearSrc();
        retry = true;
      }
    }
    if (p.send_keepalive_at && now >= p.send_keepalive_at) {
      p.send_keepalive_at = 0;
      keepalive = true;
      if (p.need_another_keepalive) {
        p.need_another_keepalive = false;
        p.send_keepalive_at = now + kKeepaliveTimeout;
      }
    }
    if (p.new_handshake_at && now >= p.new_handshake_at) {
      p.new_handshake_at = 0;
      if (p.endpoint) p.endpoint->ClearSrc();
      new_hs = true;
    }
    if (p.zero_keys_at && now >= p.zero_keys_at) {
      p.zero_keys_at = 0;
      ZeroKeysLocked(p);
    }
    if (p.persistent_keepalive_at && now >= p.persistent_keepalive_at) {
      p.persistent_keepalive_at = 0;
      if (p.persistent_keepalive) keepalive = true;
    }
  }
  if (retry) {
    {
      std::lock_guard pl(peer->mu);
      peer->last_sent_handshake = INT64_MIN;  // the retransmit timer already paced this
    }
    SendHandshakeInitiation(peer, true);
  }
  if (new_hs) SendHandshakeInitiation(peer, false);
  if (keepalive) SendKeepalive(peer);
}

// ---------------------------------------------------------------------------------------
// UAPI

IpcError Device::IpcSet(std::string_view text) {
  UapiSetOp op;
  if (IpcError e = ParseUapiSet(text, op)) return e;
  // Endpoints are the bind's business; resolve them all before changing anything.
  std::vector<EndpointPtr> endpoints(op.peers.size());
  for (size_t i = 0; i < op.peers.size(); ++i) {
    if (!op.peers[i].endpoint) continue;
    auto ep = bind_->ParseEndpoint(*op.peers[i].endpoint);
    if (!ep) return IpcError{EINVAL, "invalid endpoint " + *op.peers[i].endpoint};
    endpoints[i] = *ep;
  }

  std::lock_guard ipc(ipc_mu_);
  std::vector<std::shared_ptr<Peer>> keepalive_now;
  {
    std::unique_lock lock(mu_);
    if (op.private_key) {
      Key priv = *op.private_key;
      if (IsZero(priv)) {
        identity_.Clear();
      } else {
        identity_.Set(priv);
      }
      Wipe(priv);
      cookie_checker_.Init(identity_);
      std::vector<std::shared_ptr<Peer>> all = peer_order_;
      for (auto& p : all) {
        if (identity_.has_key && Equal(p->public_key, identity_.public_key)) {
          RemovePeerLocked(p);
          continue;
        }
        std::lock_guard pl(p->mu);
        ZeroKeysLocked(*p);
        p->hs.Precompute(identity_);
      }
    }
    if (op.fwmark) fwmark_ = *op.fwmark;
    if (op.replace_peers) {
      std::vector<std::shared_ptr<Peer>> all = peer_order_;
      std::unordered_set<Peer*> batch;
      for (auto& p : all) RemovePeerLocked(p, &batch);
      DropRemovedLocked(batch);
    }
    std::unordered_set<Peer*> removedBatch;
    for (size_t pi = 0; pi < op.peers.size(); ++pi) {
      auto& po = op.peers[pi];
      std::string k(po.public_key.begin(), po.public_key.end());
      auto it = peers_.find(k);
      if (po.remove) {
        if (it != peers_.end()) RemovePeerLocked(it->second, &removedBatch);
        continue;
      }
      std::shared_ptr<Peer> peer;
      if (it != peers_.end()) {
        peer = it->second;
      } else {
        if (po.update_only) continue;
        if (identity_.has_key && Equal(po.public_key, identity_.public_key)) continue;
        peer = std::make_shared<Peer>(po.public_key);
        std::string b64 = Base64(po.public_key);
        peer->name = "peer(" + b64.substr(0, 4) + "…" + b64.substr(39, 4) + ")";
        peer->hs.Precompute(identity_);
        peers_.emplace(k, peer);
        peer_order_.push_back(peer);
        log_.Verbosef("%v - UAPI: Created", peer->name);
      }
      {
        std::lock_guard pl(peer->mu);
        if (po.preshared_key) peer->hs.preshared_key = *po.preshared_key;
        if (endpoints[pi]) peer->endpoint = endpoints[pi];
        if (po.persistent_keepalive) {
          bool was_off = peer->persistent_keepalive == 0;
          peer->persistent_keepalive = *po.persistent_keepalive;
          if (*po.persistent_keepalive == 0) peer->persistent_keepalive_at = 0;
          if (was_off && *po.persistent_keepalive && up_) keepalive_now.push_back(peer);
        }
      }
      if (po.replace_allowed_ips) allowed_ips_.RemoveValue(peer);
      for (auto& pfx : po.allowed_ips) allowed_ips_.Insert(pfx, peer);
    }
    DropRemovedLocked(removedBatch);
  }
  if (op.listen_port && (*op.listen_port != requested_port_ || !up_)) {
    uint16_t old = up_ ? listen_port_.load() : requested_port_;
    requested_port_ = *op.listen_port;
    if (up_) {
      StopReceivers();
      up_ = false;
      if (auto err = UpLocked()) {
        log_.Errorf("Failed to bind on port %d: %v", *op.listen_port, err);
        // Stay reachable on the previous port rather than going dark.
        requested_port_ = old;
        if (auto again = UpLocked()) log_.Errorf("Failed to rebind port %d: %v", old, again);
        return IpcError{err == std::errc::address_in_use ? EADDRINUSE : EIO, err.message()};
      }
    }
  }
  if (op.fwmark && up_) bind_->SetMark(*op.fwmark);
  for (auto& p : keepalive_now) SendKeepalive(p);
  return {};
}

void Device::RemovePeerLocked(std::shared_ptr<Peer> peer, std::unordered_set<Peer*>* batch) {
  {
    std::lock_guard pl(peer->mu);
    ZeroKeysLocked(*peer);
    peer->staged.clear();
    peer->retransmit_at = peer->send_keepalive_at = peer->new_handshake_at = 0;
    peer->zero_keys_at = peer->persistent_keepalive_at = 0;
  }
  allowed_ips_.RemoveValue(peer);
  peers_.erase(std::string(peer->public_key.begin(), peer->public_key.end()));
  log_.Verbosef("%v - UAPI: Removed", peer->name);
  if (batch) {
    // The caller drops the order slots and index entries of the whole batch
    // in one pass (see DropRemovedLocked).
    batch->insert(peer.get());
    removed_hold_.push_back(std::move(peer));
    return;
  }
  std::erase(peer_order_, peer);
  // Drop any index entry still naming this peer (e.g. handshake indices).
  std::unique_lock il(index_mu_);
  std::erase_if(index_, [&](const auto& kv) { return kv.second.peer == peer; });
}

void Device::DropRemovedLocked(const std::unordered_set<Peer*>& batch) {
  if (batch.empty()) return;
  std::erase_if(peer_order_, [&](const auto& p) { return batch.count(p.get()) > 0; });
  {
    std::unique_lock il(index_mu_);
    std::erase_if(index_, [&](const auto& kv) { return batch.count(kv.second.peer.get()) > 0; });
  }
  removed_hold_.clear();
}

std::string Device::IpcGet() {
  std::lock_guard ipc(ipc_mu_);
  std::string out;
  std::shared_lock lock(mu_);
  out.reserve(128 + peer_order_.size() * 320);
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append(value).push_back('\n');
  };
  auto num = [&line](std::string_view key, auto v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    line(key, std::string_view(buf, size_t(r.ptr - buf)));
  };
  if (identity_.has_key) line("private_key=", HexKey(identity_.private_key));
  if (listen_port_ || requested_port_) num("listen_port=", up_.load() ? listen_port_.load() : requested_port_);
  if (fwmark_) num("fwmark=", fwmark_);
  for (auto& p : peer_order_) {
    line("public_key=", HexKey(p->public_key));
    std::lock_guard pl(p->mu);
    line("preshared_key=", HexKey(p->hs.preshared_key));
    out += "protocol_version=1\n";
    if (p->endpoint) line("endpoint=", p->endpoint->DstToString());
    num("last_handshake_time_sec=", p->last_handshake_unix_ns / kSecond);
    num("last_handshake_time_nsec=", p->last_handshake_unix_ns % kSecond);
    num("tx_bytes=", p->tx_bytes.load());
    num("rx_bytes=", p->rx_bytes.load());
    num("persistent_keepalive_interval=", p->persistent_keepalive);
    for (auto& pfx : allowed_ips_.PrefixesOf(p)) line("allowed_ip=", pfx.ToString());
  }
  out += "errno=0\n";
  return out;
}

}  // namespace wireguard
