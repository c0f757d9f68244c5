#pragma once
// A runner over a real userspace WireGuard device on in-memory TUN and UDP,
// for tests without root. The device sits under the real relay bind, so
// relayed ("derp:") endpoints are taken as on a running agent. Stood in for:
// the TUN device and the sockets (which need root and a namespace), the relay
// client (none: relayed sends go nowhere), and, through the runner's test
// hooks, a device that refuses a change or is slow to read.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wg/derp.h"
#include "wg/runner.h"
#include "wireguard/config.h"
#include "wireguard/device.h"
#include "wireguard/tests/mem_net.h"

namespace wg::testdev {

inline int64_t unixNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Monotonic time as it passes; wall time as the test sets it (the real one
// while unset), so that handshake times are known in advance.
class TestClock : public wireguard::Clock {
 public:
  int64_t MonoNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t UnixNs() override {
    int64_t w = wall.load();
    return w ? w : unixNs(std::chrono::system_clock::now());
  }
  std::atomic<int64_t> wall{0};
};

// A key pair made from one repeated byte, so tests name peers by a letter.
inline wireguard::Key privateKey(char c) {
  wireguard::Key k;
  k.fill(uint8_t(c));
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}
inline wireguard::Key publicKey(char c) { return wireguard::PublicKeyOf(privateKey(c)); }

struct MemDevice {
  TestClock clock;
  wireguard::test::MemNet net;
  std::shared_ptr<wireguard::test::MemTun> tun = std::make_shared<wireguard::test::MemTun>();
  std::shared_ptr<wireguard::test::MemBind> udp = std::make_shared<wireguard::test::MemBind>(net, "10.0.0.1");
  std::shared_ptr<wg::derpBind> bind = std::make_shared<wg::derpBind>(udp, nullptr, wg::DemuxCallbacks{});
  std::shared_ptr<wireguard::Device> dev =
      std::make_shared<wireguard::Device>(tun, bind, wireguard::Logger{}, wireguard::DeviceOptions{.clock = &clock});
  std::unique_ptr<wg::Runner> runner;

  MemDevice() {
    (void)dev->Apply({.private_key = privateKey('1'), .listen_port = 51820});
    runner = wg::Runner::forTesting({.device = dev,
                                     .beforeRead = [this]() -> common::Status {
                                       std::function<common::Status()> f;
                                       {
                                         std::lock_guard lk(mu);
                                         ++reads;
                                         f = onRead;
                                       }
                                       return f ? f() : common::Status{};
                                     },
                                     .beforeApply = [this](const wireguard::ConfigChange& c) -> common::Status {
                                       std::lock_guard lk(mu);
                                       if (refuse > 0) {
                                         --refuse;
                                         return common::fail("device refused the change");
                                       }
                                       changes.push_back(c);
                                       return {};
                                     }});
  }
  ~MemDevice() {
    runner.reset();
    for (auto& r : remotes) r->dev->Close();
    dev->Close();
  }

  // Changes the device took through the runner, and reads of it.
  size_t applyCount() {
    std::lock_guard lk(mu);
    return changes.size();
  }
  std::vector<wireguard::ConfigChange> applied() {
    std::lock_guard lk(mu);
    return changes;
  }
  size_t readCount() {
    std::lock_guard lk(mu);
    return reads;
  }
  // The next n changes are refused.
  void refuseApplies(int n) {
    std::lock_guard lk(mu);
    refuse = n;
  }
  // Runs before every read of the device through the runner (may block); its
  // error replaces the read.
  void setOnRead(std::function<common::Status()> f) {
    std::lock_guard lk(mu);
    onRead = std::move(f);
  }
  std::vector<wireguard::PeerState> peers() { return dev->Snapshot().peers; }
  std::optional<wireguard::PeerState> peer(const wireguard::Key& k) {
    for (auto& p : peers())
      if (p.public_key == k) return p;
    return std::nullopt;
  }

  // A second device on the in-memory network at ip:port, holding the
  // private key `priv`, completes a real handshake with this one while the
  // wall clock reads `at`. The key must be one of this device's peers; it is
  // sent there and keeps that endpoint. Returns the second device (it lives
  // as long as this one), or null when no handshake came within 5 s.
  std::shared_ptr<wireguard::Device> handshake(const wireguard::Key& priv, const std::string& ip, uint16_t port,
                                               std::chrono::system_clock::time_point at) {
    auto remote = std::make_unique<Remote>(net, ip);
    auto pub = wireguard::PublicKeyOf(priv);
    auto ours = dev->Snapshot().public_key;
    auto remoteDev = remote->dev;
    remotes.push_back(std::move(remote));
    if (remoteDev->Apply({.private_key = priv, .listen_port = port, .peers = {{.public_key = ours}}})) return nullptr;
    if (remoteDev->Up() || dev->Up()) return nullptr;
    const std::string endpoint = ip + ":" + std::to_string(port);
    if (dev->Apply({.peers = {{.public_key = pub, .update_only = true, .endpoint = endpoint}}})) return nullptr;
    clock.wall = unixNs(at);
    bool done = false;
    if (dev->InitiateHandshake(pub, "") == wireguard::Device::HandshakeStart::kSent) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!(done = peer(pub) && peer(pub)->last_handshake_unix_ns == unixNs(at)) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    clock.wall = 0;
    return done ? remoteDev : nullptr;
  }

 private:
  struct Remote {
    Remote(wireguard::test::MemNet& net, std::string addr)
        : ip(std::move(addr)),
          bind(std::make_shared<wireguard::test::MemBind>(net, ip.c_str())),
          dev(std::make_shared<wireguard::Device>(std::make_shared<wireguard::test::MemTun>(), bind,
                                                  wireguard::Logger{})) {}
    std::string ip;  // before the bind, which keeps a pointer to it
    std::shared_ptr<wireguard::test::MemBind> bind;
    std::shared_ptr<wireguard::Device> dev;
  };
  std::mutex mu;
  std::vector<wireguard::ConfigChange> changes;
  size_t reads = 0;
  int refuse = 0;
  std::function<common::Status()> onRead;
  std::vector<std::unique_ptr<Remote>> remotes;
};

}  // namespace wg::testdev
