// Configuration applied to and read from the device, typed and as UAPI text.
#include "peer.h"

#include <openssl/evp.h>
#include <cerrno>
#include <charconv>
#include <unordered_set>

namespace wireguard {

namespace {

// A 32-byte key encodes to 44 characters; EVP_EncodeBlock also writes a terminating NUL, which
// fits in the 48-byte buffer, and n counts only the characters.
std::string Base64(const Key& k) {
  unsigned char out[48];
  int n = EVP_EncodeBlock(out, k.data(), int(k.size()));
  return std::string(reinterpret_cast<char*>(out), size_t(n));
}

}  // namespace

// The whole text is parsed before anything changes, so a syntax error leaves the device as it was.
IpcError Device::IpcSet(std::string_view text) {
  ConfigChange op;
  if (IpcError e = ParseUapiSet(text, op)) return e;
  return Apply(op);
}

// Steps run in a fixed order: endpoint parsing without locks, then identity, fwmark and peers
// under mu_, then any port rebind, fwmark and first keepalives with only ipc_mu_ held.
IpcError Device::Apply(const ConfigChange& op) {
  // Endpoints are the bind's business; resolve them all before changing anything.
  std::vector<EndpointPtr> endpoints(op.peers.size());
  for (size_t i = 0; i < op.peers.size(); ++i) {
    if (!op.peers[i].endpoint) continue;
    auto ep = bind_->ParseEndpoint(*op.peers[i].endpoint);
    // One unparsable endpoint aborts the whole change before any lock is taken or any state
    // altered.
    if (!ep) return IpcError{EINVAL, "invalid endpoint " + *op.peers[i].endpoint};
    endpoints[i] = *ep;
  }

  std::lock_guard ipc(ipc_mu_);
  std::vector<std::shared_ptr<Peer>> keepalive_now;
  {
    std::unique_lock lock(mu_);
    if (op.private_key) {
      Key priv = *op.private_key;
      // An all-zero private key removes the identity instead of setting one.
      if (IsZero(priv)) {
        identity_.Clear();
      } else {
        identity_.Set(priv);
      }
      Wipe(priv);
      cookie_checker_.Init(identity_);
      // Iterates over a copy, since peers may be removed inside the loop.
      std::vector<std::shared_ptr<Peer>> all = peer_order_;
      for (auto& p : all) {
        // A peer whose public key equals the new own key is removed; every other peer loses its
        // session keys and has its static-static secret marked for recomputation.
        if (identity_.has_key && Equal(p->public_key, identity_.public_key)) {
          RemovePeerLocked(p);
          continue;
        }
        std::lock_guard pl(p->mu);
        ZeroKeysLocked(*p);
        p->hs.Precompute(identity_);
      }
    }
    if (op.fwmark) fwmark_ = *op.fwmark;
    // replace_peers removes every existing peer first, so the peers listed below are all created
    // fresh.
    if (op.replace_peers) {
      std::vector<std::shared_ptr<Peer>> all = peer_order_;
      std::unordered_set<Peer*> batch;
      for (auto& p : all) RemovePeerLocked(p, &batch);
      DropRemovedLocked(batch);
    }
    std::unordered_set<Peer*> removedBatch;
    for (size_t pi = 0; pi < op.peers.size(); ++pi) {
      const auto& po = op.peers[pi];
      std::string k(po.public_key.begin(), po.public_key.end());
      auto it = peers_.find(k);
      if (po.remove) {
        if (it != peers_.end()) RemovePeerLocked(it->second, &removedBatch);
        continue;
      }
      std::shared_ptr<Peer> peer;
      if (it != peers_.end()) {
        peer = it->second;
      } else {
        // update_only never creates a peer, and a peer carrying the device's own public key is
        // skipped without error.
        if (po.update_only) continue;
        if (identity_.has_key && Equal(po.public_key, identity_.public_key)) continue;
        peer = std::make_shared<Peer>(po.public_key);
        std::string b64 = Base64(po.public_key);
        // The name shows the first four characters and the last four before the padding: of the 44
        // encoded characters index 43 is the '=' pad, so substr(39, 4) takes indices 39 to 42.
        peer->name = "peer(" + b64.substr(0, 4) + "…" + b64.substr(39, 4) + ")";
        peer->hs.Precompute(identity_);
        peers_.emplace(k, peer);
        peer_order_.push_back(peer);
        log_.Verbosef("%v - UAPI: Created", peer->name);
      }
      {
        std::lock_guard pl(peer->mu);
        if (po.preshared_key) peer->hs.preshared_key = *po.preshared_key;
        if (endpoints[pi]) peer->endpoint = endpoints[pi];
        // Turning keepalive on from zero while up queues the peer for an immediate keepalive;
        // setting zero also resets persistent_keepalive_at.
        if (po.persistent_keepalive) {
          bool was_off = peer->persistent_keepalive == 0;
          peer->persistent_keepalive = *po.persistent_keepalive;
          if (*po.persistent_keepalive == 0) peer->persistent_keepalive_at = 0;
          if (was_off && *po.persistent_keepalive && up_) keepalive_now.push_back(peer);
        }
      }
      // With replace_allowed_ips the peer's old prefixes are removed before the new ones go in;
      // otherwise the new ones are added alongside them.
      if (po.replace_allowed_ips) allowed_ips_.RemoveValue(peer);
      for (auto& pfx : po.allowed_ips) allowed_ips_.Insert(pfx, peer);
    }
    DropRemovedLocked(removedBatch);
  }
  // While down only requested_port_ changes; while up a different port forces a rebind.
  if (op.listen_port && (*op.listen_port != requested_port_ || !up_)) {
    uint16_t old = up_ ? listen_port_.load() : requested_port_;
    requested_port_ = *op.listen_port;
    if (up_) {
      StopReceivers();
      // up_ must be cleared first, or UpLocked returns early without opening the bind.
      up_ = false;
      if (auto err = UpLocked()) {
        log_.Errorf("Failed to bind on port %d: %v", *op.listen_port, err);
        // Stay reachable on the previous port rather than going dark.
        requested_port_ = old;
        if (auto again = UpLocked()) log_.Errorf("Failed to rebind port %d: %v", old, again);
        // The error is returned even when rebinding to the old port succeeded; address_in_use maps
        // to EADDRINUSE and anything else to EIO.
        return IpcError{err == std::errc::address_in_use ? EADDRINUSE : EIO, err.message()};
      }
    }
  }
  // The mark goes to the bind only while up, and here a zero mark is passed through as well,
  // unlike in UpLocked.
  if (op.fwmark && up_) bind_->SetMark(*op.fwmark);
  // Keepalives are sent only after mu_ and the peer locks are released.
  for (auto& p : keepalive_now) SendKeepalive(p);
  return {};
}


DeviceState Device::Snapshot(Secrets secrets) const {
  DeviceState st;
  std::vector<EndpointPtr> endpoints;
  {
    std::lock_guard ipc(ipc_mu_);
    std::shared_lock lock(mu_);
    st.has_private_key = identity_.has_key;
    if (identity_.has_key) {
      st.public_key = identity_.public_key;
      if (secrets == Secrets::kInclude) st.private_key = identity_.private_key;
    }
    // listen_port stays unset when both ports are zero; otherwise the bound port is reported while
    // up and the requested one while down.
    if (listen_port_ || requested_port_) st.listen_port = up_.load() ? listen_port_.load() : requested_port_;
    st.fwmark = fwmark_;
    st.peers.resize(peer_order_.size());
    endpoints.resize(peer_order_.size());
    for (size_t i = 0; i < peer_order_.size(); ++i) {
      const auto& p = peer_order_[i];
      PeerState& ps = st.peers[i];
      ps.public_key = p->public_key;
      ps.allowed_ips = allowed_ips_.PrefixesOf(p);
      std::lock_guard pl(p->mu);
      ps.has_preshared_key = !IsZero(p->hs.preshared_key);
      if (secrets == Secrets::kInclude) ps.preshared_key = p->hs.preshared_key;
      endpoints[i] = p->endpoint;
      ps.last_handshake_unix_ns = p->last_handshake_unix_ns;
      ps.tx_bytes = p->tx_bytes.load();
      ps.rx_bytes = p->rx_bytes.load();
      ps.persistent_keepalive = p->persistent_keepalive;
    }
  }
  // Endpoint strings are formatted after the locks are released.
  for (size_t i = 0; i < endpoints.size(); ++i)
    if (endpoints[i]) st.peers[i].endpoint = endpoints[i]->DstToString();
  return st;
}

std::string Device::IpcGet() {
  // The snapshot includes secrets for the text output, and those copies are wiped once formatted.
  DeviceState st = Snapshot(Secrets::kInclude);
  std::string out = FormatUapiGet(st);
  Wipe(st.private_key);
  for (auto& p : st.peers) Wipe(p.preshared_key);
  return out;
}

}  // namespace wireguard
