#pragma once
// Peers and their sessions, shared by the device's source files.

#include <netinet/in.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "wireguard/bind.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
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

// Packets held for a peer while its handshake is in flight. Most peers never
// stage anything, and an empty std::deque still allocates its map and a first
// node (some 570 bytes), so the deque is made on the first packet and freed
// once the queue is emptied by clear() or handed over by swap().
class StagedQueue {
 public:
  using Queue = std::deque<std::vector<uint8_t>>;
  bool empty() const { return !q_ || q_->empty(); }
  size_t size() const { return q_ ? q_->size() : 0; }
  void push_back(std::vector<uint8_t> v) {
    if (!q_) q_ = std::make_unique<Queue>();
    q_->push_back(std::move(v));
  }
  void pop_front() {
    if (q_) q_->pop_front();
  }
  void clear() { q_.reset(); }
  void swap(StagedQueue& o) noexcept { q_.swap(o.q_); }
  // Value-initialised iterators compare equal, so an unmade queue iterates as empty.
  Queue::iterator begin() { return q_ ? q_->begin() : Queue::iterator(); }
  Queue::iterator end() { return q_ ? q_->end() : Queue::iterator(); }

 private:
  std::unique_ptr<Queue> q_;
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
  StagedQueue staged;

  // Timer deadlines on the monotonic clock; 0 = not armed. Each expiry has one handler
  // in timers.cpp.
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

  // Timer events (timers.cpp): each arms or disarms the deadlines above. Called with mu held.
  void OnDataSent(int64_t now);
  void OnDataReceived(int64_t now);
  void OnAnyAuthSent();
  void OnAnyAuthReceived();
  void OnTraversal(int64_t now);
  void OnHandshakeInitiated(int64_t now);
  void OnHandshakeComplete(int64_t unix_ns);
  void OnSessionDerived(int64_t now);
  void StopTimers();
};

// Room for the largest packet, the transport header in front and padding plus tag behind.
inline constexpr size_t kBufSize = 65535 + 2 * kTransportHeaderSize + 64;

// A reader's batch of kBufSize buffers, mapped in one piece and never
// initialised: a page becomes resident only once a packet is written into it,
// so a batch of 128 costs what its traffic touches rather than 8 MiB per
// reader. Allocated once per reader thread; nothing on the packet path allocates.
class PacketBatch {
 public:
  explicit PacketBatch(size_t n) : n_(n), len_(n * kBufSize) {
    void* p = ::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mem_ = static_cast<uint8_t*>(p);
  }
  PacketBatch(const PacketBatch&) = delete;
  PacketBatch& operator=(const PacketBatch&) = delete;
  ~PacketBatch() { ::munmap(mem_, len_); }
  size_t size() const { return n_; }
  std::span<uint8_t> operator[](size_t i) const { return {mem_ + i * kBufSize, kBufSize}; }
  std::vector<std::span<uint8_t>> Spans() const {
    std::vector<std::span<uint8_t>> out;
    out.reserve(n_);
    for (size_t i = 0; i < n_; ++i) out.push_back((*this)[i]);
    return out;
  }

 private:
  size_t n_, len_;
  uint8_t* mem_;
};

// Plaintext length after padding to kTransportPadding, never beyond the MTU.
inline size_t PaddedLen(size_t len, int mtu) {
  size_t p = (len + kTransportPadding - 1) & ~(kTransportPadding - 1);
  if (mtu > 0 && len <= size_t(mtu) && p > size_t(mtu)) p = size_t(mtu);
  return p;
}

inline bool SameEndpoint(const EndpointPtr& a, const EndpointPtr& b) {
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

}  // namespace wireguard
