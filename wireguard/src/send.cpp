// Outbound: the TUN reader, encryption, staging, keepalives and initiations.
#include "peer.h"

#include <algorithm>

#include "wireguard/errors.h"

namespace wireguard {

// Sends one handshake message to the peer's endpoint. The endpoint is copied under peer->mu so the
// send itself runs unlocked. Nothing is sent when there is no endpoint or the device is down, and
// tx_bytes grows only on success.
void Device::SendRaw(const std::shared_ptr<Peer>& peer, std::span<const uint8_t> msg) {
  EndpointPtr ep;
  {
    std::lock_guard pl(peer->mu);
    ep = peer->endpoint;
  }
  if (!ep || !up_) return;
  std::span<const uint8_t> one[1] = {msg};
  if (auto err = bind_->Send(one, ep)) {
    CountDrop(DropReason::kTxSendFailed);
    log_.Verbosef("%v - Failed to send handshake message: %v", peer->name, err);
  }
  else
    peer->tx_bytes += msg.size();
}

// Builds and sends an initiation for peer. The identity is copied under mu_, and the message is
// built under peer->mu. retry=false starts a fresh attempt count. At most one initiation goes out
// per kRekeyTimeout, and none without an endpoint.
void Device::SendHandshakeInitiation(const std::shared_ptr<Peer>& peer, bool retry) {
  if (!up_) return;
  int64_t now = Now();
  std::array<uint8_t, kInitiationSize> msg;
  Identity id;
  {
    std::shared_lock lock(mu_);
    if (!identity_.has_key) return;
    // The copied private key is wiped on every return path after this point.
    id = identity_;
  }
  {
    std::lock_guard pl(peer->mu);
    if (!retry) peer->handshake_attempts = 0;
    // INT64_MIN marks "never sent" and is tested first, since now minus INT64_MIN would overflow.
    if ((peer->last_sent_handshake != INT64_MIN &&
         now - peer->last_sent_handshake < kRekeyTimeout) ||
        !peer->endpoint) {
      Wipe(id.private_key);
      return;
    }
    // A replaced initiation's index is dropped, so a late response to it finds no entry.
    if (peer->hs.state == Handshake::State::kInitiationCreated) DropIndex(peer->hs.local_index);
    // The index entry has no keypair yet, so HandleTransport drops transport packets addressed to
    // it.
    uint32_t idx = NewIndex(peer, nullptr);
    bool ok = CreateInitiation(id, peer->hs, idx, clock_->UnixNs(), msg);
    Wipe(id.private_key);
    if (!ok) {
      // A failed build leaves no index behind and clears hs.local_index.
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
  // Sent after peer->mu is released, since SendRaw takes that lock.
  SendRaw(peer, msg);
}

// Starts a handshake on request, looked up by public key. A given endpoint is used only when the
// peer has none. kSent means only that SendHandshakeInitiation was called; it may still return
// early, for example within kRekeyTimeout of the last initiation.
Device::HandshakeStart Device::InitiateHandshake(const Key& public_key, std::string_view endpoint) {
  EndpointPtr ep;
  if (!endpoint.empty()) {
    auto parsed = bind_->ParseEndpoint(endpoint);
    if (!parsed) return HandshakeStart::kInvalidEndpoint;
    ep = std::move(*parsed);
  }
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock lock(mu_);
    auto it = peers_.find(std::string(public_key.begin(), public_key.end()));
    if (it == peers_.end()) return HandshakeStart::kUnknownPeer;
    peer = it->second;
  }
  {
    std::lock_guard pl(peer->mu);
    if (!peer->endpoint) {
      if (!ep) return HandshakeStart::kNoEndpoint;
      peer->endpoint = std::move(ep);
    }
  }
  // Checked after the endpoint is stored, so a down device still keeps the endpoint.
  if (!up_) return HandshakeStart::kDown;
  SendHandshakeInitiation(peer, false);
  return HandshakeStart::kSent;
}

// A keepalive is a data packet with a zero-length payload. PaddedLen(0) is 0, so it is sealed as
// header and tag only. Without a usable session, it takes the same staging and handshake path as
// data.
void Device::SendKeepalive(const std::shared_ptr<Peer>& peer) {
  std::array<uint8_t, kTransportMinSize + 16> buf{};
  std::span<uint8_t> pkts[1] = {buf};
  size_t lens[1] = {0};
  SendPackets(peer, pkts, lens);
}

// Takes the whole queue under peer->mu and sends it unlocked. Each staged buffer was sized header
// + len + 2*kTagSize in stage, so a 100-byte packet yields len 100 again.
void Device::SendStaged(const std::shared_ptr<Peer>& peer) {
  StagedQueue staged;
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

// Encrypts and sends pkts, whose plaintext lies kTransportHeaderSize bytes into each span; lens
// holds the plaintext lengths. If there is no usable current session, or packets are already
// staged, the new packets are copied into staged and a handshake or flush follows. Otherwise
// counters are taken in order, sealing runs in parallel in place, and one batch goes to the bind.
void Device::SendPackets(const std::shared_ptr<Peer>& peer, std::span<std::span<uint8_t>> pkts,
                         std::span<size_t> lens) {
  if (pkts.empty()) return;
  int64_t now = Now();
  std::shared_ptr<Keypair> kp;
  EndpointPtr ep;
  bool flush_staged = false;
  // Must be called with peer->mu held. The copy keeps header room plus tail room for padding and
  // tag. When max_staged_packets is reached, the oldest packet is dropped.
  auto stage = [&](size_t from) {
    for (size_t i = from; i < pkts.size(); ++i) {
      std::vector<uint8_t> copy(kTransportHeaderSize + lens[i] + 2 * kTagSize);
      std::memcpy(copy.data() + kTransportHeaderSize, pkts[i].data() + kTransportHeaderSize,
                  lens[i]);
      if (peer->staged.size() >= opts_.max_staged_packets) {
        peer->staged.pop_front();
        CountDrop(DropReason::kTxStagedOverflow);
      }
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
      // A session is unusable without an endpoint, past kRejectAfterTime, or once its send counter
      // has reached kRejectAfterMessages.
      if (!kp || !ep || now - kp->created_ns >= kRejectAfterTime ||
          kp->send_counter.load(std::memory_order_relaxed) >= kRejectAfterMessages) {
        stage(0);
        kp.reset();
      }
    }
  }
  // The new packets were queued behind older ones. With a live session the whole queue is flushed;
  // otherwise an initiation is requested.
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
    // fetch_add gives concurrent senders on this session distinct counters. At the limit the loop
    // stops, and packets from i on are staged below.
    counter = kp->send_counter.fetch_add(1, std::memory_order_relaxed);
    if (counter >= kRejectAfterMessages) break;
    uint8_t* b = pkts[i].data();
    // Padding rounds len up to a multiple of kTransportPadding, but is capped at the MTU when len
    // itself fits in it.
    size_t len = lens[i], padded = PaddedLen(len, mtu);
    // The padding is zeroed because it is encrypted and sent.
    std::memset(b + kTransportHeaderSize + len, 0, padded - len);
    StoreLe32(b, kMessageTransport);
    StoreLe32(b + kTransportReceiverOffset, kp->remote_index);
    StoreLe64(b + kTransportCounterOffset, counter);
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
      // out holds const spans for bind_->Send, but they point into the caller's writable buffers.
      uint8_t* b = const_cast<uint8_t*>(outs[k].data());
      size_t padded = outs[k].size() - kTransportHeaderSize - kTagSize;
      seals[k] = AeadSeal(key.send, LoadLe64(b + kTransportCounterOffset),
                          Bytes(b + kTransportHeaderSize, padded),
                           {}, b + kTransportHeaderSize);
    }
  });
  // Compacts out, dropping packets whose sealing failed; bytes counts only what is sent.
  size_t kept = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    if (!sealed[k]) {
      CountDrop(DropReason::kTxSealFailed);
      continue;
    }
    bytes += out[k].size();
    out[kept++] = out[k];
  }
  out.resize(kept);
  if (i < pkts.size()) {
    std::lock_guard pl(peer->mu);
    stage(i);
  }
  // Timers advance whenever something was sealed, even if the send then failed.
  if (!out.empty()) {
    if (auto err = bind_->Send(out, ep)) {
      CountDrop(DropReason::kTxSendFailed, out.size());
      log_.Verbosef("%v - Failed to send data packets: %v", peer->name, err);
    } else {
      peer->tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    std::lock_guard pl(peer->mu);
    peer->OnAnyAuthSent();
    peer->OnTraversal(now);
    if (data) peer->OnDataSent(now);
  }
  // An initiation follows when packets were staged at the counter limit. It also follows when this
  // side initiated the session and the session passed kRekeyAfterMessages or kRekeyAfterTime.
  // SendHandshakeInitiation's kRekeyTimeout check limits repeats.
  if (i < pkts.size() ||
      (kp->initiator && (counter >= kRekeyAfterMessages || now - kp->created_ns >= kRekeyAfterTime)))
    SendHandshakeInitiation(peer, false);
}


// Reads batches from TUN with kTransportHeaderSize bytes of room before each packet. Each packet
// is routed by destination address through allowed_ips_, and each peer's packets are passed, in
// order, to SendPackets. dead_ is set when the loop ends.
void Device::TunReader() {
  size_t batch = std::max<size_t>(tun_->BatchSize(), 1);
  PacketBatch storage(batch);
  std::vector<std::span<uint8_t>> bufs = storage.Spans();
  std::vector<size_t> sizes(batch);
  std::vector<std::shared_ptr<Peer>> peer_of(batch);
  std::vector<std::span<uint8_t>> group;
  std::vector<size_t> group_lens;
  for (;;) {
    auto r = tun_->Read(bufs, sizes, kTransportHeaderSize);
    if (!r) {
      if (closed_ || IsClosed(r.error())) break;
      // Interrupted and would-block reads are retried; any other error ends the reader.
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
        // The destination address is at offset 16 in IPv4 and at offset 24 in IPv6.
        if (sizes[i] >= 20 && (p[0] >> 4) == 4)
          peer = allowed_ips_.Lookup(4, p + 16);
        else if (sizes[i] >= 40 && (p[0] >> 4) == 6)
          peer = allowed_ips_.Lookup(6, p + 24);
        if (peer) {
          peer_of[i] = *peer;
        } else {
          peer_of[i].reset();
          CountDrop(DropReason::kTxNoPeer);
        }
      }
    }
    // While the device is down, only routed packets are counted as kTxDown; unrouted ones were
    // already counted as kTxNoPeer.
    if (!up_) {
      for (size_t i = 0; i < n; ++i)
        if (peer_of[i]) CountDrop(DropReason::kTxDown);
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      if (!peer_of[i]) continue;
      std::shared_ptr<Peer> peer = std::move(peer_of[i]);
      group.clear();
      group_lens.clear();
      group.push_back(bufs[i]);
      group_lens.push_back(sizes[i]);
      // Later packets for the same peer join the group and are reset so the outer loop skips them,
      // which keeps order within each peer.
      for (size_t j = i + 1; j < n; ++j) {
        if (peer_of[j] != peer) continue;
        group.push_back(bufs[j]);
        group_lens.push_back(sizes[j]);
        peer_of[j].reset();
      }
      // SendPackets encrypts in place or copies into staged, so the buffers are free for the next
      // read once it returns.
      SendPackets(peer, group, group_lens);
    }
  }
  dead_ = true;
}

}  // namespace wireguard
