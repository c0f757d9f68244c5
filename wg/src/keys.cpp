/*
 * Turns key text (64 hex digits, or standard base64 with or without padding) into a 32-byte raw
 * key, re-encodes it as hex or base64, or derives the base64 public key from a private one. Each
 * path decodes through decodeKey and wipes the raw key once its output is built. Scratch wipes
 * decoded bytes or file text on every return.
 */
#include "wg/keys.h"

#include <algorithm>

#include "common/base64.h"
#include "common/files.h"
#include "common/strings.h"
#include "wireguard/crypto.h"

namespace wg {

using common::fail;

namespace {

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Wipes the decoded key material on every path out.
struct Scratch {
  std::string bytes;
  ~Scratch() { wireguard::Wipe(bytes.data(), bytes.size()); }
};

}  // namespace

common::Result<RawKey> decodeKey(std::string_view text) {
  std::string_view k = common::trimSpace(text);
  if (k.empty()) return fail("empty key");
  Scratch raw;
  // Hex is tried first: 64 hex digits are also valid base64 that decodes to 48 bytes, so this
  // order decides how such text is read.
  if (isHex64(k)) {
    // isHex64 has already checked the text, so the decode is taken as successful.
    raw.bytes = *common::hexDecode(k);
  } else if (auto padded = common::base64Decode(k, common::Base64::Std)) {
    raw.bytes = std::move(*padded);
  } else {
    // The unpadded decoder's error is the one reported.
    auto unpadded = common::base64Decode(k, common::Base64::RawStd);
    if (!unpadded) return fail(common::Error::wrap("invalid base64 key", unpadded.error()));
    raw.bytes = std::move(*unpadded);
  }
  // A 32-byte key is 44 base64 characters padded or 43 unpadded; any other decoded length is
  // refused here.
  if (raw.bytes.size() != 32)
    return fail(common::errorf("invalid key length: expected 32 bytes, got {}", raw.bytes.size()));
  RawKey key{};
  std::copy(raw.bytes.begin(), raw.bytes.end(), key.begin());
  return key;
}

std::string rawKeyToHex(std::span<const uint8_t, 32> key) { return common::hexEncode(key); }

common::Result<std::string> normalizeKeyToHex(std::string_view key) {
  auto k = decodeKey(key);
  if (!k) return fail(k.error());
  std::string hex = rawKeyToHex(*k);
  wireguard::Wipe(*k);
  return hex;
}

// Accepts every form decodeKey does, base64 included, not only hex.
common::Result<std::string> hexKeyToBase64(std::string_view hexKey) {
  auto k = decodeKey(hexKey);
  if (!k) return fail(common::Error::withCause("invalid hex key", k.error()));
  std::string b64 = common::base64Encode(*k, common::Base64::Std);
  wireguard::Wipe(*k);
  return b64;
}

common::Result<std::string> PublicKeyFromPrivateKey(std::string_view privateKey) {
  // Checked here so blank text reports a missing private key instead of decodeKey's empty key
  // error.
  if (common::trimSpace(privateKey).empty()) return fail("empty private key");
  auto priv = decodeKey(privateKey);
  if (!priv) return fail(priv.error());
  wireguard::Key pub = wireguard::PublicKeyOf(*priv);
  wireguard::Wipe(*priv);
  return common::base64Encode(std::span<const uint8_t>(pub.data(), pub.size()), common::Base64::Std);
}

common::Result<std::string> readPrivateKeyFile(const std::string& path) {
  // The text read with a 4096 limit is moved into Scratch, so it is wiped however this function
  // returns.
  auto text = common::readFile(path, 4096);
  if (!text) return fail(text.error());
  Scratch wipe{std::move(*text)};
  if (common::trimSpace(wipe.bytes).empty()) return fail("empty private key");
  auto hex = normalizeKeyToHex(wipe.bytes);
  if (!hex) return fail(common::Error::wrap("invalid private key format", hex.error()));
  return hex;
}

}  // namespace wg
