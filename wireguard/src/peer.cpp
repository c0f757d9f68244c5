// Session installation, rotation and wiping; removal of peers.
#include "peer.h"

namespace wireguard {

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


void Device::RemovePeerLocked(std::shared_ptr<Peer> peer, std::unordered_set<Peer*>* batch) {
  {
    std::lock_guard pl(peer->mu);
    ZeroKeysLocked(*peer);
    peer->staged.clear();
    peer->StopTimers();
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

}  // namespace wireguard
