#pragma once
// WireGuard runners for agent tests without root: one over recorded UAPI
// texts, one over a real userspace device on in-memory TUN and UDP.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mem_net.h"
#include "wg/runner.h"
#include "wireguard/device.h"

namespace agent::testdev {

// The device side: UAPI texts recorded and a dump served from a string.
struct FakeDevice {
  std::mutex mu;
  std::string dump;
  std::vector<std::string> sets;
  int failSets = 0;
  std::unique_ptr<wg::Runner> runner() {
    return wg::Runner::forTesting({[this]() -> common::Result<std::string> {
                                     std::lock_guard lk(mu);
                                     return dump;
                                   },
                                   [this](std::string_view t) -> common::Status {
                                     std::lock_guard lk(mu);
                                     if (failSets > 0) {
                                       --failSets;
                                       return common::fail("uapi set refused");
                                     }
                                     sets.emplace_back(t);
                                     return {};
                                   }});
  }
  size_t setCount() {
    std::lock_guard lk(mu);
    return sets.size();
  }
  std::vector<std::string> allSets() {
    std::lock_guard lk(mu);
    return sets;
  }
};

// A real userspace WireGuard device on in-memory TUN and UDP: what the
// runner applies is parsed and kept by the device itself (stands in for the
// TUN device and socket, which need root and a namespace).
struct MemDevice {
  wireguard::test::MemNet net;
  std::shared_ptr<wireguard::test::MemTun> tun = std::make_shared<wireguard::test::MemTun>();
  std::shared_ptr<wireguard::test::MemBind> bind = std::make_shared<wireguard::test::MemBind>(net, "10.0.0.1");
  std::shared_ptr<wireguard::Device> dev = std::make_shared<wireguard::Device>(tun, bind, wireguard::Logger{});
  std::unique_ptr<wg::Runner> runner;
  MemDevice() {
    dev->IpcSet("private_key=" + std::string(63, '1') + "8\nlisten_port=51820");
    runner = wg::Runner::forTesting({[this]() -> common::Result<std::string> { return dev->IpcGet(); },
                                     [this](std::string_view t) -> common::Status {
                                       auto e = dev->IpcSet(t);
                                       if (e) return common::fail(e.message);
                                       return {};
                                     },
                                     dev});
  }
  ~MemDevice() { dev->Close(); }
};

}  // namespace agent::testdev
