#include "wg/keys.h"

#include "common/base64.h"
#include "common/strings.h"
#include "wireguard/crypto.h"

namespace wg {

using common::fail;

namespace {

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Standard base64 with padding, else without; the second decoder's error
// is the one reported.
common::Result<std::string> decodeKeyBase64(std::string_view s) {
  if (auto padded = common::base64Decode(s, common::Base64::Std)) return padded;
  auto raw = common::base64Decode(s, common::Base64::RawStd);
  if (!raw) return fail(common::Error::wrap("invalid base64 key", raw.error()));
  return raw;
}

}  // namespace

std::string rawKeyToHex(std::span<const uint8_t, 32> key) { return common::hexEncode(key); }

common::Result<std::string> normalizeKeyToHex(std::string_view key) {
  std::string_view k = common::trimSpace(key);
  if (k.empty()) return fail("empty key");
  if (isHex64(k)) return common::toLower(k);
  auto raw = decodeKeyBase64(k);
  if (!raw) return raw;
  if (raw->size() != 32) return fail(common::errorf("invalid key length: expected 32 bytes, got {}", raw->size()));
  return common::hexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
}

common::Result<std::string> hexKeyToBase64(std::string_view hexKey) {
  std::string_view k = common::trimSpace(hexKey);
  if (!isHex64(k)) return fail("invalid hex key");
  auto raw = common::hexDecode(k);
  return common::base64Encode(*raw, common::Base64::Std);
}

common::Result<std::string> PublicKeyFromPrivateKey(std::string_view privateKeyBase64) {
  std::string_view k = common::trimSpace(privateKeyBase64);
  if (k.empty()) return fail("empty private key");
  auto raw = decodeKeyBase64(k);
  if (!raw) return raw;
  if (raw->size() != 32) return fail(common::errorf("invalid key length: expected 32 bytes, got {}", raw->size()));
  wireguard::Key priv{};
  std::copy(raw->begin(), raw->end(), priv.begin());
  wireguard::Key pub = wireguard::PublicKeyOf(priv);
  wireguard::Wipe(priv);
  return common::base64Encode(std::span<const uint8_t>(pub.data(), pub.size()), common::Base64::Std);
}

}  // namespace wg
