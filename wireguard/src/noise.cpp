/*
 * Implements the Noise IK handshake steps and the cookie MACs on top of BLAKE2s, X25519 and AEAD
 * helpers. The initiator calls CreateInitiation; the responder calls ReadInitiation to decrypt the
 * sender's static key, looks up the peer, then calls AcceptInitiation and CreateResponse; the
 * initiator finishes with ConsumeResponse. A Handshake carries the chaining key and transcript
 * hash between these calls, and its state records which step may come next. Both ends derive the
 * same two session keys in swapped order. CookieGenerator adds mac1 and mac2 when sending, and
 * CookieChecker verifies them and issues cookie replies.
 */
#include "wireguard/noise.h"

#include <cstring>
#include <string_view>

namespace wireguard {
namespace {

Bytes B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The constant hashes are function-local statics, computed once on first use and shared by every
// handshake.
const Hash& InitialChainKey() {
  static const Hash h = Blake2s({B(kNoiseConstruction)});
  return h;
}
const Hash& InitialHash() {
  static const Hash h = Blake2s({InitialChainKey(), B(kNoiseIdentifier)});
  return h;
}

// Replaces the transcript hash with the hash of its old value followed by data.
void MixHash(Hash& h, Bytes data) { h = Blake2s({h, data}); }

// Advances the chaining key with one KDF output.
void MixKey(Hash& ck, Bytes input) {
  Hash next;
  Kdf(ck, input, &next);
  ck = next;
}

// (ck, key) = KDF2(ck, input)
Key MixKeyAndKey(Hash& ck, Bytes input) {
  // The second KDF output is copied into the returned Key and then wiped.
  Hash next, k;
  Kdf(ck, input, &next, &k);
  ck = next;
  Key out;
  std::memcpy(out.data(), k.data(), out.size());
  Wipe(k);
  return out;
}

Key ToKey(const uint8_t* p) {
  Key k;
  std::memcpy(k.data(), p, k.size());
  return k;
}

}  // namespace

// Big-endian layout makes memcmp order match time order, which AcceptInitiation relies on: unix_ns
// 1'500'000'000 gives secs 2^62 + 1 and nsec 500'000'000, stored as 8 then 4 bytes.
Timestamp Tai64n(int64_t unix_ns) {
  Timestamp t;
  uint64_t secs = (uint64_t(1) << 62) + uint64_t(unix_ns / 1'000'000'000);
  uint32_t nsec = uint32_t(unix_ns % 1'000'000'000);
  for (int i = 0; i < 8; ++i) t[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = uint8_t(nsec >> (24 - 8 * i));
  return t;
}

void Identity::Set(const Key& priv) {
  private_key = priv;
  // Standard X25519 clamping: clear the low three bits, clear the top bit and set bit 254.
  private_key[0] &= 248;
  private_key[31] = (private_key[31] & 127) | 64;
  public_key = PublicKeyOf(private_key);
  // The mac1 and cookie keys come from the public key, so any peer that knows it derives the same
  // keys; the cookie key takes the hash's first cookie_key.size() bytes.
  mac1_key = Blake2s({B(kLabelMac1), public_key});
  Hash ck = Blake2s({B(kLabelCookie), public_key});
  std::memcpy(cookie_key.data(), ck.data(), cookie_key.size());
  has_key = true;
}

void Identity::Clear() {
  Wipe(private_key);
  public_key = {};
  mac1_key = {};
  cookie_key = {};
  has_key = false;
}

// Derives the peer-side mac1 and cookie keys the same way Identity::Set does for our own key.
void Handshake::SetRemoteStatic(const Key& remote) {
  remote_static = remote;
  remote_mac1_key = Blake2s({B(kLabelMac1), remote});
  Hash ck = Blake2s({B(kLabelCookie), remote});
  std::memcpy(remote_cookie_key.data(), ck.data(), remote_cookie_key.size());
}

void Handshake::Precompute(const Identity&) {
  // Computed at the first handshake instead: adding thousands of peers
  // should not cost one Diffie-Hellman each.
  Wipe(static_static);
  static_static_ok = false;
  // Marking stale leaves the X25519 to EnsureStaticStatic, which uses whatever identity it is
  // given at that point.
  static_static_stale = true;
}

// Computes the static-static secret at most once per Precompute; a failure, including having no
// private key, is cached as false too.
bool Handshake::EnsureStaticStatic(const Identity& id) {
  if (static_static_stale) {
    static_static_ok = id.has_key && X25519(static_static, id.private_key, remote_static);
    static_static_stale = false;
  }
  return static_static_ok;
}

// Only per-attempt values are reset; remote_static, static_static, the preshared key,
// last_timestamp and last_initiation_consumed_ns survive, so replay checks and the cached secret
// outlast each session.
void Handshake::Clear() {
  Wipe(hash);
  Wipe(chaining_key);
  Wipe(local_ephemeral);
  Wipe(remote_ephemeral);
  remote_index = 0;
  state = State::kZeroed;
}

bool CreateInitiation(const Identity& id, Handshake& hs, uint32_t local_index, int64_t unix_ns,
                      std::span<uint8_t, kInitiationSize> out) {
  // On a false return hs may be partly overwritten, but local_index and state keep their old
  // values.
  if (!id.has_key || !hs.EnsureStaticStatic(id)) return false;
  // Zeroing leaves the mac1 and mac2 fields empty until AddMacs fills them.
  std::memset(out.data(), 0, out.size());
  hs.chaining_key = InitialChainKey();
  // The transcript starts from the responder's static key, which ReadInitiation mirrors with our
  // own public key.
  hs.hash = Blake2s({InitialHash(), hs.remote_static});
  hs.local_ephemeral = GeneratePrivateKey();
  Key epub = PublicKeyOf(hs.local_ephemeral);
  StoreLe32(out.data(), kMessageInitiation);
  StoreLe32(out.data() + kInitiationSenderOffset, local_index);
  std::memcpy(out.data() + kInitiationEphemeralOffset, epub.data(), kKeySize);
  MixKey(hs.chaining_key, epub);
  MixHash(hs.hash, epub);

  Key dh;
  // Ephemeral-static DH; its key seals our static public key, which the responder opens in
  // ReadInitiation.
  if (!X25519(dh, hs.local_ephemeral, hs.remote_static)) return false;
  Key k = MixKeyAndKey(hs.chaining_key, dh);
  Wipe(dh);
  if (!AeadSeal(k, 0, id.public_key, hs.hash, out.data() + kInitiationStaticOffset)) return false;
  MixHash(hs.hash, Bytes(out.data() + kInitiationStaticOffset, kInitiationStaticSealedSize));

  // The static-static secret keys the sealed TAI64N timestamp.
  k = MixKeyAndKey(hs.chaining_key, hs.static_static);
  Timestamp ts = Tai64n(unix_ns);
  bool ok = AeadSeal(k, 0, ts, hs.hash, out.data() + kInitiationTimestampOffset);
  Wipe(k);
  if (!ok) return false;
  MixHash(hs.hash, Bytes(out.data() + kInitiationTimestampOffset, kInitiationTimestampSealedSize));
  hs.local_index = local_index;
  hs.state = Handshake::State::kInitiationCreated;
  return true;
}

// Touches no peer state, so it can run before the peer is known; it returns the decrypted remote
// static key for the lookup and the chain state for AcceptInitiation.
std::optional<InitiationRead> ReadInitiation(const Identity& id,
                                             std::span<const uint8_t, kInitiationSize> msg) {
  if (!id.has_key || LoadLe32(msg.data()) != kMessageInitiation) return std::nullopt;
  InitiationRead r;
  r.sender_index = LoadLe32(msg.data() + kInitiationSenderOffset);
  r.remote_ephemeral = ToKey(msg.data() + kInitiationEphemeralOffset);
  r.chaining_key = InitialChainKey();
  r.hash = Blake2s({InitialHash(), id.public_key});
  MixKey(r.chaining_key, r.remote_ephemeral);
  MixHash(r.hash, r.remote_ephemeral);
  Key dh;
  if (!X25519(dh, id.private_key, r.remote_ephemeral)) return std::nullopt;
  Key k = MixKeyAndKey(r.chaining_key, dh);
  Wipe(dh);
  Bytes sealed_static(msg.data() + kInitiationStaticOffset, kInitiationStaticSealedSize);
  bool ok = AeadOpen(k, 0, sealed_static, r.hash, r.remote_static.data());
  Wipe(k);
  if (!ok) return std::nullopt;
  MixHash(r.hash, sealed_static);
  return r;
}

// Works on copies of the chain key and hash and commits them only after every check passes, so a
// refused initiation leaves hs unchanged.
bool AcceptInitiation(const Identity& id, Handshake& hs, const InitiationRead& read,
                      std::span<const uint8_t, kInitiationSize> msg, int64_t mono_ns) {
  // The static key decrypted from the message must be the one this Handshake belongs to.
  if (!Equal(hs.remote_static, read.remote_static) || !hs.EnsureStaticStatic(id)) return false;
  Hash ck = read.chaining_key, h = read.hash;
  Key k = MixKeyAndKey(ck, hs.static_static);
  Timestamp ts;
  Bytes sealed_ts(msg.data() + kInitiationTimestampOffset, kInitiationTimestampSealedSize);
  bool ok = AeadOpen(k, 0, sealed_ts, h, ts.data());
  Wipe(k);
  if (!ok) return false;
  MixHash(h, sealed_ts);
  // Replayed or stale initiations carry a timestamp no later than the last accepted one.
  if (std::memcmp(ts.data(), hs.last_timestamp.data(), ts.size()) <= 0) return false;
  // At most one initiation per kInitiationMinInterval is accepted; INT64_MIN marks that none has
  // been yet, so the first one always passes this check.
  if (hs.last_initiation_consumed_ns != INT64_MIN &&
      mono_ns - hs.last_initiation_consumed_ns < kInitiationMinInterval)
    return false;
  hs.hash = h;
  hs.chaining_key = ck;
  hs.remote_ephemeral = read.remote_ephemeral;
  hs.remote_index = read.sender_index;
  hs.last_timestamp = ts;
  hs.last_initiation_consumed_ns = mono_ns;
  hs.state = Handshake::State::kInitiationConsumed;
  return true;
}

// Valid only right after AcceptInitiation: adds the ephemeral-ephemeral and ephemeral-static DH,
// folds in the preshared key, seals an empty payload, derives the keys and clears the handshake.
std::optional<SessionKeys> CreateResponse(Handshake& hs, uint32_t local_index,
                                          std::span<uint8_t, kResponseSize> out) {
  if (hs.state != Handshake::State::kInitiationConsumed) return std::nullopt;
  std::memset(out.data(), 0, out.size());
  StoreLe32(out.data(), kMessageResponse);
  StoreLe32(out.data() + kResponseSenderOffset, local_index);
  StoreLe32(out.data() + kResponseReceiverOffset, hs.remote_index);
  Key e = GeneratePrivateKey();
  Key epub = PublicKeyOf(e);
  std::memcpy(out.data() + kResponseEphemeralOffset, epub.data(), kKeySize);
  MixKey(hs.chaining_key, epub);
  MixHash(hs.hash, epub);
  Key dh;
  bool ok = X25519(dh, e, hs.remote_ephemeral);
  // The second DH runs only if the first succeeded; either failure returns before anything is
  // sealed.
  if (ok) MixKey(hs.chaining_key, dh);
  ok = ok && X25519(dh, e, hs.remote_static);
  if (ok) MixKey(hs.chaining_key, dh);
  Wipe(dh);
  Wipe(e);
  if (!ok) return std::nullopt;
  Hash next, t, k;
  // Three-output KDF over the preshared key: the second output joins the hash and the third keys
  // the empty seal.
  Kdf(hs.chaining_key, hs.preshared_key, &next, &t, &k);
  hs.chaining_key = next;
  MixHash(hs.hash, t);
  Key key = ToKey(k.data());
  ok = AeadSeal(key, 0, {}, hs.hash, out.data() + kResponseEmptyOffset);
  Wipe(key);
  Wipe(k);
  if (!ok) return std::nullopt;
  MixHash(hs.hash, Bytes(out.data() + kResponseEmptyOffset, kResponseEmptySealedSize));

  SessionKeys s;
  Hash t1, t2;
  // The responder receives on the first output and sends on the second; ConsumeResponse assigns
  // them the other way round, so each side's send key is the other's receive key.
  Kdf(hs.chaining_key, {}, &t1, &t2);
  s.recv = ToKey(t1.data());
  s.send = ToKey(t2.data());
  Wipe(t1);
  Wipe(t2);
  s.local_index = local_index;
  s.remote_index = hs.remote_index;
  s.initiator = false;
  hs.Clear();
  return s;
}

std::optional<SessionKeys> ConsumeResponse(const Identity& id, Handshake& hs,
                                           std::span<const uint8_t, kResponseSize> msg) {
  // The response must name the index of our pending initiation; otherwise nothing changes.
  if (LoadLe32(msg.data()) != kMessageResponse ||
      hs.state != Handshake::State::kInitiationCreated ||
      LoadLe32(msg.data() + kResponseReceiverOffset) != hs.local_index || !id.has_key)
    return std::nullopt;
  // Like AcceptInitiation it works on copies, so a forged response leaves the pending handshake
  // usable for the genuine one.
  Hash ck = hs.chaining_key, h = hs.hash;
  Key e = ToKey(msg.data() + kResponseEphemeralOffset);
  MixKey(ck, e);
  MixHash(h, e);
  Key dh;
  bool ok = X25519(dh, hs.local_ephemeral, e);
  if (ok) MixKey(ck, dh);
  // Our static private key meets their ephemeral, matching the responder's DH against
  // remote_static.
  ok = ok && X25519(dh, id.private_key, e);
  if (ok) MixKey(ck, dh);
  Wipe(dh);
  if (!ok) return std::nullopt;
  Hash next, t, k;
  Kdf(ck, hs.preshared_key, &next, &t, &k);
  ck = next;
  MixHash(h, t);
  Key key = ToKey(k.data());
  uint8_t empty[1];
  ok = AeadOpen(key, 0, Bytes(msg.data() + kResponseEmptyOffset, kResponseEmptySealedSize), h,
                empty);
  Wipe(key);
  Wipe(k);
  if (!ok) return std::nullopt;
  SessionKeys s;
  Hash t1, t2;
  Kdf(ck, {}, &t1, &t2);
  s.send = ToKey(t1.data());
  s.recv = ToKey(t2.data());
  Wipe(t1);
  Wipe(t2);
  Wipe(ck);
  s.local_index = hs.local_index;
  s.remote_index = LoadLe32(msg.data() + kResponseSenderOffset);
  s.initiator = true;
  hs.Clear();
  return s;
}

void CookieGenerator::Init(const Key& remote_static) {
  std::lock_guard lock(mu_);
  mac1_key_ = Blake2s({B(kLabelMac1), remote_static});
  Hash ck = Blake2s({B(kLabelCookie), remote_static});
  std::memcpy(cookie_key_.data(), ck.data(), cookie_key_.size());
  have_last_mac1_ = false;
  have_cookie_ = false;
}

// mac1 covers everything before the mac1 field and mac2 everything before the mac2 field; mac2 is
// filled only with a cookie younger than kCookieRefreshTime and is zeroed otherwise.
void CookieGenerator::AddMacs(std::span<uint8_t> msg, int64_t mono_ns) {
  size_t n = msg.size();
  std::lock_guard lock(mu_);
  Mac mac1 = Blake2sMac(mac1_key_, {msg.first(n - kMac1FromEnd)});
  std::memcpy(msg.data() + n - kMac1FromEnd, mac1.data(), kMacSize);
  // The mac1 is remembered because a cookie reply is bound to it.
  last_mac1_ = mac1;
  have_last_mac1_ = true;
  if (have_cookie_ && mono_ns - cookie_at_ns_ < kCookieRefreshTime) {
    Mac mac2 = Blake2sMac(cookie_, {msg.first(n - kMac2FromEnd)});
    std::memcpy(msg.data() + n - kMac2FromEnd, mac2.data(), kMacSize);
  } else {
    std::memset(msg.data() + n - kMac2FromEnd, 0, kMacSize);
  }
}

// A reply is accepted only if it opens with our last mac1 as associated data, and clearing that
// mac1 afterwards lets each sent message take at most one cookie.
bool CookieGenerator::ConsumeReply(std::span<const uint8_t, kCookieReplySize> reply,
                                   int64_t mono_ns) {
  std::lock_guard lock(mu_);
  if (!have_last_mac1_) return false;
  Mac cookie;
  if (!XAeadOpen(cookie_key_, reply.data() + kCookieReplyNonceOffset,
                 Bytes(reply.data() + kCookieReplyCookieOffset, kCookieSize + kTagSize),
                 last_mac1_, cookie.data()))
    return false;
  cookie_ = cookie;
  cookie_at_ns_ = mono_ns;
  have_cookie_ = true;
  have_last_mac1_ = false;
  return true;
}

void CookieChecker::Init(const Identity& id) {
  std::lock_guard lock(mu_);
  mac1_key_ = id.mac1_key;
  cookie_key_ = id.cookie_key;
  // Without a private key the checker is not ready, and CheckMac1 then rejects every message.
  ready_ = id.has_key;
}

// The key is copied under the lock and the MAC computed outside it.
bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) const {
  size_t n = msg.size();
  if (n < kMac1FromEnd) return false;
  Hash key;
  {
    std::lock_guard lock(mu_);
    if (!ready_) return false;
    key = mac1_key_;
  }
  Mac m = Blake2sMac(key, {msg.first(n - kMac1FromEnd)});
  return Equal(m, msg.subspan(n - kMac1FromEnd, kMacSize));
}

// Callers hold mu_. The random secret is replaced once it is kCookieRefreshTime old, or on first
// use when secret_at_ns_ is INT64_MIN, which makes every earlier cookie stop matching.
Mac CookieChecker::CookieFor(std::span<const uint8_t> src, int64_t mono_ns) {
  if (secret_at_ns_ == INT64_MIN || mono_ns - secret_at_ns_ >= kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_at_ns_ = mono_ns;
  }
  return Blake2sMac(secret_, {src});
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> src,
                              int64_t mono_ns) {
  size_t n = msg.size();
  if (n < kMac1FromEnd) return false;
  Mac cookie;
  {
    std::lock_guard lock(mu_);
    cookie = CookieFor(src, mono_ns);
  }
  // The expected mac2 is recomputed from the source's current cookie, so no per-source state is
  // kept.
  Mac m = Blake2sMac(cookie, {msg.first(n - kMac2FromEnd)});
  return Equal(m, msg.subspan(n - kMac2FromEnd, kMacSize));
}

bool CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiver_index,
                                std::span<const uint8_t> src, int64_t mono_ns,
                                std::span<uint8_t, kCookieReplySize> out) {
  size_t n = msg.size();
  if (n < kMac1FromEnd) return false;
  Mac cookie;
  Key ck;
  {
    std::lock_guard lock(mu_);
    cookie = CookieFor(src, mono_ns);
    ck = cookie_key_;
  }
  // The reply names the sender's index, carries a random nonce, and seals the cookie under our
  // cookie key with the message's mac1 as associated data, which ConsumeReply checks on the other
  // end.
  StoreLe32(out.data(), kMessageCookieReply);
  StoreLe32(out.data() + kCookieReplyReceiverOffset, receiver_index);
  RandomBytes(out.subspan(kCookieReplyNonceOffset, kXNonceSize));
  return XAeadSeal(ck, out.data() + kCookieReplyNonceOffset, cookie,
                   msg.subspan(n - kMac1FromEnd, kMacSize), out.data() + kCookieReplyCookieOffset);
}

}  // namespace wireguard
