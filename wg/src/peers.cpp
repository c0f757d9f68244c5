// The device's peers as the agent sees them: the desired set applied as one
// typed change computed against the device's state, and the state read back
// for dumps and handshake reports. No text on the way: the UAPI text is the
// socket's business.
#include <cstring>
#include <unordered_map>

#include "common/base64.h"
#include "common/strings.h"
#include "wg/keys.h"
#include "wg/runner.h"
#include "wireguard/config.h"
#include "wireguard/device.h"

namespace wg {

using common::Error;
using common::fail;
using common::Result;
using common::Status;

namespace {

constexpr int64_t kSecond = 1'000'000'000;

struct KeyHash {
  size_t operator()(const wireguard::Key& k) const {
    uint64_t w[4];
    std::memcpy(w, k.data(), sizeof w);
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (uint64_t x : w) h = (h ^ x) * 0xBF58476D1CE4E5B9ull + (h >> 31);
    return size_t(h);
  }
};

struct DesiredSet {
  struct Want {
    std::string psk;  // as given, checked when the change is built
    wireguard::IpPrefix allowed;
  };
  std::vector<wireguard::Key> order;  // first appearance first
  std::unordered_map<wireguard::Key, Want, KeyHash> want;
};

// The desired peers by key; a later entry for the same key wins. Blank
// entries are skipped; a bad key or allowed IP refuses the set.
Result<DesiredSet> desiredSet(const std::vector<Peer>& desired) {
  DesiredSet d;
  d.order.reserve(desired.size());
  d.want.reserve(desired.size());
  for (const auto& p : desired) {
    std::string_view pub = common::trimSpace(p.PublicKey);
    std::string_view allowed = common::trimSpace(p.AllowedIP);
    if (pub.empty() || allowed.empty()) continue;
    auto key = decodeKey(pub);
    if (!key) return fail(Error::wrap("invalid peer public key", key.error()));
    auto prefix = wireguard::IpPrefix::Parse(allowed);
    if (!prefix) return fail(common::errorf("invalid allowed ip {}", allowed));
    auto [it, fresh] = d.want.try_emplace(*key);
    if (fresh) d.order.push_back(*key);
    it->second = DesiredSet::Want{std::string(common::trimSpace(p.PresharedKey)), *prefix};
  }
  return d;
}

// Removals for the device's peers that are not wanted (bare ones included),
// then each wanted peer with its allowed IP replacing the ones it had and its
// preshared key: the one wanted, or cleared where the device has one.
Result<wireguard::ConfigChange> peerChange(const DesiredSet& d, const wireguard::DeviceState& current) {
  wireguard::ConfigChange change;
  std::unordered_map<wireguard::Key, bool, KeyHash> havePSK;
  havePSK.reserve(current.peers.size());
  for (const auto& p : current.peers) {
    havePSK[p.public_key] = p.has_preshared_key;
    if (!d.want.count(p.public_key)) change.peers.push_back({.public_key = p.public_key, .remove = true});
  }
  change.peers.reserve(change.peers.size() + d.order.size());
  for (const auto& key : d.order) {
    const auto& w = d.want.at(key);
    wireguard::PeerChange pc{.public_key = key, .replace_allowed_ips = true, .allowed_ips = {w.allowed}};
    if (!w.psk.empty()) {
      auto psk = decodeKey(w.psk);
      if (!psk) return fail(Error::wrap("invalid preshared key", psk.error()));
      pc.preshared_key = *psk;
      wireguard::Wipe(*psk);
    } else if (auto it = havePSK.find(key); it != havePSK.end() && it->second) {
      pc.preshared_key = wireguard::Key{};
    }
    change.peers.push_back(std::move(pc));
  }
  return change;
}

void wipeKeys(wireguard::ConfigChange& change) {
  for (auto& p : change.peers)
    if (p.preshared_key) wireguard::Wipe(*p.preshared_key);
}

std::string base64Key(const wireguard::Key& k) { return common::base64Encode(k, common::Base64::Std); }

}  // namespace

Result<std::shared_ptr<wireguard::Device>> Runner::deviceForRead() {
  if (testDevice && testDevice->beforeRead) {
    if (auto st = testDevice->beforeRead(); !st) return fail(st.error());
  }
  auto d = device();
  if (!d) return fail("device not started");
  return d;
}

Status Runner::applyChange(const wireguard::ConfigChange& change) {
  if (testDevice && testDevice->beforeApply) {
    if (auto st = testDevice->beforeApply(change); !st) return st;
  }
  auto d = device();
  if (!d) return fail("device not started");
  auto e = d->Apply(change);
  if (!e) return {};
  std::string msg = e.message.empty() ? common::systemError(e.code).message() : e.message;
  return fail(Error(msg, common::ErrorKind::Other, e.code));
}

Status Runner::ApplyPeers(const std::vector<Peer>& peers) {
  if (!device()) return fail("device not started");
  std::lock_guard lk(applyMu);
  auto desired = desiredSet(peers);  // bad keys refuse the set before anything is read or written
  if (!desired) return fail(desired.error());
  auto d = deviceForRead();
  if (!d) return fail(d.error());
  auto change = peerChange(*desired, (*d)->Snapshot());
  if (!change) return fail(change.error());
  if (change->peers.empty()) return {};
  auto st = applyChange(*change);
  wipeKeys(*change);
  return st;
}

Result<std::vector<DumpPeer>> Runner::DumpPeers() {
  auto d = deviceForRead();
  if (!d) return fail(d.error());
  auto state = (*d)->Snapshot();
  std::vector<DumpPeer> out;
  out.reserve(state.peers.size());
  for (auto& p : state.peers) {
    int64_t handshakeSec = p.last_handshake_unix_ns / kSecond;
    // A peer with nothing but its key is left out, as wg(8) users expect.
    if (p.allowed_ips.empty() && !p.endpoint && handshakeSec <= 0) continue;
    DumpPeer dp;
    dp.PublicKey = base64Key(p.public_key);
    dp.PresharedKeySet = p.has_preshared_key;
    if (p.endpoint && !p.endpoint->empty()) dp.Endpoint = std::move(*p.endpoint);
    if (!p.allowed_ips.empty()) {
      dp.AllowedIPs.emplace();
      dp.AllowedIPs->reserve(p.allowed_ips.size());
      for (const auto& pfx : p.allowed_ips) dp.AllowedIPs->push_back(pfx.ToString());
    }
    if (handshakeSec > 0) dp.LatestHandshakeAt = handshakeSec;
    dp.RxBytes = int64_t(p.rx_bytes);
    dp.TxBytes = int64_t(p.tx_bytes);
    dp.PersistentKeepaliveSeconds = p.persistent_keepalive;
    out.push_back(std::move(dp));
  }
  return out;
}

Result<std::vector<PeerHandshake>> Runner::PeerHandshakes() {
  auto d = deviceForRead();
  if (!d) return fail(d.error());
  auto state = (*d)->Snapshot();
  std::vector<PeerHandshake> out;
  for (const auto& p : state.peers) {
    if (p.last_handshake_unix_ns / kSecond <= 0) continue;
    auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(p.last_handshake_unix_ns));
    out.push_back(PeerHandshake{base64Key(p.public_key),
                                std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)});
  }
  return out;
}

Result<HandshakeStarts> Runner::InitiateHandshakes(const std::vector<HandshakeTarget>& targets) {
  auto d = device();
  if (!d) return fail("device not started");
  HandshakeStarts out;
  for (const auto& t : targets) {
    auto key = decodeKey(t.PublicKey);
    if (!key) {
      ++out.other;
      continue;
    }
    using HS = wireguard::Device::HandshakeStart;
    switch (d->InitiateHandshake(*key, common::trimSpace(t.Endpoint))) {
      case HS::kSent: ++out.sent; break;
      case HS::kUnknownPeer: ++out.unknownPeer; break;
      case HS::kInvalidEndpoint: ++out.invalidEndpoint; break;
      case HS::kNoEndpoint:
      case HS::kDown: ++out.other; break;
    }
  }
  return out;
}

}  // namespace wg
