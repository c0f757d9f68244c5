/*
 * Lets tests run devices that exchange packets inside one process, using a fake TUN device and a
 * fake UDP network. MemTun hands packets injected by the test to the device through Read and
 * records every packet the device writes. MemNet routes each datagram a MemBind sends to the
 * MemBind attached at the destination port, after an optional tap has had the chance to drop or
 * change it. Both receive paths block in a BlockingQueue until data arrives or Close is called, so
 * closing the tun or the bind is what releases a blocked reader. A MemBind attaches to the net on
 * Open and must be open for Send to work.
 */
#pragma once
// In-memory TUN and UDP network for driving devices inside one process.

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "wireguard/bind.h"
#include "wireguard/errors.h"
#include "wireguard/tun.h"

namespace wireguard::test {

using Packet = std::vector<uint8_t>;

// Unbounded queue whose consumers block until an item arrives or Close is called; items pushed
// after Close are still queued and handed out.
template <class T>
class BlockingQueue {
 public:
  void Push(T v) {
    {
      std::lock_guard l(mu_);
      q_.push_back(std::move(v));
    }
    // Notifies after unlocking; every waiter wakes, and a waiter that finds the queue already
    // drained and not closed waits again.
    cv_.notify_all();
  }
  // Pops up to max items, blocking for the first; false once closed and empty.
  bool PopSome(std::vector<T>& out, size_t max) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !q_.empty(); });
    // The queue can be empty here only when closed, so queued items are still drained after Close
    // before false is returned.
    if (q_.empty()) return false;
    while (!q_.empty() && out.size() < max) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    return true;
  }
  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Drops leftovers as well as the closed flag, so a reopened consumer never sees items from
  // before its Close.
  void Reopen() {
    std::lock_guard l(mu_);
    closed_ = false;
    q_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

class MemTun : public Tun {
 public:
  // Packets the "kernel" hands to the device.
  void Inject(Packet p) { in_.Push(std::move(p)); }
  // Packets the device delivered, in order.
  std::vector<Packet> Delivered() {
    std::lock_guard l(mu_);
    return out_;
  }
  size_t DeliveredCount() {
    std::lock_guard l(mu_);
    return out_.size();
  }

  // Blocks until at least one injected packet is queued and takes at most bufs.size() packets.
  // Precondition: each buffer has room for offset plus that packet's length.
  std::expected<size_t, std::error_code> Read(std::span<const std::span<uint8_t>> bufs,
                                              std::span<size_t> sizes, size_t offset) override {
    std::vector<Packet> got;
    if (!in_.PopSome(got, bufs.size())) return std::unexpected(make_error_code(Errc::kClosed));
    for (size_t i = 0; i < got.size(); ++i) {
      std::memcpy(bufs[i].data() + offset, got[i].data(), got[i].size());
      sizes[i] = got[i].size();
    }
    return got.size();
  }
  std::expected<size_t, std::error_code> Write(std::span<const std::span<uint8_t>> bufs,
                                               size_t offset) override {
    std::lock_guard l(mu_);
    // The first offset bytes of each buffer are left out; with offset 16, a 100-byte buffer is
    // recorded as an 84-byte packet.
    for (auto b : bufs) out_.emplace_back(b.begin() + ptrdiff_t(offset), b.end());
    return bufs.size();
  }
  std::expected<int, std::error_code> Mtu() override { return 1420; }
  std::string Name() override { return "mem0"; }
  // Only the inbound side closes: a blocked Read returns kClosed once pending packets are drained,
  // and Write keeps recording.
  std::error_code Close() override {
    in_.Close();
    return {};
  }
  size_t BatchSize() override { return 16; }

 private:
  BlockingQueue<Packet> in_;
  std::mutex mu_;
  std::vector<Packet> out_;
};

struct Datagram {
  Packet data;
  sockaddr_storage from{};
  sockaddr_storage to{};
};

// Builds an IPv4 address only, with the port stored in network byte order.
inline sockaddr_storage Addr(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  auto& s = reinterpret_cast<sockaddr_in&>(ss);
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  inet_pton(AF_INET, ip, &s.sin_addr);
  return ss;
}

inline uint16_t PortOf(const sockaddr_storage& ss) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

class MemBind;

// Routes datagrams between binds by destination port. A tap sees every datagram first and
// may drop it (return false) or alter it.
class MemNet {
 public:
  using Tap = std::function<bool(Datagram&)>;
  void SetTap(Tap t) {
    std::lock_guard l(mu_);
    tap_ = std::move(t);
  }
  void Deliver(Datagram d);
  void Attach(uint16_t port, MemBind* b) {
    std::lock_guard l(mu_);
    binds_[port] = b;
  }
  // Erases only if the port still maps to b, so a bind that closes after another one took its port
  // doesn't unplug the newer one.
  void Detach(uint16_t port, MemBind* b) {
    std::lock_guard l(mu_);
    if (binds_[port] == b) binds_.erase(port);
  }

 private:
  std::mutex mu_;
  Tap tap_;
  // One bind per port; Attach on a port already in use replaces the earlier bind.
  std::map<uint16_t, MemBind*> binds_;
};

class MemBind : public Bind {
 public:
  MemBind(MemNet& net, const char* ip) : net_(net), ip_(ip) {}
  ~MemBind() override { Close(); }

  // Fails with kAlreadyOpen while open. Port 0 takes the next value of a counter shared by every
  // MemBind in the process, starting at 40000.
  std::expected<BindOpenResult, std::error_code> Open(uint16_t port) override {
    std::lock_guard l(mu_);
    if (open_) return std::unexpected(make_error_code(Errc::kAlreadyOpen));
    static std::atomic<uint16_t> next{40000};
    port_ = port ? port : next++;
    // Reopening before attaching discards datagrams from a previous session and lets the receiver
    // below block again after an earlier Close.
    q_.Reopen();
    open_ = true;
    net_.Attach(port_, this);
    BindOpenResult r;
    r.port = port_;
    // The only receiver. It blocks for datagrams, fails with kClosed once closed and drained, and
    // reports each sender's address as that datagram's endpoint.
    r.receivers.push_back([this](std::span<const std::span<uint8_t>> bufs,
                                 std::span<size_t> sizes, std::span<EndpointPtr> eps)
                              -> std::expected<size_t, std::error_code> {
      std::vector<Datagram> got;
      if (!q_.PopSome(got, bufs.size())) return std::unexpected(make_error_code(Errc::kClosed));
      for (size_t i = 0; i < got.size(); ++i) {
        // An empty datagram skips the copy and is reported with size 0.
        if (!got[i].data.empty()) std::memcpy(bufs[i].data(), got[i].data.data(), got[i].data.size());
        sizes[i] = got[i].data.size();
        eps[i] = std::make_shared<UdpEndpoint>(got[i].from);
      }
      return got.size();
    });
    return r;
  }
  std::error_code Close() override {
    std::lock_guard l(mu_);
    // A second Close does nothing, which lets the destructor call Close unconditionally.
    if (!open_) return {};
    open_ = false;
    // Detaching before closing the queue stops new deliveries first.
    net_.Detach(port_, this);
    q_.Close();
    return {};
  }
  std::error_code SetMark(uint32_t) override { return {}; }
  std::error_code Send(std::span<const std::span<const uint8_t>> bufs,
                       const EndpointPtr& ep) override {
    // Only the port is read under the lock; delivery happens after it is released, so the tap and
    // the receiving bind never run while this bind's mutex is held.
    uint16_t port;
    {
      std::lock_guard l(mu_);
      if (!open_) return make_error_code(Errc::kClosed);
      port = port_;
    }
    for (auto b : bufs)
      net_.Deliver(Datagram{Packet(b.begin(), b.end()), Addr(ip_, port), ep->DstSockaddr()});
    return {};
  }
  std::expected<EndpointPtr, std::error_code> ParseEndpoint(std::string_view s) override {
    auto ss = ParseSockaddr(s);
    if (!ss) return std::unexpected(ss.error());
    return std::make_shared<UdpEndpoint>(*ss);
  }
  size_t BatchSize() override { return 16; }

  void Receive(Datagram d) { q_.Push(std::move(d)); }
  uint16_t port() {
    std::lock_guard l(mu_);
    return port_;
  }

 private:
  MemNet& net_;
  const char* ip_;
  std::mutex mu_;
  bool open_ = false;
  uint16_t port_ = 0;
  BlockingQueue<Datagram> q_;
};

// The tap runs under the net's mutex, so it must not call SetTap, Attach, Detach or Deliver. A
// false return, or a destination port with no bind, drops the datagram; Receive runs after
// unlocking.
inline void MemNet::Deliver(Datagram d) {
  MemBind* dst = nullptr;
  {
    std::lock_guard l(mu_);
    if (tap_ && !tap_(d)) return;
    auto it = binds_.find(PortOf(d.to));
    if (it == binds_.end()) return;
    dst = it->second;
  }
  dst->Receive(std::move(d));
}

}  // namespace wireguard::test
