#pragma once
// Cryptographic primitives of the WireGuard protocol, on top of OpenSSL 3.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace wireguard {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;

// Constant-time comparison.
bool Equal(Bytes a, Bytes b);
bool IsZero(Bytes a);
// Overwrites memory in a way the compiler cannot elide.
void Wipe(void* p, size_t n);
template <class T> void Wipe(T& v) { Wipe(&v, sizeof v); }

void RandomBytes(std::span<uint8_t> out);

// X25519 (RFC 7748). GeneratePrivateKey returns a clamped scalar.
Key GeneratePrivateKey();
Key PublicKeyOf(const Key& private_key);
// False when the result is all zeros (low-order point) or on library failure.
bool X25519(Key& out, const Key& private_key, const Key& public_key);

// BLAKE2s-256 over the concatenation of the parts.
Hash Blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with 16-byte output (the MAC of MAC1/MAC2/cookies); key up to 32 bytes.
Mac Blake2sMac(Bytes key, std::initializer_list<Bytes> parts);
// HMAC with BLAKE2s-256 (64-byte block).
Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts);
// The protocol's HKDF: derives n (1..3) 32-byte outputs from chaining key and input.
void Kdf(const Hash& chaining_key, Bytes input, Hash* out1, Hash* out2 = nullptr,
         Hash* out3 = nullptr);

// ChaCha20-Poly1305 (RFC 8439) with the protocol's 96-bit nonce: 4 zero bytes then the
// little-endian 64-bit counter. out must have room for in.size() + 16; in and out may alias
// exactly (in place). Uses a per-thread cipher context: no allocation per call.
bool AeadSeal(const Key& key, uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out);
// in includes the tag; writes in.size() - 16 bytes.
bool AeadOpen(const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out);

// Same with an arbitrary 12-byte nonce (for test vectors).
bool AeadSealNonce(const Key& key, const uint8_t nonce[12], Bytes plaintext, Bytes ad,
                   uint8_t* out);
bool AeadOpenNonce(const Key& key, const uint8_t nonce[12], Bytes ciphertext, Bytes ad,
                   uint8_t* out);

// HChaCha20 (draft-irtf-cfrg-xchacha): subkey from key and the first 16 nonce bytes.
Key HChaCha20(const Key& key, const uint8_t nonce16[16]);
// XChaCha20-Poly1305 with a 24-byte nonce.
bool XAeadSeal(const Key& key, const uint8_t nonce[kXNonceSize], Bytes plaintext, Bytes ad,
               uint8_t* out);
bool XAeadOpen(const Key& key, const uint8_t nonce[kXNonceSize], Bytes ciphertext, Bytes ad,
               uint8_t* out);

}  // namespace wireguard
