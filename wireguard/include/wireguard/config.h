#pragma once
// The device's configuration as values: a change to apply (what a UAPI "set" says) and the
// state read back (what a UAPI "get" says). Owners in the same process use these directly;
// the UAPI text is only parsed and written at the socket.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wireguard/allowed_ips.h"
#include "wireguard/crypto.h"

namespace wireguard {

// errno-style result of a configuration operation; code 0 is success.
struct IpcError {
  int code = 0;
  std::string message;
  explicit operator bool() const { return code != 0; }
};

struct PeerChange {
  Key public_key{};
  bool remove = false;
  bool update_only = false;
  std::optional<Key> preshared_key;     // all zeros clears it
  std::optional<std::string> endpoint;  // resolved by the device's bind
  std::optional<uint16_t> persistent_keepalive;
  bool replace_allowed_ips = false;
  std::vector<IpPrefix> allowed_ips;
};

struct ConfigChange {
  std::optional<Key> private_key;  // all zeros clears it
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<PeerChange> peers;  // applied in order
};

struct PeerState {
  Key public_key{};
  bool has_preshared_key = false;
  Key preshared_key{};                  // only when secrets were asked for; zeros otherwise
  std::optional<std::string> endpoint;  // as the bind writes it
  int64_t last_handshake_unix_ns = 0;   // 0: none yet
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint16_t persistent_keepalive = 0;    // seconds; 0: off
  std::vector<IpPrefix> allowed_ips;    // IPv4 first, longer prefixes first, then as added
  bool operator==(const PeerState&) const = default;
};

struct DeviceState {
  bool has_private_key = false;
  Key private_key{};  // only when secrets were asked for; zeros otherwise
  Key public_key{};
  std::optional<uint16_t> listen_port;  // the bound port when up, else the one asked for
  uint32_t fwmark = 0;
  std::vector<PeerState> peers;  // in the order they were added
  bool operator==(const DeviceState&) const = default;
};

}  // namespace wireguard
