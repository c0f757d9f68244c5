// The device's receive path on its real threads: one device with one peer
// behind the in-memory bind and TUN of the device tests, fed arbitrary
// datagrams from the peer's address. The device (its receiver, handshake,
// crypto and timer threads) lives for the whole run; each input waits until
// its datagrams are accounted for (dropped or taken in), within a limit.
//
// Input: a flags byte (bit 0: give handshake-sized messages a valid mac1 for
// the device's key, so they reach the Noise step), then datagrams, each a
// 2-byte length and its bytes.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "../tests/mem_net.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"
#include "wireguard/messages.h"

namespace {

using namespace wireguard;

std::string hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : k) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

struct Setup {
  test::MemNet net;
  std::shared_ptr<test::MemTun> tun = std::make_shared<test::MemTun>();
  std::shared_ptr<test::MemBind> bind = std::make_shared<test::MemBind>(net, "192.0.2.1");
  std::unique_ptr<Device> dev;
  Key priv = GeneratePrivateKey(), pub = PublicKeyOf(priv);
  Key peerPriv = GeneratePrivateKey(), peerPub = PublicKeyOf(peerPriv);
  Hash mac1Key{};

  Setup() {
    DeviceOptions o;
    o.crypto_workers = 1;
    dev = std::make_unique<Device>(tun, bind, Logger{}, o);
    if (dev->IpcSet("private_key=" + hex(priv) + "\nlisten_port=1001\npublic_key=" + hex(peerPub) +
                    "\nendpoint=192.0.2.2:1002\nallowed_ip=10.0.0.2/32\n"))
      std::abort();
    if (dev->Up()) std::abort();
    auto label = std::string_view(kLabelMac1);
    mac1Key = Blake2s({Bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size()), Bytes(pub)});
  }

  uint64_t drops() const {
    uint64_t n = 0;
    for (size_t r = 0; r < size_t(DropReason::kCount); ++r) n += dev->Drops(DropReason(r));
    return n;
  }
};

Setup& setup() {
  static Setup* s = new Setup();  // its threads serve the whole run
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto& s = setup();
  const bool fixMac1 = data[0] & 1;
  size_t at = 1, fed = 0;
  uint64_t before = s.drops();
  while (at + 2 <= size && fed < 64) {
    size_t len = std::min<size_t>((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
    at += 2;
    test::Datagram d;
    d.data.assign(data + at, data + at + len);
    at += len;
    if (fixMac1 && d.data.size() >= 32 + 4 && (d.data[0] == kMessageInitiation || d.data[0] == kMessageResponse)) {
      size_t macAt = d.data.size() - 32;
      Mac m = Blake2sMac(Bytes(s.mac1Key), {Bytes(d.data.data(), macAt)});
      std::copy(m.begin(), m.end(), d.data.begin() + ptrdiff_t(macAt));
    }
    d.from = test::Addr("192.0.2.2", 1002);
    d.to = test::Addr("192.0.2.1", 1001);
    s.bind->Receive(std::move(d));
    ++fed;
  }
  // Nearly every fuzzed datagram is dropped, and every drop is counted: wait
  // for them, but not for the rare one the device takes in.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (s.drops() < before + fed && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  if (s.dev->Dead()) std::abort();
  return 0;
}
