#pragma once
// Relay tokens as the test backend issues them and the test relay checks
// them: bound to a node key and an expiry, signed with a secret the two test
// servers share. "r1.<node key hex>.<unix expiry>.<hex HMAC-SHA256>".
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace testbackend {

std::string mintRelayToken(std::string_view secret, std::string_view nodeKeyHex, int64_t expiresAtUnix);

// The node key the token was issued for; errors: "malformed token",
// "bad token signature", "token expired", "token for another node".
// An empty wantNodeKey accepts any node.
common::Result<std::string> verifyRelayToken(std::string_view secret, std::string_view token,
                                             std::string_view wantNodeKey, int64_t nowUnix);

}  // namespace testbackend
