// Protocol timers.
#include "peer.h"

#include <chrono>

namespace wireguard {

void Device::TimerLoop() {
  int ticks = 0;
  std::unique_lock lock(timer_mu_);
  while (!closed_) {
    timer_cv_.wait_for(lock, std::chrono::milliseconds(100));
    if (closed_) break;
    lock.unlock();
    TickTimers();
    if (++ticks % 10 == 0) {
      if (auto m = tun_->Mtu(); m && *m > 0) mtu_ = *m;
      int64_t now = Now();
      std::lock_guard rl(rl_mu_);
      std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.at_ns > kSecond; });
    }
    lock.lock();
  }
}

void Device::TickTimers() {
  if (!up_) return;
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(mu_);
    peers = peer_order_;
  }
  int64_t now = Now();
  for (auto& p : peers) RunPeerTimers(p, now);
}

void Device::RunPeerTimers(const std::shared_ptr<Peer>& peer, int64_t now) {
  bool retry = false, keepalive = false, new_hs = false;
  {
    Peer& p = *peer;
    std::lock_guard pl(p.mu);
    if (p.retransmit_at && now >= p.retransmit_at) {
      p.retransmit_at = 0;
      if (p.handshake_attempts >= kMaxTimerHandshakes) {
        log_.Verbosef("%v - Handshake did not complete after %d attempts, giving up",
                      p.name, p.handshake_attempts + 1);
        p.send_keepalive_at = 0;
        p.new_handshake_at = 0;
        p.staged.clear();
        if (!p.zero_keys_at) p.zero_keys_at = now + 3 * kRejectAfterTime;
      } else {
        ++p.handshake_attempts;
        if (p.endpoint) p.endpoint->ClearSrc();
        retry = true;
      }
    }
    if (p.send_keepalive_at && now >= p.send_keepalive_at) {
      p.send_keepalive_at = 0;
      keepalive = true;
      if (p.need_another_keepalive) {
        p.need_another_keepalive = false;
        p.send_keepalive_at = now + kKeepaliveTimeout;
      }
    }
    if (p.new_handshake_at && now >= p.new_handshake_at) {
      p.new_handshake_at = 0;
      if (p.endpoint) p.endpoint->ClearSrc();
      new_hs = true;
    }
    if (p.zero_keys_at && now >= p.zero_keys_at) {
      p.zero_keys_at = 0;
      ZeroKeysLocked(p);
    }
    if (p.persistent_keepalive_at && now >= p.persistent_keepalive_at) {
      p.persistent_keepalive_at = 0;
      if (p.persistent_keepalive) keepalive = true;
    }
  }
  if (retry) {
    {
      std::lock_guard pl(peer->mu);
      peer->last_sent_handshake = INT64_MIN;  // the retransmit timer already paced this
    }
    SendHandshakeInitiation(peer, true);
  }
  if (new_hs) SendHandshakeInitiation(peer, false);
  if (keepalive) SendKeepalive(peer);
}

}  // namespace wireguard
