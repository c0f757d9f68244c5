/*
 * Turns a request into the five proof-of-possession headers. CreateHeaders checks its fields,
 * loads or creates the device keypair through loadOrCreateKeypair, hashes the body, takes a
 * timestamp and a fresh nonce, and signs the canonical message built from them with the private
 * key's seed. The keypair lives as two unpadded base64url text files in keyDir, and the private
 * file is always written before the public one. Ed25519 keys, signing, verification and SHA-256 go
 * through OpenSSL.
 */
#include "pop/pop.h"


#include <cerrno>
#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "common/base64.h"
#include "common/files.h"
#include "common/random.h"
#include "common/strings.h"

namespace pop {

using common::Error;
using common::fail;

namespace {

// An empty dir yields the bare name, and a trailing slash is not doubled: "keys/" and "keys" both
// give "keys/device_ed25519.key".
std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Only a missing file counts as absent: a key file that is there but cannot
// be read (permissions, a directory in its place) is an error, so that it is
// never taken for "no keypair" and written over. No key file comes near the
// cap; an oversized one simply fails to decode.
Result<std::optional<std::string>> readKeyFile(const std::string& path) {
  auto data = common::readFile(path, 1 << 20);
  if (!data) {
    // An empty optional is the only way this returns "absent"; every other read error is passed up
    // unchanged.
    if (data.error().sysErrno() == ENOENT) return std::optional<std::string>();
    return fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// Returns the 64-byte private array as seed followed by public key, the layout the
// lone-private-key restore path later checks against.
Result<Keypair> generateKeypair() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!pctx || EVP_PKEY_keygen_init(pctx.get()) <= 0 || EVP_PKEY_keygen(pctx.get(), &raw) <= 0)
    return fail("ed25519 key generation failed");
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(raw);
  Keypair kp;
  // These are in/out lengths: OpenSSL writes the actual sizes back, and anything other than 32 is
  // a failure. The seed fills only the first half of privateKey.
  size_t seedLen = 32, pubLen = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), kp.privateKey.data(), &seedLen) <= 0 ||
      EVP_PKEY_get_raw_public_key(key.get(), kp.publicKey.data(), &pubLen) <= 0 || seedLen != 32 || pubLen != 32)
    return fail("ed25519 key generation failed");
  // Fills privateKey[32..63] with the public key, so the file holds seed||pub.
  std::copy(kp.publicKey.begin(), kp.publicKey.end(), kp.privateKey.begin() + 32);
  return kp;
}

// The public key of an Ed25519 seed.
std::optional<std::array<uint8_t, 32>> publicKeyOfSeed(std::span<const uint8_t> seed) {
  // Reads exactly 32 bytes from seed.data(), so the span must hold at least 32 bytes.
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) <= 0 || len != 32) return std::nullopt;
  return pub;
}

}  // namespace

namespace detail {
// Empty by default; loadOrCreateKeypair calls it only when it is set.
std::function<void()> afterPrivateKeyWritten;
}  // namespace detail

std::string Base64urlEncode(std::span<const uint8_t> data) { return common::base64Encode(data, common::Base64::RawURL); }

Result<std::string> base64urlDecode(std::string_view text) {
  // Only the url decoder trims: base64StdDecode takes its text as is, so a signature with
  // surrounding blanks fails Verify.
  return common::base64Decode(common::trimSpace(text), common::Base64::RawURL);
}

std::string base64StdEncode(std::span<const uint8_t> data) { return common::base64Encode(data, common::Base64::Std); }

Result<std::string> base64StdDecode(std::string_view text) { return common::base64Decode(text, common::Base64::Std); }

std::string sha256Hex(std::span<const uint8_t> data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  // The 32 digest bytes become 64 hex characters.
  return common::hexEncode(digest);
}

std::string CanonicalMessage(std::string_view method, std::string_view target, std::string_view timestamp,
                             std::string_view nonce, std::string_view bodyHash) {
  std::string m;
  // The 16 covers the fixed text: seven characters for "TOVEK1\n" plus four more newlines.
  m.reserve(16 + method.size() + target.size() + timestamp.size() + nonce.size() + bodyHash.size());
  m.append("TOVEK1\n").append(method).append("\n").append(target).append("\n").append(timestamp).append("\n");
  m.append(nonce).append("\n").append(bodyHash).append("\n");
  return m;
}

Result<std::string> newNonce() {
  std::array<uint8_t, 24> raw{};
  // A randomness failure is passed up and no nonce is made. 24 bytes is a multiple of 3, so the
  // encoding is exactly 32 characters with nothing to pad.
  if (auto r = common::randomBytes(raw); !r) return fail(r.error());
  return Base64urlEncode(raw);
}

// Both files are written by atomic replace, the private key first: a crash
// leaves no file, a lone whole private key (its public file is derived again)
// or a whole pair. A lone public key is never taken for "no keypair": the
// device's identity is only ever created where no private key exists.
Result<Keypair> loadOrCreateKeypair(const std::string& keyDir) {
  const std::string privPath = joinPath(keyDir, kPrivateKeyFile);
  const std::string pubPath = joinPath(keyDir, kPublicKeyFile);
  // Both files are read before anything is decided, so a read error on either one fails before any
  // write.
  auto privRead = readKeyFile(privPath);
  if (!privRead) return fail(privRead.error());
  auto pubRead = readKeyFile(pubPath);
  if (!pubRead) return fail(pubRead.error());
  const auto& privText = *privRead;
  const auto& pubText = *pubRead;
  if (privText && pubText) {
    auto priv = base64urlDecode(*privText);
    if (!priv) return fail(priv.error());
    auto pub = base64urlDecode(*pubText);
    if (!pub) return fail(pub.error());
    // In the file, 64 bytes are 86 characters and 32 bytes are 43.
    if (priv->size() != 64 || pub->size() != 32) return fail("invalid key size on disk");
    Keypair kp;
    std::copy(priv->begin(), priv->end(), kp.privateKey.begin());
    std::copy(pub->begin(), pub->end(), kp.publicKey.begin());
    return kp;
  }
  if (privText) {
    // A private key alone (a crash between the two writes, or its public
    // file deleted) still names the device: restore the public file when
    // the key is whole and self-consistent, else refuse to touch it.
    auto priv = base64urlDecode(*privText);
    // A decode error or a wrong size falls through to the partial-keypair error below, and the
    // file is left as it is.
    if (priv && priv->size() == 64) {
      auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(priv->data()), 64);
      auto pub = publicKeyOfSeed(bytes.first(32));
      // The second half must equal the public key derived from the seed. For 64 zero bytes it does
      // not, so such a file is refused.
      if (pub && std::equal(pub->begin(), pub->end(), bytes.begin() + 32)) {
        // Only the public file is written, and created stays false because the identity already
        // existed.
        if (auto st = common::writeFileAtomic(pubPath, Base64urlEncode(*pub), 0644, false); !st) return fail(st.error());
        Keypair kp;
        std::copy(bytes.begin(), bytes.end(), kp.privateKey.begin());
        kp.publicKey = *pub;
        return kp;
      }
    }
    return fail("partial keypair on disk (missing one of key/pub)");
  }
  if (pubText) return fail("partial keypair on disk (missing one of key/pub)");

  // Creates every missing level of keyDir before any key exists in memory.
  if (auto st = common::makeDirs(keyDir, 0755); !st) return fail(st.error());
  auto kp = generateKeypair();
  if (!kp) return kp;
  // The private key goes first and with mode 0600. A failure here leaves at most this file, which
  // the restore path accepts on the next call.
  if (auto st = common::writeFileAtomic(privPath, Base64urlEncode(kp->privateKey), 0600, false); !st)
    return fail(st.error());
  if (detail::afterPrivateKeyWritten) detail::afterPrivateKeyWritten();
  if (auto st = common::writeFileAtomic(pubPath, Base64urlEncode(kp->publicKey), 0644, false); !st)
    return fail(st.error());
  // The only place created is set, so callers can tell a new identity from a loaded one.
  kp->created = true;
  return kp;
}

Result<std::string> signMessage(const std::array<uint8_t, 64>& privateKey, std::string_view message) {
  // Only the 32-byte seed is used; the public half stored in privateKey plays no part in signing.
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(), 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  // Null digest arguments select pure Ed25519 with one-shot signing.
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) <= 0)
    return fail("ed25519 sign failed");
  uint8_t sig[64];
  size_t sigLen = sizeof sig;
  if (EVP_DigestSign(md.get(), sig, &sigLen, reinterpret_cast<const uint8_t*>(message.data()), message.size()) <= 0 ||
      sigLen != 64)
    return fail("ed25519 sign failed");
  // 64 bytes give 22 four-character groups, and the last group holds one byte, so the result is 88
  // characters ending "==".
  return base64StdEncode(std::span<const uint8_t>(sig, sigLen));
}

bool Verify(std::span<const uint8_t> publicKey, std::string_view message, std::string_view signatureBase64) {
  // Wrong sizes are rejected before OpenSSL sees them.
  if (publicKey.size() != 32) return false;
  auto sig = base64StdDecode(signatureBase64);
  if (!sig || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) <= 0) return false;
  // Only a return of exactly 1 counts; 0 and negative error codes both mean not verified.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const uint8_t*>(sig->data()), sig->size(),
                          reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1;
}

Result<Headers> CreateHeaders(std::string_view deviceID, std::string_view method, std::string_view target,
                              std::span<const uint8_t> body, const std::string& keyDir,
                              std::optional<int64_t> unixTime) {
  // These checks come before any file access, so a call that fails them creates no key directory.
  if (deviceID.empty() || method.empty() || target.empty()) return fail("missing required fields");
  auto kp = loadOrCreateKeypair(keyDir);
  if (!kp) return fail(kp.error());
  Headers h;
  h.BodySHA256 = sha256Hex(body);
  // Decimal seconds. An explicit unixTime wins over this machine's clock.
  h.Timestamp = std::to_string(static_cast<long long>(unixTime ? *unixTime : ::time(nullptr)));
  auto nonce = newNonce();
  if (!nonce) return fail(nonce.error());
  h.Nonce = std::move(*nonce);
  // The method is upper-cased only inside the signed message, so "post" and "POST" sign the same
  // text.
  auto sig = signMessage(kp->privateKey, CanonicalMessage(common::toUpper(method), target, h.Timestamp, h.Nonce,
                                                          h.BodySHA256));
  if (!sig) return fail(sig.error());
  h.Signature = std::move(*sig);
  h.DeviceID = std::string(deviceID);
  return h;
}

}  // namespace pop
