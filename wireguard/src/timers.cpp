// Protocol timers: the events that arm them and one handler per expiry.
//
// Deadlines live in the peer record and are checked every tick by the timer thread (or by
// TickTimers() under a fake clock). Handlers run with the peer's mutex held and only decide;
// the packets they call for are sent after the mutex is released.
#include "peer.h"

#include <chrono>

namespace wireguard {

// ---------------------------------------------------------------------------------------
// Events

// Data went out: expect an answer within keepalive + rekey timeout, or start a handshake.
void Peer::OnDataSent(int64_t now) {
  if (!new_handshake_at) new_handshake_at = now + kKeepaliveTimeout + kRekeyTimeout;
}

// Data came in: answer with a keepalive unless data goes back first.
void Peer::OnDataReceived(int64_t now) {
  if (!send_keepalive_at)
    send_keepalive_at = now + kKeepaliveTimeout;
  else
    need_another_keepalive = true;
}

// Any authenticated packet sent serves as a keepalive.
void Peer::OnAnyAuthSent() { send_keepalive_at = 0; }

// Any authenticated packet received proves the session alive.
void Peer::OnAnyAuthReceived() { new_handshake_at = 0; }

// Any authenticated packet in either direction pushes the persistent keepalive back.
void Peer::OnTraversal(int64_t now) {
  if (persistent_keepalive)
    persistent_keepalive_at = now + int64_t(persistent_keepalive) * kSecond;
}

void Peer::OnHandshakeInitiated(int64_t now) {
  uint32_t r;
  RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
  retransmit_at = now + kRekeyTimeout + int64_t(r % uint32_t(kRekeyTimeoutJitterMax));
}

void Peer::OnHandshakeComplete(int64_t unix_ns) {
  retransmit_at = 0;
  handshake_attempts = 0;
  sent_last_minute_handshake = false;
  last_handshake_unix_ns = unix_ns;
}

void Peer::OnSessionDerived(int64_t now) { zero_keys_at = now + kZeroKeyMaterialAfter; }

void Peer::StopTimers() {
  retransmit_at = send_keepalive_at = new_handshake_at = 0;
  zero_keys_at = persistent_keepalive_at = 0;
}

// ---------------------------------------------------------------------------------------
// Expiries

// No response to our initiation: retry with a fresh one, or give up after
// kRekeyAttemptTime and let the keys expire.
void Device::ExpiredRetransmitHandshake(Peer& p, int64_t now, TimerActions& act) {
  if (p.handshake_attempts >= kMaxTimerHandshakes) {
    log_.Verbosef("%v - Handshake did not complete after %d attempts, giving up", p.name,
                  p.handshake_attempts + 1);
    p.send_keepalive_at = 0;
    p.new_handshake_at = 0;
    CountDrop(DropReason::kStagedHandshakeGaveUp, p.staged.size());
    p.staged.clear();
    if (!p.zero_keys_at) p.zero_keys_at = now + kZeroKeyMaterialAfter;
    return;
  }
  ++p.handshake_attempts;
  // The source address may be the reason nothing came back.
  if (p.endpoint) p.endpoint->ClearSrc();
  act.retransmit_handshake = true;
}

// We received data and sent nothing back for kKeepaliveTimeout.
void Device::ExpiredSendKeepalive(Peer& p, int64_t now, TimerActions& act) {
  act.keepalive = true;
  if (p.need_another_keepalive) {
    p.need_another_keepalive = false;
    p.send_keepalive_at = now + kKeepaliveTimeout;
  }
}

// We sent data and heard nothing for keepalive + rekey timeout: the session may be dead.
void Device::ExpiredNewHandshake(Peer& p, TimerActions& act) {
  if (p.endpoint) p.endpoint->ClearSrc();
  act.new_handshake = true;
}

// Nothing derived for three reject-after times: wipe the keys.
void Device::ExpiredZeroKeyMaterial(Peer& p) { ZeroKeysLocked(p); }

void Device::ExpiredPersistentKeepalive(Peer& p, TimerActions& act) {
  if (p.persistent_keepalive) act.keepalive = true;
}

void Device::RunPeerTimers(const std::shared_ptr<Peer>& peer, int64_t now) {
  TimerActions act;
  {
    Peer& p = *peer;
    std::lock_guard pl(p.mu);
    // Each deadline is disarmed before its handler, which may arm it again.
    auto due = [now](int64_t& at) {
      if (!at || now < at) return false;
      at = 0;
      return true;
    };
    if (due(p.retransmit_at)) ExpiredRetransmitHandshake(p, now, act);
    if (due(p.send_keepalive_at)) ExpiredSendKeepalive(p, now, act);
    if (due(p.new_handshake_at)) ExpiredNewHandshake(p, act);
    if (due(p.zero_keys_at)) ExpiredZeroKeyMaterial(p);
    if (due(p.persistent_keepalive_at)) ExpiredPersistentKeepalive(p, act);
  }
  if (act.retransmit_handshake) {
    {
      std::lock_guard pl(peer->mu);
      peer->last_sent_handshake = INT64_MIN;  // the retransmit timer already paced this
    }
    SendHandshakeInitiation(peer, true);
  }
  if (act.new_handshake) SendHandshakeInitiation(peer, false);
  if (act.keepalive) SendKeepalive(peer);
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
      PruneRateLimiter(Now());
    }
    lock.lock();
  }
}

}  // namespace wireguard
