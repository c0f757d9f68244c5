/*
 * Mints and checks relay tokens shaped as "r1.", the lowercased node key, a dot, the expiry in
 * unix seconds, a dot, and a hex HMAC-SHA256 of everything before that last dot. verifyRelayToken
 * splits at the last dot, then at the first dot after the prefix. It checks the format, then the
 * signature, then the expiry, then the node key, and returns the node key from the token.
 */
#include "testbackend/relaytoken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include "common/strings.h"

namespace testbackend {

namespace {

// Returns HMAC-SHA256 of msg under secret as 64 lowercase hex characters, high nibble first.
// Minting and verifying both use it, so the two sides produce the same text byte for byte.
std::string macHex(std::string_view secret, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(digits[out[i] >> 4]);
    hex.push_back(digits[out[i] & 15]);
  }
  return hex;
}

}  // namespace

std::string mintRelayToken(std::string_view secret, std::string_view nodeKeyHex, int64_t expiresAtUnix) {
  std::string body = "r1." + common::toLower(nodeKeyHex) + "." + std::to_string(expiresAtUnix);
  return body + "." + macHex(secret, body);
}

common::Result<std::string> verifyRelayToken(std::string_view secret, std::string_view token,
                                             std::string_view wantNodeKey, int64_t nowUnix) {
  auto dot = token.rfind('.');
  // For example, "r1.ab.500.<mac>" splits at its last dot into body "r1.ab.500" and the mac. dot <
  // 3 rejects a token whose only dot is the one in the prefix.
  if (token.substr(0, 3) != "r1." || dot == std::string_view::npos || dot < 3) return common::fail("malformed token");
  std::string_view body = token.substr(0, dot);
  std::string_view mac = token.substr(dot + 1);
  auto rest = body.substr(3);
  auto d2 = rest.find('.');
  if (d2 == std::string_view::npos) return common::fail("malformed token");
  std::string node(rest.substr(0, d2));
  int64_t exp = 0;
  auto expText = rest.substr(d2 + 1);
  auto [p, ec] = std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  // The whole expiry field must be a decimal integer, so "500x" or an empty field is malformed.
  if (ec != std::errc() || p != expText.data() + expText.size()) return common::fail("malformed token");
  std::string want = macHex(secret, body);
  // The lengths are compared first so CRYPTO_memcmp reads two buffers of equal size, and its
  // running time does not depend on where the bytes differ.
  if (mac.size() != want.size() || CRYPTO_memcmp(mac.data(), want.data(), want.size()) != 0)
    return common::fail("bad token signature");
  // An expiry equal to now already counts as expired.
  if (exp <= nowUnix) return common::fail("token expired");
  // An empty wantNodeKey skips this check. Minted tokens carry the key lowercased, so the wanted
  // key is lowercased to match.
  if (!wantNodeKey.empty() && common::toLower(wantNodeKey) != node) return common::fail("token for another node");
  return node;
}

}  // namespace testbackend
