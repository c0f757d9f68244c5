/*
 * Wraps OpenSSL for the protocol's primitives: BLAKE2s hashing and keyed MAC, HMAC over BLAKE2s
 * and a three-output key derivation built on it, X25519 key agreement, and ChaCha20-Poly1305
 * sealing with either a counter nonce or an extended nonce whose subkey comes from a local
 * HChaCha20. Algorithm objects are fetched once on first use and shared. The AEAD functions run on
 * per-thread cipher contexts that remember the last key, so consecutive packets of one session
 * skip the re-key. Hashing and key derivation throw on failure, while AEAD and X25519 report
 * false.
 */
#include "wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace wireguard {
namespace {

const EVP_MD* Blake2sMd() {
  // Fetched on first use and never freed; if the fetch throws, the static stays uninitialised and
  // the next call tries again.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!m) throw std::runtime_error("OpenSSL lacks BLAKE2S-256");
    return m;
  }();
  return md;
}

EVP_MAC* Blake2sMacAlg() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!m) throw std::runtime_error("OpenSSL lacks BLAKE2SMAC");
    return m;
  }();
  return mac;
}

const EVP_CIPHER* ChaChaPoly() {
  static const EVP_CIPHER* c = [] {
    EVP_CIPHER* ci = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!ci) throw std::runtime_error("OpenSSL lacks ChaCha20-Poly1305");
    return ci;
  }();
  return c;
}

// One encryption and one decryption context per thread; only key and nonce change per
// packet, which keeps the data path free of allocation.
struct ThreadCtx {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  // Key currently loaded in each context: re-keying is most of OpenSSL's per-call cost,
  // and a thread usually works through many packets of one session in a row.
  Key enc_key{};
  Key dec_key{};
  bool enc_keyed = false;
  bool dec_keyed = false;
  ThreadCtx() {
    enc = EVP_CIPHER_CTX_new();
    dec = EVP_CIPHER_CTX_new();
    // Each context is bound to the cipher once here, so later calls pass no cipher and set only
    // key and nonce.
    if (!enc || !dec || !EVP_EncryptInit_ex(enc, ChaChaPoly(), nullptr, nullptr, nullptr) ||
        !EVP_DecryptInit_ex(dec, ChaChaPoly(), nullptr, nullptr, nullptr))
      throw std::runtime_error("cipher context");
  }
  // Cached keys are wiped when the thread exits.
  ~ThreadCtx() {
    Wipe(enc_key);
    Wipe(dec_key);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

ThreadCtx& Ctx() {
  thread_local ThreadCtx ctx;
  return ctx;
}

// Four zero bytes, then the counter little-endian: counter 1 gives 00 00 00 00 01 00 00 00 00 00
// 00 00.
void CounterNonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

// Only called with 7, 8, 12 and 16, so the right shift stays below 32.
uint32_t Rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

}  // namespace

// Sizes are compared openly; contents in time independent of where they differ.
bool Equal(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ORs every byte with no early exit, so the time does not depend on where a nonzero byte sits.
bool IsZero(Bytes a) {
  uint8_t acc = 0;
  for (uint8_t c : a) acc |= c;
  return acc == 0;
}

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

void RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), int(out.size())) != 1) throw std::runtime_error("RAND_bytes");
}

Key GeneratePrivateKey() {
  Key k;
  RandomBytes(k);
  // Clamps the scalar: clears the low three bits of byte 0, clears the top bit of byte 31 and sets
  // the bit below it.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicKeyOf(const Key& private_key) {
  Key pub{};
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                              private_key.size());
  size_t len = pub.size();
  // Throws rather than returning a zero key; the key object is freed on both paths.
  if (!pk || EVP_PKEY_get_raw_public_key(pk, pub.data(), &len) != 1) {
    EVP_PKEY_free(pk);
    throw std::runtime_error("X25519 public key");
  }
  EVP_PKEY_free(pk);
  return pub;
}

bool X25519(Key& out, const Key& private_key, const Key& public_key) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                                private_key.size());
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(),
                                               public_key.size());
  EVP_PKEY_CTX* ctx = priv ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
  size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret, which rejects low-order points for us.
  bool ok = priv && peer && ctx && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size() && !IsZero(out);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
  // On any failure out is wiped, so a caller never sees a partial secret.
  if (!ok) Wipe(out);
  return ok;
}

Hash Blake2s(std::initializer_list<Bytes> parts) {
  Hash h;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, Blake2sMd(), nullptr) == 1;
  for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, h.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("BLAKE2s");
  return h;
}

Mac Blake2sMac(Bytes key, std::initializer_list<Bytes> parts) {
  Mac m;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMacAlg());
  size_t size = m.size();
  // The output length is set to the Mac's size and checked after final, so a different default
  // length cannot slip through.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (Bytes p : parts) ok = ok && EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  size_t out = 0;
  ok = ok && EVP_MAC_final(ctx, m.data(), &out, m.size()) == 1 && out == m.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("BLAKE2s MAC");
  return m;
}

Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts) {
  // HMAC over BLAKE2s with a 64-byte block: keys longer than a block are hashed first and shorter
  // ones are zero-padded, then the inner hash covers the inner pad and the parts, and the outer
  // hash covers the outer pad and the inner result. Key material and the inner hash are wiped
  // before any throw.
  constexpr size_t kBlock = 64;
  uint8_t k[kBlock] = {};
  if (key.size() > kBlock) {
    Hash kh = Blake2s({key});
    std::memcpy(k, kh.data(), kh.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Hash inner, out;
  unsigned len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, Blake2sMd(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ipad, kBlock) == 1;
  for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, inner.data(), &len) == 1 &&
       EVP_DigestInit_ex(ctx, Blake2sMd(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx, opad, kBlock) == 1 &&
       EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 &&
       EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  Wipe(k);
  Wipe(ipad);
  Wipe(opad);
  Wipe(inner);
  if (!ok) throw std::runtime_error("HMAC-BLAKE2s");
  return out;
}

void Kdf(const Hash& chaining_key, Bytes input, Hash* out1, Hash* out2, Hash* out3) {
  // Extract then expand: t1 = HMAC(prk, 1), t2 = HMAC(prk, t1 || 2), t3 = HMAC(prk, t2 || 3). t2
  // is computed whenever out2 or out3 is wanted because t3 depends on it; null outputs are skipped
  // and every intermediate is wiped.
  Hash prk = HmacBlake2s(chaining_key, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Hash t1 = HmacBlake2s(prk, {Bytes(&one, 1)});
  if (out2 || out3) {
    Hash t2 = HmacBlake2s(prk, {t1, Bytes(&two, 1)});
    if (out3) *out3 = HmacBlake2s(prk, {t2, Bytes(&three, 1)});
    if (out2) *out2 = t2;
    Wipe(t2);
  }
  if (out1) *out1 = t1;
  Wipe(t1);
  Wipe(prk);
}

bool AeadSealNonce(const Key& key, const uint8_t nonce[12], Bytes plaintext, Bytes ad,
                   uint8_t* out) {
  ThreadCtx& t = Ctx();
  EVP_CIPHER_CTX* c = t.enc;
  int len = 0;
  // Key equality is checked in constant time; with the same key only the nonce is reloaded, the
  // cheap path. A failed init clears the cached flag so the next call reloads the key.
  bool same = t.enc_keyed && CRYPTO_memcmp(t.enc_key.data(), key.data(), kKeySize) == 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, same ? nullptr : key.data(), nonce) != 1) {
    t.enc_keyed = false;
    return false;
  }
  if (!same) {
    t.enc_key = key;
    t.enc_keyed = true;
  }
  // out must hold the plaintext plus kTagSize bytes; the tag goes right after the ciphertext.
  // Empty AD or plaintext skips its update call.
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1)
    return false;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c, out, &len, plaintext.data(), int(plaintext.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(c, out + plaintext.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize),
                             out + plaintext.size()) == 1;
}

bool AeadOpenNonce(const Key& key, const uint8_t nonce[12], Bytes ciphertext, Bytes ad,
                   uint8_t* out) {
  // The last kTagSize bytes are the tag, copied out before decryption; anything shorter cannot be
  // valid.
  if (ciphertext.size() < kTagSize) return false;
  size_t n = ciphertext.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + n, kTagSize);
  ThreadCtx& t = Ctx();
  EVP_CIPHER_CTX* c = t.dec;
  int len = 0;
  bool same = t.dec_keyed && CRYPTO_memcmp(t.dec_key.data(), key.data(), kKeySize) == 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, same ? nullptr : key.data(), nonce) != 1) {
    t.dec_keyed = false;
    return false;
  }
  if (!same) {
    t.dec_key = key;
    t.dec_keyed = true;
  }
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1)
    return false;
  if (n && EVP_DecryptUpdate(c, out, &len, ciphertext.data(), int(n)) != 1) return false;
  // The tag is verified only here; on false, out may already hold unauthenticated bytes and must
  // not be used.
  return EVP_DecryptFinal_ex(c, out + n, &len) == 1;
}

bool AeadSeal(const Key& key, uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  return AeadSealNonce(key, nonce, plaintext, ad, out);
}

bool AeadOpen(const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  return AeadOpenNonce(key, nonce, ciphertext, ad, out);
}

Key HChaCha20(const Key& key, const uint8_t nonce16[16]) {
  auto le = [](const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  // State: four constant words, the key as eight little-endian words and the 16-byte nonce as
  // four; then 10 double rounds of column and diagonal quarter-rounds.
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = le(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = le(nonce16 + 4 * i);
  auto qr = [&](int a, int b, int c, int d) {
    s[a] += s[b]; s[d] = Rotl(s[d] ^ s[a], 16);
    s[c] += s[d]; s[b] = Rotl(s[b] ^ s[c], 12);
    s[a] += s[b]; s[d] = Rotl(s[d] ^ s[a], 8);
    s[c] += s[d]; s[b] = Rotl(s[b] ^ s[c], 7);
  };
  for (int i = 0; i < 10; ++i) {
    qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
    qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
  }
  Key out;
  // Output is words 0-3 and 12-15 taken straight from the state, with no input added back, written
  // little-endian; the state is wiped after.
  const int idx[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = uint8_t(s[idx[i]] >> (8 * b));
  Wipe(s);
  return out;
}

bool XAeadSeal(const Key& key, const uint8_t nonce[kXNonceSize], Bytes plaintext, Bytes ad,
               uint8_t* out) {
  // Subkey from nonce bytes 0 to 15; bytes 16 to 23 become the last eight bytes of the 12-byte
  // nonce after four zeros. The subkey is wiped whether or not sealing succeeded.
  Key sub = HChaCha20(key, nonce);
  uint8_t n12[12] = {};
  std::memcpy(n12 + 4, nonce + 16, 8);
  bool ok = AeadSealNonce(sub, n12, plaintext, ad, out);
  Wipe(sub);
  return ok;
}

bool XAeadOpen(const Key& key, const uint8_t nonce[kXNonceSize], Bytes ciphertext, Bytes ad,
               uint8_t* out) {
  // Mirrors the derivation in XAeadSeal; the subkey is wiped on every path.
  Key sub = HChaCha20(key, nonce);
  uint8_t n12[12] = {};
  std::memcpy(n12 + 4, nonce + 16, 8);
  bool ok = AeadOpenNonce(sub, n12, ciphertext, ad, out);
  Wipe(sub);
  return ok;
}

}  // namespace wireguard
