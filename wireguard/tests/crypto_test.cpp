/*
 * Known-answer checks for the primitives: X25519 key agreement, BLAKE2s hashing with its keyed MAC
 * and HMAC, the chained KDF, and ChaCha20-Poly1305 with explicit, counter-derived and extended
 * nonces. Outputs are compared as hex through the test_util helpers against fixed expected values.
 * The AEAD tests then flip single bits of the ciphertext, tag, associated data or nonce and
 * require opening to fail.
 */
#include "wireguard/crypto.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace wireguard {
namespace {

using test::FromHex;
using test::KeyFromHex;
using test::Str;
using test::ToHex;

// Both public keys are derived from fixed private keys and compared with fixed values. Each side's
// shared secret, computed from its own private key and the other's public key, must be equal to
// the other side's.
TEST(Crypto, X25519Rfc7748) {
  Key a = KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key b = KeyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(ToHex(PublicKeyOf(a)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(PublicKeyOf(b)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key s1, s2;
  ASSERT_TRUE(X25519(s1, a, PublicKeyOf(b)));
  ASSERT_TRUE(X25519(s2, b, PublicKeyOf(a)));
  EXPECT_EQ(ToHex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);
}

// Both points must be refused by X25519, and IsZero confirms that no key material was left in the
// output.
TEST(Crypto, X25519RejectsLowOrderPoints) {
  Key priv = GeneratePrivateKey();
  Key out;
  Key zero{};
  Key one{};
  one[0] = 1;
  EXPECT_FALSE(X25519(out, priv, zero));
  EXPECT_FALSE(X25519(out, priv, one));
  EXPECT_TRUE(IsZero(out));
}

// Blake2s takes a list of byte spans and hashes their concatenation, as the split-input check
// shows. Blake2sMac yields a 16-byte tag (32 hex digits), and HmacBlake2s yields 32 bytes.
TEST(Crypto, Blake2sHashMacAndHmac) {
  EXPECT_EQ(ToHex(Blake2s({Str("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Split input hashes like the whole.
  EXPECT_EQ(Blake2s({Str("a"), Str("bc")}), Blake2s({Str("abc")}));
  Key k;
  for (int i = 0; i < 32; ++i) k[i] = uint8_t(i);
  // Reference values from Python's hashlib/hmac.
  EXPECT_EQ(ToHex(Blake2sMac(k, {Str("hel"), Str("lo")})), "1f946dc212a39570bc06fd378517a91e");
  EXPECT_EQ(ToHex(HmacBlake2s(k, {Str("wireguard")})),
            "856f1b248b4d5a741767b3242d3d7a3474e4c3ff1681af8bdd10d7fb6b428d1f");
}

// The outputs are rebuilt by hand: prk = HMAC(ck, input), t1 = HMAC(prk, 0x01), t2 = HMAC(prk, t1
// || 0x02) and t3 = HMAC(prk, t2 || 0x03). Asking Kdf for only one output gives the same first
// value.
TEST(Crypto, KdfOutputsChainAsHmac) {
  Hash ck{};
  ck[0] = 7;
  auto input = Str("input");
  Hash t1, t2, t3, only1;
  Kdf(ck, input, &t1, &t2, &t3);
  Kdf(ck, input, &only1);
  Hash prk = HmacBlake2s(ck, {input});
  uint8_t one = 1, two = 2, three = 3;
  EXPECT_EQ(t1, HmacBlake2s(prk, {Bytes(&one, 1)}));
  EXPECT_EQ(t2, HmacBlake2s(prk, {t1, Bytes(&two, 1)}));
  EXPECT_EQ(t3, HmacBlake2s(prk, {t2, Bytes(&three, 1)}));
  EXPECT_EQ(only1, t1);
}

const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";

TEST(Crypto, ChaCha20Poly1305Rfc8439) {
  Key key;
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(0x80 + i);
  auto nonce = FromHex("070000004041424344454647");
  auto ad = FromHex("50515253c0c1c2c3c4c5c6c7");
  std::string pt = kSunscreen;
  // The ciphertext is the plaintext length followed by a 16-byte tag.
  std::vector<uint8_t> ct(pt.size() + 16);
  ASSERT_TRUE(AeadSealNonce(key, nonce.data(), Str(pt), ad, ct.data()));
  EXPECT_EQ(ToHex(ct),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca96712"
            "82fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58"
            "fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  std::vector<uint8_t> back(pt.size());
  ASSERT_TRUE(AeadOpenNonce(key, nonce.data(), ct, ad, back.data()));
  EXPECT_EQ(std::string(back.begin(), back.end()), pt);
  // Any altered byte of ciphertext, tag or associated data fails authentication.
  for (size_t pos : {size_t(0), pt.size() - 1, pt.size(), ct.size() - 1}) {
    auto bad = ct;
    bad[pos] ^= 1;
    EXPECT_FALSE(AeadOpenNonce(key, nonce.data(), bad, ad, back.data())) << pos;
  }
  auto bad_ad = ad;
  bad_ad[0] ^= 1;
  EXPECT_FALSE(AeadOpenNonce(key, nonce.data(), ct, bad_ad, back.data()));
}

// Seals in place: the 64 plaintext bytes are overwritten, and the 16 spare bytes take the tag. The
// hand-built nonce shows the layout AeadSeal uses: four zero bytes, then the counter in
// little-endian order, so 0x0102030405060708 becomes 08 07 06 05 04 03 02 01.
TEST(Crypto, CounterNonceAndInPlace) {
  Key key = GeneratePrivateKey();
  std::vector<uint8_t> buf(64 + 16, 0xab);
  std::vector<uint8_t> copy(buf.begin(), buf.begin() + 64);
  ASSERT_TRUE(AeadSeal(key, 0x0102030405060708ull, Bytes(buf.data(), 64), {}, buf.data()));
  uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<uint8_t> out(64);
  ASSERT_TRUE(AeadOpenNonce(key, nonce, buf, {}, out.data()));
  EXPECT_EQ(out, copy);
  // A counter that differs by one fails authentication. Opening in place then restores the
  // original plaintext.
  EXPECT_FALSE(AeadOpen(key, 0x0102030405060709ull, buf, {}, out.data()));
  ASSERT_TRUE(AeadOpen(key, 0x0102030405060708ull, buf, {}, buf.data()));
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), buf.begin()));
}

// HChaCha20 turns a key and a 16-byte nonce into a derived 32-byte key. XAeadSeal takes a 24-byte
// nonce, and only the first 16 ciphertext bytes and the tag are checked against fixed values.
TEST(Crypto, HChaCha20AndXChaCha20Poly1305Draft) {
  Key key;
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
  auto n16 = FromHex("000000090000004a0000000031415927");
  EXPECT_EQ(ToHex(HChaCha20(key, n16.data())),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  Key k2;
  for (int i = 0; i < 32; ++i) k2[i] = uint8_t(0x80 + i);
  auto iv = FromHex("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto ad = FromHex("50515253c0c1c2c3c4c5c6c7");
  std::string pt = kSunscreen;
  std::vector<uint8_t> ct(pt.size() + 16);
  ASSERT_TRUE(XAeadSeal(k2, iv.data(), Str(pt), ad, ct.data()));
  EXPECT_EQ(ToHex(Bytes(ct.data(), 16)), "bd6d179d3e83d43b9576579493c0e939");
  EXPECT_EQ(ToHex(Bytes(ct.data() + pt.size(), 16)), "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> back(pt.size());
  ASSERT_TRUE(XAeadOpen(k2, iv.data(), ct, ad, back.data()));
  // Flipping the last nonce byte must make opening fail, so that byte takes part in decryption.
  iv[23] ^= 1;
  EXPECT_FALSE(XAeadOpen(k2, iv.data(), ct, ad, back.data()));
}

}  // namespace
}  // namespace wireguard
