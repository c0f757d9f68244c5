// The handshake worker: all public-key work, cookies and the under-load check.
#include "peer.h"

namespace wireguard {

// Each wake swaps out the whole queue and handles it with hs_mu_ released, so producers can keep
// enqueuing while a batch is processed.
void Device::HandshakeWorker() {
  for (;;) {
    std::vector<HandshakeItem> items;
    {
      std::unique_lock lock(hs_mu_);
      hs_cv_.wait(lock, [&] { return closed_ || !hs_queue_.empty(); });
      // On close, any queued items are discarded rather than handled.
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
  if (!up_) {
    CountDrop(DropReason::kRxDown);
    return;
  }
  int64_t now = Now();
  std::span<uint8_t> msg(item.data);
  uint32_t type = LoadLe32(msg.data());
  // Cookie replies skip the mac1 check and are matched to a peer by the receiver index this device
  // handed out.
  if (type == kMessageCookieReply) {
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock il(index_mu_);
      auto it = index_.find(LoadLe32(msg.data() + kCookieReplyReceiverOffset));
      if (it == index_.end()) {
        CountDrop(DropReason::kHandshakeUnknownIndex);
        return;
      }
      peer = it->second.peer;
    }
    if (peer->cookies.ConsumeReply(msg.first<kCookieReplySize>(), now))
      log_.Verbosef("%v - Received cookie reply", peer->name);
    else
      CountDrop(DropReason::kCookieReplyInvalid);
    return;
  }
  // mac1 is checked before any Diffie-Hellman work, so a message not keyed to our public key costs
  // only one hash.
  if (!cookie_checker_.CheckMac1(msg)) {
    CountDrop(DropReason::kHandshakeBadMac1);
    log_.Verbosef("Received invalid handshake message from %v", item.ep->DstToString());
    return;
  }
  // Under load a message must also carry a mac2 made with a cookie for its source address; without
  // one it gets a cookie reply addressed to its sender index and is dropped.
  bool under_load = opts_.force_under_load || now < under_load_until_.load();
  if (under_load) {
    std::string src = item.ep->DstToBytes();
    if (!cookie_checker_.CheckMac2(msg, Bytes(reinterpret_cast<const uint8_t*>(src.data()),
                                              src.size()), now)) {
      std::array<uint8_t, kCookieReplySize> reply;
      CountDrop(DropReason::kHandshakeCookieRequired);
      // Both handshake messages carry the sender's index at the same offset.
      static_assert(kInitiationSenderOffset == kResponseSenderOffset);
      if (cookie_checker_.CreateReply(msg, LoadLe32(msg.data() + kInitiationSenderOffset),
                                      Bytes(reinterpret_cast<const uint8_t*>(src.data()),
                                            src.size()),
                                      now, reply)) {
        std::span<const uint8_t> one[1] = {reply};
        bind_->Send(one, item.ep);
      }
      return;
    }
    // A valid mac2 still has to pass the per-endpoint rate limit.
    if (!RateLimitAllow(item.ep, now)) {
      CountDrop(DropReason::kHandshakeRateLimited);
      return;
    }
  }
  // The identity is copied so mu_ is not held during public-key work; WipeOnExit wipes that copy's
  // private key on every return path.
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
      CountDrop(DropReason::kHandshakeInvalid);
      log_.Verbosef("Received invalid initiation message from %v", item.ep->DstToString());
      return;
    }
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock lock(mu_);
      // The peer is found by the static key decrypted from the initiation, not by anything sent in
      // the clear.
      auto it = peers_.find(std::string(read->remote_static.begin(), read->remote_static.end()));
      if (it == peers_.end()) {
        CountDrop(DropReason::kHandshakeUnknownPeer);
        return;
      }
      peer = it->second;
    }
    std::array<uint8_t, kResponseSize> resp;
    {
      std::lock_guard pl(peer->mu);
      // If our own initiation to this peer is pending, its index is remembered and dropped once
      // theirs is accepted, since accepting replaces that handshake state.
      uint32_t old = peer->hs.state == Handshake::State::kInitiationCreated ? peer->hs.local_index : 0;
      if (!AcceptInitiation(id, peer->hs, *read, msg.first<kInitiationSize>(), now)) {
        CountDrop(DropReason::kHandshakeReplayed);
        log_.Verbosef("%v - Refused handshake initiation (replay or flood)", peer->name);
        return;
      }
      DropIndex(old);
      log_.Verbosef("%v - Received handshake initiation", peer->name);
      // The new index is registered before the response is built, and dropped again if
      // CreateResponse fails.
      uint32_t idx = NewIndex(peer, nullptr);
      auto keys = CreateResponse(peer->hs, idx, resp);
      if (!keys) {
        DropIndex(idx);
        return;
      }
      peer->hs.local_index = 0;
      InstallKeypair(peer, *keys);
      Wipe(*keys);
      // MACs are added after the body is sealed because they cover the finished message bytes.
      peer->cookies.AddMacs(resp, now);
      // The peer's endpoint follows the address this authenticated message came from.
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
      auto it = index_.find(LoadLe32(msg.data() + kResponseReceiverOffset));
      // Only an index with no keypair yet, one naming a pending handshake, may receive a response.
      if (it == index_.end() || it->second.keypair) {
        CountDrop(DropReason::kHandshakeUnknownIndex);
        return;
      }
      peer = it->second.peer;
    }
    {
      std::lock_guard pl(peer->mu);
      auto keys = ConsumeResponse(id, peer->hs, msg.first<kResponseSize>());
      // The private key copy is wiped as soon as it has been used; WipeOnExit wipes it again on
      // return.
      Wipe(id.private_key);
      if (!keys) {
        CountDrop(DropReason::kHandshakeInvalid);
        log_.Verbosef("%v - Received invalid handshake response", peer->name);
        return;
      }
      peer->hs.local_index = 0;
      InstallKeypair(peer, *keys);
      Wipe(*keys);
      if (!SameEndpoint(peer->endpoint, item.ep)) peer->endpoint = item.ep;
      // Wall-clock time records when the handshake completed; the monotonic now goes to the
      // session and traversal hooks.
      peer->OnHandshakeComplete(clock_->UnixNs());
      peer->OnSessionDerived(now);
      peer->OnAnyAuthReceived();
      peer->OnTraversal(now);
      peer->rx_bytes += msg.size();
    }
    log_.Verbosef("%v - Received handshake response", peer->name);
    // The staged check takes the peer lock again because SendStaged and SendKeepalive are called
    // with no peer lock held.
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

}  // namespace wireguard
