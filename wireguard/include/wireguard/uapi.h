#pragma once
// Parser of UAPI "set" text, separate from the device so that it can be tested and fuzzed
// on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wireguard/allowed_ips.h"
#include "wireguard/crypto.h"

namespace wireguard {

// errno-style result of a UAPI operation; code 0 is success.
struct IpcError {
  int code = 0;
  std::string message;
  explicit operator bool() const { return code != 0; }
};

struct UapiPeerOp {
  Key public_key{};
  bool remove = false;
  bool update_only = false;
  std::optional<Key> preshared_key;
  std::optional<std::string> endpoint;  // resolved by the device's bind
  std::optional<uint16_t> persistent_keepalive;
  bool replace_allowed_ips = false;
  std::vector<IpPrefix> allowed_ips;
};

struct UapiSetOp {
  std::optional<Key> private_key;
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<UapiPeerOp> peers;
};

// Parses "key=value" lines (an optional leading "set=1" and blank lines are skipped).
// Malformed lines give EPROTO, unknown keys and invalid values EINVAL.
IpcError ParseUapiSet(std::string_view text, UapiSetOp& out);

std::string HexKey(const Key& k);
std::optional<Key> ParseHexKey(std::string_view v);

}  // namespace wireguard
