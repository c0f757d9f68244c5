// Inbound: the receivers, transport decryption and TUN writes.
#include "peer.h"

#include <chrono>
#include <thread>

#include "wireguard/errors.h"

namespace wireguard {

// Runs one receive loop per ReceiveFunc. Each call fills bufs, sizes and eps and returns how many
// packets arrived. Handshake messages are copied into hs_queue_ for the handshake workers.
// Transport messages are only indexed here, then handled together in one HandleTransport call. The
// loop ends only when the device is down or closed, or when the error is a close.
void Device::Receiver(ReceiveFunc fn) {
  // A bind reporting a batch size of 0 still gets one buffer.
  size_t batch = std::max<size_t>(bind_->BatchSize(), 1);
  PacketBatch storage(batch);
  std::vector<std::span<uint8_t>> bufs = storage.Spans();
  std::vector<size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
  std::vector<uint32_t> idx(batch);
  std::vector<std::span<uint8_t>> tun_out;
  tun_out.reserve(batch);
  for (;;) {
    auto r = fn(bufs, sizes, eps);
    if (!r) {
      if (!up_ || closed_ || IsClosed(r.error())) return;
      log_.Verbosef("Failed to receive packet: %v", r.error());
      // Other errors are retried after a 1 ms pause so that a persistent failure does not spin the
      // thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    size_t n = *r, m = 0;
    for (size_t i = 0; i < n; ++i) {
      size_t sz = sizes[i];
      // Packets shorter than 4 bytes get type 0, which matches no branch and is counted as
      // malformed.
      uint32_t type = sz >= 4 ? LoadLe32(bufs[i].data()) : 0;
      if (type == kMessageTransport && sz >= kTransportMinSize) {
        // Transport messages vary in length and only need the minimum size, while handshake
        // messages must be an exact size. idx keeps the batch positions of transport packets in
        // arrival order.
        idx[m++] = uint32_t(i);
      } else if ((type == kMessageInitiation && sz == kInitiationSize) ||
                 (type == kMessageResponse && sz == kResponseSize) ||
                 (type == kMessageCookieReply && sz == kCookieReplySize)) {
        std::lock_guard lock(hs_mu_);
        if (hs_queue_.size() >= opts_.handshake_queue_size) {
          CountDrop(DropReason::kHandshakeQueueFull);
          continue;
        }
        // Under load once the queue is an eighth full; it stays so for a while.
        if (hs_queue_.size() >= opts_.handshake_queue_size / 8)
          under_load_until_ = Now() + kUnderLoadAfterTime;
        // The bytes are copied because bufs is overwritten by the next receive call.
        hs_queue_.push_back(HandshakeItem{
            std::vector<uint8_t>(bufs[i].begin(), bufs[i].begin() + ptrdiff_t(sz)), eps[i]});
        hs_cv_.notify_one();
      } else {
        CountDrop(DropReason::kRxMalformed);
      }
    }
    if (m) HandleTransport(bufs, sizes, eps, idx, m, tun_out);
  }
}

// Handles the n transport packets of one batch in three passes: session lookup, parallel
// authentication and in-place decryption, then replay, routing and peer updates in arrival order.
// Consecutive packets of the same peer and keypair are folded into pend, so peer->mu is taken once
// per run. Sends that follow from the batch run last, after all locks are released.
void Device::HandleTransport(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                             std::span<EndpointPtr> eps, std::span<uint32_t> idx, size_t n,
                             std::vector<std::span<uint8_t>>& tun_out) {
  int64_t now = Now();
  // tun_out is Receiver's reused vector, and its spans point into this batch's buffers.
  tun_out.clear();
  struct Pending {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> kp;
    EndpointPtr ep;
    uint64_t bytes = 0;
    bool data = false;
  } pend;
  // Peers that need work after the batch. An entry followed by nullptr gets an initiation; any
  // other entry gets SendStaged.
  std::vector<std::shared_ptr<Peer>> followups;

  auto flush = [&] {
    if (!pend.peer) return;
    Peer& p = *pend.peer;
    bool promoted = false, rekey = false;
    {
      std::lock_guard pl(p.mu);
      // The first authenticated packet on the responder's next session shows the initiator has
      // switched to it. So next is promoted, and the old previous is dropped together with its
      // index entry.
      if (p.next && p.next == pend.kp) {
        DropKeypairLocked(p, p.previous);
        p.previous = std::move(p.current);
        p.current = std::move(p.next);
        p.next.reset();
        p.OnHandshakeComplete(clock_->UnixNs());
        promoted = true;
      }
      // Roaming: the endpoint becomes the source of the run's last packet, since pend.ep is
      // overwritten for each packet.
      if (!SameEndpoint(p.endpoint, pend.ep)) p.endpoint = pend.ep;
      p.OnAnyAuthReceived();
      p.OnTraversal(now);
      if (pend.data) p.OnDataReceived(now);
      // Only the initiator of the current session asks for a rekey here. It does so once per
      // session, guarded by sent_last_minute_handshake, when the session's age reaches
      // kRejectAfterTime minus kKeepaliveTimeout and kRekeyTimeout.
      if (p.current == pend.kp && pend.kp->initiator && !p.sent_last_minute_handshake &&
          now - pend.kp->created_ns >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
        p.sent_last_minute_handshake = true;
        rekey = true;
      }
    }
    p.rx_bytes.fetch_add(pend.bytes, std::memory_order_relaxed);
    // A promoted peer can now send what it staged; a rekeying peer is marked for an initiation
    // instead.
    if (promoted || rekey) followups.push_back(pend.peer);
    if (rekey) followups.push_back(nullptr);  // marker: the entry before needs a handshake
    pend = Pending{};
  };

  // 1: find each packet's session, in order (consecutive packets usually share one).
  struct Held {
    std::shared_ptr<Keypair> kp;
    std::shared_ptr<Peer> peer;
  };
  // Reused by each receiver thread across batches, so the packet path does not allocate.
  thread_local std::vector<Held> held;
  thread_local std::vector<int> slot;  // index into held, -1 = drop
  thread_local std::vector<uint8_t> opened;
  held.clear();
  slot.assign(n, -1);
  for (size_t k = 0; k < n; ++k) {
    const uint8_t* b = bufs[idx[k]].data();
    uint32_t receiver = LoadLe32(b + kTransportReceiverOffset);
    // Consecutive packets with the same receiver index reuse the last lookup. A failed lookup
    // pushes nothing, so the next packet looks up again.
    if (held.empty() || held.back().kp->local_index != receiver) {
      Held h;
      {
        std::shared_lock il(index_mu_);
        auto it = index_.find(receiver);
        // An entry without a keypair is a pending handshake index made by NewIndex(peer, nullptr),
        // which carries no transport traffic.
        if (it == index_.end() || !it->second.keypair) {
          CountDrop(DropReason::kTransportUnknownIndex);
          continue;
        }
        // The shared_ptrs keep the keypair and peer alive if the index entry is removed while the
        // batch is processed.
        h = Held{it->second.keypair, it->second.peer};
      }
      if (now - h.kp->created_ns >= kRejectAfterTime) {
        CountDrop(DropReason::kTransportExpired);
        continue;
      }
      held.push_back(std::move(h));
    }
    // The counter is read from the unauthenticated header, but it is also the nonce, so a changed
    // value fails authentication.
    if (LoadLe64(b + kTransportCounterOffset) >= kRejectAfterMessages) {
      CountDrop(DropReason::kTransportCounterLimit);
      continue;
    }
    slot[k] = int(held.size() - 1);
  }
  // 2: authenticate and decrypt in place, possibly spread over the pool.
  opened.assign(n, 0);
  // Named references: a lambda body naming a thread_local would see the worker's copy.
  auto& slots = slot;
  auto& helds = held;
  auto& opens = opened;
  // Each worker writes only its own opens entries and packets, so no lock is needed.
  pool_->ParallelFor(n, 8, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      if (slots[k] < 0) continue;
      uint8_t* b = bufs[idx[k]].data();
      size_t sz = sizes[idx[k]];
      // The plaintext overwrites the ciphertext just after the header, where the TUN write expects
      // it.
      opens[k] = AeadOpen(helds[size_t(slots[k])].kp->recv, LoadLe64(b + kTransportCounterOffset),
                           Bytes(b + kTransportHeaderSize, sz - kTransportHeaderSize), {},
                           b + kTransportHeaderSize);
    }
  });
  // 3: replay window, routing checks and peer state, in arrival order.
  {
    // mu_ is held shared across the whole loop, so allowed_ips_ lookups and flushes see one peer
    // table.
    std::shared_lock lock(mu_);
    for (size_t k = 0; k < n; ++k) {
      if (!opened[k]) {
        // Packets with slot -1 were already counted as drops in the first pass.
        if (slot[k] >= 0) CountDrop(DropReason::kTransportAuthFailed);
        continue;
      }
      size_t i = idx[k];
      uint8_t* b = bufs[i].data();
      size_t sz = sizes[i];
      const Held& h = held[size_t(slot[k])];
      {
        // The window is updated only after authentication, so forged counters cannot move it. The
        // per-keypair mutex serialises receivers that share a session.
        std::lock_guard rl(h.kp->replay_mu);
        if (!h.kp->replay.Accept(LoadLe64(b + kTransportCounterOffset))) {
          CountDrop(DropReason::kTransportReplayed);
          continue;
        }
      }
      if (pend.peer != h.peer || pend.kp != h.kp) {
        flush();
        pend.peer = h.peer;
        pend.kp = h.kp;
      }
      // The endpoint and byte count take any authenticated packet, including keepalives and
      // packets later dropped by routing.
      pend.ep = eps[i];
      pend.bytes += sz;
      size_t plen = sz - kTransportMinSize;
      // A keepalive updates the endpoint and auth timers through flush, but it never triggers
      // OnDataReceived.
      if (plen == 0) continue;  // keepalive
      const uint8_t* ip = b + kTransportHeaderSize;
      size_t total;
      const std::shared_ptr<Peer>* owner = nullptr;
      // IPv4: the total length is big-endian in bytes 2-3, so 0x05 0xDC gives 1500. It must lie
      // between 20 and plen. The source address is at offset 12.
      if ((ip[0] >> 4) == 4 && plen >= 20) {
        total = size_t(ip[2]) << 8 | ip[3];
        if (total < 20 || total > plen) {
          CountDrop(DropReason::kTransportMalformedInner);
          continue;
        }
        owner = allowed_ips_.Lookup(4, ip + 12);
      } else if ((ip[0] >> 4) == 6 && plen >= 40) {
        // IPv6: the payload length in bytes 4-5 excludes the 40-byte fixed header. The source
        // address is at offset 8.
        total = 40 + (size_t(ip[4]) << 8 | ip[5]);
        if (total > plen) {
          CountDrop(DropReason::kTransportMalformedInner);
          continue;
        }
        owner = allowed_ips_.Lookup(6, ip + 8);
      } else {
        CountDrop(DropReason::kTransportMalformedInner);
        continue;
      }
      // Cryptokey routing: the inner source must be one the sending peer may use.
      if (!owner || *owner != h.peer) {
        CountDrop(DropReason::kTransportWrongSource);
        continue;
      }
      pend.data = true;
      // The span covers the header room and the inner packet only, so padding beyond total is not
      // written to TUN.
      tun_out.emplace_back(b, kTransportHeaderSize + total);
    }
    // Folds the last run into its peer.
    flush();
  }
  // Releases the session and peer references kept in thread_local storage.
  held.clear();
  if (!tun_out.empty()) WriteToTun(tun_out);
  // Runs with no locks held, since both send paths take mu_ and peer->mu themselves.
  for (size_t k = 0; k < followups.size(); ++k) {
    if (!followups[k]) continue;
    if (k + 1 < followups.size() && !followups[k + 1])
      SendHandshakeInitiation(followups[k], false);
    else
      SendStaged(followups[k]);
  }
}

// Writes a batch of decrypted packets. A failure goes to the owner by value (a kernel
// that rejects packets with EINVAL is recognisable without reading logs) and to the log.
// Failures caused by our own Close are not reported.
void Device::WriteToTun(std::span<const std::span<uint8_t>> pkts) {
  // Write skips kTransportHeaderSize bytes at the front of each span and returns how many packets
  // it wrote.
  auto r = tun_->Write(pkts, kTransportHeaderSize);
  if (r) {
    // A partial write counts only the unwritten packets.
    if (*r < pkts.size()) CountDrop(DropReason::kTunWriteFailed, pkts.size() - *r);
    return;
  }
  if (closed_ || IsClosed(r.error())) return;
  CountDrop(DropReason::kTunWriteFailed, pkts.size());
  if (opts_.on_tun_write_error) opts_.on_tun_write_error(r.error());
  log_.Errorf("Failed to write packets to TUN device: %v", r.error());
}

}  // namespace wireguard
