#pragma once
// The UAPI text at the socket: "set" parsed into a ConfigChange, "get" written from a
// DeviceState. Separate from the device so that it can be tested and fuzzed on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wireguard/config.h"

namespace wireguard {

// Parses "key=value" lines (an optional leading "set=1" and blank lines are skipped).
// Malformed lines give EPROTO, unknown keys and invalid values EINVAL.
IpcError ParseUapiSet(std::string_view text, ConfigChange& out);
// "get" text: key=value lines, each ending with a line feed, ending with "errno=0\n".
// Keys are written as the state holds them (zeros where secrets were left out).
std::string FormatUapiGet(const DeviceState& state);

std::string HexKey(const Key& k);
std::optional<Key> ParseHexKey(std::string_view v);

}  // namespace wireguard
