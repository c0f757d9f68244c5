// Receiver indices: the table that names handshakes and sessions on the wire.
#include "peer.h"

namespace wireguard {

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

}  // namespace wireguard
